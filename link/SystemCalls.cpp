/*
 * Fills the table with the system's own calls; only pendingError needs a lambda, which fixes
 * getsockopt's level, option and length.
 */
#include "SystemCalls.h"

#include <unistd.h>

namespace gateway {

SystemCalls SystemCalls::real()
{
    SystemCalls calls;
    calls.socket = ::socket;
    calls.connect = ::connect;
    calls.send = ::send;
    calls.recv = ::recv;
    calls.pendingError = [](int fd, int *error) {
        socklen_t length = sizeof *error;
        return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, error, &length);
    };
    calls.close = ::close;
    return calls;
}

} // namespace gateway
