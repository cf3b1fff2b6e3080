#include "WriteAll.h"

#include <cerrno>
#include <climits>
#include <poll.h>
#include <unistd.h>

namespace gateway {

WriteOutcome writeAll(int fd, QByteArrayView bytes, std::optional<off_t> at)
{
    WriteOutcome outcome;
    while (outcome.written < bytes.size()) {
        const char *const from = bytes.data() + outcome.written;
        const size_t size = size_t(bytes.size() - outcome.written);
        const ssize_t n = at ? ::pwrite(fd, from, size, *at + outcome.written) : ::write(fd, from, size);
        if (n > 0) {
            outcome.written += n;
            continue;
        }
        if (n == 0) {
            // Nothing taken and no reason given: no progress is to be had.
            outcome.error = EIO;
            break;
        }
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            outcome.error = errno;
            break;
        }
        // A descriptor left non-blocking by whoever started us: wait until it drains.
        pollfd writable{fd, POLLOUT, 0};
        ::poll(&writable, 1, -1);
    }
    return outcome;
}

WriteOutcome writeAllUnless(int fd, QByteArrayView bytes, int stopFd, bool wait)
{
    WriteOutcome outcome;
    while (outcome.written < bytes.size()) {
        pollfd ready[2] = {{fd, POLLOUT, 0}, {stopFd, POLLIN, 0}};
        // The output first, without waiting: a signal waiting to be read stops only a write
        // that would block.
        int n = ::poll(ready, 1, 0);
        if (n == 0) {
            if (!wait) {
                outcome.error = EAGAIN;
                break;
            }
            n = ::poll(ready, stopFd >= 0 ? 2 : 1, -1);
            if (n > 0 && (ready[1].revents & POLLIN) && !(ready[0].revents & (POLLOUT | POLLERR | POLLHUP))) {
                outcome.error = EINTR;
                break;
            }
        }
        if (n < 0) {
            if (errno == EINTR)
                continue;
            outcome.error = errno;
            break;
        }
        // Room for PIPE_BUF bytes at least: a pipe that polls writable takes that much whole.
        const qsizetype size = qMin<qsizetype>(bytes.size() - outcome.written, PIPE_BUF);
        const WriteOutcome part = writeAll(fd, bytes.sliced(outcome.written, size));
        outcome.written += part.written;
        if (!part.complete()) {
            outcome.error = part.error;
            break;
        }
    }
    return outcome;
}

} // namespace gateway
