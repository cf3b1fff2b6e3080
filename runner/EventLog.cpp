/*
 * Builds each event straight into one byte buffer as a line of JSON. An event method calls begin,
 * which opens the object with the kind and the time, then the field writers, then finishEvent; the
 * line stays in the buffer until flush hands everything gathered to the output. m_used marks the
 * end of the gathered bytes. A field writer asks for room before it takes a pointer, since growing
 * can move the buffer, and stores the new end in m_used before another writer runs.
 */
#include "EventLog.h"

#include "link/Shown.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <ctime>

namespace runner {

namespace {

qint64 nowNs()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return qint64(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// The most bytes writeJsonString writes for one UTF-16 unit: a control character's \u00XX.
constexpr qsizetype jsonBytesPerUnit = 6;

// Writes text as the inside of a JSON string in UTF-8 at out, which has room for
// jsonBytesPerUnit bytes a unit: the quote, the backslash and every control character
// escaped, and a lone surrogate (no character at all) as U+FFFD, so that every reader takes
// the line. Returns the end of what it wrote.
char *writeJsonString(char *out, QStringView text)
{
    static constexpr char digits[] = "0123456789abcdef";
    const char16_t *at = text.utf16();
    const char16_t *const end = at + text.size();
    while (at < end) {
        const char16_t c = *at++;
        if (c < 0x80) {
            if (c >= 0x20 && c != u'"' && c != u'\\') {
                *out++ = char(c);
                continue;
            }
            *out++ = '\\';
            switch (c) {
            case u'"':
                *out++ = '"';
                break;
            case u'\\':
                *out++ = '\\';
                break;
            case u'\n':
                *out++ = 'n';
                break;
            case u'\r':
                *out++ = 'r';
                break;
            case u'\t':
                *out++ = 't';
                break;
            default:
                *out++ = 'u';
                *out++ = '0';
                *out++ = '0';
                *out++ = digits[c >> 4];
                *out++ = digits[c & 0xF];
            }
            continue;
        }
        char32_t code = c;
        if (QChar::isSurrogate(c)) {
            // A high surrogate at the very end of the text has no partner to read and counts as
            // lone. The pair D83D DE00 joins into 1F600, which makes the four bytes F0 9F 98 80,
            // well within the room of two units.
            if (QChar::isHighSurrogate(c) && at < end && QChar::isLowSurrogate(*at))
                code = QChar::surrogateToUcs4(c, *at++);
            else
                code = 0xFFFD;
        }
        if (code < 0x800) {
            *out++ = char(0xC0 | (code >> 6));
        } else if (code < 0x10000) {
            *out++ = char(0xE0 | (code >> 12));
            *out++ = char(0x80 | ((code >> 6) & 0x3F));
        } else {
            *out++ = char(0xF0 | (code >> 18));
            *out++ = char(0x80 | ((code >> 12) & 0x3F));
            *out++ = char(0x80 | ((code >> 6) & 0x3F));
        }
        *out++ = char(0x80 | (code & 0x3F));
    }
    return out;
}

char *writeInteger(char *out, qint64 value)
{
    // Twenty characters hold the longest value, a sign and 19 digits. No terminating null is
    // written; the returned end is what counts.
    return std::to_chars(out, out + 20, value).ptr;
}

// value / 10^decimals with all its decimals: 1234567 and 6 make "1.234567".
char *writeFixed(char *out, qint64 value, int decimals)
{
    if (value < 0) {
        *out++ = '-';
        value = -value;
    }
    qint64 scale = 1;
    for (int i = 0; i < decimals; ++i)
        scale *= 10;
    out = writeInteger(out, value / scale);
    *out++ = '.';
    // Filled from the right, so that leading zeros stay: 1005 with 3 decimals leaves a rest of 5,
    // written as 005 after the "1.".
    qint64 rest = value % scale;
    for (int i = decimals - 1; i >= 0; --i, rest /= 10)
        out[i] = char('0' + rest % 10);
    return out + decimals;
}

// The room a number takes at most, with its sign and point.
constexpr qsizetype numberRoom = 24;

// The events' room to begin with, and the most kept between writes.
constexpr qsizetype roomFirst = 65536;
constexpr qsizetype roomKept = 1 << 20;

} // namespace

EventLog::EventLog(int fd, qint64 startNs) : m_out(fd), m_startNs(startNs)
{
    m_buffer.resize(roomFirst);
}

void EventLog::setOutput(int fd)
{
    m_out.setFd(fd);
}

void EventLog::room(qsizetype bytes)
{
    // Written through a pointer, with the room made once a field: appending a byte at a time
    // cost more than the rest of the round trip.
    if (m_buffer.size() - m_used >= bytes)
        return;
    // At least doubling keeps the number of copies low: 65536 bytes with 65530 used and 24 asked
    // for become 131072. Pointers taken into the buffer before this no longer hold.
    m_buffer.resize(qMax(m_used + bytes, m_buffer.size() * 2));
}

template <std::size_t N>
void EventLog::literal(const char (&text)[N])
{
    // N counts the literal's terminating null, which must stay out of the output.
    room(N - 1);
    std::memcpy(m_buffer.data() + m_used, text, N - 1);
    m_used += N - 1;
}

// Leaves the object open for more fields. The division drops what is below a microsecond:
// 1500000900 ns since the start become 1500000 and show as 1.500000.
void EventLog::begin(const char *kind, std::optional<int> line)
{
    literal("{\"event\":\"");
    const qsizetype length = qsizetype(std::strlen(kind));
    room(length + 8 + numberRoom);
    char *out = m_buffer.data() + m_used;
    out = std::copy_n(kind, length, out);
    out = std::copy_n("\",\"t\":", 6, out);
    // Microseconds, written by hand: printf's floating point cost more than the rest of an event.
    out = writeFixed(out, (nowNs() - m_startNs) / 1000, 6);
    m_used = out - m_buffer.data();
    if (line)
        integer("line", *line);
}

void EventLog::finishEvent()
{
    literal("}\n");
}

void EventLog::key(const char *name, bool first)
{
    const qsizetype length = qsizetype(std::strlen(name));
    // Four bytes beside the name: the comma, two quotes and the colon.
    room(length + 4);
    char *out = m_buffer.data() + m_used;
    if (!first)
        *out++ = ',';
    *out++ = '"';
    out = std::copy_n(name, length, out);
    *out++ = '"';
    *out++ = ':';
    m_used = out - m_buffer.data();
}

void EventLog::text(const char *name, QStringView value)
{
    key(name);
    // Asked for after key, which uses up room of its own. The worst case is reserved at once, so
    // writeJsonString needs no checks: 10 units take 62 bytes with the quotes.
    room(value.size() * jsonBytesPerUnit + 2);
    char *out = m_buffer.data() + m_used;
    *out++ = '"';
    out = writeJsonString(out, value);
    *out++ = '"';
    m_used = out - m_buffer.data();
}

void EventLog::shown(const char *name, QStringView value)
{
    // Text that shows as it is goes straight from the caller's view; only the rest is built in
    // m_shown first.
    if (gateway::shownAsIs(value, gateway::LineEnds::Picture)) {
        text(name, value);
        return;
    }
    m_shown.resize(0); // keeps its room
    gateway::appendShown(m_shown, value, gateway::LineEnds::Picture);
    text(name, m_shown);
}

void EventLog::hex(QByteArrayView bytes)
{
    static constexpr char digits[] = "0123456789abcdef";
    literal(",\"hex\":\"");
    room(bytes.size() * 2 + 1);
    char *out = m_buffer.data() + m_used;
    // The cast to uchar keeps a byte from 0x80 up from becoming a negative index where char is
    // signed: 0x9F gives "9f".
    for (const char byte : bytes) {
        *out++ = digits[uchar(byte) >> 4];
        *out++ = digits[uchar(byte) & 0xF];
    }
    *out++ = '"';
    m_used = out - m_buffer.data();
}

// The half is added away from zero because the division cuts towards it: 1234567 ns become
// 1235067, then 1235, and show as 1.235; -1234567 gives -1.235.
void EventLog::milliseconds(const char *name, qint64 nanoseconds)
{
    key(name);
    room(numberRoom);
    // To the microsecond, rounded.
    m_used = writeFixed(m_buffer.data() + m_used, (nanoseconds + (nanoseconds < 0 ? -500 : 500)) / 1000, 3) -
             m_buffer.data();
}

void EventLog::integer(const char *name, qint64 value)
{
    key(name);
    room(numberRoom);
    m_used = writeInteger(m_buffer.data() + m_used, value) - m_buffer.data();
}

void EventLog::start(QStringView version, QStringView host, int port, QStringView script)
{
    begin("start");
    text("version", version);
    text("host", host);
    integer("port", port);
    text("script", script);
    finishEvent();
}

void EventLog::connected(std::optional<int> line)
{
    begin("connect", line);
    finishEvent();
}

void EventLog::reconnecting(std::optional<int> line, int attempt, int attempts)
{
    begin("reconnect", line);
    integer("attempt", attempt);
    integer("attempts", attempts);
    finishEvent();
}

void EventLog::sent(int line, QStringView text, QByteArrayView bytes)
{
    begin("send", line);
    shown("text", text);
    hex(bytes);
    finishEvent();
}

void EventLog::received(QStringView text, QByteArrayView bytes)
{
    begin("receive");
    shown("text", text);
    hex(bytes);
    finishEvent();
}

void EventLog::expectMet(int line, QStringView text, qint64 replyNs)
{
    begin("expect", line);
    shown("text", text);
    literal(",\"result\":\"met\"");
    milliseconds("reply_ms", replyNs);
    finishEvent();
}

void EventLog::expectTimedOut(int line, QStringView text, int withinMs, QStringView message)
{
    begin("expect", line);
    shown("text", text);
    literal(",\"result\":\"timeout\"");
    integer("within_ms", withinMs);
    // The parameter text hides the method of that name, hence this->.
    this->text("message", message);
    finishEvent();
}

void EventLog::disconnected(QStringView reason, std::optional<int> line)
{
    begin("disconnect", line);
    text("reason", reason);
    finishEvent();
}

void EventLog::error(std::optional<int> line, QStringView message)
{
    begin("error", line);
    text("message", message);
    finishEvent();
}

void EventLog::end(int status, const Counts &counts, const std::optional<std::array<double, 5>> &replyMs)
{
    begin("end");
    integer("status", status);
    integer("runs", counts.runs);
    integer("met", counts.met);
    integer("timed_out", counts.timedOut);
    integer("lost", counts.lost);
    // The field is there either way, so a reader finds null and not a missing key when there are
    // no reply times.
    if (replyMs) {
        static constexpr const char *names[] = {"min", "median", "p90", "p99", "max"};
        literal(",\"reply_ms\":{");
        for (std::size_t i = 0; i < std::size(names); ++i) {
            // The first name follows the opening brace directly and so takes no comma.
            key(names[i], i == 0);
            room(numberRoom);
            // Milliseconds to whole microseconds, then three decimals: 12.3456 becomes 12346 and
            // shows as 12.346.
            m_used = writeFixed(m_buffer.data() + m_used, qRound64((*replyMs)[i] * 1000), 3) - m_buffer.data();
        }
        literal("}");
    } else {
        literal(",\"reply_ms\":null");
    }
    finishEvent();
}

WriteError EventLog::flush()
{
    // After a failure the output is left alone, yet the gathered events are still dropped below,
    // so the buffer does not go on growing. Once stopWaiting was called, the time limit passed is
    // 0.
    if (!m_failed && m_used > 0)
        m_failed = m_out.write(QByteArrayView(m_buffer.data(), m_used), m_wait ? m_writeLimitMs : 0);
    m_used = 0; // keeps the room for the next events, unless a flood's reply made it large
    // A fresh array gives the memory back, which making the old one smaller need not do.
    if (m_buffer.size() > roomKept) {
        m_buffer = QByteArray();
        m_buffer.resize(roomFirst);
    }
    return m_failed;
}

} // namespace runner
