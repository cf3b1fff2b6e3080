#include "EventLog.h"

#include "link/Shown.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <ctime>
#include <poll.h>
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

bool needsPoll(int fd)
{
    struct stat status{};
    if (::fstat(fd, &status) != 0)
        return true;
    return !S_ISREG(status.st_mode) && !S_ISBLK(status.st_mode);
}

} // namespace

WriteError writeWithin(int fd, QByteArrayView bytes, int limitMs, bool pollFirst)
{
    qsizetype done = 0;
    qint64 lastProgressNs = nowNs();
    while (done < bytes.size()) {
        if (pollFirst) {
            const qint64 leftMs = limitMs - (nowNs() - lastProgressNs) / 1000000;
            pollfd writable{fd, POLLOUT, 0};
            const int ready = leftMs <= 0 ? 0 : ::poll(&writable, 1, int(leftMs));
            if (ready < 0 && errno == EINTR)
                continue;
            if (ready == 0)
                return {ETIMEDOUT};
            // POLLERR and POLLHUP: the write below says why.
        }
        const size_t size = size_t(bytes.size() - done);
        const ssize_t n = ::write(fd, bytes.data() + done, pollFirst ? std::min<size_t>(size, PIPE_BUF) : size);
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
        // A descriptor left non-blocking: poll waits for room (a file never says so).
        pollFirst = true;
    }
    return {};
}

EventLog::EventLog(int fd, qint64 startNs) : m_fd(fd), m_startNs(startNs), m_pollFirst(needsPoll(fd))
{
    m_pending.reserve(4096);
}

void EventLog::setOutput(int fd)
{
    m_fd = fd;
    m_pollFirst = needsPoll(fd);
}

void EventLog::begin(const char *kind, std::optional<int> line)
{
    m_pending += "{\"event\":\"";
    m_pending += kind;
    m_pending += "\",\"t\":";
    char seconds[32];
    const int length = std::snprintf(seconds, sizeof seconds, "%.6f", double(nowNs() - m_startNs) / 1e9);
    m_pending.append(seconds, length);
    if (line)
        integer("line", *line);
}

void EventLog::finishEvent()
{
    m_pending += "}\n";
}

void EventLog::text(const char *name, QStringView value)
{
    m_pending += ",\"";
    m_pending += name;
    m_pending += "\":\"";
    appendJsonString(m_pending, value);
    m_pending += '"';
}

void EventLog::shown(const char *name, QStringView value)
{
    m_shown.clear();
    gateway::appendShown(m_shown, value, gateway::LineEnds::Picture);
    text(name, m_shown);
}

void EventLog::hex(QByteArrayView bytes)
{
    static constexpr char digits[] = "0123456789abcdef";
    m_pending += ",\"hex\":\"";
    const qsizetype at = m_pending.size();
    m_pending.resize(at + bytes.size() * 2);
    char *out = m_pending.data() + at;
    for (const char byte : bytes) {
        *out++ = digits[uchar(byte) >> 4];
        *out++ = digits[uchar(byte) & 0xF];
    }
    m_pending += '"';
}

void EventLog::number(const char *name, double value)
{
    char text[48];
    const int length = std::snprintf(text, sizeof text, ",\"%s\":%.3f", name, value);
    m_pending.append(text, length);
}

void EventLog::integer(const char *name, qint64 value)
{
    char text[48];
    const int length = std::snprintf(text, sizeof text, ",\"%s\":%lld", name, static_cast<long long>(value));
    m_pending.append(text, length);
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

void EventLog::reconnecting(std::optional<int> line, int attempt)
{
    begin("reconnect", line);
    if (attempt > 0)
        integer("attempt", attempt);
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
    m_pending += ",\"result\":\"met\"";
    number("reply_ms", double(replyNs) / 1e6);
    finishEvent();
}

void EventLog::expectTimedOut(int line, QStringView text, int withinMs, QStringView message)
{
    begin("expect", line);
    shown("text", text);
    m_pending += ",\"result\":\"timeout\"";
    integer("within_ms", withinMs);
    this->text("message", message);
    finishEvent();
}

void EventLog::disconnected(QStringView reason)
{
    begin("disconnect");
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
        m_pending += ",\"reply_ms\":{";
        for (std::size_t i = 0; i < std::size(names); ++i) {
            char figure[48];
            const int length = std::snprintf(figure, sizeof figure, "%s\"%s\":%.3f", i ? "," : "", names[i], (*replyMs)[i]);
            m_pending.append(figure, length);
        }
        m_pending += '}';
    } else {
        m_pending += ",\"reply_ms\":null";
    }
    finishEvent();
}

WriteError EventLog::flush()
{
    if (!m_failed && !m_pending.isEmpty())
        m_failed = writeWithin(m_fd, m_pending, m_writeLimitMs, m_pollFirst);
    m_pending.resize(0); // keeps its room for the next events
    return m_failed;
}

} // namespace runner
