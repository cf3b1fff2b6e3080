#include "BoxRecorder.h"
#include "LoopbackPeer.h"

#include "Unit1.h"

#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QSlider>
#include <QTest>

#include <cerrno>
#include <netdb.h>

using namespace Qt::StringLiterals;

namespace {

// The window wired to a loopback gateway. Panel 1's texts are recorded as the socket's
// events set them, and the boxes the window would show are recorded instead.
struct Console
{
    Console()
    {
        form.show();
        edit("Edit1")->setText(u"127.0.0.1"_s);
        tap(form.ClientSocket1.OnConnecting);
        tap(form.ClientSocket1.OnConnect);
        tap(form.ClientSocket1.OnDisconnect);
        auto error = form.ClientSocket1.OnError;
        form.ClientSocket1.OnError = [this, error](gateway::TErrorEvent event, int &code) {
            error(event, code);
            states << panel(1);
        };
    }
    void tap(gateway::TClientSocket::Notify &event)
    {
        event = [this, original = event] {
            original();
            states << panel(1);
        };
    }

    QLineEdit *edit(const char *name) { return form.findChild<QLineEdit *>(QString::fromLatin1(name)); }
    QPushButton *button(const char *name) { return form.findChild<QPushButton *>(QString::fromLatin1(name)); }
    QString panel(int i) { return form.findChild<QLabel *>(u"StatusPanel%1"_s.arg(i))->text(); }
    QString sendLog() { return form.findChild<QPlainTextEdit *>(u"Memo1"_s)->toPlainText(); }
    QString receiveLog() { return form.findChild<QPlainTextEdit *>(u"Memo2"_s)->toPlainText(); }
    void click(const char *name) { QTest::mouseClick(button(name), Qt::LeftButton); }

    void connectToPeer(quint16 port) { connectTo(QString::number(port)); }
    bool connected() { return panel(1) == u"Connect OK! "_s; }

    void connectTo(const QString &port)
    {
        edit("Edit2")->setText(port);
        click("Button1");
    }

    QStringList boxTexts() const { return recorder.texts(); }

    BoxRecorder recorder;
    QList<app::MessageBoxRequest> &boxes = recorder.boxes;
    TForm1 form;
    QStringList states;
};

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
    void settingsChangedWhileConnected();
    void disconnectWhenIdleDoesNothing();
    void repliesShowLineByLine();
    void manualSend();
    void everyCommandButton();
    void commandWhileNotConnected();
    void failingSendEndsThePress();
    void pressAfterAResetWithBytesKept();
    void gatewayClosesWithBytesKept();
    void longTextGoesOutWhole();
    void closingTheWindowEndsTheConnectionSilently();
};

void TestConsole::connectsAndSendsTheHostTest()
{
    LoopbackPeer peer;
    Console c;
    CONNECT_TO_PEER(c, peer);
    QCOMPARE(c.states, (QStringList{u"Connecting... "_s, u"Connect OK! "_s}));
    QCOMPARE(peer.received(), QByteArray());

    c.click("Button3");
    QTRY_COMPARE(peer.received(), QByteArray("HOST-TEST-START"));
    QCOMPARE(c.sendLog(), u"HOST-TEST-START\n"_s);
    QCOMPARE(c.form.PacketSeq.value(), 1);
    QCOMPARE(c.panel(3), QString());

    c.click("Button2");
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
    QTRY_COMPARE(c.panel(1), u"DisConnected!"_s);
    QVERIFY(c.boxes.isEmpty());
    QCOMPARE(c.receiveLog(), QString());
}

void TestConsole::gatewayResetsTheConnection()
{
    LoopbackPeer peer;
    Console c;
    CONNECT_TO_PEER(c, peer);
    peer.resetClient();
    QTRY_COMPARE(c.boxes.size(), 1);
    QCOMPARE(c.panel(1), u"Connect to Server failed!"_s);
    QCOMPARE(c.boxes[0].text, u"Asynchronous socket error %1."_s.arg(ECONNRESET));

    // The dead connection is closed by the next Disconnect.
    c.click("Button2");
    QCOMPARE(c.panel(1), u"DisConnected!"_s);
}

void TestConsole::emptyHostShowsTheFailureDialog()
{
    Console c;
    c.edit("Edit1")->clear();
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
    c.edit("Edit1")->setText(u"gateway.invalid"_s);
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
        QTRY_COMPARE(c.panel(1), u"Connect OK! "_s);
        QTRY_COMPARE(peer.clientCount(), 1);
        QVERIFY(c.boxes.isEmpty());
    } else {
        QCOMPARE(c.boxTexts(), QStringList{u"'%1' is not a valid integer value."_s.arg(text)});
        QCOMPARE(c.panel(1), QString());
        QCOMPARE(c.edit("Edit2")->text(), text);
    }
}

void TestConsole::connectAgainReconnects()
{
    LoopbackPeer peer;
    Console c;
    CONNECT_TO_PEER(c, peer);
    c.edit("Edit1")->setText(u"127.0.0.1"_s);
    c.click("Button1");
    QTRY_COMPARE(peer.clientCount(), 2);
    QTRY_COMPARE(c.states, (QStringList{u"Connecting... "_s, u"Connect OK! "_s, u"DisConnected!"_s, u"Connecting... "_s,
                                        u"Connect OK! "_s}));
    // The first connection was closed: at most one is open.
    char byte;
    QTRY_COMPARE(::recv(peer.client(0), &byte, 1, MSG_DONTWAIT), ssize_t(0));
    QVERIFY(c.boxes.isEmpty());
}

void TestConsole::settingsChangedWhileConnected()
{
    LoopbackPeer peer;
    Console c;
    CONNECT_TO_PEER(c, peer);
    const QStringList statesBefore = c.states;

    c.edit("Edit1")->setText(u"127.0.0.2"_s);
    c.click("Button1");
    c.edit("Edit1")->setText(u"127.0.0.1"_s);
    c.edit("Edit2")->setText(QString::number(peer.port() + 1));
    c.click("Button1");
    c.edit("Edit2")->setText(u"port"_s);
    c.click("Button1");
    QCOMPARE(c.boxTexts(), (QStringList{u"Can't change value while socket is active."_s,
                                        u"Can't change value while socket is active."_s,
                                        u"'port' is not a valid integer value."_s}));
    QCOMPARE(c.states, statesBefore);
    QVERIFY(c.form.ClientSocket1.Active());
    c.click("Button3");
    QTRY_COMPARE(peer.received(), QByteArray("HOST-TEST-START"));
}

void TestConsole::disconnectWhenIdleDoesNothing()
{
    Console c;
    c.click("Button2");
    c.click("Button2");
    QVERIFY(c.states.isEmpty());
    QCOMPARE(c.panel(1), QString());
    QVERIFY(c.boxes.isEmpty());
}

void TestConsole::repliesShowLineByLine()
{
    LoopbackPeer peer;
    Console c;
    CONNECT_TO_PEER(c, peer);
    peer.send("OK\r\n");
    QTRY_COMPARE(c.receiveLog(), u"OK\n\n"_s);
    peer.send("PART1");
    QTRY_COMPARE(c.receiveLog(), u"OK\n\nPART1\n"_s);
    peer.send(QByteArray("A\0B\x07", 4));
    QTRY_COMPARE(c.receiveLog(), u"OK\n\nPART1\nA␀B␇\n"_s);
    // A character split between reads: its first read shows as an empty line, the
    // character comes whole with the second.
    peer.send("\xE5\xBC");
    QTRY_COMPARE(c.receiveLog(), u"OK\n\nPART1\nA␀B␇\n\n"_s);
    peer.send("\x80<b>");
    QTRY_COMPARE(c.receiveLog(), u"OK\n\nPART1\nA␀B␇\n\n开<b>\n"_s);
    QVERIFY(c.boxes.isEmpty());
}

void TestConsole::manualSend()
{
    LoopbackPeer peer;
    Console c;
    CONNECT_TO_PEER(c, peer);
    c.edit("Edit12")->setText(u" ZIGBEE 开灯 <b> "_s);
    c.click("Button20");
    QTRY_COMPARE(peer.received(), u" ZIGBEE 开灯 <b> "_s.toUtf8());
    QCOMPARE(c.sendLog(), u" ZIGBEE 开灯 <b> \n"_s);
    QCOMPARE(c.edit("Edit12")->text(), u" ZIGBEE 开灯 <b> "_s);

    c.edit("Edit12")->clear();
    c.click("Button20");
    QCOMPARE(c.sendLog(), u" ZIGBEE 开灯 <b> \n\n"_s);
    c.click("Button3");
    QTRY_COMPARE(peer.received(), u" ZIGBEE 开灯 <b> HOST-TEST-START"_s.toUtf8());
    QCOMPARE(c.form.PacketSeq.value(), 1);
    QCOMPARE(c.panel(3), QString());
}

void TestConsole::everyCommandButton()
{
    LoopbackPeer peer;
    Console c;
    CONNECT_TO_PEER(c, peer);
    c.form.findChild<QSlider *>(u"TrackBar2"_s)->setValue(80);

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
        QPushButton *button = c.button(press.button);
        // The two hidden buttons cannot be reached by the mouse; their handlers are bound all the same.
        if (button->isVisible())
            QTest::mouseClick(button, Qt::LeftButton);
        else
            button->click();
        lines << press.text;
        QCOMPARE(c.panel(3), press.panel3);
    }
    QCOMPARE(c.form.PacketSeq.value(), 18);
    QCOMPARE(c.sendLog(), lines.join(u'\n') + u'\n');
    const QByteArray wire = lines.join(QString()).toUtf8();
    QTRY_COMPARE(peer.received(), wire);
    QVERIFY(c.boxes.isEmpty());
}

void TestConsole::commandWhileNotConnected()
{
    Console c;
    c.click("Button26");
    c.click("Button17");
    QCOMPARE(c.sendLog(), u"ZIGBEE_LIGHT-SEND-1,56354,3,1\nZIGBEE_INFRARED-SEND-2,63072,1,5203977248\n"_s);
    QCOMPARE(c.panel(3), u"1"_s);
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
    c.click("Button10");
    QCOMPARE(c.sendLog(), QString());
    QCOMPARE(c.panel(3), u"1"_s);
    QCOMPARE(c.form.PacketSeq.value(), 2);
    QCOMPARE(c.states.mid(2), (QStringList{u"Connect to Server failed!"_s, u"DisConnected!"_s}));
    QCOMPARE(c.boxes.size(), 1);
    QVERIFY(c.boxes[0].text.startsWith(u"Windows socket error: "_s));
    QVERIFY(c.boxes[0].text.endsWith(u"on API 'send'"_s));

    // Further commands write nothing until the next Connect.
    c.click("Button3");
    QCOMPARE(c.sendLog(), u"HOST-TEST-START\n"_s);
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

static const QRegularExpression unsentNotice(u"^⚠ \\d+ bytes of earlier commands were not sent: the connection closed$"_s);

void TestConsole::pressAfterAResetWithBytesKept()
{
    LoopbackPeer peer;
    Console c;
    CONNECT_TO_PEER(c, peer);
    fillSendBuffer(c, peer);
    if (QTest::currentTestFailed())
        return;
    peer.resetClient();
    // The read side sees the reset first; the connection stays, as after any error notification.
    QTRY_COMPARE(c.boxes.size(), 1);
    QCOMPARE(c.boxes[0].text, u"Asynchronous socket error %1."_s.arg(ECONNRESET));

    // The next press meets the dead connection: it fails, and nothing claims delivery.
    c.click("Button10");
    QCOMPARE(c.boxes.size(), 2);
    QVERIFY(c.boxes[1].text.startsWith(u"Windows socket error: "_s));
    QVERIFY(c.boxes[1].text.endsWith(u"on API 'send'"_s));
    QCOMPARE(c.states.mid(2), (QStringList{u"Connect to Server failed!"_s, u"Connect to Server failed!"_s,
                                           u"DisConnected!"_s}));
    const QStringList lines = c.sendLog().split(u'\n', Qt::SkipEmptyParts);
    QCOMPARE(lines.size(), 1);
    QVERIFY2(unsentNotice.match(lines[0]).hasMatch(), qPrintable(lines[0]));
}

void TestConsole::gatewayClosesWithBytesKept()
{
    LoopbackPeer peer;
    Console c;
    CONNECT_TO_PEER(c, peer);
    fillSendBuffer(c, peer);
    if (QTest::currentTestFailed())
        return;
    ::shutdown(peer.client(), SHUT_WR);
    QTRY_COMPARE(c.panel(1), u"DisConnected!"_s);
    QVERIFY(c.boxes.isEmpty());
    const QStringList lines = c.sendLog().split(u'\n', Qt::SkipEmptyParts);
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
    c.click("Button20");
    QTRY_COMPARE(peer.received().size(), text.size());
    QCOMPARE(peer.received(), text.toLatin1());
    QCOMPARE(c.sendLog(), text + u'\n');
}

void TestConsole::closingTheWindowEndsTheConnectionSilently()
{
    LoopbackPeer peer;
    QStringList states;
    {
        Console c;
        CONNECT_TO_PEER(c, peer);
        c.form.close();
        states = c.states;
    }
    QCOMPARE(states, (QStringList{u"Connecting... "_s, u"Connect OK! "_s}));
    char byte;
    QTRY_COMPARE(::recv(peer.client(), &byte, 1, MSG_DONTWAIT), ssize_t(0));
}

QTEST_MAIN(TestConsole)
#include "tst_console.moc"
