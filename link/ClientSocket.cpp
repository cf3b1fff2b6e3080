#include "ClientSocket.h"

#include "exceptions/Exceptions.h"
#include "exceptions/Guard.h"
#include "SocketErrors.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <sys/socket.h>
#include <utility>

namespace gateway {

using exceptions::ESocketError;

namespace {

constexpr int maxChunk = 16 * 1024;

// The code the gateway tools have always reported for a connect with no host given.
constexpr int noAddressError = 1110;

bool wouldBlock(int error)
{
    return error == EAGAIN || error == EWOULDBLOCK;
}

// Makes a call again while a signal interrupts it before it did anything.
template <typename Call>
auto retryingOnSignal(Call call)
{
    auto result = call();
    while (result < 0 && errno == EINTR)
        result = call();
    return result;
}

// Closing a TCP socket with unread bytes makes Linux reset the connection and throw away what
// it still holds of our sends, which the send log reports as gone. Reading them off first lets
// close end the stream after the last command. The bound keeps a flooding gateway from holding
// the close up.
constexpr int maxReadsBeforeClose = 256;

// At destruction nobody is left to show the bytes read off, nor after the reads that showed
// them used up the bound.
void discardUnread(const SystemCalls &calls, int fd, int readsLeft)
{
    char scrap[maxChunk];
    for (int reads = 0; reads < readsLeft; ++reads) {
        if (retryingOnSignal([&] { return calls.recv(fd, scrap, sizeof scrap, MSG_DONTWAIT); }) <= 0)
            return;
    }
}

} // namespace

TClientSocket::TClientSocket(const Codec &codec, QObject *parent) : QObject(parent), m_codec(codec)
{
    exceptions::connectGuarded(&m_readNotifier, &QSocketNotifier::activated, this,
                               [this] { entry([this] { readReady(); }); });
    exceptions::connectGuarded(&m_writeNotifier, &QSocketNotifier::activated, this,
                               [this] { entry([this] { writeReady(); }); });
}

int TClientSocket::pendingError() const
{
    int error = 0;
    if (retryingOnSignal([&] { return m_calls.pendingError(m_fd, &error); }) != 0)
        return errno;
    return error;
}

TClientSocket::~TClientSocket()
{
    // The form that owns the socket may be deleted by Qt, as its children are.
    exceptions::guarded([&] {
        m_readNotifier.setEnabled(false);
        m_writeNotifier.setEnabled(false);
        if (m_fd >= 0) {
            discardUnread(m_calls, m_fd, maxReadsBeforeClose);
            m_calls.close(m_fd);
        }
    });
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
    m_lookup.cancel();
    releaseSocket();

    const int fd =
        retryingOnSignal([&] { return m_calls.socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0); });
    if (fd < 0)
        throw ESocketError(QStringLiteral("Can't create new socket"));
    m_fd = fd;
    ++m_attempt;
    m_attemptPort = quint16(quint32(m_port) & 0xFFFFu);
    m_decoder = m_codec.decoder();
    fire(OnLookup);

    if (m_host.isEmpty()) {
        fail(TErrorEvent::eeLookup, noAddressError, QStringLiteral("No address specified"), true);
        return;
    }
    if (const int error = m_lookup.request(m_host))
        lookupCannotBegin(error);
}

void TClientSocket::lookupCannotBegin(int error)
{
    closeConnection();
    throw ESocketError(socketErrorMessage(error, QStringLiteral("WSAASyncGetHostByName")));
}

void TClientSocket::lookupFinished(const LookupResult &result)
{
    if (result.error != 0) {
        fail(TErrorEvent::eeLookup, result.error,
             socketErrorMessage(result.errorText, result.error, QStringLiteral("ASync Lookup")), true);
        return;
    }

    m_readNotifier.setSocket(m_fd);
    m_writeNotifier.setSocket(m_fd);
    const quint64 attempt = m_attempt;
    fire(OnConnecting);
    // The handler may have begun another attempt or closed this one.
    if (attempt != m_attempt || m_fd < 0)
        return;

    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(m_attemptPort);
    address.sin_addr.s_addr = htonl(result.address);
    // EINTR too leaves the connect going on, as EINPROGRESS does.
    if (m_calls.connect(m_fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0 && errno != EINPROGRESS
        && errno != EINTR) {
        const int error = errno;
        closeConnection();
        throw ESocketError(socketErrorMessage(error, QStringLiteral("connect")));
    }
    // Connect completion shows as writability. Watched only from here: a socket not yet
    // connecting reports itself writable too.
    m_writeNotifier.setEnabled(true);
}

void TClientSocket::writeReady()
{
    if (m_fd < 0)
        return;
    if (!m_connected) {
        if (const int error = pendingError()) {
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
    // One recv a notification, whose bytes the handler's read then takes: asking first how many
    // bytes wait would cost a system call a read. Bytes that arrived before a reset come first;
    // the error comes with the next notification.
    if (m_held < 0) {
        const ssize_t received = readChunk();
        if (received == 0) {
            // End of stream: the gateway closed the connection.
            closeConnection();
            return;
        }
        if (received < 0) {
            const int error = errno;
            if (!wouldBlock(error)) {
                fail(TErrorEvent::eeReceive, error, asyncSocketErrorMessage(error), false);
                return;
            }
        }
        m_held = qMax<ssize_t>(received, 0);
    }
    fire(OnRead);
    // A read that found nothing is not kept for a later one; bytes a handler left are.
    if (m_held == 0)
        m_held = -1;
}

ssize_t TClientSocket::readChunk()
{
    // A flood is taken in pieces of at most maxChunk: the rest stays queued and the next read
    // notification brings it, so the window never stalls on one enormous line. Pieces of
    // 16 KiB keep each pass of the event loop short enough that, on a machine busy with other
    // work, timers and input still run every few tens of milliseconds.
    m_readBuffer.resize(maxChunk);
    return retryingOnSignal([&] { return m_calls.recv(m_fd, m_readBuffer.data(), maxChunk, MSG_DONTWAIT); });
}

int TClientSocket::SendText(const QString &text)
{
    m_codec.encode(text, m_sendBytes);
    return SendBytes(m_sendBytes);
}

int TClientSocket::SendBytes(QByteArrayView bytes)
{
    if (!m_connected || bytes.isEmpty())
        return 0;
    if (!m_pending.isEmpty()) {
        // Kept bytes go first. Trying them now, rather than waiting for the write notifier,
        // also meets a connection that died meanwhile: this call then fails and closes it.
        flushPending();
        if (!m_pending.isEmpty()) {
            m_pending.append(bytes);
            return 0;
        }
    }
    ssize_t sent = retryingOnSignal(
        [&] { return m_calls.send(m_fd, bytes.constData(), size_t(bytes.size()), MSG_NOSIGNAL | MSG_DONTWAIT); });
    if (sent < 0) {
        const int error = errno;
        if (!wouldBlock(error)) {
            fail(TErrorEvent::eeSend, error, socketErrorMessage(error, QStringLiteral("send")), true);
            return 0;
        }
        sent = 0;
    }
    if (sent < bytes.size()) {
        m_pending.append(bytes.sliced(sent));
        m_writeNotifier.setEnabled(true);
    }
    return int(sent);
}

void TClientSocket::flushPending()
{
    while (!m_pending.isEmpty()) {
        const QByteArrayView front = m_pending.front();
        const ssize_t sent = retryingOnSignal(
            [&] { return m_calls.send(m_fd, front.data(), size_t(front.size()), MSG_NOSIGNAL | MSG_DONTWAIT); });
        if (sent < 0) {
            const int error = errno;
            if (wouldBlock(error))
                return;
            fail(TErrorEvent::eeSend, error, socketErrorMessage(error, QStringLiteral("send")), true);
            return;
        }
        m_pending.take(sent);
    }
    m_writeNotifier.setEnabled(false);
}

QString TClientSocket::ReceiveText()
{
    QByteArrayView bytes;
    return ReceiveText(bytes);
}

QString TClientSocket::ReceiveText(QByteArrayView &bytes)
{
    bytes = ReceiveBytes();
    if (bytes.isNull())
        return {};
    return m_decoder->decode(bytes);
}

QByteArrayView TClientSocket::ReceiveBytes()
{
    if (m_fd < 0 || !m_connected)
        return {};
    if (m_held >= 0) {
        const qsizetype held = std::exchange(m_held, -1);
        if (held == 0)
            return {};
        return QByteArrayView(m_readBuffer.constData(), held);
    }
    // Outside the notification's own read: a second read in one handler.
    const ssize_t received = readChunk();
    if (received < 0) {
        const int error = errno;
        // While reading off before a close, the close goes on without a second report.
        if (!wouldBlock(error) && !m_closing)
            fail(TErrorEvent::eeReceive, error, socketErrorMessage(error, QStringLiteral("recv")), true);
        return {};
    }
    if (received == 0)
        return {};
    return QByteArrayView(m_readBuffer.constData(), received);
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
    m_lookup.cancel();
    if (m_fd < 0)
        return;
    const quint64 attempt = m_attempt;
    deliverUnread();
    // A read handler may have begun another attempt, which released this socket already.
    if (attempt != m_attempt || m_fd < 0)
        return;
    m_active = false;
    fire(OnDisconnect);
    // The handler may have begun another attempt, which released this socket already.
    if (attempt != m_attempt)
        return;
    releaseSocket();
}

// What the gateway sent before the close is shown like any other read, before the disconnect
// is reported. A read that fails ends this, without a second report: the connection is
// closing anyway.
void TClientSocket::deliverUnread()
{
    if (!m_connected || !OnRead)
        return;
    const quint64 attempt = m_attempt;
    int reads = 0;
    m_closing = true;
    while (reads < maxReadsBeforeClose) {
        if (m_held < 0) {
            // A read that fails or finds nothing ends this; the connection is closing anyway.
            const ssize_t received = readChunk();
            if (received <= 0)
                break;
            m_held = received;
        }
        ++reads;
        // A handler's failure is reported, and the close goes on.
        exceptions::guarded([this] { entry([this] { OnRead(); }); });
        // The handler may have begun another attempt or closed this one.
        if (attempt != m_attempt || m_fd < 0 || !m_connected)
            break;
    }
    m_closing = false;
    if (attempt == m_attempt)
        m_readsBeforeClose = reads;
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
    m_held = -1;
    m_active = false;
    m_connected = false;
    const qsizetype unsent = m_pending.clear();
    discardUnread(m_calls, fd, maxReadsBeforeClose - std::exchange(m_readsBeforeClose, 0));
    // On Linux the descriptor is gone even when close reports EINTR: never call it again.
    const int error = m_calls.close(fd) != 0 ? errno : 0;
    if (unsent > 0 && OnUnsent)
        OnUnsent(unsent);
    if (error != 0 && error != EINTR)
        throw ESocketError(socketErrorMessage(error, QStringLiteral("closesocket")));
}

} // namespace gateway
