#include "EventLog.h"

#include "link/Shown.h"

#include <charconv>
#include <ctime>

namespace runner {

namespace {

qint64 nowNs()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return qint64(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// Appends text as the inside of a JSON string in UTF-8: the quote, the backslash and every
// control character escaped, and a lone surrogate (no character at all) as U+FFFD, so that
// every reader takes the line.
void appendJsonString(QByteArray &out, QStringView text)
{
    static constexpr char digits[] = "0123456789abcdef";
    const qsizetype size = text.size();
    for (qsizetype i = 0; i < size; ++i) {
        const char16_t c = text[i].unicode();
        if (c < 0x80) {
            if (c >= 0x20 && c != u'"' && c != u'\\') {
                out += char(c);
                continue;
            }
            out += '\\';
            switch (c) {
            case u'"':
                out += '"';
                break;
            case u'\\':
                out += '\\';
                break;
            case u'\n':
                out += 'n';
                break;
            case u'\r':
                out += 'r';
                break;
            case u'\t':
                out += 't';
                break;
            default:
                out += "u00";
                out += digits[c >> 4];
                out += digits[c & 0xF];
            }
            continue;
        }
        char32_t code = c;
        if (QChar::isSurrogate(c)) {
            if (QChar::isHighSurrogate(c) && i + 1 < size && QChar::isLowSurrogate(text[i + 1].unicode()))
                code = QChar::surrogateToUcs4(c, text[++i].unicode());
            else
                code = 0xFFFD;
        }
        if (code < 0x800) {
            out += char(0xC0 | (code >> 6));
        } else if (code < 0x10000) {
            out += char(0xE0 | (code >> 12));
            out += char(0x80 | ((code >> 6) & 0x3F));
        } else {
            out += char(0xF0 | (code >> 18));
            out += char(0x80 | ((code >> 12) & 0x3F));
            out += char(0x80 | ((code >> 6) & 0x3F));
        }
        out += char(0x80 | (code & 0x3F));
    }
}

// A literal, without counting its length at run time.
template <std::size_t N>
QByteArray &append(QByteArray &out, const char (&text)[N])
{
    return out.append(text, N - 1);
}

void appendInteger(QByteArray &out, qint64 value)
{
    char digits[24];
    const std::to_chars_result end = std::to_chars(digits, digits + sizeof digits, value);
    out.append(digits, end.ptr - digits);
}

// value / 10^decimals with all its decimals: 1234567 and 6 make "1.234567".
void appendFixed(QByteArray &out, qint64 value, int decimals)
{
    if (value < 0) {
        out += '-';
        value = -value;
    }
    qint64 scale = 1;
    for (int i = 0; i < decimals; ++i)
        scale *= 10;
    appendInteger(out, value / scale);
    char fraction[20];
    qint64 rest = value % scale;
    for (int i = decimals - 1; i >= 0; --i, rest /= 10)
        fraction[i] = char('0' + rest % 10);
    out += '.';
    out.append(fraction, decimals);
}

} // namespace

EventLog::EventLog(int fd, qint64 startNs) : m_out(fd), m_startNs(startNs)
{
    m_pending.reserve(65536);
}

void EventLog::setOutput(int fd)
{
    m_out.setFd(fd);
}

void EventLog::begin(const char *kind, std::optional<int> line)
{
    append(m_pending, "{\"event\":\"").append(kind);
    append(m_pending, "\",\"t\":");
    // Microseconds, written by hand: printf's floating point cost more than the rest of an event.
    appendFixed(m_pending, (nowNs() - m_startNs) / 1000, 6);
    if (line)
        integer("line", *line);
}

void EventLog::finishEvent()
{
    append(m_pending, "}\n");
}

void EventLog::key(const char *name)
{
    append(m_pending, ",\"").append(name);
    append(m_pending, "\":");
}

void EventLog::text(const char *name, QStringView value)
{
    key(name);
    m_pending += '"';
    appendJsonString(m_pending, value);
    m_pending += '"';
}

void EventLog::shown(const char *name, QStringView value)
{
    m_shown.resize(0); // keeps its room
    gateway::appendShown(m_shown, value, gateway::LineEnds::Picture);
    text(name, m_shown);
}

void EventLog::hex(QByteArrayView bytes)
{
    static constexpr char digits[] = "0123456789abcdef";
    append(m_pending, ",\"hex\":\"");
    const qsizetype at = m_pending.size();
    m_pending.resize(at + bytes.size() * 2);
    char *out = m_pending.data() + at;
    for (const char byte : bytes) {
        *out++ = digits[uchar(byte) >> 4];
        *out++ = digits[uchar(byte) & 0xF];
    }
    m_pending += '"';
}

void EventLog::milliseconds(const char *name, qint64 nanoseconds)
{
    key(name);
    // To the microsecond, rounded.
    appendFixed(m_pending, (nanoseconds + (nanoseconds < 0 ? -500 : 500)) / 1000, 3);
}

void EventLog::integer(const char *name, qint64 value)
{
    key(name);
    appendInteger(m_pending, value);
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
    append(m_pending, ",\"result\":\"met\"");
    milliseconds("reply_ms", replyNs);
    finishEvent();
}

void EventLog::expectTimedOut(int line, QStringView text, int withinMs, QStringView message)
{
    begin("expect", line);
    shown("text", text);
    append(m_pending, ",\"result\":\"timeout\"");
    integer("within_ms", withinMs);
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
    if (replyMs) {
        static constexpr const char *names[] = {"min", "median", "p90", "p99", "max"};
        append(m_pending, ",\"reply_ms\":{");
        for (std::size_t i = 0; i < std::size(names); ++i) {
            m_pending.append(i ? ",\"" : "\"").append(names[i]);
            append(m_pending, "\":");
            appendFixed(m_pending, qRound64((*replyMs)[i] * 1000), 3);
        }
        m_pending += '}';
    } else {
        append(m_pending, ",\"reply_ms\":null");
    }
    finishEvent();
}

WriteError EventLog::flush()
{
    if (!m_failed && !m_pending.isEmpty())
        m_failed = m_out.write(m_pending, m_wait ? m_writeLimitMs : 0);
    m_pending.resize(0); // keeps its room for the next events
    return m_failed;
}

} // namespace runner
