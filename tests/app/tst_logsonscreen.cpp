// What the user sees of the two logs in the console's own, shown window, while a loopback
// gateway replies and the user presses buttons. Replies and presses come a frame or more apart,
// as a gateway's and a user's do: a burst within one frame takes another path through the
// log's update. Run offscreen and, by scripts/test, on a real X server.

#include "FormAccess.h"
#include "LoopbackPeer.h"

#include "Unit1.h"

#include <QDeadlineTimer>
#include <QScrollBar>
#include <QTest>
#include <QTextBlock>
#include <QTimer>

using namespace Qt::StringLiterals;
using namespace formaccess;

namespace {

// Longer than a frame, and the pace at which a gateway answers a run of commands.
constexpr int paceMs = 50;

// Runs the event loop for one gateway's or user's pause; a pause is part of the scene the test
// plays, not a wait for a result.
void gatewayPause()
{
    bool over = false;
    QTimer::singleShot(paceMs, [&over] { over = true; });
    QTRY_VERIFY_WITH_TIMEOUT(over, 5000);
}

// Whether the last line the console appended (the one above the empty last block) is wholly
// inside the pane's viewport, and the bar at its end once the log is taller than its pane.
QString lastLineShortfall(QPlainTextEdit &log)
{
    const QTextBlock last = log.document()->lastBlock().previous();
    if (!last.isValid())
        return u"the log has no appended line"_s;
    QTextCursor start(last);
    QTextCursor end(last);
    end.movePosition(QTextCursor::EndOfBlock);
    const QRect viewport = log.viewport()->rect();
    const QRect first = log.cursorRect(start);
    const QRect final = log.cursorRect(end);
    if (!viewport.contains(first) || !viewport.contains(final)) {
        return u"line \"%1\" at y %2 to %3, viewport height %4"_s.arg(
            last.text().left(20), QString::number(first.top()), QString::number(final.bottom()),
            QString::number(viewport.height()));
    }
    const QScrollBar &bar = *log.verticalScrollBar();
    if (bar.value() != bar.maximum())
        return u"bar at %1 of %2"_s.arg(bar.value()).arg(bar.maximum());
    return {};
}

// Runs the event loop until the user sees the whole of the log's last line, for two seconds at
// most, and tells what is still not seen.
QString shortfallOnceShown(QPlainTextEdit &log)
{
    QDeadlineTimer deadline(2000);
    QString shortfall = lastLineShortfall(log);
    while (!shortfall.isEmpty() && !deadline.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
        shortfall = lastLineShortfall(log);
    }
    return shortfall;
}

struct ShownConsole
{
    ShownConsole()
    {
        form.show();
        edit(form, "Edit1")->setText(u"127.0.0.1"_s);
    }
    void connectToPeer(quint16 port)
    {
        edit(form, "Edit2")->setText(QString::number(port));
        click(form, "Button1");
    }
    bool connected() const { return panel(form, 1) == u"Connect OK! "_s; }

    TForm1 form;
};

} // namespace

class TestLogsOnScreen : public QObject
{
    Q_OBJECT

private slots:
    void receiveLogShowsTheLastReply_data();
    void receiveLogShowsTheLastReply();
    void sendLogShowsTheLastCommand();
};

void TestLogsOnScreen::receiveLogShowsTheLastReply_data()
{
    QTest::addColumn<QList<QByteArray>>("reads");
    QList<QByteArray> paced;
    for (int i = 0; i < 60; ++i)
        paced << "reply " + QByteArray::number(i);
    QByteArray sixty;
    for (int i = 0; i < 60; ++i)
        sixty += "line " + QByteArray::number(i) + "\r\n";
    QTest::newRow("60 replies a pause apart") << paced;
    QTest::newRow("one read of 60 lines") << QList<QByteArray>{sixty};
    QTest::newRow("one read: a wrapped line, then 60 lines") << QList<QByteArray>{QByteArray(300, 'w') + "\r\n" + sixty};
    QTest::newRow("a pause, then 60 lines, then a wrapped line")
        << QList<QByteArray>{"first", sixty + QByteArray(300, 'w')};
}

void TestLogsOnScreen::receiveLogShowsTheLastReply()
{
    QFETCH(QList<QByteArray>, reads);
    LoopbackPeer peer;
    ShownConsole c;
    QVERIFY(QTest::qWaitForWindowExposed(&c.form));
    CONNECT_TO_PEER(c, peer);
    QPlainTextEdit &log = *memo(c.form, "Memo2");

    for (const QByteArray &read : reads) {
        gatewayPause();
        const int blocks = log.document()->blockCount();
        peer.send(read);
        QTRY_VERIFY(log.document()->blockCount() > blocks);
        QTRY_VERIFY(log.toPlainText().endsWith(QString::fromLatin1(read).replace(u"\r\n"_s, u"\n"_s) + u'\n'));
        const QString shortfall = shortfallOnceShown(log);
        QVERIFY2(shortfall.isEmpty(), qPrintable(shortfall));
    }
    QVERIFY(log.verticalScrollBar()->maximum() > 0);
}

void TestLogsOnScreen::sendLogShowsTheLastCommand()
{
    LoopbackPeer peer;
    ShownConsole c;
    QVERIFY(QTest::qWaitForWindowExposed(&c.form));
    CONNECT_TO_PEER(c, peer);
    QPlainTextEdit &log = *memo(c.form, "Memo1");

    for (int press = 1; press <= 60; ++press) {
        gatewayPause();
        click(c.form, "Button10");
        QCOMPARE(log.document()->blockCount(), press + 1);
        const QString shortfall = shortfallOnceShown(log);
        QVERIFY2(shortfall.isEmpty(), qPrintable(u"after press %1: "_s.arg(press) + shortfall));
    }
    QVERIFY(log.verticalScrollBar()->maximum() > 0);
}

QTEST_MAIN(TestLogsOnScreen)
#include "tst_logsonscreen.moc"
