/*
 * Writes bytes to a descriptor without stopping for a slow reader where the descriptor allows it.
 * New bytes join the end of a buffer, and flush writes from its front until the buffer is empty or
 * the descriptor is full. In the second case a notifier calls flush again once there is room, so
 * the event loop must run, or drain must be called, for the rest to go out. A failure is final: it
 * empties the buffer and stops later writes.
 */
#include "QueuedOutput.h"

#include "exceptions/Guard.h"
#include "link/SocketErrors.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace sim {

using namespace Qt::StringLiterals;

QueuedOutput::QueuedOutput(int fd, std::function<void(const QString &, int)> onFailed)
    : m_fd(fd), m_onFailed(std::move(onFailed))
{
    struct stat status{};
    if (::fstat(fd, &status) != 0 || S_ISREG(status.st_mode) || S_ISBLK(status.st_mode))
        return; // a file takes every write at once; an error shows at the first write
    if (S_ISSOCK(status.st_mode)) {
        m_socket = true;
    } else {
        // A description of our own, so that O_NONBLOCK does not change the one the shell and
        // the reader share. Where it cannot be had, writes wait as any program's do.
        char path[32];
        // The path has 14 characters before the number, so even a ten-digit descriptor and the
        // final zero fit in 32.
        std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
        const int own = ::open(path, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (own < 0)
            return;
        m_fd = own;
        m_own = true;
    }
    m_notifier = new QSocketNotifier(m_fd, QSocketNotifier::Write, this);
    // Off until something waits: a descriptor with room would otherwise wake the event loop
    // without end.
    m_notifier->setEnabled(false);
    exceptions::connectGuarded(m_notifier, &QSocketNotifier::activated, this, &QueuedOutput::flush);
}

QueuedOutput::~QueuedOutput()
{
    exceptions::guarded([&] {
        // The notifier goes before the descriptor it watches is closed. What still waits is
        // dropped, so drain comes first.
        delete m_notifier;
        if (m_own)
            ::close(m_fd);
    });
}

void QueuedOutput::write(QByteArrayView bytes)
{
    if (m_failed || bytes.isEmpty())
        return;
    if (pending() + bytes.size() > pendingLimit) {
        fail(u"the reader took nothing while %1 MiB waited"_s.arg(pendingLimit >> 20), EAGAIN);
        return;
    }
    m_pending.append(bytes);
    // While the notifier is on, the descriptor was last seen full, and flush will run when it has
    // room.
    if (!m_notifier || !m_notifier->isEnabled())
        flush();
}

void QueuedOutput::flush()
{
    while (!m_failed && pending() > 0) {
        const char *from = m_pending.constData() + m_taken;
        const size_t size = size_t(pending());
        // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a signal that could end
        // the process.
        const ssize_t n = m_socket ? ::send(m_fd, from, size, MSG_DONTWAIT | MSG_NOSIGNAL) : ::write(m_fd, from, size);
        if (n > 0) {
            m_taken += n;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && m_notifier) {
            m_notifier->setEnabled(true);
            // What was written goes, so that a slow reader does not keep it.
            if (m_taken > (1 << 16) && m_taken * 2 > m_pending.size()) {
                m_pending.remove(0, m_taken);
                m_taken = 0;
            }
            return;
        }
        fail(gateway::systemErrorText(n < 0 ? errno : EIO), n < 0 ? errno : EIO);
        return;
    }
    m_pending.clear();
    m_taken = 0;
    if (m_notifier)
        m_notifier->setEnabled(false);
}

bool QueuedOutput::drain(std::chrono::milliseconds limit)
{
    const auto until = std::chrono::steady_clock::now() + limit;
    flush();
    while (!m_failed && pending() > 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        // Waits for room without the event loop. If a signal cuts the wait short, the loop tries
        // again with the time left.
        pollfd ready{m_fd, POLLOUT, 0};
        ::poll(&ready, 1, int(left.count()));
        flush();
    }
    return !m_failed && pending() == 0;
}

void QueuedOutput::fail(const QString &why, int error)
{
    // Set before the callback runs, so that a write made from inside it returns at once.
    m_failed = true;
    m_pending.clear();
    m_taken = 0;
    if (m_notifier)
        m_notifier->setEnabled(false);
    if (m_onFailed)
        m_onFailed(why, error);
}

} // namespace sim
