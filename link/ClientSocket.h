#pragma once

#include "Codec.h"
#include "LookupRelay.h"
#include "Resolver.h"
#include "SendQueue.h"
#include "SystemCalls.h"

#include <QByteArray>
#include <QObject>
#include <QSocketNotifier>
#include <QString>

#include <exception>
#include <functional>
#include <memory>
#include <optional>

namespace gateway {

// The gateway's TCP port unless another is given.
inline constexpr qint32 DefaultPort = 4196;

enum class TErrorEvent { eeGeneral, eeSend, eeReceive, eeConnect, eeDisconnect, eeAccept, eeLookup };

// One non-blocking IPv4 client connection, driven by the UI thread's event loop. No call waits
// for the network: the lookup runs on a worker, the connect and every transfer complete later,
// and each outcome is reported through the On... callbacks, on the UI thread.
//
// An error is first reported through OnError; if the handler leaves the code non-zero, the
// component then throws ESocketError.
class TClientSocket : public QObject
{
    Q_OBJECT

public:
    using Notify = std::function<void()>;
    using ErrorHandler = std::function<void(TErrorEvent event, int &errorCode)>;

    explicit TClientSocket(const Codec &codec = Codec::system(), QObject *parent = nullptr);
    // Closes an open connection without firing any event.
    ~TClientSocket() override;

    const QString &Host() const { return m_host; }
    void SetHost(const QString &host);
    qint32 Port() const { return m_port; }
    void SetPort(qint32 port);

    // True while the connection is established.
    bool Active() const { return m_active; }
    // True: begins a connection attempt unless one is established. False: closes an
    // established connection; an attempt under way runs on.
    void SetActive(bool active);
    void Open() { SetActive(true); }
    void Close() { SetActive(false); }

    bool Connected() const { return m_connected; }

    // Sends the text's bytes; bytes the socket cannot take at once are kept in order and
    // written as it drains. Every call tries the socket at once, also while bytes are kept or
    // after an error notification, so a dead connection fails on the call that meets it.
    // Returns the count written now; 0 when not connected.
    int SendText(const QString &text);
    // The same for bytes that are already in their wire form.
    int SendBytes(QByteArrayView bytes);
    // Takes the bytes that the read notification read (or, outside one, the bytes waiting), up
    // to 16 KiB, and decodes them; a character cut at the end is carried over.
    QString ReceiveText();
    // The same, and the bytes it decoded, as they came (valid until the next receive).
    QString ReceiveText(QByteArrayView &bytes);
    // Takes the same bytes as ReceiveText, as they came. The view is valid until the next
    // receive; it is null when nothing could be read. Mixed with ReceiveText, a character cut
    // between the two is lost to the decoder.
    QByteArrayView ReceiveBytes();
    // The bytes of a character left incomplete, as replacement characters.
    QString TakeIncompleteText();

    void setResolver(Resolver resolver) { m_lookup.setResolver(std::move(resolver)); }
    // Tests stand in for the system calls to make them fail as loopback cannot.
    void setSystemCalls(SystemCalls calls) { m_calls = std::move(calls); }

    Notify OnLookup;
    Notify OnConnecting;
    Notify OnConnect;
    Notify OnDisconnect;
    // Bytes are waiting. Also fired for the bytes waiting when the connection is closed
    // from this side (SetActive(false), a failed send or receive), before OnDisconnect.
    Notify OnRead;
    Notify OnWrite;
    ErrorHandler OnError;
    // The socket is released with bytes of earlier sends still kept: they never went out.
    std::function<void(qsizetype unsentBytes)> OnUnsent;
    // Takes what the socket's own notifications throw (its ESocketError, or a handler's
    // failure) in place of the process's exception handler: for an owner that reports its
    // socket's failures itself, such as each of several runs in one process.
    std::function<void(std::exception_ptr error)> OnException;

private:
    void beginAttempt();
    void lookupFinished(const LookupResult &result);
    void lookupCannotBegin(int error);
    void readReady();
    void writeReady();
    void flushPending();
    void closeConnection();
    void deliverUnread();
    void releaseSocket();
    void fail(TErrorEvent event, int code, const QString &message, bool closeAfter);
    void dropNotifications();
    int pendingError() const;
    ssize_t readChunk();
    static void fire(const Notify &event);
    // Runs one of the socket's entries from the event loop, handing a failure to OnException.
    template <typename F>
    void entry(F &&work);

    Codec m_codec;
    SystemCalls m_calls = SystemCalls::real();
    LookupRelay m_lookup{this, [this](const LookupResult &result) { entry([&] { lookupFinished(result); }); },
                         [this](int error) { entry([&] { lookupCannotBegin(error); }); }};

    QString m_host;
    qint32 m_port = DefaultPort;
    bool m_active = false;
    bool m_connected = false;
    bool m_closing = false; // reading off what arrived before a close
    int m_readsBeforeClose = 0;

    int m_fd = -1;
    quint64 m_attempt = 0;
    quint16 m_attemptPort = 0; // the TCP port is the low 16 bits of Port
    QSocketNotifier m_readNotifier{QSocketNotifier::Read};
    QSocketNotifier m_writeNotifier{QSocketNotifier::Write};
    QByteArray m_sendBytes;  // the last text's bytes, whose storage the next text takes over
    QByteArray m_readBuffer; // kept between reads: a flood would otherwise allocate for each
    // The bytes of m_readBuffer that the read notification took and no handler has yet, or -1.
    qsizetype m_held = -1;
    SendQueue m_pending;
    std::optional<Decoder> m_decoder;
};

template <typename F>
inline void TClientSocket::entry(F &&work)
{
    // Inside the caller's guard, which takes what OnException itself throws.
    try {
        work();
    } catch (...) {
        if (!OnException)
            throw;
        OnException(std::current_exception());
    }
}

} // namespace gateway
