/*
 * Runs one scripted session per data row and compares panel 1's texts, the message boxes, the two
 * logs and the bytes the gateway got. A row plans its faults by kind of call and call number, so
 * the order of the presses decides which command meets the fault. Console puts the planned calls
 * under the window's socket, wraps the socket's handlers to record, and books the send log in a
 * ledger. The window has to be destroyed before the gateway's streams are read, because only then
 * do they end.
 */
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
#include <QTest>
#include <QTimer>

#include <cerrno>
#include <limits>
#include <optional>
#include <poll.h>

using namespace Qt::StringLiterals;
using Call = FaultyCalls::Call;
using Faults = QList<FaultyCalls::Planned>;
// The faults column holds a QList of this type, and Qt's meta-type system accepts the list once
// its element type is declared.
Q_DECLARE_METATYPE(FaultyCalls::Planned)

// Each fault that loopback never makes, injected at each step of a connection the operator
// drives through the window: connect, commands, replies, disconnect.
class TestFaults : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    // Qt Test calls this once to build the table, then runs faultAtEachStep once for each row.
    void faultAtEachStep_data();
    void faultAtEachStep();
};

namespace {

// Panel texts are compared exactly, so the trailing blanks here and in connectOk count.
const QString connecting = u"Connecting... "_s;
const QString connectOk = u"Connect OK! "_s;
const QString failed = u"Connect to Server failed!"_s;
const QString disconnected = u"DisConnected!"_s;

// The commands the script presses, in order, and the gateway's two replies.
const QByteArray hostTest = "HOST-TEST-START";
const QByteArray networkSend = "ZIGBEE_CONFIG-SEND-02";
// This one is typed into Edit12 by Console; the lengths in pressing order are 15, 21, 8, 19 and 18
// bytes, 81 in all.
const QByteArray manual = "MANUAL-1";
const QByteArray radioLearn = "RFSTUY_315M-STUDY-1";
const QByteArray radioReplay = "RFSTUY_315M-SEND-1";
const QByteArray everyCommand = hostTest + networkSend + manual + radioLearn + radioReplay;
const QString reply1 = u"REPLY-1"_s;
const QString reply2 = u"REPLY-2"_s;

// Everything the gateway received on one connection, read until the console's end is closed.
QByteArray receivedToTheEnd(int fd)
{
    // Running out of time is no failure here: the bytes so far are returned, and the comparison
    // with the wire column shows what is missing.
    QByteArray bytes;
    char chunk[4096];
    for (QDeadlineTimer deadline(5000); !deadline.hasExpired();) {
        // One deadline of five seconds covers the whole stream, so each wait gets just the time
        // that is left.
        pollfd ready{fd, POLLIN, 0};
        if (::poll(&ready, 1, int(deadline.remainingTime())) <= 0)
            break;
        // MSG_DONTWAIT keeps a false readiness from blocking past the deadline. EAGAIN goes round
        // again, while 0, the end of the stream, and other errors stop the loop.
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
        if (n > 0)
            bytes.append(chunk, n);
        else if (n == 0 || errno != EAGAIN)
            break;
    }
    return bytes;
}

// The window on the faulty calls. Panel 1's texts are recorded as the socket's events set them,
// the boxes the window would show are recorded instead, and the send log is booked as it grows.
struct Console
{
    explicit Console(const Faults &faults) : calls(FaultyCalls::plan(faults))
    {
        // Built in the body and held in an optional, so that the test can destroy the window while
        // the records around it live on.
        form.emplace();
        // Has to come before Button1 is clicked, or the first socket would be created with calls
        // that are neither counted nor faulted.
        form->ClientSocket1.setSystemCalls(calls.calls());
        for (auto *event : {&form->ClientSocket1.OnConnecting, &form->ClientSocket1.OnConnect,
                            &form->ClientSocket1.OnDisconnect}) {
            *event = [this, original = *event] {
                // The window's own handler runs first, since it sets the text that is then
                // recorded; recording before it would give the previous state.
                original();
                states << panel1();
            };
        }
        form->ClientSocket1.OnError = [this, original = form->ClientSocket1.OnError](gateway::TErrorEvent event,
                                                                                    int &code) {
            // The code is passed on by reference, so a change the window's handler makes to it
            // still reaches the socket.
            original(event, code);
            states << panel1();
        };
        // Needs the finished form, as it watches that form's send log and socket together with the
        // calls underneath.
        ledger.emplace(*formaccess::memo(*form, "Memo1"), form->ClientSocket1, calls);
        formaccess::edit(*form, "Edit1")->setText(u"127.0.0.1"_s);
        formaccess::edit(*form, "Edit12")->setText(QString::fromLatin1(manual));
    }

    QString panel1() const { return formaccess::panel(*form, 1); }
    // Clicks without the ledger; the script uses it for connecting and disconnecting, and press
    // for the commands.
    void click(const char *name) { formaccess::button(*form, name)->click(); }
    void press(const char *name)
    {
        // The ledger answers with an empty string when the log agrees. Disagreements are collected
        // and compared at the end of the script, because a check failing in here could not stop
        // the test function.
        if (const QString wrong = ledger->press([&] { click(name); }); !wrong.isEmpty())
            ledgerFaults << wrong;
    }
    void settle()
    {
        if (const QString wrong = ledger->settle(); !wrong.isEmpty())
            ledgerFaults << wrong;
    }
    QStringList receivedLines() const
    {
        // Two lines give "REPLY-1\nREPLY-2\n", which splits into three pieces, the last one empty.
        // An empty log splits into one empty piece, and removing it leaves an empty list.
        QStringList lines = formaccess::memo(*form, "Memo2")->toPlainText().split(u'\n');
        lines.removeLast(); // the line break after the last line
        return lines;
    }
    // The last socket's kept bytes have all gone to the kernel, or the connection is gone.
    bool sendsSettled()
    {
        // Log lines added by events since the last booking have to be counted before the claim is
        // compared with what the socket took.
        settle();
        // This is -1 while no socket has been made. It is not used as an index then, because the
        // test of Connected() comes first and ends the expression.
        const qsizetype last = calls.sockets().size() - 1;
        return !form->ClientSocket1.Connected() || calls.sockets()[last].sent == ledger->claimed(last);
    }

    // Members are destroyed in reverse order, so the recorder and the calls outlive the form that
    // uses them.
    BoxRecorder boxes;
    FaultyCalls calls;
    std::optional<TForm1> form;
    std::optional<SendLedger> ledger;
    QStringList states;
    QStringList ledgerFaults;
};

QString socketError(const char *text, int code, const char *api)
{
    // With "Broken pipe", EPIPE and "send" this gives "Windows socket error: Broken pipe (32), on
    // API 'send'" on Linux.
    return u"Windows socket error: %1 (%2), on API '%3'"_s.arg(QLatin1StringView(text)).arg(code).arg(
        QLatin1StringView(api));
}

} // namespace

void TestFaults::initTestCase()
{
    // When this fails, Qt Test runs no rows. Whatever descriptors the call leaves open are already
    // part of the count each row starts from.
    QVERIFY(showFirstWindow());
}

void TestFaults::faultAtEachStep_data()
{
    // Rows stream their values in the order of these columns, and the fetches in faultAtEachStep
    // go by these names.
    QTest::addColumn<Faults>("faults");
    QTest::addColumn<QStringList>("states");       // panel 1, in order
    QTest::addColumn<QStringList>("boxes");        // every box shown
    QTest::addColumn<QByteArray>("wire");          // what the gateway received
    QTest::addColumn<QStringList>("received");     // the receive log's lines
    QTest::addColumn<QList<qsizetype>>("unsent");  // the unsent notices' byte counts
    QTest::addColumn<bool>("sendsStall");          // the socket takes nothing after the faults

    // One entry per event, so a repeated event or one out of order fails the row even if the final
    // text is right.
    const QStringList fine{connecting, connectOk, disconnected};
    const QStringList dropped{connecting, connectOk, failed, disconnected};
    const QStringList bothReplies{reply1, reply2};
    // A fault is an errno, or with errno 0 a limit on the bytes the call moves; a limit of 0
    // stands for a call that would block. The two numbers before it in a plan are the first and
    // last call it applies to.
    const auto fail = [](int error) { return FaultyCalls::Fault{error}; };
    const auto cut = [](qsizetype bytes) { return FaultyCalls::Fault{0, bytes}; };
    const FaultyCalls::Fault interrupted = fail(EINTR);

    QTest::newRow("every call as usual") << Faults{} << fine << QStringList{} << everyCommand << bothReplies
                                          << QList<qsizetype>{} << false;

    // Creating the socket
    QTest::newRow("socket interrupted is made again")
        << Faults{{Call::Socket, 1, 1, interrupted}} << fine << QStringList{} << everyCommand << bothReplies
        << QList<qsizetype>{} << false;
    // No state is recorded: creation fails before the connecting event, so the box is the only
    // sign.
    QTest::newRow("socket out of descriptors")
        << Faults{{Call::Socket, 1, 1, fail(EMFILE)}} << QStringList{}
        << QStringList{u"连接失败！Can't create new socket"_s} << QByteArray() << QStringList{} << QList<qsizetype>{}
        << false;

    // Connecting
    QTest::newRow("connect interrupted goes on") << Faults{{Call::Connect, 1, 1, interrupted}} << fine << QStringList{}
                                                 << everyCommand << bothReplies << QList<qsizetype>{} << false;
    // Two states and no failed text between them: the error is told by the box alone. The gateway
    // has no client, so the replies are skipped.
    QTest::newRow("connect fails at once: network unreachable")
        << Faults{{Call::Connect, 1, 1, fail(ENETUNREACH)}} << QStringList{connecting, disconnected}
        << QStringList{socketError("Network is unreachable", ENETUNREACH, "connect")} << QByteArray() << QStringList{}
        << QList<qsizetype>{} << false;
    QTest::newRow("connect fails at once: refused")
        << Faults{{Call::Connect, 1, 1, fail(ECONNREFUSED)}} << QStringList{connecting, disconnected}
        << QStringList{socketError("Connection refused", ECONNREFUSED, "connect")} << QByteArray() << QStringList{}
        << QList<qsizetype>{} << false;
    QTest::newRow("connect outcome read interrupted")
        << Faults{{Call::PendingError, 1, 1, interrupted}} << fine << QStringList{} << everyCommand << bothReplies
        << QList<qsizetype>{} << false;
    // The number in the box is the errno of the failed read. No DisConnected! follows, although
    // the script still clicks Button2 at the end.
    QTest::newRow("connect outcome unreadable")
        << Faults{{Call::PendingError, 1, 1, fail(EINVAL)}} << QStringList{connecting, failed}
        << QStringList{u"Asynchronous socket error %1."_s.arg(EINVAL)} << QByteArray() << QStringList{}
        << QList<qsizetype>{} << false;

    // Sending
    QTest::newRow("send interrupted, first command") << Faults{{Call::Send, 1, 1, interrupted}} << fine << QStringList{}
                                                     << everyCommand << bothReplies << QList<qsizetype>{} << false;
    // The three presses before the reply use sends 1 to 3, so send 4 is Button5's command.
    QTest::newRow("send interrupted, after a reply") << Faults{{Call::Send, 4, 4, interrupted}} << fine << QStringList{}
                                                     << everyCommand << bothReplies << QList<qsizetype>{} << false;
    // All 15 bytes of the first command are kept, and they must reach the gateway ahead of the
    // second command.
    QTest::newRow("send would block, the next press flushes") << Faults{{Call::Send, 1, 1, cut(0)}} << fine
                                                              << QStringList{} << everyCommand << bothReplies
                                                              << QList<qsizetype>{} << false;
    QTest::newRow("send cut after byte 1") << Faults{{Call::Send, 1, 1, cut(1)}} << fine << QStringList{}
                                           << everyCommand << bothReplies << QList<qsizetype>{} << false;
    QTest::newRow("send cut in the middle") << Faults{{Call::Send, 2, 2, cut(10)}} << fine << QStringList{}
                                            << everyCommand << bothReplies << QList<qsizetype>{} << false;
    // The third command is the last before the events run, so no press can carry its missing byte:
    // 7 of 8 go, and the write notification has to send the rest.
    QTest::newRow("send cut one byte short, the write notification flushes")
        << Faults{{Call::Send, 3, 3, cut(manual.size() - 1)}} << fine << QStringList{} << everyCommand << bothReplies
        << QList<qsizetype>{} << false;
    QTest::newRow("send cut, and the rest cut again")
        << Faults{{Call::Send, 1, 1, cut(3)}, {Call::Send, 2, 2, cut(2)}} << fine << QStringList{} << everyCommand
        << bothReplies << QList<qsizetype>{} << false;
    // Send 1 takes "HOST-" and everything later takes nothing, so the disconnect reports 81 - 5 =
    // 76 unsent bytes. The replies still arrive, as receiving does not depend on sending.
    QTest::newRow("send cut, then the socket takes nothing until Disconnect")
        << Faults{{Call::Send, 1, 1, cut(5)}, {Call::Send, 2, std::numeric_limits<int>::max(), cut(0)}} << fine
        << QStringList{} << hostTest.first(5) << bothReplies << QList<qsizetype>{everyCommand.size() - 5} << true;
    // Send 5 is the last command: 17 of its 18 bytes go, the gateway gets 80 of 81, and the notice
    // counts 1.
    QTest::newRow("send cut one byte short of the last command, then nothing until Disconnect")
        << Faults{{Call::Send, 5, 5, cut(radioReplay.size() - 1)},
                  {Call::Send, 6, std::numeric_limits<int>::max(), cut(0)}}
        << fine << QStringList{} << everyCommand.chopped(1) << bothReplies << QList<qsizetype>{1} << true;
    // The first command is through before the failure; the presses after it find no connection and
    // add nothing to the wire or the notices.
    QTest::newRow("send fails: no buffer space")
        << Faults{{Call::Send, 2, 2, fail(ENOBUFS)}} << dropped
        << QStringList{socketError("No buffer space available", ENOBUFS, "send")} << hostTest << QStringList{}
        << QList<qsizetype>{} << false;
    QTest::newRow("send fails: broken pipe")
        << Faults{{Call::Send, 1, 1, fail(EPIPE)}} << dropped << QStringList{socketError("Broken pipe", EPIPE, "send")}
        << QByteArray() << QStringList{} << QList<qsizetype>{} << false;
    QTest::newRow("send fails after a reply: reset")
        << Faults{{Call::Send, 4, 4, fail(ECONNRESET)}} << dropped
        << QStringList{socketError("Connection reset by peer", ECONNRESET, "send")}
        << hostTest + networkSend + manual << QStringList{reply1} << QList<qsizetype>{} << false;
    // The notice counts just the 10 bytes kept from the first command, not the 21 of the press
    // that met the reset.
    QTest::newRow("send cut, the next press meets a reset")
        << Faults{{Call::Send, 1, 1, cut(5)}, {Call::Send, 2, 2, fail(ECONNRESET)}} << dropped
        << QStringList{socketError("Connection reset by peer", ECONNRESET, "send")} << hostTest.first(5)
        << QStringList{} << QList<qsizetype>{hostTest.size() - 5} << false;
    // Send 3 takes "MA" and send 4 is the notification's flush, not a press, so 6 bytes are
    // reported unsent.
    QTest::newRow("send cut, the write notification's flush meets a broken pipe")
        << Faults{{Call::Send, 3, 3, cut(2)}, {Call::Send, 4, 4, fail(EPIPE)}} << dropped
        << QStringList{socketError("Broken pipe", EPIPE, "send")} << hostTest + networkSend + manual.first(2)
        << QStringList{} << QList<qsizetype>{manual.size() - 2} << false;

    // Receiving
    QTest::newRow("recv interrupted") << Faults{{Call::Recv, 1, 1, interrupted}} << fine << QStringList{}
                                      << everyCommand << bothReplies << QList<qsizetype>{} << false;
    // A read that brings nothing still adds a line to the receive log, hence the empty string in
    // front.
    QTest::newRow("recv would block once: an empty line, then the reply")
        << Faults{{Call::Recv, 1, 1, cut(0)}} << fine << QStringList{} << everyCommand
        << QStringList{QString(), reply1, reply2} << QList<qsizetype>{} << false;
    // Each read makes its own line, so a reply cut after 3 bytes shows as "REP" and "LY-1".
    QTest::newRow("recv cut short: the rest comes with the next read")
        << Faults{{Call::Recv, 1, 1, cut(3)}} << fine << QStringList{} << everyCommand
        << QStringList{u"REP"_s, u"LY-1"_s, reply2} << QList<qsizetype>{} << false;
    QTest::newRow("recv interrupted between two good reads")
        << Faults{{Call::Recv, 2, 2, interrupted}} << fine << QStringList{} << everyCommand << bothReplies
        << QList<qsizetype>{} << false;
    QTest::newRow("recv would block between two good reads")
        << Faults{{Call::Recv, 2, 2, cut(0)}} << fine << QStringList{} << everyCommand
        << QStringList{reply1, QString(), reply2} << QList<qsizetype>{} << false;
    // A read notification's recv that fails is the error the notification brings: the box, and
    // the connection stays open; what is still waiting when the console closes is shown before
    // the close.
    QTest::newRow("recv reset between two good reads")
        << Faults{{Call::Recv, 2, 2, fail(ECONNRESET)}} << dropped
        << QStringList{u"Asynchronous socket error %1."_s.arg(ECONNRESET)} << everyCommand
        << QStringList{reply1, reply2} << QList<qsizetype>{} << false;
    // Neither reply is read before the close, so both are waiting together and come out as one
    // line, "REPLY-1REPLY-2".
    QTest::newRow("recv fails at the first read notification: the reply is read off at the close")
        << Faults{{Call::Recv, 1, 1, fail(EINVAL)}} << dropped
        << QStringList{u"Asynchronous socket error %1."_s.arg(EINVAL)} << everyCommand
        << QStringList{reply1 + reply2} << QList<qsizetype>{} << false;

    // Closing
    QTest::newRow("close interrupted, the descriptor is gone all the same")
        << Faults{{Call::Close, 1, 1, interrupted}} << fine << QStringList{} << everyCommand << bothReplies
        << QList<qsizetype>{} << false;
    // The states match an ordinary disconnect; the failure adds a box and nothing else.
    QTest::newRow("close fails after releasing the descriptor")
        << Faults{{Call::Close, 1, 1, fail(EIO)}} << fine
        << QStringList{socketError("Input/output error", EIO, "closesocket")} << everyCommand << bothReplies
        << QList<qsizetype>{} << false;
}

void TestFaults::faultAtEachStep()
{
    QFETCH(Faults, faults);
    QFETCH(QStringList, states);
    QFETCH(QStringList, boxes);
    QFETCH(QByteArray, wire);
    QFETCH(QStringList, received);
    QFETCH(QList<qsizetype>, unsent);
    QFETCH(bool, sendsStall);

    // Counted before the peer and the console exist and again after both are destroyed, so a
    // descriptor leaked by either fails the row.
    const int descriptors = openDescriptorCount();
    {
        LoopbackPeer peer;
        Console c(faults);
        TForm1 &form = *c.form;
        // The peer's port is known only at run time, so it is filled in here and not by Console.
        formaccess::edit(form, "Edit2")->setText(QString::number(peer.port()));
        const auto gatewayReplies = [&](const QString &reply) {
            // Without a client there is nobody to send to, and the wait below would have no reply
            // to see.
            if (peer.clientCount() == 0)
                return;
            peer.send(reply.toLatin1());
            QVERIFY(waitFor([&] {
                // The lines are joined without a separator so that "REP" and "LY-1" still end with
                // "REPLY-1". A lost connection or a box also ends the wait, as the reply may then
                // not be shown. A failed QVERIFY in here leaves just the lambda.
                return c.receivedLines().join(QString()).endsWith(reply) || !form.ClientSocket1.Connected()
                    || !c.boxes.boxes.isEmpty();
            }));
        };
        // A row whose socket stays blocked would run into the timeout, so it is not waited for.
        const auto sendsSettle = [&] { QVERIFY(sendsStall || waitFor([&] { return c.sendsSettled(); })); };

        c.click("Button1");
        // The box is the way out for rows in which the connection fails.
        QVERIFY(waitFor([&] { return form.ClientSocket1.Connected() || !c.boxes.boxes.isEmpty(); }));
        // The kernel can complete a connection before the peer accepts it. Going on too early
        // could find no client and skip the first reply.
        if (form.ClientSocket1.Connected())
            QVERIFY(waitFor([&] { return peer.clientCount() == 1; }));

        // Three presses with no event between them: kept bytes meet the next press.
        c.press("Button3");
        // The presses keep the order of everyCommand; changing it would move the numbered faults
        // to other commands.
        c.press("Button8");
        c.press("Button20");
        // Kept bytes are flushed by events here, so the next press starts with none and its send
        // has a known number.
        sendsSettle();
        gatewayReplies(reply1);
        c.press("Button5");
        c.press("Button6");
        sendsSettle();
        // The first reply has been shown by now unless an error came up, so the two arrive in
        // separate reads and the rows can fault the second alone.
        gatewayReplies(reply2);
        c.click("Button2");
        // Button2 was clicked without the ledger, so what the disconnect added to the send log is
        // booked here, before notices and claims are compared.
        c.settle();

        QCOMPARE(c.states, states);
        QCOMPARE(c.boxes.texts(), boxes);
        QCOMPARE(c.receivedLines(), received);
        QCOMPARE(c.ledger->notices(), unsent);
        // The send log tells exactly what each socket took: no line for bytes that did not go.
        for (qsizetype i = 0; i < c.calls.sockets().size(); ++i)
            QCOMPARE(c.calls.sockets()[i].sent, c.ledger->claimed(i));
        // Holds the complaints gathered at each press and settling, including ones a later booking
        // would have hidden.
        QCOMPARE(c.ledgerFaults, QStringList());

        // The window, and with it any socket an error left open, goes before the gateway reads
        // to the end of each stream.
        c.form.reset();
        c.ledger.reset();
        // Includes the rows with a failing close: the descriptor must count as released, neither
        // leaked nor still in use.
        QCOMPARE(c.calls.openSockets(), 0);

        QByteArray gatewayReceived;
        for (int i = 0; i < peer.clientCount(); ++i)
            gatewayReceived += receivedToTheEnd(peer.client(i));
        // With no client the loop adds nothing, which matches the empty wire of rows that fail
        // before connecting.
        QCOMPARE(gatewayReceived, wire);
    }
    QCOMPARE(openDescriptorCount(), descriptors);
}

QTEST_MAIN(TestFaults)
#include "tst_faults.moc"
