#include "Transcript.h"

#include "link/Shown.h"

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <poll.h>
#include <sys/time.h>
#include <unistd.h>

namespace runner {

namespace {

// Local wall-clock time of day, as a person reading the transcript beside other logs wants it.
void appendTimestamp(QString &out)
{
    timeval now{};
    gettimeofday(&now, nullptr);
    tm local{};
    localtime_r(&now.tv_sec, &local);
    char text[16];
    const int length = std::snprintf(text, sizeof text, "%02d:%02d:%02d.%03d", local.tm_hour, local.tm_min,
                                     local.tm_sec, int(now.tv_usec / 1000));
    out += QLatin1StringView(text, length);
}

} // namespace

QString visibleText(QStringView text)
{
    QString out;
    out.reserve(text.size());
    gateway::appendShown(out, text, gateway::LineEnds::Picture);
    return out;
}

QString quotedForMessage(QStringView text, qsizetype limit)
{
    if (text.size() <= limit)
        return u'"' + visibleText(text) + u'"';
    return u'"' + visibleText(text.first(limit)) + QStringLiteral("…\" (%1 characters)").arg(text.size());
}

bool writeAll(int fd, QByteArrayView bytes)
{
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t written = ::write(fd, bytes.data() + done, size_t(bytes.size() - done));
        if (written >= 0) {
            done += written;
            continue;
        }
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return false;
        // An output left non-blocking by whoever started us: wait until it drains.
        pollfd writable{fd, POLLOUT, 0};
        ::poll(&writable, 1, -1);
    }
    return true;
}

void Transcript::line(char16_t direction, QStringView text)
{
    m_line.clear();
    appendTimestamp(m_line);
    m_line += u' ';
    m_line += QChar(direction);
    m_line += u' ';
    gateway::appendShown(m_line, text, gateway::LineEnds::Picture);
    m_line += u'\n';
    // UTF-8 needs no converter of its own: most locales use it, and a flood writes many lines.
    writeAll(m_fd, m_utf8 ? m_line.toUtf8() : m_codec.encode(m_line));
}

} // namespace runner
