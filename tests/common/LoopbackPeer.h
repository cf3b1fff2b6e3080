#pragma once

#include <QByteArray>
#include <QDeadlineTimer>
#include <QHostAddress>
#include <QSignalSpy>
#include <QSocketNotifier>
#include <QTcpServer>

#include <cerrno>
#include <fcntl.h>
#include <map>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

// A gateway stand-in on 127.0.0.1 that keeps its accepted connections as raw descriptors, so
// a test decides when to read, and can close, half-close or reset them.
class LoopbackPeer : public QTcpServer
{
public:
    LoopbackPeer() { listen(QHostAddress::LocalHost, 0); }
    ~LoopbackPeer() override
    {
        for (const int fd : m_clients) {
            if (fd >= 0)
                ::close(fd);
        }
    }

    quint16 port() const { return serverPort(); }
    // Whether a connection has arrived that the event loop has not taken yet.
    bool connectionWaiting() const
    {
        pollfd listener{int(socketDescriptor()), POLLIN, 0};
        return ::poll(&listener, 1, 0) == 1;
    }
    int clientCount() const { return int(m_clients.size()); }
    int client(int index = 0) const { return m_clients.at(std::size_t(index)); }

    // Everything the client has sent on connection index so far.
    QByteArray received(int index = 0)
    {
        QByteArray &buffer = m_received[index];
        const int fd = client(index);
        char chunk[65536];
        ssize_t n;
        while (fd >= 0 && (n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT)) > 0)
            buffer.append(chunk, n);
        return buffer;
    }

    void send(const QByteArray &bytes, int index = 0)
    {
        qsizetype done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::send(client(index), bytes.constData() + done, size_t(bytes.size() - done), MSG_NOSIGNAL);
            if (n < 0 && errno != EAGAIN && errno != EINTR)
                return;
            if (n > 0)
                done += n;
        }
    }

    // Waits, without running the event loop, until this process's end of connection index
    // holds at least bytes that it has not read.
    bool waitUntilUnreadByClient(int bytes, int index = 0) const
    {
        sockaddr_in clientEnd{};
        socklen_t length = sizeof clientEnd;
        if (::getpeername(client(index), reinterpret_cast<sockaddr *>(&clientEnd), &length) != 0)
            return false;
        for (int fd = 0; fd < 4096; ++fd) {
            sockaddr_in local{};
            length = sizeof local;
            if (fd == client(index) || ::getsockname(fd, reinterpret_cast<sockaddr *>(&local), &length) != 0
                || local.sin_family != AF_INET || local.sin_port != clientEnd.sin_port)
                continue;
            int waiting = 0;
            for (QDeadlineTimer deadline(10000); !deadline.hasExpired();) {
                pollfd ready{fd, POLLIN, 0};
                if (::poll(&ready, 1, 10) == 1 && ::ioctl(fd, FIONREAD, &waiting) == 0 && waiting >= bytes)
                    return true;
            }
            return false;
        }
        return false;
    }

    void closeClient(int index = 0)
    {
        ::close(client(index));
        m_clients[std::size_t(index)] = -1;
    }

    // Closes with an RST instead of a FIN.
    void resetClient(int index = 0)
    {
        const linger abort{1, 0};
        setsockopt(client(index), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        closeClient(index);
    }

    void shrinkReceiveBuffer(int index = 0)
    {
        const int size = 4096;
        setsockopt(client(index), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }

protected:
    void incomingConnection(qintptr fd) override { m_clients.push_back(int(fd)); }

private:
    std::vector<int> m_clients;
    std::map<int, QByteArray> m_received;
};

// A port on 127.0.0.1 where nobody listens. The port stays bound, without listening and
// without SO_REUSEADDR, until the test program ends: once released, another test running beside
// this one could listen on it (ports for listening are drawn from the same range), and a
// connect meant to be refused would reach that test's peer.
inline quint16 closedLoopbackPort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return 0;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0
        || ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
        ::close(fd);
        return 0;
    }
    return ntohs(address.sin_port); // fd left open on purpose
}

// Waits until the event loop has twice more polled every descriptor it watches. A notifier
// still enabled on a ready descriptor, or an event already posted, has been delivered by then:
// this is the event to wait on when a test shows that something does not happen.
inline bool pollRoundTrip()
{
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) != 0)
        return false;
    bool delivered = true;
    {
        QSocketNotifier notifier(pair[1], QSocketNotifier::Read);
        for (int round = 0; round < 2 && delivered; ++round) {
            QSignalSpy activated(&notifier, &QSocketNotifier::activated);
            char byte = 0;
            delivered = ::send(pair[0], &byte, 1, MSG_NOSIGNAL) == 1 && activated.wait(10000)
                        && ::recv(pair[1], &byte, 1, 0) == 1;
        }
    }
    ::close(pair[0]);
    ::close(pair[1]);
    return delivered;
}

// How many descriptors this process has open.
inline int openDescriptorCount()
{
    int count = 0;
    for (int fd = 0; fd < 4096; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1)
            ++count;
    }
    return count;
}

// Connects a test fixture (anything with connectToPeer(port) and connected()) to peer and waits
// until both ends see the connection.
#define CONNECT_TO_PEER(fixture, peer)                                                                                 \
    do {                                                                                                               \
        (fixture).connectToPeer((peer).port());                                                                        \
        QTRY_VERIFY((fixture).connected());                                                                            \
        QTRY_COMPARE((peer).clientCount(), 1);                                                                         \
    } while (false)
