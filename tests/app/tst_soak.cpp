#include "BoxRecorder.h"
#include "EventWait.h"
#include "FaultyCalls.h"
#include "FirstWindow.h"
#include "FormAccess.h"
#include "LoopbackPeer.h"
#include "SendLedger.h"

#include "Unit1.h"

#include <QDeadlineTimer>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTest>
#include <QTimer>

#include <cerrno>
#include <numeric>
#include <optional>
#include <poll.h>
#include <sys/socket.h>

using namespace Qt::StringLiterals;

// Thousands of connects, disconnects, gateway closes, resets and replies, connects over
// attempts and commands, in a random but repeatable order, against the real window, with the
// system-call faults loopback cannot make mixed in from a generator seeded by the first.
class TestSoak : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void randomCycles();
};

namespace {

using Call = FaultyCalls::Call;
using Fault = FaultyCalls::Fault;

// Now and then a fault that the call could meet on a real network, drawn from random.
FaultyCalls::Chooser randomFaults(QRandomGenerator &random)
{
    return [&random](Call call, int) -> std::optional<Fault> {
        const auto oneIn = [&](int n) { return random.bounded(n) == 0; };
        const auto pick = [&](std::initializer_list<Fault> faults) {
            return faults.begin()[random.bounded(int(faults.size()))];
        };
        switch (call) {
        case Call::Socket:
            if (oneIn(20))
                return pick({{EINTR}, {EMFILE}});
            break;
        case Call::Connect:
            if (oneIn(20))
                return pick({{EINTR}, {EINTR}, {ECONNREFUSED}, {ENETUNREACH}});
            break;
        case Call::Send:
            if (oneIn(6)) {
                // A cut at any byte of the shortest command, or would block.
                return pick({{EINTR}, {0, random.bounded(15)}, {0, random.bounded(15)}, {0, 0}, {ENOBUFS}, {EPIPE},
                             {ECONNRESET}});
            }
            break;
        case Call::Recv:
            if (oneIn(10))
                return pick({{EINTR}, {0, 0}, {0, 1 + random.bounded(4)}, {ECONNRESET}});
            break;
        case Call::PendingError:
            if (oneIn(20))
                return pick({{EINTR}, {EINVAL}});
            break;
        case Call::Close:
            if (oneIn(20))
                return pick({{EINTR}, {EIO}});
            break;
        case Call::Count:
            break;
        }
        return std::nullopt;
    };
}

// The gateway's ends of the connections, each with what it received and the console's socket
// it belongs to, found by its port.
struct GatewayEnds
{
    struct End
    {
        qsizetype socket = -1;
        QByteArray received;
        bool checked = false; // its stream has been held against the socket's sends
    };

    LoopbackPeer &peer;
    const FaultyCalls &calls;
    std::vector<End> ends;

    // Reads what has come, closes the ends whose console side is gone, after holding what they
    // received against what the console's sends handed to the kernel; returns the ends still open.
    int open()
    {
        while (ends.size() < std::size_t(peer.clientCount()))
            ends.push_back({socketOf(peer.client(int(ends.size()))), {}, false});
        int open = 0;
        for (int i = 0; i < peer.clientCount(); ++i) {
            const int fd = peer.client(i);
            if (fd < 0)
                continue;
            char buffer[4096];
            ssize_t n;
            while ((n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT)) > 0)
                ends[std::size_t(i)].received.append(buffer, n);
            if (n == 0 || errno != EAGAIN) {
                check(i);
                peer.closeClient(i);
            } else {
                ++open;
            }
        }
        return open;
    }

    // The gateway ends a connection: first it takes every byte the console's sends have handed to
    // the kernel by now. Bytes sent after this are lost with the connection, as on any network.
    void close(int i, bool reset)
    {
        End &end = ends[std::size_t(i)];
        const QByteArray sent = end.socket >= 0 ? calls.sockets()[end.socket].sent : QByteArray();
        const int fd = peer.client(i);
        char buffer[4096];
        for (QDeadlineTimer deadline(5000); end.received.size() < sent.size() && !deadline.hasExpired();) {
            pollfd ready{fd, POLLIN, 0};
            ::poll(&ready, 1, int(deadline.remainingTime()));
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n > 0)
                end.received.append(buffer, n);
            else if (n == 0 || errno != EAGAIN)
                break;
        }
        check(i, sent);
        reset ? peer.resetClient(i) : peer.closeClient(i);
    }

    void check(int i, std::optional<QByteArray> sent = {})
    {
        End &end = ends[std::size_t(i)];
        if (!sent)
            sent = end.socket >= 0 ? calls.sockets()[end.socket].sent : QByteArray();
        // A console socket closed with bytes unread (only ever after a faked recv, which the run
        // checks) was reset, and the kernel dropped the end of what it held.
        const bool reset = end.socket >= 0 && calls.sockets()[end.socket].closedUnread;
        if (reset ? !sent->startsWith(end.received) : end.received != *sent)
            mismatches << QStringLiteral("connection %1 received \"%2\", the console sent \"%3\"")
                              .arg(i)
                              .arg(QString::fromLatin1(end.received), QString::fromLatin1(*sent));
        end.checked = true;
    }

    // The console's socket with the port this end is connected from, the newest if it was reused.
    qsizetype socketOf(int fd) const
    {
        sockaddr_in address{};
        socklen_t length = sizeof address;
        if (::getpeername(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0)
            return -1;
        for (qsizetype i = calls.sockets().size() - 1; i >= 0; --i) {
            if (calls.sockets()[i].localPort == ntohs(address.sin_port))
                return i;
        }
        return -1;
    }

    int lastOpen() const
    {
        for (int i = peer.clientCount() - 1; i >= 0; --i) {
            if (peer.client(i) >= 0)
                return i;
        }
        return -1;
    }

    QStringList mismatches;
};

} // namespace

void TestSoak::initTestCase()
{
    QVERIFY(showFirstWindow());
}

void TestSoak::randomCycles()
{
    const int before = openDescriptorCount();
    {
        LoopbackPeer peer;
        BoxRecorder boxes;
        QRandomGenerator random(20261215);
        // The faults have their own stream: how many calls a step makes depends on timing, and
        // would otherwise change the steps that follow.
        QRandomGenerator faultRandom(random.generate());
        FaultyCalls calls(randomFaults(faultRandom));
        GatewayEnds gateway{peer, calls, {}, {}};
        std::optional<TForm1> window(std::in_place);
        TForm1 &form = *window;
        form.ClientSocket1.setSystemCalls(calls.calls());
        SendLedger ledger(*formaccess::memo(form, "Memo1"), form.ClientSocket1, calls);
        QStringList ledgerFaults;
        const auto booked = [&](const QString &wrong) {
            if (!wrong.isEmpty())
                ledgerFaults << wrong;
        };

        auto *host = formaccess::edit(form, "Edit1");
        auto *port = formaccess::edit(form, "Edit2");
        auto *manualText = formaccess::edit(form, "Edit12");
        auto *connectButton = formaccess::button(form, "Button1");
        auto *disconnectButton = formaccess::button(form, "Button2");
        auto *hostTest = formaccess::button(form, "Button3");
        auto *manualSend = formaccess::button(form, "Button20");
        auto *panel1 = formaccess::panelLabel(form, 1);
        host->setText(u"127.0.0.1"_s);
        port->setText(QString::number(peer.port()));

        const QStringList statusTexts{QString(), u"Connecting... "_s, u"Connect OK! "_s, u"DisConnected!"_s,
                                      u"Connect to Server failed!"_s};
        int mostOpen = 0;
        for (int step = 0; step < 10000; ++step) {
            switch (random.bounded(8)) {
            case 0: {
                // Let this attempt come through, unless a fault ends it: the steps below then
                // meet a live connection.
                const qsizetype shown = boxes.boxes.size();
                connectButton->click();
                QVERIFY(waitFor([&] { return form.ClientSocket1.Connected() || boxes.boxes.size() > shown; }));
                break;
            }
            case 1: // a second Connect while the first attempt is under way
                connectButton->click();
                connectButton->click();
                break;
            case 2:
                disconnectButton->click();
                break;
            case 3:
            case 4:
                if (const int client = gateway.lastOpen(); client >= 0)
                    gateway.close(client, step % 2 == 0);
                break;
            case 5:
                if (const int client = gateway.lastOpen(); client >= 0)
                    peer.send("REPLY\r\n", client);
                break;
            case 6:
                booked(ledger.press([&] { hostTest->click(); }));
                break;
            case 7:
                manualText->setText(QString(1 + random.bounded(40), QChar(u'a' + random.bounded(26))));
                booked(ledger.press([&] { manualSend->click(); }));
                break;
            }
            for (int spins = int(random.bounded(4)); spins > 0; --spins)
                QCoreApplication::processEvents();
            booked(ledger.settle());
            mostOpen = qMax(mostOpen, gateway.open());
            QVERIFY2(statusTexts.contains(panel1->text()), qPrintable(panel1->text()));
        }
        QCOMPARE(mostOpen, 1);

        // The window goes, and with it any socket an error left open or an attempt under way.
        calls.setChooser({});
        disconnectButton->click();
        booked(ledger.settle());
        QVERIFY2(ledgerFaults.isEmpty(), qPrintable(ledgerFaults.join(u'\n')));
        // The send log tells exactly what each socket took: no line for bytes that did not go.
        for (qsizetype i = 0; i < calls.sockets().size(); ++i)
            QCOMPARE(calls.sockets()[i].sent, ledger.claimed(i));
        window.reset();
        QCOMPARE(calls.openSockets(), 0);
        // The console reads off what is waiting before it closes: a close with bytes unread
        // would reset the connection and drop commands the send log reports as sent.
        for (qsizetype i = 0; i < calls.sockets().size(); ++i) {
            const FaultyCalls::Socket &socket = calls.sockets()[i];
            QVERIFY2(!socket.closedUnread || socket.recvFaked, qPrintable(u"socket %1 closed unread"_s.arg(i)));
        }

        // Every end the gateway has not closed received exactly what the console's sends took.
        while (peer.waitForNewConnection(0)) {
        }
        QVERIFY(waitFor([&] { return gateway.open() == 0; }));
        QVERIFY2(gateway.mismatches.isEmpty(), qPrintable(gateway.mismatches.join(u'\n')));
        for (const auto &end : gateway.ends)
            QVERIFY(end.checked);

        // Every failure reached a box as one of the link's own messages.
        const QRegularExpression errorBox(u"^(Asynchronous socket error \\d+\\.|Windows socket error: .+ \\(\\d+\\), "
                                          u"on API '(send|recv|connect|closesocket)')$"_s);
        const QRegularExpression failureDialog(
            u"^连接失败！(Can't create new socket|Windows socket error: .+ \\(\\d+\\), on API 'closesocket')$"_s);
        for (const auto &box : boxes.boxes) {
            const QRegularExpression &expected =
                box.kind == app::MessageBoxRequest::Kind::Error ? errorBox : failureDialog;
            QVERIFY2(expected.match(box.text).hasMatch(), qPrintable(box.text));
        }
        QVERIFY(!boxes.boxes.isEmpty());
        // The run really met live connections, not only attempts cut short.
        QVERIFY2(peer.clientCount() >= 100, qPrintable(QString::number(peer.clientCount())));
        const qsizetype sent = std::accumulate(calls.sockets().cbegin(), calls.sockets().cend(), qsizetype(0),
                                               [](qsizetype sum, const FaultyCalls::Socket &s) { return sum + s.sent.size(); });
        QVERIFY2(sent >= 1000, qPrintable(QString::number(sent)));
    }
    QCOMPARE(openDescriptorCount(), before);
}

QTEST_MAIN(TestSoak)
#include "tst_soak.moc"
