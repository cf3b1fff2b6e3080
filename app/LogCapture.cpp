#include "LogCapture.h"

#include "exceptions/Exceptions.h"
#include "exceptions/Guard.h"
#include "link/SocketErrors.h"
#include "link/WriteAll.h"

#include <QCoreApplication>
#include <QFile>
#include <QThreadPool>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace app {

namespace {

void writeToStandardError(const QString &message)
{
    std::fprintf(stderr, "%s\n", message.toLocal8Bit().constData());
}

// Syncs and closes fd; the reason if either fails.
std::optional<QString> syncAndClose(int fd)
{
    std::optional<QString> failure;
    if (::fsync(fd) != 0 && errno != EINVAL && errno != EROFS)
        failure = gateway::systemErrorText(errno);
    if (::close(fd) != 0 && !failure && errno != EINTR)
        failure = gateway::systemErrorText(errno);
    return failure;
}

int openForAppending(const QString &path)
{
    return ::open(QFile::encodeName(path).constData(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
}

// Every capture under way, on the UI thread: the logs' two at most.
std::vector<LogCapture *> &liveCaptures()
{
    static std::vector<LogCapture *> captures;
    return captures;
}

} // namespace

LogCapture::LogCapture(const QString &path) : m_path(path)
{
    m_fd = openForAppending(path);
    if (m_fd < 0)
        throw exceptions::Exception(QStringLiteral("Cannot capture to %1: %2").arg(path, gateway::systemErrorText(errno)));
    liveCaptures().push_back(this);
}

LogCapture::~LogCapture()
{
    std::erase(liveCaptures(), this);
    if (m_fd >= 0)
        ::close(m_fd);
}

std::vector<LogCapture *> LogCapture::writingTo(const QString &path)
{
    std::vector<LogCapture *> found;
    struct stat target{};
    if (::stat(QFile::encodeName(path).constData(), &target) != 0)
        return found;
    for (LogCapture *capture : liveCaptures()) {
        struct stat open{};
        if (capture->m_fd >= 0 && ::fstat(capture->m_fd, &open) == 0 && open.st_dev == target.st_dev
            && open.st_ino == target.st_ino)
            found.push_back(capture);
    }
    return found;
}

std::optional<QString> LogCapture::reopen()
{
    if (m_fd < 0)
        return std::nullopt;
    const int fd = openForAppending(m_path);
    if (fd < 0) {
        const QString reason = gateway::systemErrorText(errno);
        ::close(std::exchange(m_fd, -1));
        return reason;
    }
    // The file replaced is gone from its folder: nothing left to sync there.
    ::close(std::exchange(m_fd, fd));
    return std::nullopt;
}

void LogCapture::add(const QByteArray &stamp, QStringView lines)
{
    if (m_fd < 0)
        return;
    // One conversion for all the lines: a flood adds thousands at a time.
    const QByteArray utf8 = lines.toUtf8();
    const char *line = utf8.constData();
    const char *const end = line + utf8.size();
    for (;;) {
        const auto *lineEnd = static_cast<const char *>(std::memchr(line, '\n', size_t(end - line)));
        m_pending += stamp;
        m_pending.append(line, (lineEnd ? lineEnd : end) - line);
        m_pending += '\n';
        m_lineEnds.append(m_pending.size());
        if (!lineEnd)
            break;
        line = lineEnd + 1;
    }
}

std::optional<LogCapture::Failure> LogCapture::flush()
{
    if (m_fd < 0 || m_pending.isEmpty())
        return std::nullopt;
    if (const auto outcome = gateway::writeAll(m_fd, m_pending); !outcome.complete()) {
        // A line is lost unless all of it, its LF included, reached the file.
        const qsizetype lost =
            m_lineEnds.end() - std::upper_bound(m_lineEnds.begin(), m_lineEnds.end(), outcome.written);
        ::close(m_fd);
        m_fd = -1;
        m_pending.clear();
        m_lineEnds.clear();
        return Failure{gateway::systemErrorText(outcome.error), lost};
    }
    m_pending.clear();
    m_lineEnds.clear();
    return std::nullopt;
}

std::optional<LogCapture::Failure> LogCapture::finish(Sync when)
{
    std::optional<Failure> failure = flush();
    if (m_fd < 0)
        return failure;
    const int fd = std::exchange(m_fd, -1);
    if (when == Sync::Now) {
        if (auto reason = syncAndClose(fd))
            return Failure{*reason, 0};
        return std::nullopt;
    }
    // A sync can take seconds on a busy disk. QCoreApplication's destructor waits for the
    // pool's work, so the file is synced before the program ends; a failure found once the
    // application is going has no box left to go to and is written to standard error.
    QThreadPool::globalInstance()->start([fd, path = m_path] {
        exceptions::guarded([&] {
            if (auto reason = syncAndClose(fd)) {
                const QString message = QStringLiteral("Capture to %1 was not synced: %2").arg(path, *reason);
                if (QCoreApplication *application = QCoreApplication::instance();
                    application && !QCoreApplication::closingDown())
                    exceptions::postGuarded(application, [message] { throw exceptions::Exception(message); });
                else
                    writeToStandardError(message);
            }
        });
    });
    return std::nullopt;
}

void LogCapture::finishAtExit()
{
    if (const auto failure = finish(Sync::Now)) {
        writeToStandardError(failure->linesLost > 0
                           ? QStringLiteral("Capture stopped, %1: %2; %3 lines not written whole")
                                 .arg(m_path, failure->reason)
                                 .arg(failure->linesLost)
                           : QStringLiteral("Capture to %1 was not synced: %2").arg(m_path, failure->reason));
    }
}

} // namespace app
