#include "LoopbackPeer.h"

#include "link/ClientSocket.h"
#include "exceptions/Exceptions.h"
#include "exceptions/Guard.h"
#include "link/SendQueue.h"
#include "link/SocketErrors.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QSignalSpy>
#include <QTest>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <memory>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <thread>

using gateway::TClientSocket;
using gateway::TErrorEvent;
using namespace Qt::StringLiterals;

namespace {

QString eventName(TErrorEvent event)
{
    static const char *const names[] = {"eeGeneral", "eeSend",    "eeReceive", "eeConnect",
                                        "eeDisconnect", "eeAccept", "eeLookup"};
    return QString::fromLatin1(names[int(event)]);
}

// A socket on 127.0.0.1 whose events, reads and escaped exceptions are written down in order.
struct Recorder
{
    explicit Recorder(const QByteArray &charset = "UTF-8") : socket(gateway::Codec(charset))
    {
        socket.SetHost(QStringLiteral("127.0.0.1"));
        socket.OnLookup = [this] { events << u"Lookup"_s; };
        socket.OnConnecting = [this] { events << u"Connecting"_s; };
        socket.OnConnect = [this] { events << u"Connect"_s; };
        socket.OnDisconnect = [this] {
            events << u"Disconnect"_s;
            const QString rest = socket.TakeIncompleteText();
            if (!rest.isEmpty())
                reads << rest;
        };
        socket.OnRead = [this] { reads << socket.ReceiveText(); };
        socket.OnError = [this](TErrorEvent event, int &code) {
            events << QStringLiteral("Error %1 %2").arg(eventName(event)).arg(code);
            if (clearErrorCode)
                code = 0;
        };
        exceptions::setExceptionHandler([this](std::exception_ptr error) {
            try {
                std::rethrow_exception(error);
            } catch (const exceptions::Exception &e) {
                escaped << e.Message();
            }
        });
    }
    ~Recorder() { exceptions::setExceptionHandler({}); }

    // Runs a call from the test as a guarded entry would, noting what it throws.
    template <typename F>
    void call(F &&f)
    {
        exceptions::guarded(std::forward<F>(f));
    }

    void connectToPeer(quint16 port) { connectTo(port); }
    bool connected() const { return socket.Connected(); }

    void connectTo(qint32 port)
    {
        socket.SetPort(port);
        call([&] { socket.SetActive(true); });
    }

    TClientSocket socket;
    QStringList events;
    QStringList reads;
    QStringList escaped;
    bool clearErrorCode = false;
};

// A listener on 127.0.0.1 whose accept queue is full. Linux queues one connection more than
// the backlog and drops the SYN of any further one, so a connect to it stays in progress until
// the queue is emptied and the SYN is sent again.
class FullListener
{
public:
    FullListener()
    {
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        m_address.sin_family = AF_INET;
        m_address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof m_address;
        ::bind(m_listener, address(), sizeof m_address);
        ::listen(m_listener, 1);
        ::getsockname(m_listener, reinterpret_cast<sockaddr *>(&m_address), &length);
    }
    ~FullListener()
    {
        for (const int fd : m_sockets)
            ::close(fd);
        ::close(m_listener);
    }
    FullListener(const FullListener &) = delete;
    FullListener &operator=(const FullListener &) = delete;

    quint16 port() const { return ntohs(m_address.sin_port); }

    // Fills the queue with two connections and waits until the kernel has queued both.
    bool fill()
    {
        for (int i = 0; i < 2; ++i) {
            m_sockets.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
            if (::connect(m_sockets.back(), address(), sizeof m_address) != 0)
                return false;
        }
        return QTest::qWaitFor([this] { return tableRow(localColumn, "0A").value(4).endsWith(":00000002"); });
    }

    // Whether a socket of this machine has sent its SYN to the listener and waits for the answer.
    bool connectInProgress() const { return !tableRow(remoteColumn, "02").isEmpty(); }

    // Empties the queue, so that the next SYN is answered.
    void takeWaiting()
    {
        int fd;
        while ((fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC)) >= 0 || errno == EINTR) {
            if (fd >= 0)
                m_sockets.push_back(fd);
        }
    }

private:
    static constexpr int localColumn = 1;
    static constexpr int remoteColumn = 2;

    const sockaddr *address() const { return reinterpret_cast<const sockaddr *>(&m_address); }

    // The kernel's row of a TCP socket whose local or remote end is the listener's address, in
    // the given state (0A listening, 02 SYN sent); empty if there is none.
    QList<QByteArray> tableRow(int column, const QByteArray &state) const
    {
        QFile table(QStringLiteral("/proc/net/tcp"));
        if (!table.open(QIODevice::ReadOnly))
            return {};
        // 127.0.0.1 as the table writes it, then the port in hexadecimal.
        const QByteArray end = "0100007F:" + QByteArray::number(port(), 16).toUpper().rightJustified(4, '0');
        for (const QByteArray &line : table.readAll().split('\n')) {
            const QList<QByteArray> fields = line.simplified().split(' ');
            if (fields.size() > 4 && fields[column] == end && fields[3] == state)
                return fields;
        }
        return {};
    }

    int m_listener = -1;
    sockaddr_in m_address{};
    std::vector<int> m_sockets;
};


} // namespace

class TestClientSocket : public QObject
{
    Q_OBJECT

private slots:
    void connectsAndCloses();
    void refusedConnection();
    void gatewayClosesTheConnection();
    void gatewayResetsAnEstablishedConnection();
    void handlerClearingTheCodeSuppressesTheException();
    void emptyHost();
    void lookupFailure();
    void lookupCannotBegin();
    void localhostIsResolved();
    void settingsLockedWhileActive();
    void disconnectWhileAttemptUnderWay_data();
    void disconnectWhileAttemptUnderWay();
    void connectDuringAttemptKeepsOneConnection();
    void connectingHandlerRunningTheEventLoop();
    void disconnectHandlerBeginningAnotherAttempt();
    void portUsesItsLow16Bits();
    void repliesArriveAsTheyAreRead();
    void characterSplitBetweenReads();
    void sendWhileNotConnectedWritesNothing();
    void fullSendBufferLosesNoByte();
    void sendQueueKeepsOrderAcrossPartialTakes();
    void closingKeepsTheBytesTheKernelTook_data();
    void closingKeepsTheBytesTheKernelTook();
    void hardSendErrorClosesTheConnection();
    void repliesWaitingAtACloseAreReadFirst_data();
    void repliesWaitingAtACloseAreReadFirst();
    void destroyingClosesWithoutEvents();
    void lookupFinishingAfterDestructionIsDropped_data();
    void lookupFinishingAfterDestructionIsDropped();
    void noDescriptorLeftAfterManyCycles();
};

void TestClientSocket::connectsAndCloses()
{
    LoopbackPeer peer;
    Recorder r;
    r.connectTo(peer.port());
    QCOMPARE(r.events, QStringList{u"Lookup"_s});
    QVERIFY(!r.socket.Active());
    QTRY_COMPARE(r.events, (QStringList{u"Lookup"_s, u"Connecting"_s, u"Connect"_s}));
    QVERIFY(r.socket.Active());
    QVERIFY(r.socket.Connected());
    QTRY_COMPARE(peer.clientCount(), 1);

    // Close twice, as the Disconnect button does: one event.
    r.socket.SetActive(false);
    r.socket.Close();
    QCOMPARE(r.events.last(), QStringLiteral("Disconnect"));
    QCOMPARE(r.events.count(u"Disconnect"_s), 1);
    QVERIFY(!r.socket.Active());
    QVERIFY(!r.socket.Connected());
    QVERIFY(r.escaped.isEmpty());
}

void TestClientSocket::refusedConnection()
{
    Recorder r;
    r.connectTo(closedLoopbackPort());
    QTRY_COMPARE(r.escaped.size(), 1);
    QCOMPARE(r.events, (QStringList{u"Lookup"_s, u"Connecting"_s, QStringLiteral("Error eeConnect %1").arg(ECONNREFUSED)}));
    QCOMPARE(r.escaped, QStringList{QStringLiteral("Asynchronous socket error %1").arg(ECONNREFUSED)});
    QVERIFY(!r.socket.Active());

    // The dead attempt reports nothing more, and the next one starts cleanly.
    const QStringList events = r.events;
    QVERIFY(pollRoundTrip());
    QCOMPARE(r.events, events);
    QCOMPARE(r.escaped.size(), 1);
    LoopbackPeer peer;
    r.events.clear();
    r.socket.SetPort(peer.port());
    r.call([&] { r.socket.SetActive(true); });
    QTRY_COMPARE(r.events, (QStringList{u"Lookup"_s, u"Connecting"_s, u"Connect"_s}));
}

void TestClientSocket::gatewayClosesTheConnection()
{
    LoopbackPeer peer;
    Recorder r;
    CONNECT_TO_PEER(r, peer);
    peer.send("bye");
    peer.closeClient();
    QTRY_COMPARE(r.events.last(), QStringLiteral("Disconnect"));
    QCOMPARE(r.reads, QStringList{u"bye"_s});
    QVERIFY(!r.socket.Active());
    QVERIFY(r.escaped.isEmpty());
}

void TestClientSocket::gatewayResetsAnEstablishedConnection()
{
    LoopbackPeer peer;
    Recorder r;
    CONNECT_TO_PEER(r, peer);
    peer.resetClient();
    QTRY_COMPARE(r.escaped, QStringList{QStringLiteral("Asynchronous socket error %1").arg(ECONNRESET)});
    QCOMPARE(r.events.last(), QStringLiteral("Error eeReceive %1").arg(ECONNRESET));

    // The connection still counts as open and reports nothing more; the next send finds it
    // dead and closes it.
    const QStringList events = r.events;
    QVERIFY(pollRoundTrip());
    QCOMPARE(r.events, events);
    QCOMPARE(r.escaped.size(), 1);
    QVERIFY(r.socket.Active());
    r.call([&] { r.socket.SendText(QStringLiteral("HOST-TEST-START")); });
    QCOMPARE(r.events.mid(r.events.size() - 2).first().startsWith(u"Error eeSend"_s), true);
    QCOMPARE(r.events.last(), QStringLiteral("Disconnect"));
    QCOMPARE(r.escaped.size(), 2);
    QVERIFY(r.escaped.last().startsWith(u"Windows socket error: "_s));
    QVERIFY(r.escaped.last().endsWith(u"on API 'send'"_s));
    QVERIFY(!r.socket.Active());
}

void TestClientSocket::handlerClearingTheCodeSuppressesTheException()
{
    Recorder r;
    r.clearErrorCode = true;
    r.connectTo(closedLoopbackPort());
    QTRY_VERIFY(r.events.last().startsWith(u"Error eeConnect"_s));
    QVERIFY(pollRoundTrip());
    QCOMPARE(r.events.size(), 3);
    QVERIFY(r.escaped.isEmpty());
}

void TestClientSocket::emptyHost()
{
    Recorder r;
    r.socket.SetHost(QString());
    r.connectTo(4196);
    QCOMPARE(r.events, (QStringList{u"Lookup"_s, u"Error eeLookup 1110"_s, u"Disconnect"_s}));
    QCOMPARE(r.escaped, QStringList{u"No address specified"_s});
    QVERIFY(!r.socket.Active());
}

void TestClientSocket::lookupFailure()
{
    Recorder r;
    QString asked;
    r.socket.setResolver([&](const QString &host, gateway::LookupDone done) {
        asked = host;
        done({EAI_NONAME, QStringLiteral("Name or service not known"), 0});
        return 0;
    });
    r.socket.SetHost(QStringLiteral("gateway.invalid"));
    r.connectTo(4196);
    // The result comes back through the event loop, never inside the call.
    QCOMPARE(r.events, QStringList{u"Lookup"_s});
    QTRY_COMPARE(r.events, (QStringList{u"Lookup"_s, QStringLiteral("Error eeLookup %1").arg(EAI_NONAME), u"Disconnect"_s}));
    QCOMPARE(asked, QStringLiteral("gateway.invalid"));
    QCOMPARE(r.escaped, QStringList{QStringLiteral("Windows socket error: Name or service not known (%1), on API 'ASync "
                                                   "Lookup'")
                                        .arg(EAI_NONAME)});
}

void TestClientSocket::lookupCannotBegin()
{
    Recorder r;
    r.socket.setResolver([](const QString &, gateway::LookupDone) { return EAGAIN; });
    r.connectTo(4196);
    QCOMPARE(r.events, (QStringList{u"Lookup"_s, u"Disconnect"_s}));
    QCOMPARE(r.escaped, QStringList{gateway::socketErrorMessage(EAGAIN, QStringLiteral("WSAASyncGetHostByName"))});
}

namespace {

QList<QByteArray> uncommented(QByteArray line)
{
    if (const qsizetype hash = line.indexOf('#'); hash >= 0)
        line.truncate(hash);
    return line.simplified().split(' ');
}

// The words of the first line of an /etc file that starts with key, comments left out.
QList<QByteArray> wordsOf(const QString &path, const QByteArray &key)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    while (!file.atEnd()) {
        const QList<QByteArray> words = uncommented(file.readLine());
        if (words.first() == key)
            return words.mid(1);
    }
    return {};
}

// Whether the machine answers a lookup of localhost itself: the name service asks the files
// before DNS, and /etc/hosts names localhost for a loopback address. Where it does not (a
// container, a chroot), the lookup may go to the network's DNS server, which no test may reach.
bool localhostResolvesLocally()
{
    const QList<QByteArray> sources = wordsOf(u"/etc/nsswitch.conf"_s, "hosts:");
    const qsizetype files = sources.indexOf("files");
    const qsizetype dns = sources.indexOf("dns");
    if (files < 0 || (dns >= 0 && dns < files))
        return false;
    QFile hosts(u"/etc/hosts"_s);
    if (!hosts.open(QIODevice::ReadOnly))
        return false;
    while (!hosts.atEnd()) {
        const QList<QByteArray> words = uncommented(hosts.readLine());
        if (words.size() > 1 && words.first().startsWith("127.") && words.mid(1).contains("localhost"))
            return true;
    }
    return false;
}

} // namespace

void TestClientSocket::localhostIsResolved()
{
    if (!localhostResolvesLocally())
        QSKIP("this machine does not resolve localhost from /etc/hosts before DNS: its lookup could leave the machine");
    LoopbackPeer peer;
    Recorder r;
    r.socket.SetHost(QStringLiteral("localhost"));
    r.connectTo(peer.port());
    QTRY_COMPARE(r.events, (QStringList{u"Lookup"_s, u"Connecting"_s, u"Connect"_s}));
}

void TestClientSocket::settingsLockedWhileActive()
{
    LoopbackPeer peer;
    Recorder r;
    r.connectTo(peer.port());
    QTRY_VERIFY(r.socket.Active());

    // The same host in other letter case is no change.
    r.socket.SetHost(QStringLiteral("127.0.0.1"));
    QVERIFY_THROWS_EXCEPTION(exceptions::ESocketError, r.socket.SetHost(QStringLiteral("localhost")));
    QVERIFY_THROWS_EXCEPTION(exceptions::ESocketError, r.socket.SetPort(peer.port() + 1));
    QCOMPARE(r.socket.Host(), QStringLiteral("127.0.0.1"));
    QCOMPARE(r.socket.Port(), qint32(peer.port()));
    QVERIFY(r.socket.Active());
    QString message;
    try {
        r.socket.SetPort(1);
    } catch (const exceptions::ESocketError &e) {
        message = e.Message();
    }
    QCOMPARE(message, QStringLiteral("Can't change value while socket is active"));
}

void TestClientSocket::disconnectWhileAttemptUnderWay_data()
{
    QTest::addColumn<bool>("duringLookup");
    QTest::newRow("resolving") << true;
    QTest::newRow("connecting") << false;
}

void TestClientSocket::disconnectWhileAttemptUnderWay()
{
    QFETCH(bool, duringLookup);
    LoopbackPeer peer;
    FullListener busy;
    Recorder r;
    auto disconnect = [&] {
        const QStringList before = r.events;
        r.socket.SetActive(false);
        r.socket.Close();
        QCOMPARE(r.events, before);
    };
    if (duringLookup) {
        gateway::LookupDone held;
        r.socket.setResolver([&](const QString &, gateway::LookupDone done) {
            held = std::move(done);
            return 0;
        });
        r.connectTo(peer.port());
        disconnect();
        held({0, {}, 0x7F000001});
    } else {
        // The listener leaves the SYN unanswered: the connect is issued and stays in progress
        // until its queue is emptied.
        QVERIFY2(busy.fill(), "cannot fill a loopback listener's queue");
        r.connectTo(busy.port());
        QTRY_VERIFY(busy.connectInProgress());
        QCOMPARE(r.events, (QStringList{QStringLiteral("Lookup"), QStringLiteral("Connecting")}));
        disconnect();
        busy.takeWaiting();
    }
    // The attempt runs on to its end; the kernel sends the SYN again about a second later.
    const QStringList ran{QStringLiteral("Lookup"), QStringLiteral("Connecting"), QStringLiteral("Connect")};
    QTRY_COMPARE_WITH_TIMEOUT(r.events, ran, 15000);
    QVERIFY(r.escaped.isEmpty());
}

void TestClientSocket::connectDuringAttemptKeepsOneConnection()
{
    LoopbackPeer first;
    LoopbackPeer second;
    Recorder r;
    std::vector<gateway::LookupDone> held;
    r.socket.setResolver([&](const QString &, gateway::LookupDone done) {
        held.push_back(std::move(done));
        return 0;
    });
    r.connectTo(first.port());
    r.socket.SetPort(second.port());
    for (int press = 0; press < 5; ++press)
        r.call([&] { r.socket.SetActive(true); });
    // Lookups are bounded: the last attempt's waits until an abandoned one answers.
    const auto bound = std::size_t(gateway::LookupRelay::maxInFlight);
    QCOMPARE(held.size(), bound);
    held[0]({0, {}, 0x7F000001});
    QTRY_COMPARE(held.size(), bound + 1);
    // The abandoned attempts' answers are dropped; only the last one connects.
    for (std::size_t i = 1; i <= bound; ++i)
        held[i]({0, {}, 0x7F000001});
    QTRY_COMPARE(r.events.last(), u"Connect"_s);
    QStringList expected(6, u"Lookup"_s);
    expected << u"Connecting"_s << u"Connect"_s;
    QCOMPARE(r.events, expected);
    // The one connect went to the second peer, so the first never saw one.
    QTRY_COMPARE(second.clientCount(), 1);
    QCOMPARE(first.clientCount(), 0);
    QVERIFY(!first.connectionWaiting());
    QVERIFY(r.escaped.isEmpty());
}

void TestClientSocket::connectingHandlerRunningTheEventLoop()
{
    LoopbackPeer peer;
    Recorder r;
    // A handler that shows a box runs the event loop before the connect is issued.
    r.socket.OnConnecting = [&] {
        r.events << u"Connecting"_s;
        for (int i = 0; i < 20; ++i)
            QCoreApplication::processEvents();
        r.events << u"Connecting done"_s;
    };
    CONNECT_TO_PEER(r, peer);
    QCOMPARE(r.events, (QStringList{u"Lookup"_s, u"Connecting"_s, u"Connecting done"_s, u"Connect"_s}));
}

void TestClientSocket::disconnectHandlerBeginningAnotherAttempt()
{
    LoopbackPeer peer;
    Recorder r;
    int lookups = 0;
    r.socket.setResolver([&](const QString &, gateway::LookupDone done) {
        if (lookups++ == 0)
            done({EAI_AGAIN, u"Temporary failure in name resolution"_s, 0});
        else
            done({0, {}, 0x7F000001});
        return 0;
    });
    r.socket.OnDisconnect = [&] {
        r.events << u"Disconnect"_s;
        if (lookups == 1)
            r.socket.SetActive(true);
    };
    r.connectTo(peer.port());
    QTRY_COMPARE(r.events.last(), u"Connect"_s);
    QCOMPARE(r.events, (QStringList{u"Lookup"_s, u"Error eeLookup %1"_s.arg(EAI_AGAIN), u"Disconnect"_s, u"Lookup"_s,
                                    u"Connecting"_s, u"Connect"_s}));
    QTRY_COMPARE(peer.clientCount(), 1);
    QCOMPARE(r.escaped.size(), 1);
    QVERIFY(r.escaped[0].endsWith(u"on API 'ASync Lookup'"_s));
}

void TestClientSocket::portUsesItsLow16Bits()
{
    LoopbackPeer peer;
    Recorder r;
    r.connectTo(qint32(0x10000 + peer.port()));
    QTRY_VERIFY(r.socket.Connected());
    QCOMPARE(peer.clientCount(), 1);
}

void TestClientSocket::repliesArriveAsTheyAreRead()
{
    LoopbackPeer peer;
    Recorder r;
    CONNECT_TO_PEER(r, peer);

    // Two replies sent together come as one read, one reply sent in two pieces as two.
    peer.send("OK1\r\nOK2\r\n");
    QTRY_COMPARE(r.reads, QStringList{u"OK1\r\nOK2\r\n"_s});
    peer.send("PART");
    QTRY_COMPARE(r.reads.size(), 2);
    peer.send(QByteArray("ONE\0\x01", 5));
    QTRY_COMPARE(r.reads, (QStringList{u"OK1\r\nOK2\r\n"_s, u"PART"_s, QString::fromLatin1("ONE\0\x01", 5)}));
}

void TestClientSocket::characterSplitBetweenReads()
{
    LoopbackPeer peer;
    Recorder r("GBK");
    CONNECT_TO_PEER(r, peer);
    peer.send("a\xBF");
    QTRY_COMPARE(r.reads, QStringList{u"a"_s});
    peer.send("\xAA"
              "b");
    QTRY_COMPARE(r.reads, (QStringList{u"a"_s, QString::fromUtf8("开b")}));

    // A character cut off by the end of the connection still shows, as replacement marks.
    peer.send("\xB5");
    QTRY_COMPARE(r.reads.size(), 3);
    peer.closeClient();
    QTRY_COMPARE(r.events.last(), QStringLiteral("Disconnect"));
    QCOMPARE(r.reads.last(), QString(QChar::ReplacementCharacter));
}

void TestClientSocket::sendWhileNotConnectedWritesNothing()
{
    LoopbackPeer peer;
    Recorder r;
    QCOMPARE(r.socket.SendText(QStringLiteral("HOST-TEST-START")), 0);
    r.connectTo(peer.port());
    QCOMPARE(r.socket.SendText(QStringLiteral("early")), 0);
    QTRY_VERIFY(r.socket.Connected());
    QCOMPARE(r.socket.SendText(QStringLiteral("HOST-TEST-START")), 15);
    QCOMPARE(r.socket.SendText(QString()), 0);
    QTRY_COMPARE(peer.received(), QByteArray("HOST-TEST-START"));
}

void TestClientSocket::fullSendBufferLosesNoByte()
{
    LoopbackPeer peer;
    Recorder r;
    CONNECT_TO_PEER(r, peer);

    // The peer reads nothing until the socket has refused part of a command, and a few more
    // commands have queued up behind it.
    QByteArray expected;
    int refusedAt = -1;
    for (int i = 0; i < 100000 && (refusedAt < 0 || i < refusedAt + 50); ++i) {
        const QString line = QStringLiteral("CMD-%1-%2;").arg(i).arg(QString(1000, u'x'));
        const QByteArray bytes = line.toUtf8();
        if (r.socket.SendText(line) < bytes.size() && refusedAt < 0)
            refusedAt = i;
        expected += bytes;
    }
    QVERIFY2(refusedAt >= 0, "the send buffer never filled");
    QTRY_COMPARE_WITH_TIMEOUT(peer.received().size(), expected.size(), 30000);
    QCOMPARE(peer.received(), expected);
    QVERIFY(r.escaped.isEmpty());
}

// A slow gateway takes the kept bytes a piece at a time while more commands queue behind them:
// the queue moves its rest to the front now and then, and must keep every byte in order.
void TestClientSocket::sendQueueKeepsOrderAcrossPartialTakes()
{
    gateway::SendQueue queue;
    QByteArray expected;
    int next = 0;
    for (int round = 0; round < 200; ++round) {
        const QByteArray command = "CMD-" + QByteArray::number(next++) + QByteArray(round % 7 * 13, 'x') + ';';
        queue.append(command);
        expected += command;
        // Two takes that stop short of the end: a third of what is kept, then all but one byte.
        for (const qsizetype take : {queue.size() / 3, queue.size() - 1}) {
            queue.take(take);
            expected.remove(0, take);
            QCOMPARE(queue.size(), expected.size());
            QCOMPARE(queue.front().toByteArray(), expected);
        }
    }
    queue.take(queue.size());
    QVERIFY(queue.isEmpty());
    QCOMPARE(queue.clear(), qsizetype(0));
}

void TestClientSocket::closingKeepsTheBytesTheKernelTook_data()
{
    QTest::addColumn<bool>("destroy");
    QTest::newRow("Disconnect") << false;
    QTest::newRow("socket destroyed") << true;
}

// A reply the console has not read yet when it closes must not make the kernel reset the
// connection: a reset throws away the commands still in the send buffer, though their sends
// reported them gone.
void TestClientSocket::closingKeepsTheBytesTheKernelTook()
{
    QFETCH(bool, destroy);
    LoopbackPeer peer;
    auto r = std::make_unique<Recorder>();
    CONNECT_TO_PEER(*r, peer);

    // The gateway reads nothing for now. Commands until the kernel takes only part of one: the
    // rest waits in the socket, and is reported unsent when it closes.
    QByteArray taken;
    for (int i = 0; i < 100000; ++i) {
        const QByteArray bytes = QStringLiteral("CMD-%1-%2;").arg(i).arg(QString(1000, u'x')).toUtf8();
        const qsizetype sent = r->socket.SendText(QString::fromUtf8(bytes));
        taken += bytes.first(sent);
        if (sent < bytes.size())
            break;
    }
    QVERIFY(taken.size() > 0);

    // The reply reaches the console's receive buffer; the event loop does not run to read it.
    peer.send("REPLY\r\n");
    QVERIFY(peer.waitUntilUnreadByClient(7));

    if (destroy)
        r.reset();
    else
        r->call([&] { r->socket.SetActive(false); });

    // The gateway then reads every byte the kernel took, and an orderly end of stream.
    QByteArray received;
    char chunk[65536];
    for (QDeadlineTimer deadline(30000); !deadline.hasExpired();) {
        pollfd ready{peer.client(), POLLIN, 0};
        ::poll(&ready, 1, int(deadline.remainingTime()));
        const ssize_t n = ::recv(peer.client(), chunk, sizeof chunk, MSG_DONTWAIT);
        if (n > 0)
            received.append(chunk, n);
        else if (n == 0)
            break;
        else
            QVERIFY2(errno == EAGAIN || errno == EINTR, qPrintable(QString::fromLocal8Bit(strerror(errno))));
    }
    QCOMPARE(received.size(), taken.size());
    QCOMPARE(received, taken);
}

void TestClientSocket::repliesWaitingAtACloseAreReadFirst_data()
{
    QTest::addColumn<bool>("failedSend");
    QTest::newRow("closed by the user") << false;
    QTest::newRow("closed after a failed send") << true;
}

// What the gateway said before the console closes is read as any reply is, before the
// disconnect is reported; a character cut at the end comes out as replacement marks.
void TestClientSocket::repliesWaitingAtACloseAreReadFirst()
{
    QFETCH(bool, failedSend);
    LoopbackPeer peer;
    Recorder r;
    CONNECT_TO_PEER(r, peer);
    qsizetype readsAtDisconnect = -1;
    r.socket.OnDisconnect = [&, original = r.socket.OnDisconnect] {
        readsAtDisconnect = r.reads.size();
        original();
    };

    // A 20 KiB reply takes two reads; the last bytes begin a three-byte character.
    const QByteArray reply = QByteArray(20 * 1024, 'r') + "\r\nOK \xE4\xB8";
    peer.send(reply);
    QVERIFY(peer.waitUntilUnreadByClient(int(reply.size())));

    if (failedSend) {
        peer.resetClient();
        r.call([&] { r.socket.SendText(QStringLiteral("HOST-TEST-START")); });
        QCOMPARE(r.escaped.size(), 1);
    } else {
        r.call([&] { r.socket.SetActive(false); });
        QVERIFY(r.escaped.isEmpty());
    }
    QCOMPARE(r.events.last(), u"Disconnect"_s);
    QCOMPARE(readsAtDisconnect, 2);
    QCOMPARE(r.reads.size(), 3);
    QCOMPARE(r.reads[0] + r.reads[1], QString::fromUtf8(reply.chopped(2)));
    QCOMPARE(r.reads[2], QString(2, QChar::ReplacementCharacter));
}

void TestClientSocket::hardSendErrorClosesTheConnection()
{
    LoopbackPeer peer;
    Recorder r;
    CONNECT_TO_PEER(r, peer);
    // The reset is sent before the event loop runs again, so the send is the first to see it.
    peer.resetClient();
    r.call([&] { r.socket.SendText(QStringLiteral("HOST-TEST-START")); });
    QCOMPARE(r.events.size(), 5);
    QVERIFY(r.events[3].startsWith(u"Error eeSend "_s));
    QCOMPARE(r.events[4], QStringLiteral("Disconnect"));
    QCOMPARE(r.escaped.size(), 1);
    QVERIFY(r.escaped[0].startsWith(u"Windows socket error: "_s));
    QVERIFY(r.escaped[0].endsWith(u"on API 'send'"_s));
    QVERIFY(!r.socket.Active());
    QCOMPARE(r.socket.SendText(QStringLiteral("more")), 0);
}

void TestClientSocket::destroyingClosesWithoutEvents()
{
    LoopbackPeer peer;
    QStringList events;
    {
        Recorder r;
        r.connectTo(peer.port());
        QTRY_VERIFY(r.socket.Connected());
        r.socket.OnDisconnect = [&] { events << u"Disconnect"_s; };
    }
    QTRY_COMPARE(peer.clientCount(), 1);
    char byte;
    QTRY_COMPARE(::recv(peer.client(), &byte, 1, MSG_DONTWAIT), ssize_t(0));
    QVERIFY(events.isEmpty());
}

void TestClientSocket::lookupFinishingAfterDestructionIsDropped_data()
{
    QTest::addColumn<bool>("answerBeforeDestruction");
    QTest::newRow("answered after the socket is gone") << false;
    QTest::newRow("answered before, delivered after") << true;
}

void TestClientSocket::lookupFinishingAfterDestructionIsDropped()
{
    QFETCH(bool, answerBeforeDestruction);
    LoopbackPeer peer;
    // Kept outside the socket: they must outlive it to show that nothing came after it.
    QStringList events;
    QStringList escaped;
    gateway::LookupDone held;
    exceptions::setExceptionHandler([&](std::exception_ptr) { escaped << QStringLiteral("exception"); });
    auto socket = std::make_unique<TClientSocket>(gateway::Codec("UTF-8"));
    socket->SetHost(QStringLiteral("127.0.0.1"));
    socket->SetPort(peer.port());
    for (auto *event : {&socket->OnLookup, &socket->OnConnecting, &socket->OnConnect, &socket->OnDisconnect,
                        &socket->OnRead, &socket->OnWrite})
        *event = [&events] { events << QStringLiteral("event"); };
    socket->OnError = [&events](TErrorEvent, int &) { events << QStringLiteral("error"); };
    socket->setResolver([&](const QString &, gateway::LookupDone done) {
        held = std::move(done);
        return 0;
    });
    exceptions::guarded([&] { socket->SetActive(true); });
    QCOMPARE(events, QStringList{QStringLiteral("event")});

    // The resolver's worker thread answers, as the system's does.
    auto answer = [&] {
        std::thread worker([done = std::move(held)] { done({0, {}, 0x7F000001}); });
        worker.join();
    };
    if (answerBeforeDestruction)
        answer();
    socket.reset();
    if (!answerBeforeDestruction)
        answer();
    QVERIFY(pollRoundTrip());
    exceptions::setExceptionHandler({});
    QCOMPARE(events, QStringList{QStringLiteral("event")});
    QVERIFY(escaped.isEmpty());
    QCOMPARE(peer.clientCount(), 0);
    QVERIFY(!peer.connectionWaiting());
}

void TestClientSocket::noDescriptorLeftAfterManyCycles()
{
    LoopbackPeer peer;
    const quint16 refused = closedLoopbackPort();
    const int before = openDescriptorCount();
    {
        Recorder r;
        for (int i = 0; i < 40; ++i) {
            r.connectTo(i % 4 == 3 ? refused : peer.port());
            if (i % 4 == 1)
                r.call([&] { r.socket.SetActive(true); }); // a second attempt over the first
            if (i % 4 == 3) {
                QTRY_VERIFY(r.escaped.size() == i / 4 + 1);
                continue;
            }
            QTRY_VERIFY(r.socket.Connected());
            r.socket.Close();
        }
    }
    for (int i = 0; i < peer.clientCount(); ++i)
        peer.closeClient(i);
    QCOMPARE(openDescriptorCount(), before);
}

QTEST_GUILESS_MAIN(TestClientSocket)
#include "tst_clientsocket.moc"
