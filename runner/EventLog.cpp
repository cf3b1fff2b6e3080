#include "EventLog.h"

#include "link/Shown.h"
#include "link/SignalRelay.h"

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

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

// Waits for room in fd for what is left of limitMs since lastProgressNs: 0 when there is
// room, else why not.
int awaitRoom(int fd, int limitMs, qint64 lastProgressNs)
{
    if (limitMs == 0)
        return EAGAIN;
    for (;;) {
        const qint64 leftMs = limitMs - (nowNs() - lastProgressNs) / 1000000;
        if (leftMs <= 0)
            return ETIMEDOUT;
        pollfd watched[2] = {{fd, POLLOUT, 0}, {gateway::SignalRelay::pendingFd(), POLLIN, 0}};
        const int ready = ::poll(watched, watched[1].fd >= 0 ? 2 : 1, int(leftMs));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready > 0 && watched[1].revents != 0)
            return EINTR;
        // POLLERR and POLLHUP: the write that follows says why.
        if (ready != 0)
            return 0;
    }
}

} // namespace

WriteError writeWithin(int fd, QByteArrayView bytes, int limitMs, EventLog::Output output)
{
    qsizetype done = 0;
    qint64 lastProgressNs = nowNs();
    while (done < bytes.size()) {
        if (output == EventLog::Output::PollFirst) {
            if (const int why = awaitRoom(fd, limitMs, lastProgressNs))
                return {why};
        }
        const size_t size = size_t(bytes.size() - done);
        const char *const from = bytes.data() + done;
        const ssize_t n = output == EventLog::Output::Socket ? ::send(fd, from, size, MSG_DONTWAIT | MSG_NOSIGNAL)
                          : output == EventLog::Output::PollFirst ? ::write(fd, from, std::min<size_t>(size, PIPE_BUF))
                                                                   : ::write(fd, from, size);
        if (n > 0) {
            done += n;
            lastProgressNs = nowNs();
            continue;
        }
        if (n == 0)
            return {EIO};
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return {errno};
        if (const int why = awaitRoom(fd, limitMs, lastProgressNs))
            return {why};
    }
    return {};
}

EventLog::EventLog(int fd, qint64 startNs) : m_startNs(startNs)
{
    m_pending.reserve(65536);
    setOutput(fd);
}

EventLog::~EventLog()
{
    closeOwn();
}

void EventLog::closeOwn()
{
    if (m_ownFd >= 0)
        ::close(m_ownFd);
    m_ownFd = -1;
}

void EventLog::setOutput(int fd)
{
    closeOwn();
    m_fd = fd;
    struct stat status{};
    if (fd < 0 || ::fstat(fd, &status) != 0) {
        m_output = Output::PollFirst;
    } else if (S_ISREG(status.st_mode) || S_ISBLK(status.st_mode)) {
        m_output = Output::File;
    } else if (S_ISSOCK(status.st_mode)) {
        m_output = Output::Socket;
    } else if (S_ISFIFO(status.st_mode)) {
        // A description of our own: O_NONBLOCK on the one we were given would change it for
        // every other process that shares it. Opening the pipe again through /proc gives one.
        char path[40];
        std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
        m_ownFd = ::open(path, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (m_ownFd >= 0)
            m_fd = m_ownFd;
        m_output = m_ownFd >= 0 ? Output::NonBlocking : Output::PollFirst;
    } else {
        m_output = Output::PollFirst;
    }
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
        m_failed = writeWithin(m_fd, m_pending, m_wait ? m_writeLimitMs : 0, m_output);
    m_pending.resize(0); // keeps its room for the next events
    return m_failed;
}

} // namespace runner
