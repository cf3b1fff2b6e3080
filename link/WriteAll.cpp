#include "WriteAll.h"

#include <cerrno>
#include <unistd.h>

namespace gateway {

WriteOutcome writeAll(int fd, QByteArrayView bytes)
{
    WriteOutcome outcome;
    while (outcome.written < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + outcome.written, size_t(bytes.size() - outcome.written));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            outcome.error = errno;
            break;
        }
        outcome.written += n;
    }
    return outcome;
}

} // namespace gateway
