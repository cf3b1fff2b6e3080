#include "BoxRecorder.h"
#include "ChildProcess.h"
#include "FormAccess.h"
#include "LoopbackPeer.h"

#include "Application.h"
#include "LogView.h"
#include "Unit1.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QRegularExpression>
#include <QTest>
#include <QTextBlock>
#include <QTimer>
#include <QWindow>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <csignal>
#include <netdb.h>

using namespace Qt::StringLiterals;

namespace {

using namespace formaccess;

// Calls note with the event's name each time the socket reports an event to the window: after
// the window's handler ran, or before it when noteFirst is set.
void tapSocketEvents(TForm1 &form, const std::function<void(const char *)> &note, bool noteFirst)
{
    auto tap = [&](gateway::TClientSocket::Notify &event, const char *name) {
        event = [note, noteFirst, name, original = event] {
            if (noteFirst)
                note(name);
            original();
            if (!noteFirst)
                note(name);
        };
    };
    gateway::TClientSocket &socket = form.ClientSocket1;
    tap(socket.OnConnecting, "Connecting");
    tap(socket.OnConnect, "Connect");
    tap(socket.OnDisconnect, "Disconnect");
    tap(socket.OnRead, "Read");
    socket.OnError = [note, noteFirst, original = socket.OnError](gateway::TErrorEvent event, int &code) {
        if (noteFirst)
            note("Error");
        original(event, code);
        if (!noteFirst)
            note("Error");
    };
}

// The window wired to a loopback gateway. Panel 1's texts are recorded as the socket's
// events set them, and the boxes the window would show are recorded instead.
struct Console
{
    Console()
    {
        form.show();
        edit(form, "Edit1")->setText(u"127.0.0.1"_s);
        tapSocketEvents(
            form,
            [this](const char *event) {
                if (std::strcmp(event, "Read") != 0)
                    states << panel(form, 1);
            },
            false);
    }

    void connectToPeer(quint16 port) { connectTo(QString::number(port)); }
    bool connected() const { return panel(form, 1) == u"Connect OK! "_s; }

    void connectTo(const QString &port)
    {
        edit(form, "Edit2")->setText(port);
        click(form, "Button1");
    }

    QStringList boxTexts() const { return recorder.texts(); }

    BoxRecorder recorder;
    QList<app::MessageBoxRequest> &boxes = recorder.boxes;
    TForm1 form;
    QStringList states;
};

// Writes one line of a child's report to stdout at once, so that it outlives whatever the
// child does next.
void report(const QString &line)
{
    std::fputs(qPrintable(line + u'\n'), stdout);
    std::fflush(stdout);
}

// The window as it shows its state at the moment it is destroyed.
class ReportingForm : public TForm1
{
public:
    ~ReportingForm() override
    {
        report(u"destroyed: %1|%2|%3"_s.arg(panel(*this, 1), sendLog(*this), receiveLog(*this)));
    }
};

// The console as main() runs it, in a program of its own: connects to the loopback peer on
// the given port and, once connected, closes its window as the window manager's close button
// does. Reports every socket event before the window handles it, every box, the window's
// texts as it is destroyed, and the end of the run.
int runClosingConsole(const QByteArray &role, int argc, char **argv)
{
    if (role != "close-window" || argc != 4)
        return 2;
    const QString port = QString::fromLatin1(argv[3]);
    app::setMessageBoxSink([](const app::MessageBoxRequest &box) { report(u"box: "_s + box.text); });
    int qtArgc = 1;
    app::Run(qtArgc, argv, [&] {
        auto form = std::make_unique<ReportingForm>();
        TForm1 *window = form.get();
        tapSocketEvents(
            *window,
            [window](const char *event) {
                report(u"event: "_s + QString::fromLatin1(event));
                if (std::strcmp(event, "Connect") == 0) {
                    QTimer::singleShot(0, window, [window] {
                        report(u"closing"_s);
                        window->windowHandle()->close();
                    });
                }
            },
            true);
        edit(*window, "Edit1")->setText(u"127.0.0.1"_s);
        edit(*window, "Edit2")->setText(port);
        QTimer::singleShot(0, window, [window] { click(*window, "Button1"); });
        return form;
    });
    report(u"ended"_s);
    return 0;
}

// The console as main() runs it, capturing its receive log to the file given: a line written at
// once, a burst of lines that waits for the next frame, then SIGTERM, as a session manager
// ends a program.
int runCapturingConsole(int argc, char **argv)
{
    if (argc != 4)
        return 2;
    const QString path = QString::fromLocal8Bit(argv[3]);
    int qtArgc = 1;
    app::Run(qtArgc, argv, [&] {
        auto form = std::make_unique<TForm1>();
        TForm1 *window = form.get();
        QTimer::singleShot(0, window, [window, path] {
            auto &log = *window->findChild<app::LogView *>(u"Memo2"_s);
            log.startCapture(path);
            window->AppendReceiveLog(u"first"_s);
            for (int i = 0; i < 100; ++i)
                window->AppendReceiveLog(u"burst %1"_s.arg(i));
            std::raise(SIGTERM);
        });
        return form;
    });
    report(u"ended"_s);
    return 0;
}

int runChild(const QByteArray &role, int argc, char **argv)
{
    if (role == "capture-then-sigterm")
        return runCapturingConsole(argc, argv);
    return runClosingConsole(role, argc, argv);
}

QStringList capturedLines(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {u"(unreadable)"_s};
    QStringList lines = QString::fromUtf8(file.readAll()).split(u'\n');
    // Each line as date, time, a tab and the text; the stamp's form is checked here.
    static const QRegularExpression stamp(u"^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3}\t"_s);
    for (QString &line : lines) {
        if (line.isEmpty())
            continue;
        const auto match = stamp.match(line);
        line = match.hasMatch() ? line.mid(match.capturedLength()) : u"(no stamp) "_s + line;
    }
    return lines;
}

} // namespace

class TestConsole : public QObject
{
    Q_OBJECT

private slots:
    void connectsAndSendsTheHostTest();
    void refusedConnection();
    void gatewayClosesTheConnection();
    void gatewayResetsTheConnection();
    void emptyHostShowsTheFailureDialog();
    void unresolvableHost();
    void portTexts_data();
    void portTexts();
    void connectAgainReconnects();
    void repliesWaitingAtACloseAreShown_data();
    void repliesWaitingAtACloseAreShown();
    void settingsChangedWhileConnected();
    void disconnectWhenIdleDoesNothing();
    void repliesShowLineByLine();
    void replyTimesCountFromTheLastSend();
    void linesKeepTheirBytes();
    void manualSend();
    void everyCommandButton();
    void commandWhileNotConnected();
    void failingSendEndsThePress();
    void bytesKeptWhenTheConnectionEnds_data();
    void bytesKeptWhenTheConnectionEnds();
    void longTextGoesOutWhole();
    void closingTheWindowEndsTheConnectionSilently();
    void captureGoesOnAcrossAReconnect();
    void captureEndsWrittenAtSigterm();
};

void TestConsole::connectsAndSendsTheHostTest()
{
    LoopbackPeer peer;
    Console c;
    CONNECT_TO_PEER(c, peer);
    QCOMPARE(c.states, (QStringList{u"Connecting... "_s, u"Connect OK! "_s}));
    QCOMPARE(peer.received(), QByteArray());

    click(c.form, "Button3");
    QTRY_COMPARE(peer.received(), QByteArray("HOST-TEST-START"));
    QCOMPARE(sendLog(c.form), u"HOST-TEST-START\n"_s);
    QCOMPARE(c.form.PacketSeq.value(), 1);
    QCOMPARE(panel(c.form, 3), QString());

    click(c.form, "Button2");
    QCOMPARE(c.states.last(), u"DisConnected!"_s);
    QCOMPARE(c.states.count(u"DisConnected!"_s), 1);
    QVERIFY(c.boxes.isEmpty());
}

void TestConsole::refusedConnection()
{
    Console c;
    c.connectTo(QString::number(closedLoopbackPort()));
    QTRY_COMPARE(c.boxes.size(), 1);
    QCOMPARE(c.states, (QStringList{u"Connecting... "_s, u"Connect to Server failed!"_s}));
    QCOMPARE(c.boxes[0].kind, app::MessageBoxRequest::Kind::Error);
    QCOMPARE(c.boxes[0].text, u"Asynchronous socket error %1."_s.arg(ECONNREFUSED));
}

void TestConsole::gatewayClosesTheConnection()
{
    LoopbackPeer peer;
    Console c;
    CONNECT_TO_PEER(c, peer);
    peer.closeClient();
    QTRY_COMPARE(panel(c.form, 1), u"DisConnected!"_s);
    QVERIFY(c.boxes.isEmpty());
    QCOMPARE(receiveLog(c.form), QString());
}

void TestConsole::gatewayResetsTheConnection()
{
    LoopbackPeer peer;
    Console c;
    CONNECT_TO_PEER(c, peer);
    peer.resetClient();
    QTRY_COMPARE(c.boxes.size(), 1);
    QCOMPARE(panel(c.form, 1), u"Connect to Server failed!"_s);
    QCOMPARE(c.boxes[0].text, u"Asynchronous socket error %1."_s.arg(ECONNRESET));

    // The dead connection is closed by the next Disconnect.
    click(c.form, "Button2");
    QCOMPARE(panel(c.form, 1), u"DisConnected!"_s);
}

void TestConsole::emptyHostShowsTheFailureDialog()
{
    Console c;
    edit(c.form, "Edit1")->clear();
    c.connectTo(u"4196"_s);
    QCOMPARE(c.states, (QStringList{u"Connect to Server failed!"_s, u"DisConnected!"_s}));
    QCOMPARE(c.boxes.size(), 1);
    QCOMPARE(c.boxes[0].kind, app::MessageBoxRequest::Kind::Plain);
    QCOMPARE(c.boxes[0].text, u"连接失败！No address specified"_s);
}

void TestConsole::unresolvableHost()
{
    Console c;
    c.form.ClientSocket1.setResolver([](const QString &, gateway::LookupDone done) {
        done({EAI_NONAME, u"Name or service not known"_s, 0});
        return 0;
    });
    edit(c.form, "Edit1")->setText(u"gateway.invalid"_s);
    c.connectTo(u"4196"_s);
    QTRY_COMPARE(c.boxes.size(), 1);
    QCOMPARE(c.states, (QStringList{u"Connect to Server failed!"_s, u"DisConnected!"_s}));
    QCOMPARE(c.boxes[0].text,
             u"Windows socket error: Name or service not known (%1), on API 'ASync Lookup'"_s.arg(EAI_NONAME));
}

void TestConsole::portTexts_data()
{
    QTest::addColumn<QString>("pattern"); // %1 stands for the peer's port, %2 for it in hexadecimal
    QTest::addColumn<bool>("connects");
    QTest::newRow("blank before the digits") << " %1" << true;
    QTest::newRow("dollar hexadecimal") << "$%2" << true;
    QTest::newRow("0x hexadecimal") << "0x%2" << true;
    QTest::newRow("above 65535 wraps") << "%3" << true;
    QTest::newRow("blank after the digits") << "%1 " << false;
    QTest::newRow("empty") << "" << false;
    QTest::newRow("out of the 32-bit range") << "99999999999" << false;
}

void TestConsole::portTexts()
{
    QFETCH(QString, pattern);
    QFETCH(bool, connects);
    LoopbackPeer peer;
    Console c;
    const QString text = QString(pattern)
                             .replace(u"%1"_s, QString::number(peer.port()))
                             .replace(u"%2"_s, QString::number(peer.port(), 16))
                             .replace(u"%3"_s, QString::number(65536 + peer.port()));
    c.connectTo(text);
    if (connects) {
        QTRY_COMPARE(panel(c.form, 1), u"Connect OK! "_s);
        QTRY_COMPARE(peer.clientCount(), 1);
        QVERIFY(c.boxes.isEmpty());
    } else {
        QCOMPARE(c.boxTexts(), QStringList{u"'%1' is not a valid integer value."_s.arg(text)});
        QCOMPARE(panel(c.form, 1), QString());
        QCOMPARE(edit(c.form, "Edit2")->text(), text);
    }
}

void TestConsole::connectAgainReconnects()
{
    LoopbackPeer peer;
    Console c;
    CONNECT_TO_PEER(c, peer);
    edit(c.form, "Edit1")->setText(u"127.0.0.1"_s);
    click(c.form, "Button1");
    QTRY_COMPARE(peer.clientCount(), 2);
    QTRY_COMPARE(c.states, (QStringList{u"Connecting... "_s, u"Connect OK! "_s, u"DisConnected!"_s, u"Connecting... "_s,
                                        u"Connect OK! "_s}));
    // The first connection was closed: at most one is open.
    char byte;
    QTRY_COMPARE(::recv(peer.client(0), &byte, 1, MSG_DONTWAIT), ssize_t(0));
    QVERIFY(c.boxes.isEmpty());
}

void TestConsole::repliesWaitingAtACloseAreShown_data()
{
    QTest::addColumn<QByteArray>("button");
    QTest::newRow("Disconnect") << QByteArray("Button2");
    QTest::newRow("Connect while connected") << QByteArray("Button1");
}

// A reply that arrived but was not yet read when the user closes is shown, as the log shows
// any read, before the status says the connection is gone.
void TestConsole::repliesWaitingAtACloseAreShown()
{
    QFETCH(QByteArray, button);
    LoopbackPeer peer;
    Console c;
    CONNECT_TO_PEER(c, peer);
    QString logAtDisconnect;
    c.form.ClientSocket1.OnDisconnect = [&, original = c.form.ClientSocket1.OnDisconnect] {
        logAtDisconnect = receiveLog(c.form);
        original();
    };
    // The press comes before the event loop has seen the reply.
    peer.send("LAST-WORDS\r\n");
    QVERIFY(peer.waitUntilUnreadByClient(12));
    click(c.form, button.constData());
    QCOMPARE(logAtDisconnect, u"LAST-WORDS\n\n"_s);
    QCOMPARE(c.states.at(2), u"DisConnected!"_s);
    QVERIFY(c.boxes.isEmpty());
}

void TestConsole::settingsChangedWhileConnected()
{
    LoopbackPeer peer;
    Console c;
    CONNECT_TO_PEER(c, peer);
    const QStringList statesBefore = c.states;

    edit(c.form, "Edit1")->setText(u"localhost"_s);
    click(c.form, "Button1");
    edit(c.form, "Edit1")->setText(u"127.0.0.1"_s);
    edit(c.form, "Edit2")->setText(QString::number(peer.port() + 1));
    click(c.form, "Button1");
    edit(c.form, "Edit2")->setText(u"port"_s);
    click(c.form, "Button1");
    QCOMPARE(c.boxTexts(), (QStringList{u"Can't change value while socket is active."_s,
                                        u"Can't change value while socket is active."_s,
                                        u"'port' is not a valid integer value."_s}));
    QCOMPARE(c.states, statesBefore);
    QVERIFY(c.form.ClientSocket1.Active());
    click(c.form, "Button3");
    QTRY_COMPARE(peer.received(), QByteArray("HOST-TEST-START"));
}

void TestConsole::disconnectWhenIdleDoesNothing()
{
    Console c;
    click(c.form, "Button2");
    click(c.form, "Button2");
    QVERIFY(c.states.isEmpty());
    QCOMPARE(panel(c.form, 1), QString());
    QVERIFY(c.boxes.isEmpty());
}

void TestConsole::repliesShowLineByLine()
{
    LoopbackPeer peer;
    Console c;
    CONNECT_TO_PEER(c, peer);
    peer.send("OK\r\n");
    QTRY_COMPARE(receiveLog(c.form), u"OK\n\n"_s);
    peer.send("PART1");
    QTRY_COMPARE(receiveLog(c.form), u"OK\n\nPART1\n"_s);
    peer.send(QByteArray("A\0B\x07", 4));
    QTRY_COMPARE(receiveLog(c.form), u"OK\n\nPART1\nA␀B␇\n"_s);
    // A character split between reads: its first read shows as an empty line, the
    // character comes whole with the second.
    peer.send("\xE5\xBC");
    QTRY_COMPARE(receiveLog(c.form), u"OK\n\nPART1\nA␀B␇\n\n"_s);
    peer.send("\x80<b>");
    QTRY_COMPARE(receiveLog(c.form), u"OK\n\nPART1\nA␀B␇\n\n开<b>\n"_s);
    QVERIFY(c.boxes.isEmpty());
}

// A received line's reply time runs from this connection's last send to the read: none before
// anything was sent, none again after a reconnect until the next send.
void TestConsole::replyTimesCountFromTheLastSend()
{
    LoopbackPeer peer;
    Console c;
    CONNECT_TO_PEER(c, peer);
    auto &log = *c.form.findChild<app::LogView *>(u"Memo2"_s);
    auto replyOfLine = [&](int line) { return log.lineReplyTime(log.document()->findBlockByNumber(line)); };
    peer.send("HELLO");
    QTRY_COMPARE(receiveLog(c.form), u"HELLO\n"_s);
    QCOMPARE(replyOfLine(0), std::nullopt);

    QElapsedTimer roundTrip;
    roundTrip.start();
    click(c.form, "Button3");
    QTRY_COMPARE(peer.received(), "HOST-TEST-START"_ba);
    peer.send("OK\r\nTWO");
    QTRY_COMPARE(receiveLog(c.form), u"HELLO\nOK\nTWO\n"_s);
    const qint64 most = roundTrip.nsecsElapsed();
    const auto reply = replyOfLine(1);
    QVERIFY(reply);
    QVERIFY2(*reply > 0 && *reply <= most, qPrintable(u"%1 of at most %2 ns"_s.arg(*reply).arg(most)));
    // Every line of a read has the read's.
    QCOMPARE(replyOfLine(2), reply);

    click(c.form, "Button2");
    QTRY_COMPARE(panel(c.form, 1), u"DisConnected!"_s);
    c.connectToPeer(peer.port());
    QTRY_VERIFY(c.connected());
    QTRY_COMPARE(peer.clientCount(), 2);
    peer.send("AGAIN", 1);
    QTRY_VERIFY(receiveLog(c.form).endsWith(u"AGAIN\n"_s));
    QCOMPARE(replyOfLine(3), std::nullopt);
}

// Each line keeps the bytes it came or went as: a read whole, also when it made two lines or
// held half a character; a send as encoded; nothing for a command that found no connection.
// The connection's counts follow them, and start again at the next connect.
void TestConsole::linesKeepTheirBytes()
{
    LoopbackPeer peer;
    Console c;
    auto &sent = *c.form.findChild<app::LogView *>(u"Memo1"_s);
    auto &received = *c.form.findChild<app::LogView *>(u"Memo2"_s);
    const auto bytesOf = [](const app::LogView &log, int line) {
        const qint64 chunk = log.chunks().chunkOf(log.document()->findBlockByNumber(line));
        return chunk < 0 ? "(none)"_ba : log.chunks().bytesOf(chunk, 1 << 20);
    };
    click(c.form, "Button3");
    QCOMPARE(bytesOf(sent, 0), QByteArray());
    CONNECT_TO_PEER(c, peer);
    edit(c.form, "Edit12")->setText(u"开灯"_s);
    click(c.form, "Button20");
    QTRY_COMPARE(peer.received(), "\xE5\xBC\x80\xE7\x81\xAF"_ba);
    QCOMPARE(bytesOf(sent, 1), "\xE5\xBC\x80\xE7\x81\xAF"_ba);
    peer.send("OK\r\n\xE5\xBC");
    QTRY_COMPARE(receiveLog(c.form), u"OK\n\n"_s);
    peer.send("\x80!");
    QTRY_COMPARE(receiveLog(c.form), u"OK\n\n开!\n"_s);
    QCOMPARE(bytesOf(received, 0), "OK\r\n\xE5\xBC"_ba);
    QCOMPARE(bytesOf(received, 1), "OK\r\n\xE5\xBC"_ba);
    QCOMPARE(bytesOf(received, 2), "\x80!"_ba);
    QCOMPARE(c.form.traffic().sent, 6);
    QCOMPARE(c.form.traffic().received, 8);

    click(c.form, "Button21");
    QCOMPARE(received.chunks().count(), 0);
    QCOMPARE(sent.chunks().count(), 2);
    click(c.form, "Button2");
    QTRY_COMPARE(panel(c.form, 1), u"DisConnected!"_s);
    c.connectToPeer(peer.port());
    QTRY_VERIFY(c.connected());
    QCOMPARE(c.form.traffic().sent, 0);
    QCOMPARE(c.form.traffic().received, 0);
}

void TestConsole::manualSend()
{
    LoopbackPeer peer;
    Console c;
    CONNECT_TO_PEER(c, peer);
    edit(c.form, "Edit12")->setText(u" ZIGBEE 开灯 <b> "_s);
    click(c.form, "Button20");
    QTRY_COMPARE(peer.received(), u" ZIGBEE 开灯 <b> "_s.toUtf8());
    QCOMPARE(sendLog(c.form), u" ZIGBEE 开灯 <b> \n"_s);
    QCOMPARE(edit(c.form, "Edit12")->text(), u" ZIGBEE 开灯 <b> "_s);

    edit(c.form, "Edit12")->clear();
    click(c.form, "Button20");
    QCOMPARE(sendLog(c.form), u" ZIGBEE 开灯 <b> \n\n"_s);
    click(c.form, "Button3");
    QTRY_COMPARE(peer.received(), u" ZIGBEE 开灯 <b> HOST-TEST-START"_s.toUtf8());
    QCOMPARE(c.form.PacketSeq.value(), 1);
    QCOMPARE(panel(c.form, 3), QString());
}

void TestConsole::everyCommandButton()
{
    LoopbackPeer peer;
    Console c;
    CONNECT_TO_PEER(c, peer);
    slider(c.form, "TrackBar2")->setValue(80);

    struct Press
    {
        const char *button;
        QString text;
        QString panel3;
    };
    const Press presses[] = {
        {"Button10", u"ZIGBEE_LIGHT-SEND-1,56354,1,1"_s, u"1"_s},
        {"Button13", u"ZIGBEE_CURTAIN-SEND-2,54297,20,50"_s, u"1"_s},
        {"Button11", u"ZIGBEE_LIGHT-SEND-3,56354,1,0"_s, u"3"_s},
        {"Button12", u"ZIGBEE_LIGHT-READ-4,56354"_s, u"4"_s},
        {"Button9", u"ZIGBEE_LIGHT-SEND-5,56354,2,1"_s, u"5"_s},
        {"Button24", u"ZIGBEE_LIGHT-SEND-6,56354,2,0"_s, u"6"_s},
        {"Button25", u"ZIGBEE_LIGHT-READ-7,56354"_s, u"7"_s},
        {"Button26", u"ZIGBEE_LIGHT-SEND-8,56354,3,1"_s, u"8"_s},
        {"Button27", u"ZIGBEE_LIGHT-SEND-9,56354,3,0"_s, u"9"_s},
        {"Button28", u"ZIGBEE_LIGHT-READ-10,56354"_s, u"10"_s},
        {"Button18", u"ZIGBEE_CURTAIN-READ-1011,54297"_s, u"10"_s},
        {"Button14", u"ZIGBEE_DIMMER-SEND-12,54297,80"_s, u"10"_s},
        {"Button19", u"ZIGBEE_DIMMER-READ-13,54297"_s, u"10"_s},
        {"Button16", u"ZIGBEE_INFRARED-STUDY-14,63072,1,5203977248"_s, u"10"_s},
        {"Button17", u"ZIGBEE_INFRARED-SEND-15,63072,1,5203977248"_s, u"10"_s},
        {"Button7", u"ZIGBEE_CONFIG-WRITE-02,OI,8192"_s, u"10"_s},
        {"Button8", u"ZIGBEE_CONFIG-SEND-02"_s, u"10"_s},
        {"Button5", u"RFSTUY_315M-STUDY-1"_s, u"10"_s},
        {"Button6", u"RFSTUY_315M-SEND-1"_s, u"10"_s},
        {"Button23", u"PT1527_315M-SEND-16,33,149739111"_s, u"10"_s},
        {"Button4", u"PT2262_315M-SEND-17,33,286754642"_s, u"10"_s},
        {"Button15", u"ZIGBEE_INFRARED-WRITE-1,63072,5203977248"_s, u"10"_s},
        {"Button3", u"HOST-TEST-START"_s, u"10"_s},
    };
    QStringList lines;
    for (const Press &press : presses) {
        QPushButton *pressed = button(c.form, press.button);
        // The two hidden buttons cannot be reached by the mouse; their handlers are bound all the same.
        if (pressed->isVisible())
            QTest::mouseClick(pressed, Qt::LeftButton);
        else
            pressed->click();
        lines << press.text;
        QCOMPARE(panel(c.form, 3), press.panel3);
    }
    QCOMPARE(c.form.PacketSeq.value(), 18);
    QCOMPARE(sendLog(c.form), lines.join(u'\n') + u'\n');
    const QByteArray wire = lines.join(QString()).toUtf8();
    QTRY_COMPARE(peer.received(), wire);
    QVERIFY(c.boxes.isEmpty());
}

void TestConsole::commandWhileNotConnected()
{
    Console c;
    click(c.form, "Button26");
    click(c.form, "Button17");
    QCOMPARE(sendLog(c.form), u"ZIGBEE_LIGHT-SEND-1,56354,3,1\nZIGBEE_INFRARED-SEND-2,63072,1,5203977248\n"_s);
    QCOMPARE(panel(c.form, 3), u"1"_s);
    QCOMPARE(c.form.PacketSeq.value(), 3);
    QVERIFY(c.boxes.isEmpty());
}

void TestConsole::failingSendEndsThePress()
{
    LoopbackPeer peer;
    Console c;
    CONNECT_TO_PEER(c, peer);
    // The reset reaches the socket before the event loop runs, so the send meets it first.
    peer.resetClient();
    click(c.form, "Button10");
    QCOMPARE(sendLog(c.form), QString());
    QCOMPARE(panel(c.form, 3), u"1"_s);
    QCOMPARE(c.form.PacketSeq.value(), 2);
    QCOMPARE(c.states.mid(2), (QStringList{u"Connect to Server failed!"_s, u"DisConnected!"_s}));
    QCOMPARE(c.boxes.size(), 1);
    QVERIFY(c.boxes[0].text.startsWith(u"Windows socket error: "_s));
    QVERIFY(c.boxes[0].text.endsWith(u"on API 'send'"_s));

    // Further commands write nothing until the next Connect.
    click(c.form, "Button3");
    QCOMPARE(sendLog(c.form), u"HOST-TEST-START\n"_s);
    QCOMPARE(c.boxes.size(), 1);
}

// Sends to a peer that reads nothing until the socket keeps bytes back.
static void fillSendBuffer(Console &c, LoopbackPeer &peer)
{
    peer.shrinkReceiveBuffer();
    const QString block(64 * 1024, u'x');
    for (int i = 0; i < 1000; ++i) {
        if (c.form.ClientSocket1.SendText(block) < block.size())
            return;
    }
    QFAIL("the send buffer never filled");
}

void TestConsole::bytesKeptWhenTheConnectionEnds_data()
{
    QTest::addColumn<bool>("reset");
    QTest::newRow("gateway resets, then a press meets the dead connection") << true;
    QTest::newRow("gateway closes") << false;
}

void TestConsole::bytesKeptWhenTheConnectionEnds()
{
    QFETCH(bool, reset);
    LoopbackPeer peer;
    Console c;
    CONNECT_TO_PEER(c, peer);
    fillSendBuffer(c, peer);
    if (QTest::currentTestFailed())
        return;

    if (reset) {
        peer.resetClient();
        // The read side sees the reset first; the connection stays, as after any error notification.
        QTRY_COMPARE(c.boxes.size(), 1);
        QCOMPARE(c.boxes[0].text, u"Asynchronous socket error %1."_s.arg(ECONNRESET));

        // The next press fails on the dead connection and gets no line of its own.
        click(c.form, "Button10");
        QCOMPARE(c.boxes.size(), 2);
        QVERIFY(c.boxes[1].text.startsWith(u"Windows socket error: "_s));
        QVERIFY(c.boxes[1].text.endsWith(u"on API 'send'"_s));
        QCOMPARE(c.states.mid(2), (QStringList{u"Connect to Server failed!"_s, u"Connect to Server failed!"_s,
                                               u"DisConnected!"_s}));
    } else {
        ::shutdown(peer.client(), SHUT_WR);
        QTRY_COMPARE(panel(c.form, 1), u"DisConnected!"_s);
        QVERIFY(c.boxes.isEmpty());
    }
    // The bytes kept for the earlier sends never went out, and the send log says so.
    static const QRegularExpression unsentNotice(
        u"^⚠ \\d+ bytes of earlier commands were not sent: the connection closed$"_s);
    const QStringList lines = sendLog(c.form).split(u'\n', Qt::SkipEmptyParts);
    QCOMPARE(lines.size(), 1);
    QVERIFY2(unsentNotice.match(lines[0]).hasMatch(), qPrintable(lines[0]));
}

void TestConsole::longTextGoesOutWhole()
{
    LoopbackPeer peer;
    Console c;
    CONNECT_TO_PEER(c, peer);
    QString text;
    for (int i = 0; text.size() < 100000; ++i)
        text += u"%1,"_s.arg(i);
    text.truncate(100000);
    for (QLineEdit *edit : c.form.findChildren<QLineEdit *>()) {
        edit->setText(text);
        QVERIFY2(edit->text() == text, qPrintable(edit->objectName()));
    }
    click(c.form, "Button20");
    QTRY_COMPARE(peer.received().size(), text.size());
    QCOMPARE(peer.received(), text.toLatin1());
    QCOMPARE(sendLog(c.form), text + u'\n');
}

void TestConsole::closingTheWindowEndsTheConnectionSilently()
{
    LoopbackPeer peer;
    const childprocess::Result child = childprocess::run("close-window", {QString::number(peer.port())});
    QVERIFY2(child.succeeded(), child.errors.constData());
    // Closing the window ended the program; the form went with the connection still showing
    // as open, no event reached it after the close, and nothing was logged.
    QCOMPARE(QString::fromUtf8(child.out).split(u'\n', Qt::SkipEmptyParts),
             (QStringList{u"event: Connecting"_s, u"event: Connect"_s, u"closing"_s, u"destroyed: Connect OK! ||"_s,
                          u"ended"_s}));
    // The gateway saw an orderly end of the connection, not a reset.
    QTRY_COMPARE(peer.clientCount(), 1);
    char byte;
    QCOMPARE(::recv(peer.client(), &byte, 1, MSG_DONTWAIT), ssize_t(0));
}

void TestConsole::captureGoesOnAcrossAReconnect()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(u"receive.log"_s);
    LoopbackPeer peer;
    Console c;
    auto &log = *c.form.findChild<app::LogView *>(u"Memo2"_s);
    log.startCapture(path);
    CONNECT_TO_PEER(c, peer);
    peer.send("reply A");
    QTRY_COMPARE(receiveLog(c.form), u"reply A\n"_s);
    click(c.form, "Button2");
    QTRY_VERIFY(!c.connected());
    click(c.form, "Button1");
    QTRY_COMPARE(peer.clientCount(), 2);
    QTRY_VERIFY(c.connected());
    peer.send("reply B\r\n", 1);
    QTRY_COMPARE(receiveLog(c.form), u"reply A\nreply B\n\n"_s);
    log.stopCapture();
    QCOMPARE(capturedLines(path), (QStringList{u"reply A"_s, u"reply B"_s, u""_s, u""_s}));
    QVERIFY(c.boxes.isEmpty());
}

void TestConsole::captureEndsWrittenAtSigterm()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(u"receive.log"_s);
    const childprocess::Result child = childprocess::run("capture-then-sigterm", {path});
    QVERIFY2(child.succeeded(), child.errors.constData());
    QCOMPARE(child.out, QByteArray("ended\n"));
    QStringList expected{u"first"_s};
    for (int i = 0; i < 100; ++i)
        expected << u"burst %1"_s.arg(i);
    expected << QString();
    QCOMPARE(capturedLines(path), expected);
}

QM_TEST_MAIN_WITH_CHILDREN(QApplication, TestConsole, runChild)
#include "tst_console.moc"
