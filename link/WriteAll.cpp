#include "WriteAll.h"

#include <cerrno>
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

} // namespace gateway
