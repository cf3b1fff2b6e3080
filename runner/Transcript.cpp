#include "Transcript.h"

#include "link/WriteAll.h"

#include "link/Shown.h"
#include "link/SocketErrors.h"

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <poll.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

namespace runner {

using namespace Qt::StringLiterals;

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

namespace {

bool printableAscii(char16_t c)
{
    return c >= 0x20 && c < 0x7F && c != u'\\';
}

void appendHex(QString &out, char32_t code, int digits)
{
    out += QString::number(code, 16).toUpper().rightJustified(digits, u'0');
}

} // namespace

VisibleText::VisibleText(const gateway::Codec &codec)
{
    // A set with the pictures writes them; one without would write each as '?'.
    if (codec.charset() != "UTF-8" && codec.encode(u"\u2400\u240D\u240A\u2421").contains('?'))
        m_escapesFor = codec;
}

bool VisibleText::setHas(char32_t code, QStringView character) const
{
    // C1 controls show nothing useful even where a set has them; U+FFFD stands for bytes that
    // formed no character, which the set never had.
    if ((code >= 0x80 && code <= 0x9F) || code == 0xFFFD || QChar::isSurrogate(code))
        return false;
    const auto known = m_setHas.constFind(code);
    if (known != m_setHas.cend())
        return *known;
    const bool has = m_escapesFor->encode(character) != "?";
    m_setHas.insert(code, has);
    return has;
}

void VisibleText::append(QString &out, QStringView text) const
{
    if (!m_escapesFor) {
        gateway::appendShown(out, text, gateway::LineEnds::Picture);
        return;
    }
    qsizetype runStart = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t c = text[i].unicode();
        if (printableAscii(c))
            continue;
        out += text.sliced(runStart, i - runStart);
        switch (c) {
        case u'\r':
            out += u"\\r";
            break;
        case u'\n':
            out += u"\\n";
            break;
        case u'\t':
            out += u"\\t";
            break;
        case u'\\':
            out += u"\\\\";
            break;
        default:
            if (c < 0x20 || c == 0x7F) {
                out += u"\\x";
                appendHex(out, c, 2);
                break;
            }
            qsizetype length = 1;
            char32_t code = c;
            if (QChar::isHighSurrogate(c) && i + 1 < text.size() && QChar::isLowSurrogate(text[i + 1].unicode())) {
                code = QChar::surrogateToUcs4(c, text[i + 1].unicode());
                length = 2;
            }
            const QStringView character = text.sliced(i, length);
            if (setHas(code, character)) {
                out += character;
            } else {
                out += u"\\u{";
                appendHex(out, code, 4);
                out += u'}';
            }
            i += length - 1;
        }
        runStart = i + 1;
    }
    out += text.sliced(runStart);
}

QString VisibleText::operator()(QStringView text) const
{
    QString out;
    out.reserve(text.size());
    append(out, text);
    return out;
}

QString VisibleText::quoted(QStringView text, qsizetype limit) const
{
    if (text.size() <= limit)
        return u'"' + (*this)(text) + u'"';
    return u'"' + (*this)(text.first(limit)) + QStringLiteral("…\" (%1 characters)").arg(text.size());
}

QString visibleText(QStringView text)
{
    return VisibleText()(text);
}

QString quotedForMessage(QStringView text, qsizetype limit)
{
    return VisibleText().quoted(text, limit);
}

WriteError writeAll(int fd, QByteArrayView bytes)
{
    return {gateway::writeAll(fd, bytes).error};
}

Output::Output(int fd, int stopFd) : m_fd(fd), m_stopFd(stopFd)
{
    struct stat status{};
    m_mayStayFull = stopFd >= 0 && ::fstat(fd, &status) == 0 && !S_ISREG(status.st_mode) && !S_ISBLK(status.st_mode);
}

WriteError Output::write(QByteArrayView bytes)
{
    if (!m_mayStayFull)
        return writeAll(m_fd, bytes);
    return {gateway::writeAllUnless(m_fd, bytes, m_stopFd, m_wait).error};
}

bool Output::givenUp(WriteError error)
{
    return error.code == EINTR || error.code == EAGAIN;
}

QString diagnostic(QStringView what)
{
    return u"qm271d-run: "_s + what.toString();
}

std::optional<QString> outputFailureMessage(WriteError error)
{
    if (error.code == EPIPE)
        return std::nullopt;
    return diagnostic(u"standard output: "_s + gateway::systemErrorText(error.code));
}

WriteError Transcript::line(char16_t direction, QStringView text)
{
    m_line.clear();
    appendTimestamp(m_line);
    m_line += u' ';
    m_line += QChar(direction);
    m_line += u' ';
    m_shown.append(m_line, text);
    m_line += u'\n';
    // UTF-8 needs no converter of its own: most locales use it, and a flood writes many lines.
    return m_output.write(m_utf8 ? m_line.toUtf8() : m_codec.encode(m_line));
}

} // namespace runner
