#include "LogCapture.h"

#include "exceptions/Exceptions.h"
#include "exceptions/Guard.h"

#include <QCoreApplication>
#include <QFile>
#include <QThreadPool>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace app {

namespace {

QString systemReason(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// Syncs and closes fd; the reason if either fails.
std::optional<QString> syncAndClose(int fd)
{
    std::optional<QString> failure;
    if (::fsync(fd) != 0 && errno != EINVAL && errno != EROFS)
        failure = systemReason(errno);
    if (::close(fd) != 0 && !failure && errno != EINTR)
        failure = systemReason(errno);
    return failure;
}

} // namespace

LogCapture::LogCapture(const QString &path) : m_path(path)
{
    m_fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (m_fd < 0)
        throw exceptions::Exception(QStringLiteral("Cannot capture to %1: %2").arg(path, systemReason(errno)));
}

LogCapture::~LogCapture()
{
    if (m_fd >= 0)
        ::close(m_fd);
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
    const char *data = m_pending.constData();
    qsizetype written = 0;
    while (written < m_pending.size()) {
        const ssize_t n = ::write(m_fd, data + written, size_t(m_pending.size() - written));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            const int error = errno;
            // A line is lost unless all of it, its LF included, reached the file.
            const qsizetype lost =
                m_lineEnds.end() - std::upper_bound(m_lineEnds.begin(), m_lineEnds.end(), written);
            ::close(m_fd);
            m_fd = -1;
            m_pending.clear();
            m_lineEnds.clear();
            return Failure{systemReason(error), lost};
        }
        written += n;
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
    // A sync can take seconds on a busy disk. The application waits for the pool's work before
    // it ends, so the file is synced by then.
    QThreadPool::globalInstance()->start([fd, path = m_path] {
        if (auto reason = syncAndClose(fd)) {
            const QString message = QStringLiteral("Capture to %1 was not synced: %2").arg(path, *reason);
            if (QCoreApplication *application = QCoreApplication::instance())
                exceptions::postGuarded(application, [message] { throw exceptions::Exception(message); });
        }
    });
    return std::nullopt;
}

} // namespace app
