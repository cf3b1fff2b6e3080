#include "ClientSocket.h"

#include "Exceptions.h"
#include "Guard.h"
#include "SocketErrors.h"

#include <arpa/inet.h>
#include <cerrno>
#include <mutex>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace gateway {

// Lookups finish on worker threads, possibly after the component is gone. They post their
// result through this box, which the component empties when it is destroyed.
struct TClientSocket::Mailbox
{
    std::mutex mutex;
    TClientSocket *target = nullptr;
};

namespace {

int pendingError(int fd)
{
    int error = 0;
    socklen_t length = sizeof error;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
        return errno;
    return error;
}

int bytesWaiting(int fd)
{
    int count = 0;
    if (ioctl(fd, FIONREAD, &count) != 0)
        return 0;
    return count;
}

constexpr int maxChunk = 16 * 1024;

bool wouldBlock(int error)
{
    return error == EAGAIN || error == EWOULDBLOCK || error == EINTR;
}

} // namespace

TClientSocket::TClientSocket(const Codec &codec, QObject *parent)
    : QObject(parent), m_codec(codec), m_mailbox(std::make_shared<Mailbox>())
{
    m_mailbox->target = this;
    connect(&m_readNotifier, &QSocketNotifier::activated, this, [this] { guarded([this] { readReady(); }); });
    connect(&m_writeNotifier, &QSocketNotifier::activated, this, [this] { guarded([this] { writeReady(); }); });
}

TClientSocket::~TClientSocket()
{
    {
        std::lock_guard lock(m_mailbox->mutex);
        m_mailbox->target = nullptr;
    }
    m_readNotifier.setEnabled(false);
    m_writeNotifier.setEnabled(false);
    if (m_fd >= 0)
        ::close(m_fd);
}

void TClientSocket::SetHost(const QString &host)
{
    if (host.compare(m_host, Qt::CaseInsensitive) == 0)
        return;
    if (m_active)
        throw ESocketError(QStringLiteral("Can't change value while socket is active"));
    m_host = host;
}

void TClientSocket::SetPort(qint32 port)
{
    if (port == m_port)
        return;
    if (m_active)
        throw ESocketError(QStringLiteral("Can't change value while socket is active"));
    m_port = port;
}

void TClientSocket::SetActive(bool active)
{
    if (active == m_active)
        return;
    if (active) {
        if (!m_connected)
            beginAttempt();
    } else if (m_connected) {
        closeConnection();
    }
}

void TClientSocket::fire(const Notify &event)
{
    if (event)
        event();
}

void TClientSocket::beginAttempt()
{
    // An attempt still under way, or a socket left behind by an error notification, ends
    // here without an event: there is at most one connection.
    cancelLookup();
    releaseSocket();

    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw ESocketError(QStringLiteral("Can't create new socket"));
    m_fd = fd;
    ++m_attempt;
    m_attemptPort = quint16(quint32(m_port) & 0xFFFFu);
    m_decoder = m_codec.decoder();
    fire(OnLookup);

    if (m_host.isEmpty()) {
        fail(TErrorEvent::eeLookup, 1110, QStringLiteral("No address specified"), true);
        return;
    }

    const quint64 lookupId = ++m_lookupId;
    m_lookupPending = true;
    const int error = m_resolver(m_host, [box = m_mailbox, lookupId](LookupResult result) {
        std::lock_guard lock(box->mutex);
        if (TClientSocket *target = box->target) {
            QMetaObject::invokeMethod(
                target,
                [target, lookupId, result = std::move(result)] {
                    guarded([&] { target->lookupFinished(lookupId, result); });
                },
                Qt::QueuedConnection);
        }
    });
    if (error != 0) {
        closeConnection();
        throw ESocketError(socketErrorMessage(error, QStringLiteral("WSAASyncGetHostByName")));
    }
}

void TClientSocket::lookupFinished(quint64 lookupId, const LookupResult &result)
{
    if (!m_lookupPending || lookupId != m_lookupId)
        return;
    m_lookupPending = false;

    if (result.error != 0) {
        fail(TErrorEvent::eeLookup, result.error,
             socketErrorMessage(result.errorText, result.error, QStringLiteral("ASync Lookup")), true);
        return;
    }

    m_readNotifier.setSocket(m_fd);
    m_writeNotifier.setSocket(m_fd);
    // Connect completion shows as writability; reading starts once connected.
    m_writeNotifier.setEnabled(true);
    const quint64 attempt = m_attempt;
    fire(OnConnecting);
    // The handler may have begun another attempt or closed this one.
    if (attempt != m_attempt || m_fd < 0)
        return;

    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(m_attemptPort);
    address.sin_addr.s_addr = htonl(result.address);
    if (::connect(m_fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0 && errno != EINPROGRESS) {
        const int error = errno;
        closeConnection();
        throw ESocketError(socketErrorMessage(error, QStringLiteral("connect")));
    }
}

void TClientSocket::writeReady()
{
    if (m_fd < 0)
        return;
    if (!m_connected) {
        if (const int error = pendingError(m_fd)) {
            fail(TErrorEvent::eeConnect, error, asyncSocketErrorMessage(error), false);
            return;
        }
        m_connected = true;
        m_active = true;
        m_writeNotifier.setEnabled(!m_pending.isEmpty());
        m_readNotifier.setEnabled(true);
        fire(OnConnect);
        return;
    }
    flushPending();
    fire(OnWrite);
}

void TClientSocket::readReady()
{
    if (m_fd < 0 || !m_connected)
        return;
    // Bytes that arrived before a reset are still delivered; the error comes after them.
    if (bytesWaiting(m_fd) == 0) {
        if (const int error = pendingError(m_fd)) {
            fail(TErrorEvent::eeReceive, error, asyncSocketErrorMessage(error), false);
            return;
        }
        char probe;
        const ssize_t peeked = ::recv(m_fd, &probe, 1, MSG_PEEK | MSG_DONTWAIT);
        if (peeked == 0) {
            // End of stream: the gateway closed the connection.
            closeConnection();
            return;
        }
        if (peeked < 0 && !wouldBlock(errno)) {
            const int error = errno;
            fail(TErrorEvent::eeReceive, error, asyncSocketErrorMessage(error), false);
            return;
        }
    }
    fire(OnRead);
}

int TClientSocket::SendText(const QString &text)
{
    const QByteArray bytes = m_codec.encode(text);
    if (!m_connected || bytes.isEmpty())
        return 0;
    if (!m_pending.isEmpty()) {
        m_pending += bytes;
        return 0;
    }
    ssize_t sent = ::send(m_fd, bytes.constData(), size_t(bytes.size()), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0) {
        const int error = errno;
        if (!wouldBlock(error)) {
            fail(TErrorEvent::eeSend, error, socketErrorMessage(error, QStringLiteral("send")), true);
            return 0;
        }
        sent = 0;
    }
    if (sent < bytes.size()) {
        m_pending = bytes.sliced(sent);
        m_pendingSent = 0;
        m_writeNotifier.setEnabled(true);
    }
    return int(sent);
}

void TClientSocket::flushPending()
{
    while (m_pendingSent < m_pending.size()) {
        const ssize_t sent = ::send(m_fd, m_pending.constData() + m_pendingSent, size_t(m_pending.size() - m_pendingSent),
                                    MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0) {
            const int error = errno;
            if (wouldBlock(error))
                return;
            fail(TErrorEvent::eeSend, error, socketErrorMessage(error, QStringLiteral("send")), true);
            return;
        }
        m_pendingSent += sent;
    }
    m_pending.clear();
    m_pendingSent = 0;
    m_writeNotifier.setEnabled(false);
}

QString TClientSocket::ReceiveText()
{
    if (m_fd < 0 || !m_connected)
        return {};
    // A flood is taken in pieces of at most maxChunk: the rest stays queued and the next read
    // notification brings it, so the window never stalls on one enormous line. Pieces of
    // 16 KiB keep each pass of the event loop short enough that, on a machine busy with other
    // work, timers and input still run every few tens of milliseconds.
    const int waiting = qMin(bytesWaiting(m_fd), maxChunk);
    if (waiting <= 0)
        return {};
    m_readBuffer.resize(maxChunk);
    const ssize_t received = ::recv(m_fd, m_readBuffer.data(), size_t(waiting), MSG_DONTWAIT);
    if (received < 0) {
        const int error = errno;
        if (!wouldBlock(error))
            fail(TErrorEvent::eeReceive, error, socketErrorMessage(error, QStringLiteral("recv")), true);
        return {};
    }
    return m_decoder->decode(QByteArrayView(m_readBuffer.constData(), received));
}

QString TClientSocket::TakeIncompleteText()
{
    return m_decoder ? m_decoder->flush() : QString();
}

void TClientSocket::fail(TErrorEvent event, int code, const QString &message, bool closeAfter)
{
    if (!closeAfter)
        dropNotifications();
    if (OnError)
        OnError(event, code);
    if (closeAfter)
        closeConnection();
    if (code != 0)
        throw ESocketError(message);
}

// After an error notification the socket stays open but reports nothing more: a dead socket
// would otherwise signal readiness without end.
void TClientSocket::dropNotifications()
{
    m_readNotifier.setEnabled(false);
    m_writeNotifier.setEnabled(false);
}

void TClientSocket::closeConnection()
{
    cancelLookup();
    if (m_fd < 0)
        return;
    m_active = false;
    fire(OnDisconnect);
    releaseSocket();
}

void TClientSocket::releaseSocket()
{
    if (m_fd < 0)
        return;
    // setSocket() disables a notifier, so nothing watches the descriptor once it is closed.
    m_readNotifier.setSocket(-1);
    m_writeNotifier.setSocket(-1);
    const int fd = m_fd;
    m_fd = -1;
    m_active = false;
    m_connected = false;
    m_pending.clear();
    m_pendingSent = 0;
    // On Linux the descriptor is gone even when close reports EINTR.
    if (::close(fd) != 0) {
        const int error = errno;
        if (error != EINTR)
            throw ESocketError(socketErrorMessage(error, QStringLiteral("closesocket")));
    }
}

void TClientSocket::cancelLookup()
{
    if (m_lookupPending) {
        m_lookupPending = false;
        ++m_lookupId;
    }
}

} // namespace gateway
