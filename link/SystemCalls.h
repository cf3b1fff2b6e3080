#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <functional>

namespace gateway {

// The system calls the link makes, in one place, so that tests can make them fail as loopback
// never does: EINTR, a send cut at any byte, ENOBUFS, a recv error between two good reads.
// Each returns and sets errno as the call it stands for.
struct SystemCalls
{
    std::function<int(int domain, int type, int protocol)> socket;
    std::function<int(int fd, const sockaddr *address, socklen_t length)> connect;
    std::function<ssize_t(int fd, const void *buffer, size_t length, int flags)> send;
    std::function<ssize_t(int fd, void *buffer, size_t length, int flags)> recv;
    // getsockopt(fd, SOL_SOCKET, SO_ERROR, error, length).
    std::function<int(int fd, int *error)> pendingError;
    std::function<int(int fd)> close;

    // The calls themselves.
    static SystemCalls real();
};

} // namespace gateway
