// How long the window is held by what a log offers beyond appending: a line of a million
// characters without a blank (sent by hand, and received), Show Times turned on and off at a
// million lines, and typing in the find bar at a million lines. Each hold is the longest time
// the event loop did not turn while the work went on, the paint included.
#include "Application.h"
#include "BenchUtil.h"
#include "LogFind.h"
#include "LogSearch.h"
#include "BytesWindow.h"
#include "LogView.h"
#include "Unit1.h"

#include <QApplication>
#include <QDateTime>
#include <QKeyEvent>
#include <QLineEdit>
#include <QScrollBar>
#include <QTextBlock>

#include <map>
#include <vector>

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

namespace {

// The longest gap between two turns of the event loop while it runs.
class HoldMeter : public QObject
{
public:
    HoldMeter()
    {
        m_tick.setTimerType(Qt::PreciseTimer);
        m_tick.setInterval(1);
        QObject::connect(&m_tick, &QTimer::timeout, this, [this] { turn(); });
    }
    void start()
    {
        m_worst = 0;
        m_last.start();
        m_tick.start();
    }
    void turn()
    {
        m_worst = std::max(m_worst, m_last.restart());
    }
    qint64 stop()
    {
        turn();
        m_tick.stop();
        return m_worst;
    }

private:
    QTimer m_tick;
    QElapsedTimer m_last;
    qint64 m_worst = 0;
};

// Runs the event loop for a while, so that whatever was due (frames, paints) is done.
void settle(int ms = 300)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

size_t heapInUse()
{
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

int fail(const char *what)
{
    std::fprintf(stderr, "FAILED: bench_logtools: %s\n", what);
    return 1;
}

int longLines(int rounds)
{
    quint16 port = 0;
    const int listener = listenOnLoopback(port);
    ::fcntl(listener, F_SETFL, O_NONBLOCK);
    TForm1 form;
    form.show();
    app::LogView &sendLog = *form.findChild<app::LogView *>(QStringLiteral("Memo1"));
    app::LogView &receiveLog = static_cast<app::LogView &>(aimAtLoopback(form, port));
    pressConnect(form);
    // The connect completes in the event loop.
    int peer = -1;
    while (peer < 0) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        peer = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    }
    settle();

    // Rounds, each from empty logs: the hold of one round is what the machine did meanwhile as
    // much as what the window did, and the median of the rounds is the figure.
    std::vector<double> sentHolds, pressTimes, receivedHolds;
    HoldMeter meter;
    for (int round = 0; round < rounds; ++round) {
        sendLog.clear();
        receiveLog.clear();
        settle();
        // By hand: the press, the send log laying the line out and painting it.
        const QString line(1000000, u'A');
        form.findChild<QLineEdit *>(QStringLiteral("Edit12"))->setText(line);
        meter.start();
        QElapsedTimer press;
        press.start();
        form.findChild<QPushButton *>(QStringLiteral("Button20"))->click();
        pressTimes.push_back(double(press.elapsed()));
        settle();
        sentHolds.push_back(double(meter.stop()));
        if (sendLog.document()->findBlockByNumber(0).length() != line.size() + 1)
            return fail("the send log does not hold the line whole");
        showsLastLine(sendLog, "send log, after the long line");
        // The gateway takes it all.
        QByteArray drained;
        while (drained.size() < line.size()) {
            char buffer[65536];
            const ssize_t n = ::recv(peer, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n > 0)
                drained.append(buffer, n);
            else
                QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        }

        // Received: a million bytes without a blank, read 16 KiB at a time.
        const QByteArray reply(1000000, 'B');
        meter.start();
        qsizetype sent = 0;
        while (sent < reply.size()) {
            const ssize_t n = ::send(peer, reply.constData() + sent, size_t(reply.size() - sent), MSG_DONTWAIT);
            if (n > 0)
                sent += n;
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        }
        QElapsedTimer limit;
        limit.start();
        while (receiveLog.document()->characterCount() < reply.size() && limit.elapsed() < 20000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        settle();
        receivedHolds.push_back(double(meter.stop()));
        if (receiveLog.toPlainText().count(u'B') != reply.size())
            return fail("the receive log lost bytes of the line");
        showsLastLine(receiveLog, "receive log, after the long line");
    }

    // What Qt's own pane does with a tenth of that line, for scale.
    QPlainTextEdit stock;
    showAsReceiveLog(stock);
    settleFrames();
    meter.start();
    stock.appendPlainText(QString(100000, u'C'));
    stock.viewport()->repaint();
    settleFrames();
    const qint64 stockHold = meter.stop();

    FigureTable table("Long lines", QStringLiteral(
        "A line of 1,000,000 characters without a blank in the real window, connected to a loopback peer: the longest "
        "time the event loop did not turn, painting included; medians of %1 rounds, each from empty logs.").arg(rounds));
    table.row(QStringLiteral("Sent by hand (Button20): window held"),
              medianOfRounds(sentHolds, "%.0f") + QStringLiteral(" ms (the press itself %1 ms)").arg(median(pressTimes)),
              QStringLiteral("≤ 400 ms"), median(sentHolds) <= 400);
    table.row(QStringLiteral("Received, read 16 KiB at a time: window held"),
              medianOfRounds(receivedHolds, "%.0f") + QStringLiteral(" ms"), QStringLiteral("≤ 500 ms"),
              median(receivedHolds) <= 500);
    table.row(QStringLiteral("A stock QPlainTextEdit given 100,000 such characters by appendPlainText: window held"),
              QStringLiteral("%1 ms").arg(stockHold));
    ::close(peer);
    ::close(listener);
    return 0;
}

// A million lines of a command's length, each with its time and a reply time, as a receive log
// keeps them.
void fillWithTimedLines(app::LogView &log, int lines)
{
    for (int i = 0; i < lines; ++i) {
        log.appendVisible(QStringLiteral("ZIGBEE_LIGHT-SEND-%1,56354,1,1").arg(i), QDateTime::currentMSecsSinceEpoch(),
                          2000000 + qint64(i % 1000) * 1000);
        if (i % 4096 == 0)
            QCoreApplication::processEvents();
    }
    settle();
}

int timesAndFind(int lines, int rounds)
{
    app::LogView log;
    log.setUndoRedoEnabled(false);
    log.setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    log.resize(364, 214);
    log.show();
    fillWithTimedLines(log, lines);
    const size_t heapBefore = heapInUse();

    HoldMeter meter;
    FigureTable table("Show Times and Find", QStringLiteral(
        "A log of %1 lines of a command's length, each with its time, in a pane the size of the receive log: the longest "
        "time the event loop did not turn; medians of %2 rounds.").arg(lines).arg(rounds));
    std::map<bool, std::vector<double>> holds, calls;
    for (int round = 0; round < rounds; ++round) {
        for (const bool on : {true, false}) {
            meter.start();
            QElapsedTimer toggle;
            toggle.start();
            log.setTimesShown(on);
            log.viewport()->repaint();
            calls[on].push_back(double(toggle.elapsed()));
            settle();
            holds[on].push_back(double(meter.stop()));
            showsLastLine(log, on ? "after Show Times on" : "after Show Times off");
        }
    }
    for (const bool on : {true, false}) {
        table.row(QStringLiteral("Show Times turned %1: window held").arg(on ? QStringLiteral("on") : QStringLiteral("off")),
                  medianOfRounds(holds[on], "%.0f")
                      + QStringLiteral(" ms (the call and one paint %1 ms)").arg(median(calls[on])),
                  QStringLiteral("≤ 1000 ms"), median(holds[on]) <= 1000);
    }
    // Reply times in place of times and back, as the receive log's menu switches them.
    std::map<bool, std::vector<double>> replyHolds;
    for (int round = 0; round < rounds; ++round) {
        for (const bool replies : {true, false}) {
            meter.start();
            if (replies)
                log.setReplyTimesShown(true);
            else
                log.setTimesShown(true);
            log.viewport()->repaint();
            settle();
            replyHolds[replies].push_back(double(meter.stop()));
            showsLastLine(log, replies ? "after Show Reply Times on" : "after Show Times in their place");
        }
    }
    log.setTimesShown(false);
    settle();
    for (const bool replies : {true, false}) {
        table.row(replies ? QStringLiteral("Show Reply Times in place of Show Times: window held")
                          : QStringLiteral("Show Times in place of Show Reply Times: window held"),
                  medianOfRounds(replyHolds[replies], "%.0f") + QStringLiteral(" ms"), QStringLiteral("≤ 250 ms"),
                  median(replyHolds[replies]) <= 250);
    }
    const double extraPerLine = (double(heapInUse()) - double(heapBefore)) / lines;
    table.row(QStringLiteral("Heap per line after turning times on and off, the view settled"),
              QString::asprintf("%+.1f bytes", extraPerLine), QStringLiteral("≤ 1 byte"), extraPerLine <= 1.0);

    // Typing a text found once, near the end: every keystroke starts a new search.
    log.appendVisible(QStringLiteral("needle-reply 42"));
    for (int i = 0; i < 1000; ++i)
        log.appendVisible(QStringLiteral("ZIGBEE_LIGHT-SEND-tail-%1").arg(i));
    settle();
    log.moveCursor(QTextCursor::Start);
    log.openFind();
    app::LogFind &find = *log.finder();
    meter.start();
    QElapsedTimer found;
    found.start();
    qint64 worstKey = 0;
    for (const QChar c : QStringLiteral("needle-reply")) {
        QElapsedTimer key;
        key.start();
        QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, QString(c));
        QApplication::sendEvent(&find.field(), &press);
        worstKey = std::max(worstKey, key.elapsed());
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    while (!log.search()->complete())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    const qint64 searchMs = found.elapsed();
    settle();
    const qint64 hold = meter.stop();
    if (log.textCursor().block().text() != QStringLiteral("needle-reply 42") || find.countText() != QStringLiteral("1 / 1"))
        return fail("the find bar did not select the one match");
    table.row(QStringLiteral("Find, typing \"needle-reply\" (one match, near the end): window held"),
              QStringLiteral("%1 ms (worst keystroke %2 ms)").arg(hold).arg(worstKey), QStringLiteral("≤ 100 ms"), hold <= 100);
    table.row(QStringLiteral("Find: the match selected and every line counted"), QStringLiteral("%1 ms").arg(searchMs));
    return 0;
}

// Show Bytes in the receive log of a million 20-byte replies, each with its bytes: the window
// opened over the last 10,000 lines, and over all of them; and the selection grown to every
// line while it is open.
int showBytes(int lines, int rounds)
{
    TForm1 form;
    form.show();
    waitUntilExposed(form);
    auto &log = *form.findChild<app::LogView *>(QStringLiteral("Memo2"));
    for (int i = 0; i < lines; ++i) {
        const QByteArray reply = QByteArray("DIMMER-READ-") + QByteArray::number(i).rightJustified(8, '0');
        form.AppendReceiveLog(QString::fromLatin1(reply), 1000000 + i, reply);
        if (i % 4096 == 0)
            QCoreApplication::processEvents();
    }
    settle();
    const auto select = [&](int count) {
        QTextCursor cursor(log.document()->findBlockByNumber(log.document()->blockCount() - 1 - count));
        cursor.movePosition(QTextCursor::End, QTextCursor::KeepAnchor);
        log.setTextCursor(cursor);
    };
    HoldMeter meter;
    std::map<int, std::vector<double>> opens, holds;
    std::vector<double> followHolds;
    for (int round = 0; round < rounds; ++round) {
        for (const int count : {10000, lines}) {
            select(count);
            settle(50);
            meter.start();
            QElapsedTimer open;
            open.start();
            log.setBytesShown(true);
            log.bytesWindow()->repaint();
            opens[count].push_back(double(open.elapsed()));
            settle();
            holds[count].push_back(double(meter.stop()));
            if (!log.bytesShown() || log.bytesWindow()->dump().isEmpty())
                return fail("Show Bytes showed nothing");
            log.setBytesShown(false);
            settle(50);
        }
        // Open over one line, then every line selected while it shows.
        select(1);
        log.setBytesShown(true);
        settle(50);
        meter.start();
        log.selectAll();
        settle();
        followHolds.push_back(double(meter.stop()));
        log.setBytesShown(false);
        settle(50);
    }
    FigureTable table("Show Bytes", QStringLiteral(
        "The receive log holding %1 replies of 20 bytes, each with its bytes: Show Bytes opened over the last lines "
        "selected, from the call to the window painted once, and the longest time the event loop did not turn until "
        "it settled; medians of %2 rounds.").arg(lines).arg(rounds));
    table.row(QStringLiteral("Show Bytes over 10,000 lines selected: opened and painted"),
              medianOfRounds(opens[10000], "%.0f") + QStringLiteral(" ms (window held %1 ms)").arg(median(holds[10000])),
              QStringLiteral("≤ 100 ms"), median(opens[10000]) <= 100);
    table.row(QStringLiteral("Show Bytes over %1 lines selected (a part shown): opened and painted").arg(lines),
              medianOfRounds(opens[lines], "%.0f") + QStringLiteral(" ms (window held %1 ms)").arg(median(holds[lines])));
    table.row(QStringLiteral("Every line selected while the window shows one: window held"),
              medianOfRounds(followHolds, "%.0f") + QStringLiteral(" ms"));
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    choosePlatform();
    app::setPlatformDefaults();
    QApplication application(argc, argv);
    stayOnThisCore();
    const int lines = argc > 1 ? QByteArray(argv[1]).toInt() : 1000000;
    const int rounds = roundsOr(5);
    if (argc > 2 && QByteArray(argv[2]) == "bytes")
        return showBytes(lines > 0 ? lines : 1000000, rounds) == 0 ? benchStatus() : 1;
    if (longLines(rounds) != 0 || timesAndFind(lines > 0 ? lines : 1000000, rounds) != 0
        || showBytes(lines > 0 ? lines : 1000000, rounds) != 0)
        benchFailed() = true;
    return benchStatus();
}
