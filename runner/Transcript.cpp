/*
 * Builds transcript lines and writes them to descriptors whose reader may stall.
 * Transcript::format stamps a line, has VisibleText make control characters visible, and encodes
 * the result; Output::write then picks the way out: a plain blocking write, one that also watches
 * a stop descriptor, or a LimitedOutput. LimitedOutput chooses a Kind for its descriptor in setFd,
 * and writeWithin follows it. A LimitedOutput shared by several Outputs keeps its first real
 * failure, and from then on those Outputs write nothing more to it.
 */
#include "Transcript.h"

#include "link/WriteAll.h"

#include "link/Shown.h"
#include "link/SignalRelay.h"
#include "link/SocketErrors.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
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

// Pads but does not cut: 7 with two digits gives 07, and 0x1F600 with four still gives 1F600.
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

// Asks by encoding the character and looking for the '?' that stands in for a missing one. append
// calls this only when m_escapesFor is set, and deals with printable ASCII itself, so a real '?'
// is not mistaken for a missing character.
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
    // runStart marks the first unit not yet copied. Plain ASCII only extends the run, which is
    // copied in one go when another character turns up or the text ends.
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

// The limit counts UTF-16 units of the raw text, before escapes lengthen it: 250 units with a
// limit of 200 show the first 200, then the ellipsis and (250 characters).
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

namespace {

qint64 monotonicNs()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return qint64(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// Waits for room in fd for what is left of limitMs since lastProgressNs: 0 when there is
// room, else why not. limitMs 0: only whether there is room now.
int awaitRoom(int fd, int limitMs, qint64 lastProgressNs)
{
    for (;;) {
        // Worked out anew each round, so an interrupted poll does not restart the limit: with 5000
        // ms allowed and 1500 gone since the last progress, 3500 are left.
        const qint64 leftMs = limitMs == 0 ? 0 : limitMs - (monotonicNs() - lastProgressNs) / 1000000;
        if (limitMs != 0 && leftMs <= 0)
            return ETIMEDOUT;
        pollfd watched[2] = {{fd, POLLOUT, 0}, {gateway::SignalRelay::pendingFd(), POLLIN, 0}};
        // The relay's pipe is watched only when there is one and the call may wait; otherwise its
        // revents stays 0 and the EINTR answer below cannot arise.
        const int ready = ::poll(watched, watched[1].fd >= 0 && limitMs != 0 ? 2 : 1, int(leftMs));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready == 0 && limitMs == 0)
            return EAGAIN;
        if (ready > 0 && watched[1].revents != 0)
            return EINTR;
        // POLLERR and POLLHUP: the write that follows says why.
        if (ready != 0)
            return 0;
    }
}

} // namespace

WriteError writeWithin(int fd, QByteArrayView bytes, int limitMs, LimitedOutput::Kind kind)
{
    using Kind = LimitedOutput::Kind;
    qsizetype done = 0;
    // Set again by each write that takes something: the limit bounds a stall, not the whole write,
    // so a slow but steady reader does not run into it.
    qint64 lastProgressNs = monotonicNs();
    while (done < bytes.size()) {
        // This descriptor may block, so each write needs room first. On a pipe POLLOUT promises
        // room for PIPE_BUF bytes, hence the cap below: with 4096, 10000 bytes go as 4096, 4096
        // and 1808.
        if (kind == Kind::PollFirst) {
            if (const int why = awaitRoom(fd, limitMs, lastProgressNs))
                return {why};
        }
        const size_t size = size_t(bytes.size() - done);
        const char *const from = bytes.data() + done;
        const ssize_t n = kind == Kind::Socket      ? ::send(fd, from, size, MSG_DONTWAIT | MSG_NOSIGNAL)
                          : kind == Kind::PollFirst ? ::write(fd, from, std::min<size_t>(size, PIPE_BUF))
                                                    : ::write(fd, from, size);
        if (n > 0) {
            done += n;
            lastProgressNs = monotonicNs();
            continue;
        }
        if (n == 0)
            return {EIO};
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return {errno};
        if (limitMs == 0)
            return {EAGAIN};
        if (const int why = awaitRoom(fd, limitMs, lastProgressNs))
            return {why};
    }
    return {};
}

LimitedOutput::LimitedOutput(int fd)
{
    setFd(fd);
}

LimitedOutput::~LimitedOutput()
{
    closeOwn();
}

// Closes only the description setFd opened; the descriptor handed in stays the caller's. The -1
// makes a second call harmless.
void LimitedOutput::closeOwn()
{
    if (m_ownFd >= 0)
        ::close(m_ownFd);
    m_ownFd = -1;
}

void LimitedOutput::setFd(int fd)
{
    closeOwn();
    m_fd = fd;
    struct stat status{};
    if (fd < 0 || ::fstat(fd, &status) != 0) {
        m_kind = Kind::PollFirst;
    } else if (S_ISREG(status.st_mode) || S_ISBLK(status.st_mode)) {
        m_kind = Kind::File;
    } else if (S_ISSOCK(status.st_mode)) {
        m_kind = Kind::Socket;
    } else if (S_ISFIFO(status.st_mode)) {
        // O_NONBLOCK on the description we were given would change it for every other process
        // that shares it. Opening the pipe again through /proc gives one of our own.
        char path[40];
        std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
        // Fails when the pipe has no reader at that moment, among other reasons; the descriptor
        // given is then used as it is, with PollFirst.
        m_ownFd = ::open(path, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (m_ownFd >= 0)
            m_fd = m_ownFd;
        m_kind = m_ownFd >= 0 ? Kind::NonBlocking : Kind::PollFirst;
    } else {
        m_kind = Kind::PollFirst;
    }
}

WriteError LimitedOutput::write(QByteArrayView bytes, int limitMs)
{
    if (m_failed)
        return m_failed;
    const WriteError error = writeWithin(m_fd, bytes, limitMs, m_kind);
    // EINTR and EAGAIN are not kept, so a later write may try again; ETIMEDOUT and real errors
    // are, and later calls return them without writing.
    if (!Output::givenUp(error))
        m_failed = error;
    return error;
}

Output::Output(int fd, int stopFd) : m_fd(fd), m_stopFd(stopFd)
{
    struct stat status{};
    m_mayStayFull = stopFd >= 0 && ::fstat(fd, &status) == 0 && !S_ISREG(status.st_mode) && !S_ISBLK(status.st_mode);
}

void Output::limitBy(std::shared_ptr<LimitedOutput> output, std::function<int()> limitMs)
{
    m_limited = std::move(output);
    m_limitMs = std::move(limitMs);
}

WriteError Output::write(QByteArrayView bytes)
{
    if (!m_mayStayFull)
        return writeAll(m_fd, bytes);
    if (m_limited) {
        if (m_limited->failed())
            return {EAGAIN};
        // After stopWaiting the limit passed is 0: what fits now goes out, and EAGAIN answers for
        // the rest.
        return m_limited->write(bytes, m_wait ? m_limitMs() : 0);
    }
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

QString nothingReadMessage(QStringView output, QStringView what, int limitMs)
{
    // 1500 is shown as 1500ms, 2000 as 2s.
    const QString limit = limitMs % 1000 ? u"%1ms"_s.arg(limitMs) : u"%1s"_s.arg(limitMs / 1000);
    return diagnostic(u"%1: nothing read %2 for %3, the longest expect's limit"_s.arg(output, what, limit));
}

// With tag #3 and direction '<', the text ok gives "14:05:09.042 #3 < ok"; an empty tag leaves out
// its space too.
QByteArray Transcript::format(QStringView tag, char16_t direction, QStringView text)
{
    m_line.clear();
    appendTimestamp(m_line);
    m_line += u' ';
    if (!tag.isEmpty()) {
        m_line += tag;
        m_line += u' ';
    }
    m_line += QChar(direction);
    m_line += u' ';
    m_shown.append(m_line, text);
    m_line += u'\n';
    // UTF-8 needs no converter of its own: most locales use it, and a flood writes many lines.
    return m_utf8 ? m_line.toUtf8() : m_codec.encode(m_line);
}

} // namespace runner
