#pragma once

#include "link/SystemCalls.h"

#include <QByteArray>
#include <QList>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <memory>
#include <netinet/in.h>
#include <optional>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

// The link's system calls, passed on to the real ones except where a test makes one fail or act
// in part, as loopback never does. It also records what each socket's sends really handed to the
// kernel, which is what a test holds the console's send log against.
class FaultyCalls
{
public:
    enum class Call { Socket, Connect, Send, Recv, PendingError, Close, Count };

    // What one call does instead of its usual work. A failing call does nothing, as on Linux,
    // except close, which releases the descriptor whatever it reports, and an interrupted
    // connect, which goes on in the background.
    struct Fault
    {
        int error = 0;      // fails with this errno
        qsizetype cut = -1; // send, recv: moves at most this many bytes; 0 means it would block
    };

    // Asked before each call, with its kind and its number among the calls of that kind (from 1).
    using Chooser = std::function<std::optional<Fault>(Call call, int number)>;

    // The same fault for the calls first to last of one kind.
    struct Planned
    {
        Call call;
        int first;
        int last;
        Fault fault;
    };
    static Chooser plan(QList<Planned> faults)
    {
        return [faults = std::move(faults)](Call call, int number) -> std::optional<Fault> {
            for (const Planned &p : faults) {
                if (p.call == call && number >= p.first && number <= p.last)
                    return p.fault;
            }
            return std::nullopt;
        };
    }

    struct Socket
    {
        int fd = -1;
        quint16 localPort = 0;
        bool open = true;
        QByteArray sent; // every byte a send handed to the kernel, in order
        // The last recv was made to fail or find nothing although bytes may have been waiting.
        bool recvFaked = false;
        // Bytes were unread at close: the kernel reset the connection and dropped whatever it
        // still held of the sends.
        bool closedUnread = false;
    };

    explicit FaultyCalls(Chooser chooser = {}) : m_state(std::make_shared<State>())
    {
        m_state->chooser = std::move(chooser);
    }

    void setChooser(Chooser chooser) { m_state->chooser = std::move(chooser); }

    gateway::SystemCalls calls() const
    {
        gateway::SystemCalls calls;
        calls.socket = [s = m_state](int domain, int type, int protocol) {
            if (const auto fault = s->choose(Call::Socket))
                return failWith(fault->error);
            const int fd = ::socket(domain, type, protocol);
            if (fd >= 0)
                s->sockets.append(Socket{fd, 0, true, {}, false, false});
            return fd;
        };
        calls.connect = [s = m_state](int fd, const sockaddr *address, socklen_t length) {
            const auto fault = s->choose(Call::Connect);
            if (fault && fault->error != EINTR)
                return failWith(fault->error);
            const int result = ::connect(fd, address, length);
            const int error = errno;
            if (Socket *socket = s->find(fd)) {
                sockaddr_in local{};
                socklen_t size = sizeof local;
                if (::getsockname(fd, reinterpret_cast<sockaddr *>(&local), &size) == 0)
                    socket->localPort = ntohs(local.sin_port);
            }
            if (fault && (result == 0 || error == EINPROGRESS))
                return failWith(EINTR);
            errno = error;
            return result;
        };
        calls.send = [s = m_state](int fd, const void *buffer, size_t length, int flags) -> ssize_t {
            if (const auto fault = s->choose(Call::Send)) {
                if (fault->cut < 0)
                    return failWith(fault->error);
                if (fault->cut == 0)
                    return failWith(EAGAIN);
                length = std::min(length, size_t(fault->cut));
            }
            const ssize_t sent = ::send(fd, buffer, length, flags);
            const int error = errno;
            if (sent > 0) {
                if (Socket *socket = s->find(fd))
                    socket->sent.append(static_cast<const char *>(buffer), sent);
            }
            errno = error;
            return sent;
        };
        calls.recv = [s = m_state](int fd, void *buffer, size_t length, int flags) -> ssize_t {
            Socket *socket = s->find(fd);
            if (socket)
                socket->recvFaked = false;
            if (const auto fault = s->choose(Call::Recv)) {
                if (fault->cut <= 0 && socket)
                    socket->recvFaked = true;
                if (fault->cut < 0)
                    return failWith(fault->error);
                if (fault->cut == 0)
                    return failWith(EAGAIN);
                length = std::min(length, size_t(fault->cut));
            }
            return ::recv(fd, buffer, length, flags);
        };
        calls.pendingError = [s = m_state](int fd, int *error) {
            if (const auto fault = s->choose(Call::PendingError))
                return failWith(fault->error);
            socklen_t length = sizeof *error;
            return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, error, &length);
        };
        calls.close = [s = m_state](int fd) {
            const auto fault = s->choose(Call::Close);
            if (Socket *socket = s->find(fd)) {
                int unread = 0;
                socket->closedUnread = ::ioctl(fd, FIONREAD, &unread) == 0 && unread > 0;
                socket->open = false;
                s->lastClosed = socket - s->sockets.data();
            }
            const int result = ::close(fd);
            return fault ? failWith(fault->error) : result;
        };
        return calls;
    }

    // Every socket made through these calls, oldest first.
    const QList<Socket> &sockets() const { return m_state->sockets; }
    int openSockets() const
    {
        return int(std::count_if(m_state->sockets.cbegin(), m_state->sockets.cend(),
                                 [](const Socket &s) { return s.open; }));
    }
    int count(Call call) const { return m_state->counts[std::size_t(call)]; }
    // The index in sockets() of the socket closed last, -1 before any.
    qsizetype lastClosed() const { return m_state->lastClosed; }

private:
    struct State
    {
        Chooser chooser;
        QList<Socket> sockets;
        qsizetype lastClosed = -1;
        int counts[std::size_t(Call::Count)] = {};

        std::optional<Fault> choose(Call call)
        {
            const int number = ++counts[std::size_t(call)];
            return chooser ? chooser(call, number) : std::nullopt;
        }
        Socket *find(int fd)
        {
            for (qsizetype i = sockets.size() - 1; i >= 0; --i) {
                if (sockets[i].fd == fd && sockets[i].open)
                    return &sockets[i];
            }
            return nullptr;
        }
    };

    static int failWith(int error)
    {
        errno = error;
        return -1;
    }

    std::shared_ptr<State> m_state;
};
