#include "Transcript.h"

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <poll.h>
#include <sys/time.h>
#include <unistd.h>

namespace runner {

namespace {

bool shownOtherwise(char16_t c)
{
    return (c < 0x20 && c != u'\t') || (c >= 0x7F && c <= 0x9F) || c == 0xFDD0 || c == 0xFDD1;
}

void appendVisible(QString &out, QStringView text)
{
    // Replies are mostly plain text: runs that need no change are copied in one go.
    qsizetype runStart = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t c = text[i].unicode();
        if (!shownOtherwise(c))
            continue;
        out += text.sliced(runStart, i - runStart);
        runStart = i + 1;
        if (c == 0x7F) {
            out += QChar(char16_t(0x2421));
        } else if (c == 0xFDD0 || c == 0xFDD1) {
            out += QChar::ReplacementCharacter;
        } else if (c >= 0x80) {
            static constexpr char16_t hex[] = u"0123456789ABCDEF";
            out += u'\u2039';
            out += QChar(hex[c >> 4]);
            out += QChar(hex[c & 0xF]);
            out += u'\u203A';
        } else {
            out += QChar(char16_t(0x2400 + c));
        }
    }
    out += text.sliced(runStart);
}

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
    appendVisible(out, text);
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
    appendVisible(m_line, text);
    m_line += u'\n';
    // UTF-8 needs no converter of its own: most locales use it, and a flood writes many lines.
    writeAll(m_fd, m_utf8 ? m_line.toUtf8() : m_codec.encode(m_line));
}

} // namespace runner
