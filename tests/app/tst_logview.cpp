#include "LayoutRelease.h"
#include "LogView.h"

#include <QApplication>
#include <QPlainTextEdit>
#include <QScreen>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <QTextBlock>

#include <functional>

using namespace Qt::StringLiterals;

class TestLogView : public QObject
{
    Q_OBJECT

private slots:
    void appendRule_data();
    void appendRule();
    void successiveAppendsAfterTypedText();
    void appendsAfterEditsGoToTheEnd_data();
    void appendsAfterEditsGoToTheEnd();
    void listenersHearTheAppendsOfAFrame();
    void showsTheEndAfterAppending();
    void showsTheEndAgainAfterTheUserScrolledUp_data();
    void showsTheEndAgainAfterTheUserScrolledUp();
    void burstOfAppendsIsPaintedOncePerFrame();
    void oneNewLinePaintsItsStrip_data();
    void oneNewLinePaintsItsStrip();
    void screenMatchesAFreshPaint_data();
    void screenMatchesAFreshPaint();
    void barRepaintsWhenItsDrawingChanges_data();
    void barRepaintsWhenItsDrawingChanges();
    void barShownWhileNeeded();
    void linesFollowedPastLetTheirLayoutsGo();
};

void TestLogView::appendRule_data()
{
    QTest::addColumn<QString>("before");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("after");
    QTest::newRow("empty log") << "" << "HOST-TEST-START" << "HOST-TEST-START\n";
    QTest::newRow("log ending with a line break") << "A\n" << "B" << "A\nB\n";
    QTest::newRow("typed line left open") << "typed" << "B" << "typed\nB";
    QTest::newRow("empty text, empty log") << "" << "" << "\n";
    QTest::newRow("empty text after an open line") << "typed" << "" << "typed\n\n";
    QTest::newRow("reply ending in CR LF") << "" << "OK\r\n" << "OK\n\n";
    // The characters' cases are tst_shown's; here, that a log shows them as that rule says.
    QTest::newRow("NUL is shown, nothing is cut") << "" << QString::fromLatin1("a\0b", 3) << QString::fromUtf8("a␀b\n");
    QTest::newRow("markup is text") << "" << "<b>bold</b> &amp;" << "<b>bold</b> &amp;\n";
}

void TestLogView::appendRule()
{
    QFETCH(QString, before);
    QFETCH(QString, text);
    QFETCH(QString, after);
    app::LogView log;
    log.setPlainText(before);
    log.appendVisible(text);
    QCOMPARE(log.toPlainText(), after);
}

void TestLogView::successiveAppendsAfterTypedText()
{
    app::LogView log;
    log.setPlainText(QStringLiteral("typed"));
    log.appendVisible(QStringLiteral("a"));
    log.appendVisible(QStringLiteral("b"));
    log.appendVisible(QString());
    QCOMPARE(log.toPlainText(), QStringLiteral("typed\na\nb\n\n"));
}

void TestLogView::appendsAfterEditsGoToTheEnd_data()
{
    QTest::addColumn<std::function<void(app::LogView &)>>("edit");
    QTest::addColumn<QString>("after");
    QTest::newRow("cleared") << std::function([](app::LogView &log) { log.clear(); }) << "b\n";
    QTest::newRow("text replaced") << std::function([](app::LogView &log) { log.setPlainText(u"new"_s); })
                                   << "new\nb";
    QTest::newRow("typed at the end") << std::function([](app::LogView &log) {
        log.moveCursor(QTextCursor::End);
        QTest::keyClicks(&log, u"xy"_s);
    }) << "a\nxy\nb";
    QTest::newRow("line break deleted, then typed") << std::function([](app::LogView &log) {
        log.moveCursor(QTextCursor::End);
        QTest::keyClick(&log, Qt::Key_Backspace);
        QTest::keyClicks(&log, u"z"_s);
    }) << "az\nb";
    QTest::newRow("start deleted") << std::function([](app::LogView &log) {
        log.moveCursor(QTextCursor::Start);
        QTest::keyClick(&log, Qt::Key_Delete);
    }) << "\nb\n";
}

// Appends go where the log ends whatever the user or the program did to its text in between.
void TestLogView::appendsAfterEditsGoToTheEnd()
{
    QFETCH(std::function<void(app::LogView &)>, edit);
    QFETCH(QString, after);
    app::LogView log;
    log.appendVisible(u"a"_s);
    edit(log);
    log.appendVisible(u"b"_s);
    QCOMPARE(log.toPlainText(), after);
}

// A frame's appends are told to whoever listens to the log and its text, once the frame shows
// them: a search, an accessibility client, a program's own slot.
void TestLogView::listenersHearTheAppendsOfAFrame()
{
    app::LogView log;
    log.resize(200, 120);
    log.show();
    QVERIFY(QTest::qWaitForWindowExposed(&log));
    log.appendVisible(u"first"_s);
    QTRY_VERIFY(log.toPlainText().startsWith(u"first"_s));
    QCoreApplication::processEvents();
    const int start = log.document()->characterCount() - 1;
    QSignalSpy changes(log.document(), &QTextDocument::contentsChange);
    QSignalSpy text(&log, &QPlainTextEdit::textChanged);
    QSignalSpy blocks(&log, &QPlainTextEdit::blockCountChanged);
    for (int i = 0; i < 20; ++i)
        log.appendVisible(QString::number(i));
    const int end = log.document()->characterCount() - 1;
    QTRY_VERIFY(!text.isEmpty());
    QTRY_COMPARE(blocks.last().at(0).toInt(), log.document()->blockCount());
    // Together, the changes told cover every character added.
    int from = end;
    int to = start;
    for (const QList<QVariant> &change : changes) {
        from = qMin(from, change.at(0).toInt());
        to = qMax(to, change.at(0).toInt() + change.at(2).toInt());
    }
    QVERIFY2(from <= start && to >= end, qPrintable(u"%1 to %2 for %3 to %4"_s.arg(from).arg(to).arg(start).arg(end)));
}

namespace {

// Counts the paint events of one widget.
class PaintCount : public QObject
{
public:
    explicit PaintCount(QWidget *widget) { widget->installEventFilter(this); }
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::Paint) {
            ++count;
            for (const QRect &rect : static_cast<QPaintEvent *>(event)->region())
                area += qint64(rect.width()) * rect.height();
        }
        return false;
    }
    int count = 0;
    qint64 area = 0; // pixels painted, summed over the paint events
};

// A shown log of a few lines' height.
struct ShownLog
{
    ShownLog()
    {
        log.resize(200, 120);
        log.show();
    }
    QScrollBar &bar() { return *log.verticalScrollBar(); }
    bool atEnd() { return bar().maximum() > 0 && bar().value() == bar().maximum(); }
    // The text of the line above the empty last one, if the last one is at the bottom of the view.
    QString lastLineShown()
    {
        const QTextBlock bottom = log.cursorForPosition(QPoint(0, log.viewport()->height() - 8)).block();
        return bottom == log.document()->lastBlock() ? bottom.previous().text() : QString();
    }
    app::LogView log;
};

} // namespace

void TestLogView::showsTheEndAfterAppending()
{
    ShownLog shown;
    QVERIFY(QTest::qWaitForWindowExposed(&shown.log));
    for (int i = 0; i < 500; ++i)
        shown.log.appendVisible(QString::number(i));
    QTRY_VERIFY(shown.atEnd());
    // The last line is in view, not merely the bar at its end.
    QTRY_COMPARE(shown.lastLineShown(), QStringLiteral("499"));
}

void TestLogView::showsTheEndAgainAfterTheUserScrolledUp_data()
{
    QTest::addColumn<int>("appendsAfterScroll");
    QTest::newRow("one line") << 1;
    QTest::newRow("a burst within one frame") << 200;
}

void TestLogView::showsTheEndAgainAfterTheUserScrolledUp()
{
    // Reading back while replies arrive is not kept: the next line brings the end into view.
    QFETCH(int, appendsAfterScroll);
    ShownLog shown;
    QVERIFY(QTest::qWaitForWindowExposed(&shown.log));
    for (int i = 0; i < 300; ++i)
        shown.log.appendVisible(QString::number(i));
    QTRY_VERIFY(shown.atEnd());
    // The appends' last frame has been shown: no update is still due that could pull the view.
    QTRY_COMPARE(shown.lastLineShown(), QStringLiteral("299"));
    PaintCount painted(shown.log.viewport());
    shown.bar().triggerAction(QAbstractSlider::SliderToMinimum);
    QCOMPARE(shown.bar().value(), 0);
    // Once the scrolled view is painted, it is still where the user put it.
    QTRY_VERIFY(painted.count > 0);
    QCOMPARE(shown.bar().value(), 0);
    for (int i = 0; i < appendsAfterScroll; ++i)
        shown.log.appendVisible(QStringLiteral("after"));
    QTRY_VERIFY(shown.atEnd());
    QTRY_COMPARE(shown.lastLineShown(), QStringLiteral("after"));
}

void TestLogView::burstOfAppendsIsPaintedOncePerFrame()
{
    ShownLog shown;
    QVERIFY(QTest::qWaitForWindowExposed(&shown.log));
    PaintCount text(shown.log.viewport());
    PaintCount bar(&shown.bar());
    for (int i = 0; i < 50; ++i) {
        shown.log.appendVisible(QString::number(i));
        QCoreApplication::processEvents();
    }
    // However fast the lines came, they are all shown once the frame has passed.
    QTRY_VERIFY(shown.atEnd());
    QTRY_COMPARE(shown.lastLineShown(), QStringLiteral("49"));
    QVERIFY2(text.count <= 3, qPrintable(QString::number(text.count)));
    QVERIFY2(bar.count <= 3, qPrintable(QString::number(bar.count)));
}

void TestLogView::oneNewLinePaintsItsStrip_data()
{
    QTest::addColumn<int>("linesBefore");
    QTest::newRow("log taller than its pane: the view scrolls") << 100;
    QTest::newRow("log shorter than its pane") << 2;
}

void TestLogView::oneNewLinePaintsItsStrip()
{
    // A reply reaching an idle window repaints the new line's strip and the bar, not the pane.
    QFETCH(int, linesBefore);
    ShownLog shown;
    shown.log.setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    QVERIFY(QTest::qWaitForWindowExposed(&shown.log));
    for (int i = 0; i < linesBefore; ++i)
        shown.log.appendVisible(QString::number(i));
    QTRY_COMPARE(shown.lastLineShown(), QString::number(linesBefore - 1));
    // Without focus, as the console's logs are while the user presses buttons: no cursor is
    // drawn in the empty line at the end.
    shown.log.clearFocus();
    // Idle: what the frame had left to show is shown, and painted now.
    shown.log.showAppends();
    shown.log.viewport()->repaint();
    PaintCount text(shown.log.viewport());
    shown.log.appendVisible(u"new"_s);
    QTRY_COMPARE(shown.lastLineShown(), u"new"_s);
    QTRY_VERIFY(text.count > 0);
    // The new line's row: the scroll by one line moves only what lies above it, and uncovers
    // nothing else.
    const int stripHeight = shown.log.fontMetrics().lineSpacing() + 2;
    QVERIFY(stripHeight < shown.log.viewport()->height() / 2);
    const qint64 strip = qint64(shown.log.viewport()->width()) * stripHeight;
    QVERIFY2(text.area <= strip, qPrintable(u"%1 pixels painted in %2 events, the strip is %3"_s.arg(text.area).arg(text.count).arg(strip)));
}

void TestLogView::screenMatchesAFreshPaint_data()
{
    QTest::addColumn<int>("linesBefore");
    QTest::addColumn<int>("lineLength");    // characters of each reply
    QTest::addColumn<QString>("ending");    // what each reply ends with
    QTest::addColumn<bool>("focused");      // the user clicked into the log
    QTest::addColumn<bool>("cursorAtEnd");  // ... at its end
    QTest::addColumn<bool>("selection");    // ... and selected its first lines
    // The user scrolled up this many lines, the last line wider than the rest and out of view.
    QTest::addColumn<int>("scrolledUp");
    // Each reply comes with a second in the same frame, and the log is painted between them.
    QTest::addColumn<bool>("paintedBetween");
    QTest::newRow("log shorter than its pane") << 2 << 12 << QString() << false << false << false << 0 << false;
    QTest::newRow("the bar's handle still shrinking") << 9 << 12 << QString() << false << false << false << 0
                                                      << false;
    QTest::newRow("the view scrolls by each line") << 40 << 12 << QString() << false << false << false << 0 << false;
    QTest::newRow("lines that wrap") << 40 << 90 << QString() << false << false << false << 0 << false;
    QTest::newRow("replies ending in CR LF") << 40 << 12 << u"\r\n"_s << false << false << false << 0 << false;
    QTest::newRow("replies ending in CR LF, log shorter than its pane")
        << 1 << 12 << u"\r\n"_s << false << false << false << 0 << false;
    QTest::newRow("focused, the cursor at the end") << 40 << 12 << QString() << true << true << false << 0 << false;
    QTest::newRow("focused, a selection above") << 40 << 12 << QString() << true << false << true << 0 << false;
    QTest::newRow("scrolled up over a wider line") << 40 << 2 << QString() << false << false << false << 5 << false;
    QTest::newRow("painted before the view follows") << 40 << 12 << QString() << false << false << false << 0
                                                     << true;
}

// What the screen shows of the log after replies that each met an idle log, held against the
// view and its bar painted afresh: a line painted only in part, pixels a scroll left behind, or
// a handle repainted only in part, differ.
void TestLogView::screenMatchesAFreshPaint()
{
    QFETCH(int, linesBefore);
    QFETCH(int, lineLength);
    QFETCH(QString, ending);
    QFETCH(bool, focused);
    QFETCH(bool, cursorAtEnd);
    QFETCH(bool, selection);
    QFETCH(int, scrolledUp);
    QFETCH(bool, paintedBetween);
    // A cursor that blinks would be drawn or not by chance.
    QApplication::setCursorFlashTime(0);
    ShownLog shown;
    QVERIFY(QTest::qWaitForWindowExposed(&shown.log));
    const auto reply = [&](int i) { return u"REPLY-%1 "_s.arg(i) + QString(lineLength, u'x'); };
    for (int i = 0; i < linesBefore; ++i)
        shown.log.appendVisible(reply(i) + (scrolledUp > 0 && i == linesBefore - 1 ? u"-WIDER"_s : u""_s)
                                + ending);
    QTRY_VERIFY(shown.log.toPlainText().contains(reply(linesBefore - 1)));
    if (scrolledUp > 0) {
        QTRY_VERIFY(shown.atEnd());
        PaintCount scrolled(shown.log.viewport());
        shown.bar().setValue(shown.bar().value() - scrolledUp);
        QTRY_VERIFY(scrolled.count > 0);
    }
    if (focused) {
        shown.log.setFocus();
        QTextCursor cursor(shown.log.document());
        if (cursorAtEnd)
            cursor.movePosition(QTextCursor::End);
        if (selection)
            cursor.movePosition(QTextCursor::Down, QTextCursor::KeepAnchor, 2);
        shown.log.setTextCursor(cursor);
    } else {
        shown.log.clearFocus();
    }
    // After the user scrolled up, the first reply brings the wider line into view, and the next
    // would move it out of it again.
    const int replies = scrolledUp > 0 ? 1 : 6;
    for (int i = linesBefore; i < linesBefore + replies; ++i) {
        PaintCount painted(shown.log.viewport());
        shown.log.appendVisible(reply(i) + ending);
        if (paintedBetween) {
            // Within the frame of the first: shown when the frame has passed.
            shown.log.appendVisible(reply(i) + u"-SECOND"_s + ending);
            shown.log.viewport()->repaint();
        }
        // Shown at once, or when the frame held for it has passed: either way painted before the
        // next reply, as replies a frame or more apart are.
        QTRY_VERIFY(painted.count > 0);
        QTRY_VERIFY(shown.atEnd() || shown.bar().maximum() == 0);
        if (paintedBetween)
            QTRY_COMPARE(shown.lastLineShown(), reply(i) + u"-SECOND"_s + ending);
    }
    for (QWidget *widget : {shown.log.viewport(), static_cast<QWidget *>(&shown.bar())}) {
        const QPoint at = widget->mapTo(widget->window(), QPoint(0, 0));
        const QImage onScreen =
            widget->screen()
                ->grabWindow(widget->window()->winId(), at.x(), at.y(), widget->width(), widget->height())
                .toImage()
                .convertToFormat(QImage::Format_RGB32);
        const QImage fresh = widget->grab().toImage().convertToFormat(QImage::Format_RGB32);
        QCOMPARE(onScreen.size(), fresh.size());
        int differing = 0;
        int firstRow = -1;
        for (int y = 0; y < fresh.height(); ++y) {
            for (int x = 0; x < fresh.width(); ++x) {
                if (onScreen.pixel(x, y) != fresh.pixel(x, y)) {
                    ++differing;
                    if (firstRow < 0)
                        firstRow = y;
                }
            }
        }
        QVERIFY2(differing == 0, qPrintable(u"%1: %2 pixels differ, the first in row %3"_s
                                                .arg(QLatin1String(widget->metaObject()->className()))
                                                .arg(differing)
                                                .arg(firstRow)));
    }
}

void TestLogView::barRepaintsWhenItsDrawingChanges_data()
{
    QTest::addColumn<int>("linesBefore");
    QTest::addColumn<bool>("scrollUp");
    QTest::addColumn<bool>("repaints");
    QTest::newRow("long log following its end: the handle stays at the bottom, as small as it gets")
        << 2000 << false << false;
    QTest::newRow("short log: the handle shrinks") << 12 << false << true;
    QTest::newRow("the user scrolls up: the handle moves") << 2000 << true << true;
}

void TestLogView::barRepaintsWhenItsDrawingChanges()
{
    QFETCH(int, linesBefore);
    QFETCH(bool, scrollUp);
    QFETCH(bool, repaints);
    ShownLog shown;
    shown.log.setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    QVERIFY(QTest::qWaitForWindowExposed(&shown.log));
    for (int i = 0; i < linesBefore; ++i)
        shown.log.appendVisible(QString::number(i));
    QTRY_COMPARE(shown.lastLineShown(), QString::number(linesBefore - 1));
    shown.log.showAppends();
    shown.bar().repaint();
    const int maximumBefore = shown.bar().maximum();
    PaintCount bar(&shown.bar());
    PaintCount text(shown.log.viewport());
    if (scrollUp)
        shown.bar().setValue(shown.bar().value() - 3);
    else
        shown.log.appendVisible(u"new"_s);
    QTRY_VERIFY(text.count > 0);
    QCoreApplication::processEvents();
    if (!scrollUp) {
        QCOMPARE(shown.lastLineShown(), u"new"_s);
        QCOMPARE(shown.bar().maximum(), maximumBefore + 1);
    }
    QCOMPARE(bar.count > 0, repaints);
}

// A bar shown as needed appears when the log outgrows its pane and goes when it is cleared.
void TestLogView::barShownWhileNeeded()
{
    ShownLog shown;
    QVERIFY(QTest::qWaitForWindowExposed(&shown.log));
    QVERIFY(!shown.bar().isVisible());
    const int viewportWidth = shown.log.viewport()->width();
    for (int i = 0; i < 30; ++i)
        shown.log.appendVisible(QString::number(i));
    QTRY_VERIFY(shown.bar().isVisible());
    QCOMPARE_LT(shown.log.viewport()->width(), viewportWidth);
    QTRY_COMPARE(shown.lastLineShown(), u"29"_s);
    shown.log.clear();
    QTRY_VERIFY(!shown.bar().isVisible());
    QCOMPARE(shown.log.viewport()->width(), viewportWidth);
}

using app::LayoutRelease;

void TestLogView::linesFollowedPastLetTheirLayoutsGo()
{
    if (!LayoutRelease::available())
        QSKIP("Built without Qt's private text-document header: the logs keep their layouts");
    ShownLog shown;
    QVERIFY(QTest::qWaitForWindowExposed(&shown.log));
    // Lines that wrap, arriving frame after frame, each frame's lines painted before the next.
    const QString wide = QStringLiteral("REPLY %1 ") + QString(60, u'x');
    // The cursor follows appends made where it stands; the user puts it on the first line.
    shown.log.appendVisible(QStringLiteral("first"));
    shown.log.moveCursor(QTextCursor::Start);
    for (int i = 0; i < 40; ++i) {
        PaintCount painted(shown.log.viewport());
        for (int j = 0; j < 5; ++j)
            shown.log.appendVisible(wide.arg(i * 5 + j));
        QTRY_VERIFY(painted.count > 0);
    }
    QTRY_COMPARE(shown.lastLineShown(), wide.arg(199));
    QTextDocument &document = *shown.log.document();
    const QTextBlock firstShown = shown.log.cursorForPosition(QPoint(0, 0)).block();
    QVERIFY(firstShown.blockNumber() > 100);
    // Lines more than a few screens above the view have let their layouts go; the line with the
    // cursor keeps its own, and any text an input method is composing there.
    QCOMPARE(shown.log.textCursor().blockNumber(), 0);
    QVERIFY(LayoutRelease::holdsLayout(document.firstBlock()));
    const int screens = 4 * shown.bar().pageStep();
    for (QTextBlock line = document.firstBlock().next(); line != firstShown; line = line.next()) {
        if (line.firstLineNumber() < firstShown.firstLineNumber() - screens)
            QVERIFY2(!LayoutRelease::holdsLayout(line), qPrintable(line.text()));
    }

    // Scrolled back to, a line is laid out again, still wrapped, and can be edited.
    const int wrappedHeight = qRound(shown.log.document()->documentLayout()->blockBoundingRect(firstShown).height());
    shown.log.setTextCursor(QTextCursor(document.findBlockByNumber(1)));
    PaintCount painted(shown.log.viewport());
    shown.bar().triggerAction(QAbstractSlider::SliderToMinimum);
    QTRY_VERIFY(painted.count > 0);
    const QTextBlock second = document.findBlockByNumber(1);
    QCOMPARE(shown.log.cursorForPosition(QPoint(0, 0)).block().blockNumber(), 0);
    QVERIFY(second.layout()->lineCount() > 1);
    QCOMPARE(qRound(document.documentLayout()->blockBoundingRect(second).height()), wrappedHeight);
    QTest::keyClicks(shown.log.viewport(), QStringLiteral("typed "));
    QCOMPARE(document.findBlockByNumber(1).text(), QStringLiteral("typed ") + wide.arg(0));
}

QTEST_MAIN(TestLogView)
#include "tst_logview.moc"
