// What a log offers beyond its text: each line's time, the find bar, capture to a file, and
// lines of any length.
#include "LogFind.h"
#include "LogSearch.h"
#include "LogSave.h"
#include "LogTimes.h"
#include "LogView.h"

#include "BoxRecorder.h"

#include <QAccessible>
#include <QApplication>
#include <QContextMenuEvent>
#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBlock>
#include <QTextLayout>

#include <cerrno>
#include <cstring>
#include <ctime>

using namespace Qt::StringLiterals;

namespace {

// 2026-12-15 10:20:30.045 UTC, and times after it.
constexpr qint64 t0 = 1797330030045;
// Typed as qint64 so that products of it do not overflow: 30 * day is 2,592,000,000 ms, more than
// a 32-bit int holds.
constexpr qint64 day = 24 * 3600 * 1000;

// A file that cannot be opened reads as a marker text, so a failed comparison shows that reason
// and is not mistaken for an empty file.
QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("(unreadable)");
}

// Each line's time as its distance in milliseconds from t0, or "-" for a line without one. The
// walk includes the empty block after a final line break, so a log that ends in a break gives a
// trailing "-".
QStringList timesOf(const app::LogView &log)
{
    QStringList times;
    for (QTextBlock line = log.document()->firstBlock(); line.isValid(); line = line.next()) {
        const auto when = log.lineTime(line);
        times << (when ? QString::number(*when - t0) : u"-"_s);
    }
    return times;
}

// The space the pane keeps beside its text: the gutter's on the left, the find bar's below.
QMargins marginsOf(const app::LogView &log)
{
    // Only the left and bottom are measured; top and right are fixed at 0. Both rectangles are in
    // the log's own coordinates, so plain differences of their edges give the widths.
    const QRect pane = log.contentsRect();
    const QRect text = log.viewport()->geometry();
    return {text.left() - pane.left(), 0, 0, pane.bottom() - text.bottom()};
}

// A log shown at the size of the receive log.
struct ShownLog
{
    // The vertical scroll bar is kept on so that the viewport's width does not change when the
    // text outgrows the pane. A change of width in a test then comes from the gutter alone.
    ShownLog()
    {
        log.resize(364, 214);
        log.setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
        log.show();
    }
    app::LogView log;
};

} // namespace

// Qt Test runs the private slots in the order of their declaration, initTestCase before the
// others, and runs a test once for each row of the slot named like it with _data at the end. Each
// test builds its own log, so what they share is the process: the TZ variable, the file chooser
// and the active window. A test that changes TZ or the chooser puts it back itself.
class TestLogTools : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void timesStayWithTheirLines_data();
    void timesStayWithTheirLines();
    void timeTextsFollowTheLocalClock_data();
    void timeTextsFollowTheLocalClock();
    void savedWithAndWithoutTimes();
    void gutterLeavesTheEndInView();
    void switchingTimesKeepsTheTopLine_data();
    void switchingTimesKeepsTheTopLine();
    void gutterDrawsTimesAsTextWould_data();
    void gutterDrawsTimesAsTextWould();
    void replyTimeTexts_data();
    void replyTimeTexts();
    void replyTimesShownSavedAndCaptured();
    void find_data();
    void find();
    void findWhileLinesArrive();
    void highlightsCoverWholeMatches();
    void everyMatchInViewIsHighlighted();
    void findFollowsTheFieldHoweverItChanged_data();
    void findFollowsTheFieldHoweverItChanged();
    void findBarKeysAndFollowing();
    void menuWorksFromTheKeyboard();
    void captureAppendsAddedLinesOnly();
    void captureWriteFailureStopsAndTells();
    void saveAsOntoTheCaptureGoesOnCapturing_data();
    void saveAsOntoTheCaptureGoesOnCapturing();
    void longLinesBreakAnywhere_data();
    void longLinesBreakAnywhere();
};

void TestLogTools::initTestCase()
{
    // Times are written in local time; the expectations are in UTC.
    qputenv("TZ", "UTC");
    ::tzset();
}

// The offset of the second append from the first; the expected times are the offsets themselves,
// whether they grow or go backwards.
void TestLogTools::timesStayWithTheirLines_data()
{
    QTest::addColumn<qint64>("later");
    QTest::newRow("a second later") << qint64(1000);
    // Past the range a line's state holds.
    QTest::newRow("thirty days later") << 30 * day;
    // A line may be older than the one above it: the expected time is -86400000, neither clamped
    // to 0 nor raised to the time before.
    QTest::newRow("clock set back") << -day;
}

// Follows one log through appending, typing, editing and clearing, and compares every line's time
// after the steps that could move or lose one.
void TestLogTools::timesStayWithTheirLines()
{
    QFETCH(qint64, later);
    app::LogView log;
    log.appendVisible(u"first"_s, t0);
    log.appendVisible(u"two\r\nlines"_s, t0 + later);
    // The one call with a line break in it makes two lines with the same time. The "-" is the
    // empty last block, which no append has filled yet.
    QCOMPARE(timesOf(log), (QStringList{u"0"_s, QString::number(later), QString::number(later), u"-"_s}));

    // Typed text has no time; an edit inside a line keeps the line's.
    QTextCursor cursor(log.document());
    // The cursor goes to the empty last block, so the typed text makes an untimed line there and
    // leaves it without a break.
    cursor.movePosition(QTextCursor::End);
    cursor.insertText(u"typed"_s);
    // One character into the second line, between "t" and "wo". An insert there changes the
    // block's text but not the block, so its time has to survive.
    cursor.setPosition(log.document()->findBlockByNumber(1).position() + 1);
    cursor.insertText(u"EDIT"_s);
    QCOMPARE(log.document()->findBlockByNumber(1).text(), u"tEDITwo"_s);
    log.appendVisible(u"after typing"_s, t0 + 5);
    // After a typed line left open, the added line is the log's last: no break follows it.
    QCOMPARE(timesOf(log), (QStringList{u"0"_s, QString::number(later), QString::number(later), u"-"_s, u"5"_s}));

    // Cleared lines take their times with them.
    log.clear();
    // A cleared document still has one empty block, hence a single "-" and not an empty list.
    QCOMPARE(timesOf(log), QStringList{u"-"_s});
    log.appendVisible(u"new"_s, t0 + 7);
    QCOMPARE(timesOf(log), (QStringList{u"7"_s, u"-"_s}));
}

// Each row is a zone and an instant in UTC milliseconds; the expected texts come from QDateTime in
// the same zone.
void TestLogTools::timeTextsFollowTheLocalClock_data()
{
    // POSIX zone rules: they need no time-zone database.
    QTest::addColumn<QByteArray>("zone");
    QTest::addColumn<qint64>("when");
    // The rule M3.2.0 names the second Sunday of March, 8 March in 2026. Two o'clock at five hours
    // behind UTC is 07:00 UTC, so the local clock goes from 01:59:59.999 to 03:00:00.000 at this
    // instant.
    const qint64 dstStart = QDateTime(QDate(2026, 3, 8), QTime(7, 0), Qt::UTC).toMSecsSinceEpoch();
    QTest::newRow("UTC") << QByteArray("UTC0") << qint64(1781234567891);
    // POSIX offsets count hours to add to local time to get UTC, so the sign is the reverse of the
    // usual one: -8 lies eight hours east.
    QTest::newRow("China") << QByteArray("CST-8") << qint64(1781234627891);
    QTest::newRow("a millisecond before summer time") << QByteArray("EST5EDT,M3.2.0,M11.1.0") << dstStart - 1;
    QTest::newRow("summer time's first millisecond") << QByteArray("EST5EDT,M3.2.0,M11.1.0") << dstStart;
    QTest::newRow("half an hour off the hour") << QByteArray("IST-5:30") << qint64(1781234747000);
    // Half a second before the epoch is 23:59:59.500 on 31 December 1969. Division that rounds
    // toward zero would give a wrong second or a negative millisecond here.
    QTest::newRow("before 1970") << QByteArray("UTC0") << qint64(-500);
    // An offset of 19 minutes 32 seconds moves the seconds field too, so a conversion that shifts
    // only hours and minutes fails on this row.
    QTest::newRow("seconds in the offset") << QByteArray("LMT-0:19:32") << qint64(1781234807123);
}

// A line's time as the gutter shows it and as a saved or captured file writes it: the local
// clock's, across a change of the offset and wherever the offset leaves the seconds.
void TestLogTools::timeTextsFollowTheLocalClock()
{
    QFETCH(QByteArray, zone);
    QFETCH(qint64, when);
    // The zone belongs to the whole process. It is put back before the comparisons because a
    // failing QCOMPARE returns from the function at once and would leave the row's zone to the
    // tests that follow.
    const QByteArray before = qgetenv("TZ");
    qputenv("TZ", zone);
    tzset();
    const QDateTime local = QDateTime::fromMSecsSinceEpoch(when);
    const QString time = app::timeOfDay(when);
    const QString dated = app::dateAndTime(when);
    qputenv("TZ", before);
    tzset();
    QCOMPARE(time, local.toString(u"HH:mm:ss.zzz"_s));
    QCOMPARE(dated, local.toString(u"yyyy-MM-dd HH:mm:ss.zzz"_s));
}

// A point size of 0 keeps the log's own font size. The rows vary what can shift a glyph by a
// pixel: weight, size, pixel ratio, and a text too wide for its box.
void TestLogTools::gutterDrawsTimesAsTextWould_data()
{
    QTest::addColumn<int>("pointSize");
    QTest::addColumn<bool>("bold");
    QTest::addColumn<qreal>("pixelRatio");
    QTest::addColumn<QString>("text");
    QTest::newRow("a time") << 0 << false << 1.0 << u"12:34:56.789"_s;
    QTest::newRow("every digit") << 0 << false << 1.0 << u"01:23:45.678"_s;
    QTest::newRow("bold") << 0 << true << 1.0 << u"23:59:09.010"_s;
    QTest::newRow("small") << 7 << false << 1.0 << u"00:00:00.000"_s;
    QTest::newRow("a size between whole pixels") << 10 << false << 1.0 << u"12:34:56.789"_s;
    QTest::newRow("twice the pixels") << 0 << false << 2.0 << u"12:34:56.789"_s;
    QTest::newRow("wider than the box: clipped as text is") << 20 << false << 1.0 << u"12:34:56.789"_s;
    // The comma in place of the dot is not among the characters of a time, so this row takes the
    // path that draws the string as ordinary text.
    QTest::newRow("a character not kept: drawn as text") << 0 << false << 1.0 << u"12:34:56,789"_s;
}

// The gutter draws a time from glyphs it keeps: what it draws is what drawing the time as text
// would, to the pixel, wherever the box ends and whatever the font.
void TestLogTools::gutterDrawsTimesAsTextWould()
{
    QFETCH(int, pointSize);
    QFETCH(bool, bold);
    QFETCH(qreal, pixelRatio);
    QFETCH(QString, text);
    app::LogView log;
    QFont font = log.font();
    if (pointSize > 0)
        font.setPointSize(pointSize);
    font.setBold(bold);
    log.setFont(font);
    log.setTimesShown(true);
    auto *gutter = log.findChild<app::TimeGutter *>();
    QVERIFY(gutter);
    const int lineHeight = QFontMetrics(font).height();
    // The first box starts at the origin and is exactly one line high. The second is shifted,
    // narrower and 3 pixels higher than a line, so right alignment and vertical centring have to
    // be worked out from the box.
    for (const QRect &box : {QRect(0, 0, 120, lineHeight), QRect(3, 7, 101, lineHeight + 3)}) {
        // Sized in logical pixels and then scaled. The second box ends at x 104 and y lineHeight +
        // 10, inside the 130 by lineHeight + 12 of the image, so the image's edge clips neither
        // box.
        QImage drawn(QSize(130, lineHeight + 12) * pixelRatio, QImage::Format_ARGB32_Premultiplied);
        drawn.setDevicePixelRatio(pixelRatio);
        // Copied after the pixel ratio is set, so both images have the same size, format and ratio
        // and can differ only in what is painted.
        QImage asText = drawn;
        for (QImage *image : {&drawn, &asText}) {
            // A QImage made from a size starts with undefined pixels; without the fill the
            // comparison would depend on leftover memory.
            image->fill(Qt::white);
            QPainter painter(image);
            painter.setFont(gutter->font());
            painter.setPen(Qt::black);
            if (image == &drawn)
                gutter->drawTime(painter, box, text);
            else
                painter.drawText(box, Qt::AlignRight | Qt::AlignVCenter, text);
        }
        QCOMPARE(drawn, asText);
    }
}

// Saves the same log three times, without times, with them and without again, to show that the
// contents follow what the gutter shows at the moment of saving.
void TestLogTools::savedWithAndWithoutTimes()
{
    app::LogView log;
    log.appendVisible(u"HOST-TEST-START"_s, t0);
    // The control character 0x01 is saved as its visible symbol, U+2401, which is E2 90 81 in
    // UTF-8. The time 1001 ms after t0 carries into the seconds: 30.045 becomes 31.046.
    log.appendVisible(u"OK\x01"_s, t0 + 1001);
    QTextCursor end(log.document());
    end.movePosition(QTextCursor::End);
    end.insertText(u"typed"_s);
    QCOMPARE(log.fileContents(), "HOST-TEST-START\nOK\xE2\x90\x81\ntyped\n"_ba);
    log.setTimesShown(true);
    // A typed line has no time but keeps the tab, so the text stays in the second column on every
    // line. The final line break is added in the file; the log's last line has none.
    QCOMPARE(log.fileContents(), "2026-12-15 10:20:30.045\tHOST-TEST-START\n"
                                 "2026-12-15 10:20:31.046\tOK\xE2\x90\x81\n"
                                 "\ttyped\n"_ba);
    log.setTimesShown(false);
    QCOMPARE(log.fileContents(), "HOST-TEST-START\nOK\xE2\x90\x81\ntyped\n"_ba);
}

// The gutter narrows the text, the lines wrap into more rows and the end moves down; the view has
// to move down with it.
void TestLogTools::gutterLeavesTheEndInView()
{
    ShownLog shown;
    app::LogView &log = shown.log;
    QVERIFY(QTest::qWaitForWindowExposed(&log));
    for (int i = 0; i < 100; ++i)
        log.appendVisible(u"reply %1 with some words to wrap on a narrow pane"_s.arg(i), t0 + i);
    const int widthBefore = log.viewport()->width();
    log.setTimesShown(true);
    const auto *gutter = log.findChild<QWidget *>();
    QVERIFY(log.viewport()->width() < widthBefore);
    // The width the viewport loses has to be exactly the margin on its left, which shows that
    // nothing else took space from the text.
    QCOMPARE(marginsOf(log).left(), widthBefore - log.viewport()->width());
    log.appendVisible(u"last"_s, t0 + 100);
    QScrollBar &bar = *log.verticalScrollBar();
    QTRY_VERIFY(bar.maximum() > 0 && bar.value() == bar.maximum());
    // The last block is the empty one after the final break, so the line just appended is the one
    // before it.
    QTextCursor last(log.document()->lastBlock().previous());
    QTRY_VERIFY(log.viewport()->rect().contains(log.cursorRect(last)));
    Q_UNUSED(gutter);
    // Looks through all child widgets, because the name a screen reader announces has to be on one
    // of them, whichever that is.
    bool named = false;
    for (const QWidget *child : log.findChildren<QWidget *>())
        named = named || child->accessibleName() == u"Line times"_s;
    QVERIFY(named);
}

// Each row is a change from one gutter to another, made by calls or by a menu entry, with the view
// at an ordinary line or in the middle of one that is taller than the pane.
void TestLogTools::switchingTimesKeepsTheTopLine_data()
{
    using Gutter = app::LogView::Gutter;
    QTest::addColumn<Gutter>("from");
    QTest::addColumn<Gutter>("to");
    QTest::addColumn<QString>("menuEntry"); // empty: switched by the call
    QTest::addColumn<bool>("insideALongLine");
    QTest::newRow("times on") << Gutter::None << Gutter::Times << QString() << false;
    QTest::newRow("times off") << Gutter::Times << Gutter::None << QString() << false;
    QTest::newRow("times on from the menu") << Gutter::None << Gutter::Times << u"Show Times"_s << false;
    QTest::newRow("reply times in place of times, from the menu")
        << Gutter::Times << Gutter::ReplyTimes << u"Show Reply Times"_s << false;
    QTest::newRow("times on, the view inside a line of many screens") << Gutter::None << Gutter::Times << QString() << true;
    QTest::newRow("times in place of reply times, inside a line of many screens")
        << Gutter::ReplyTimes << Gutter::Times << QString() << true;
}

// A user who scrolled back to see when a line came keeps that line at the top of the view as
// the gutter comes, goes or changes and every line wraps anew; a log at its end stays there.
void TestLogTools::switchingTimesKeepsTheTopLine()
{
    using Gutter = app::LogView::Gutter;
    QFETCH(Gutter, from);
    QFETCH(Gutter, to);
    QFETCH(QString, menuEntry);
    QFETCH(bool, insideALongLine);
    // Two calls select one of three states. Switching one kind off must leave the other alone: for
    // Times the second call is setReplyTimesShown(false), and the gutter still has to show times
    // after it.
    auto show = [](app::LogView &log, Gutter gutter) {
        log.setTimesShown(gutter == Gutter::Times);
        log.setReplyTimesShown(gutter == Gutter::ReplyTimes);
    };
    ShownLog shown;
    app::LogView &log = shown.log;
    log.offerReplyTimes(true);
    QVERIFY(QTest::qWaitForWindowExposed(&log));
    show(log, from);
    for (int i = 0; i < 200; ++i) {
        log.appendVisible(u"reply %1 with some words to wrap on a narrow pane"_s.arg(i), t0 + i, qint64(i) * 1000);
        // Added right after "reply 150", the 151st line, so the long line is block 151 counted
        // from 0. It has 3000 pairs and 2999 blanks, 8999 characters.
        if (insideALongLine && i == 150)
            log.appendVisible(QStringList(3000, u"A5"_s).join(u' '), t0 + i, qint64(i) * 1000);
    }
    log.showAppends();
    QScrollBar &bar = *log.verticalScrollBar();
    // More than 60 rows of scrolling leave room to go back 30 from the end and still be far from
    // both ends.
    QTRY_VERIFY(bar.maximum() > 60 && bar.value() == bar.maximum());
    if (insideALongLine) {
        const QTextBlock line = log.document()->findBlockByNumber(151);
        log.document()->documentLayout()->blockBoundingRect(line); // lays it out
        // The bar counts wrapped rows, as firstLineNumber and lineCount do, so this puts the
        // middle row of the long line at the top. The row count is right only after the layout
        // forced just before.
        bar.setValue(line.firstLineNumber() + line.layout()->lineCount() / 2);
    } else {
        bar.setValue(bar.maximum() - 30);
    }
    // The cursor stays on its character while the rows are wrapped anew, since only the layout
    // changes and not the text. It is used below to find where that character went.
    const QTextCursor topBefore = log.cursorForPosition(QPoint(0, 0));
    const QString top = topBefore.block().text();
    if (!menuEntry.isEmpty()) {
        // A fresh menu is built for the one choice. If no entry has the wanted text nothing is
        // triggered, and the wait for the new gutter fails.
        const std::unique_ptr<QMenu> menu = log.createContextMenu();
        for (QAction *action : menu->actions()) {
            if (action->text() == menuEntry)
                action->trigger();
        }
    } else {
        show(log, to);
    }
    QTRY_COMPARE(log.gutterShown(), to);
    QCoreApplication::processEvents();
    // Comparing the line's text is enough for short lines, whose numbers differ. Inside the long
    // line it would pass at any of its rows, so the character's own position is checked as well.
    QCOMPARE(log.cursorForPosition(QPoint(0, 0)).block().text(), top);
    // The row at the top holds the character that was at the top.
    const QRect topCharacter = log.cursorRect(topBefore);
    QVERIFY2(topCharacter.top() >= 0 && topCharacter.top() < log.fontMetrics().height(),
             qPrintable(u"at %1"_s.arg(topCharacter.top())));
    // Had the view gone to the end, the next check, that a log at its end stays there, would prove
    // nothing new.
    QVERIFY(bar.value() < bar.maximum());

    // At its end it follows the end, switched either way.
    bar.setValue(bar.maximum());
    // Switches back to the gutter the row began with, so each row tests the end of the log in the
    // opposite direction.
    show(log, from);
    QCoreApplication::processEvents();
    QTRY_COMPARE(bar.value(), bar.maximum());
}

// Input is in nanoseconds and the text in milliseconds with three decimals, so rounding happens at
// the microsecond. 12345678 ns is 12345.678 µs, which rounds to 12346 and is written +12.346 ms.
void TestLogTools::replyTimeTexts_data()
{
    QTest::addColumn<qint64>("nanoseconds");
    QTest::addColumn<QString>("text");
    QTest::newRow("none at all") << qint64(0) << u"+0.000 ms"_s;
    QTest::newRow("rounded to the microsecond") << qint64(12345678) << u"+12.346 ms"_s;
    QTest::newRow("half a microsecond rounds up") << qint64(1500) << u"+0.002 ms"_s;
    QTest::newRow("below half a microsecond") << qint64(499) << u"+0.000 ms"_s;
    // Long waits stay in milliseconds with no change to seconds or minutes. The first factor is a
    // qint64 because 60,000,000,000 does not fit an int.
    QTest::newRow("a minute") << qint64(60) * 1000000000 << u"+60000.000 ms"_s;
}

void TestLogTools::replyTimeTexts()
{
    QFETCH(qint64, nanoseconds);
    QFETCH(QString, text);
    QCOMPARE(app::replyTimeText(nanoseconds), text);
}

// Show Reply Times in the receive log's menu, beside Show Times and either one or the other:
// the gutter shows each received line's reply time, and Save As and Capture write it at the
// start of each line.
void TestLogTools::replyTimesShownSavedAndCaptured()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(u"rx.txt"_s);
    ShownLog shown;
    app::LogView &log = shown.log;
    QVERIFY(QTest::qWaitForWindowExposed(&log));
    // Lists the checkable entries with their state, from a menu built anew on each call, so it
    // shows the log's state at that moment. Entries that cannot be checked are left out.
    auto entries = [&] {
        QStringList texts;
        const std::unique_ptr<QMenu> menu = log.createContextMenu();
        for (const QAction *action : menu->actions()) {
            if (action->isCheckable())
                texts << action->text() + (action->isChecked() ? u" on"_s : u" off"_s);
        }
        return texts;
    };
    // Chooses an entry as a user would, then lets pending events run so that the gutter has
    // changed before the next check.
    auto trigger = [&](const QString &text) {
        const std::unique_ptr<QMenu> menu = log.createContextMenu();
        for (QAction *action : menu->actions()) {
            if (action->text() == text)
                action->trigger();
        }
        QCoreApplication::processEvents();
    };
    QCOMPARE(entries(), (QStringList{u"Show Times off"_s, u"Show Bytes off"_s, u"Capture to File… off"_s}));
    // The entry for reply times exists only after this call; the list just before shows the menu
    // without it.
    log.offerReplyTimes(true);
    QCOMPARE(entries(), (QStringList{u"Show Times off"_s, u"Show Reply Times off"_s, u"Show Bytes off"_s, u"Capture to File… off"_s}));

    log.appendVisible(u"HELLO"_s, t0);
    // Both lines of this one append get the same reply time. The line before it was appended
    // without one and shows an empty column.
    log.appendVisible(u"OK\r\nTWO"_s, t0 + 1, qint64(12345678));
    QTextCursor end(log.document());
    end.movePosition(QTextCursor::End);
    end.insertText(u"typed"_s);
    trigger(u"Show Times"_s);
    QVERIFY(log.timesShown());
    // Choosing one kind replaces the other, so Show Times ends up unchecked without being chosen
    // again.
    trigger(u"Show Reply Times"_s);
    QVERIFY(log.replyTimesShown());
    QVERIFY(!log.timesShown());
    QCOMPARE(entries(), (QStringList{u"Show Times off"_s, u"Show Reply Times on"_s, u"Show Bytes off"_s, u"Capture to File… off"_s}));
    bool named = false;
    // Visibility counts here: a widget that has the right name but is hidden would tell a user
    // nothing.
    for (const QWidget *child : log.findChildren<QWidget *>())
        named = named || (child->isVisible() && child->accessibleName() == u"Reply times"_s);
    QVERIFY(named);
    QCOMPARE(log.fileContents(), "\tHELLO\n+12.346 ms\tOK\n+12.346 ms\tTWO\n\ttyped\n"_ba);

    // Starting a capture writes none of the lines already in the log; the file begins with the
    // next append.
    log.startCapture(path);
    log.appendVisible(u"THREE"_s, t0 + 2, qint64(2000000));
    log.appendVisible(u"FOUR"_s, t0 + 3);
    log.stopCapture();
    // Captured lines have three columns: date and time, reply time, text. A line without a reply
    // time keeps its empty column, hence the two tabs before FOUR. The file is complete as soon as
    // stopCapture returns.
    QCOMPARE(readAll(path), "2026-12-15 10:20:30.047\t+2.000 ms\tTHREE\n"
                            "2026-12-15 10:20:30.048\t\tFOUR\n"_ba);

    trigger(u"Show Reply Times"_s);
    QCOMPARE(log.gutterShown(), app::LogView::Gutter::None);
    QCOMPARE(log.fileContents(), "HELLO\nOK\nTWO\ntyped\nTHREE\nFOUR\n"_ba);
}

void TestLogTools::find_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QStringList>("keys"); // "next", "previous"
    QTest::addColumn<int>("selectedLine");
    QTest::addColumn<QString>("count");
    QTest::newRow("typing selects the first match") << u"reply 1"_s << QStringList{} << 1 << u"1 / 11"_s;
    QTest::newRow("next") << u"REPLY 1"_s << QStringList{u"next"_s} << 10 << u"2 / 11"_s;
    QTest::newRow("previous wraps to the last") << u"reply 1"_s << QStringList{u"previous"_s} << 19 << u"11 / 11"_s;
    QTest::newRow("next wraps to the first") << u"reply 3"_s << QStringList(11, u"next"_s) << 3 << u"1 / 11"_s;
    QTest::newRow("no match") << u"nothing"_s << QStringList{u"next"_s} << -1 << u"0 / 0"_s;
    // The match of the first letters typed does not stay selected.
    QTest::newRow("typed past every match") << u"reply 1zzznothere"_s << QStringList{} << -1 << u"0 / 0"_s;
    QTest::newRow("typed past every match, then next") << u"reply 1zzz"_s << QStringList{u"next"_s} << -1 << u"0 / 0"_s;
}

void TestLogTools::find()
{
    QFETCH(QString, text);
    QFETCH(QStringList, keys);
    QFETCH(int, selectedLine);
    QFETCH(QString, count);
    ShownLog shown;
    app::LogView &log = shown.log;
    QVERIFY(QTest::qWaitForWindowExposed(&log));
    for (int i = 0; i < 40; ++i)
        log.appendVisible(u"Reply %1"_s.arg(i));
    // Appending leaves no promise about where the cursor is, and the search starts from it, so it
    // is put at the start to make the first match the expected one.
    log.moveCursor(QTextCursor::Start);
    log.openFind();
    app::LogFind &find = *log.finder();
    QTest::keyClicks(&find.field(), text);
    // Keys are sent only once the search is complete; before that the total is not final and
    // wrapping to the last match could pick the wrong one.
    QTRY_VERIFY(log.search()->complete());
    // Return goes to the next match and Shift+Return to the previous one.
    for (const QString &key : keys)
        QTest::keyClick(&find.field(), Qt::Key_Return, key == u"previous"_s ? Qt::ShiftModifier : Qt::NoModifier);
    QCOMPARE(find.countText(), count);
    const QTextCursor selected = log.textCursor();
    if (selectedLine < 0) {
        QVERIFY(!selected.hasSelection());
        return;
    }
    // Both sides are put in lower case because the search ignores case and the selection has the
    // log's spelling, "Reply".
    QCOMPARE(selected.selectedText().toLower(), text.toLower());
    QCOMPARE(selected.blockNumber(), selectedLine);
    QVERIFY(log.viewport()->rect().intersects(log.cursorRect(selected)));
    // The matches in view are highlighted.
    QVERIFY(!log.extraSelections().isEmpty());
}

void TestLogTools::findWhileLinesArrive()
{
    ShownLog shown;
    app::LogView &log = shown.log;
    QVERIFY(QTest::qWaitForWindowExposed(&log));
    // Enough lines that the only match, after all of them, is not likely to be reached in the
    // first slice of the search.
    for (int i = 0; i < 100000; ++i)
        log.appendVisible(u"line %1"_s.arg(i));
    log.appendVisible(u"needle early"_s);
    log.moveCursor(QTextCursor::Start);
    log.openFind();
    app::LogFind &find = *log.finder();
    QTest::keyClicks(&find.field(), u"needle"_s);
    // A long log is searched in slices: the count says it is not final yet.
    QVERIFY2(find.countText().endsWith(u'+') || log.search()->complete(), qPrintable(find.countText()));
    QTRY_COMPARE(find.countText(), u"1 / 1"_s);
    // The view's place is taken once the first match is selected, and compared after the late line
    // has been counted, so a log that still followed its end would be caught.
    const int top = log.verticalScrollBar()->value();
    log.appendVisible(u"needle late"_s);
    // While the bar is open the view stays where the search put it.
    QTRY_COMPARE(find.countText(), u"1 / 2"_s);
    QCOMPARE(log.verticalScrollBar()->value(), top);
    QTest::keyClick(&find.field(), Qt::Key_F3);
    QCOMPARE(log.textCursor().block().text(), u"needle late"_s);
    QCOMPARE(find.countText(), u"2 / 2"_s);
}

void TestLogTools::highlightsCoverWholeMatches()
{
    ShownLog shown;
    app::LogView &log = shown.log;
    QVERIFY(QTest::qWaitForWindowExposed(&log));
    // Ten lines that each hold "SEND-3" once. The letter S occurs nowhere else in them, so every
    // prefix of the needle, from "S" on, has exactly ten matches.
    for (int i = 30; i < 40; ++i)
        log.appendVisible(u"ACK:ZIGBEE_LIGHT-SEND-%1,56354,1,1"_s.arg(i));
    log.openFind();
    QLineEdit &field = log.finder()->field();
    // The texts the highlights cover right now. A highlight that kept the length of an earlier
    // needle would show here as a text too short or too long.
    auto highlighted = [&] {
        QStringList texts;
        for (const QTextEdit::ExtraSelection &selection : log.extraSelections())
            texts << selection.cursor.selectedText();
        return texts;
    };
    // The matches start at the same places as the text grows and shrinks; each highlight still
    // covers the whole match.
    const QString needle = u"SEND-3"_s;
    for (qsizetype typed = 1; typed <= needle.size(); ++typed) {
        QTest::keyClick(&field, needle[typed - 1].toLatin1());
        QTRY_VERIFY(log.search()->complete());
        QCOMPARE(highlighted(), QStringList(10, needle.first(typed)));
    }
    // The first Backspace leaves one character less than the whole needle, so the count starts
    // there. It stops at one character, as an empty field has nothing to match.
    for (qsizetype typed = needle.size() - 1; typed >= 1; --typed) {
        QTest::keyClick(&field, Qt::Key_Backspace);
        QTRY_VERIFY(log.search()->complete());
        QCOMPARE(highlighted(), QStringList(10, needle.first(typed)));
    }
}

// One long reply wraps over many screens: the matches highlighted are those in view, wherever
// the view stands in the line, not the first ones of the line.
void TestLogTools::everyMatchInViewIsHighlighted()
{
    ShownLog shown;
    app::LogView &log = shown.log;
    QVERIFY(QTest::qWaitForWindowExposed(&log));
    // The text is "A5 A5 A5 ...", so match number i starts at position 3 * i, and the matches in
    // view can be worked out from the positions at the view's corners.
    QStringList pairs(3000, u"A5"_s);
    log.appendVisible(pairs.join(u' '));
    log.showAppends();
    log.openFind();
    QTest::keyClicks(&log.finder()->field(), u"a5"_s);
    QTRY_VERIFY(log.search()->complete());
    QCOMPARE(log.finder()->countText(), u"1 / 3000"_s);
    QScrollBar &bar = *log.verticalScrollBar();
    // The middle, the very end, and a place that is not a plain fraction of the range, reached by
    // a jump back up.
    for (const int value : {bar.maximum() / 2, bar.maximum(), bar.maximum() / 3 + 1}) {
        bar.setValue(value);
        QCoreApplication::processEvents();
        const int first = log.cursorForPosition(QPoint(0, 0)).position();
        const int last = log.cursorForPosition(log.viewport()->rect().bottomRight()).position();
        QList<int> inView;
        const int textEnd = int(pairs.join(u' ').size());
        // first - first % 3 steps back to the start of the pair the view begins in. With first at
        // 7 that is 6, and the pair counts because it ends after 7. With first at 8, the blank,
        // the pair at 6 is already over and is left out.
        for (int at = first - first % 3; at <= last && at + 2 <= textEnd; at += 3) {
            if (at + 2 > first)
                inView << at;
        }
        QList<int> highlighted;
        for (const QTextEdit::ExtraSelection &selection : log.extraSelections()) {
            highlighted << selection.cursor.selectionStart();
            QCOMPARE(selection.cursor.selectedText(), u"A5"_s);
        }
        // Guards the loop after it: with few or no positions in view, the check that each is
        // highlighted would pass without showing anything.
        QVERIFY2(inView.size() > 50, qPrintable(QString::number(inView.size())));
        // The test asks that each match in view is highlighted, not that nothing else is;
        // highlights a little outside the view are accepted.
        for (const int at : inView)
            QVERIFY2(highlighted.contains(at), qPrintable(u"%1 at bar %2"_s.arg(at).arg(value)));
    }
}

void TestLogTools::findFollowsTheFieldHoweverItChanged_data()
{
    QTest::addColumn<QString>("how");
    QTest::newRow("its value set, as voice input does") << u"value"_s;
    QTest::newRow("its text replaced, as a screen reader does") << u"replace"_s;
}

// Assistive tools change a field's text without key events, so a search that listened only to
// typing would still look for "alpha".
void TestLogTools::findFollowsTheFieldHoweverItChanged()
{
    QFETCH(QString, how);
    ShownLog shown;
    app::LogView &log = shown.log;
    QVERIFY(QTest::qWaitForWindowExposed(&log));
    for (const QString &line : {u"alpha"_s, u"gamma"_s, u"beta"_s})
        log.appendVisible(line);
    log.moveCursor(QTextCursor::Start);
    log.openFind();
    QLineEdit &field = log.finder()->field();
    QTest::keyClicks(&field, u"alpha"_s);
    QTRY_COMPARE(log.textCursor().selectedText(), u"alpha"_s);
    QAccessibleInterface *accessible = QAccessible::queryAccessibleInterface(&field);
    QVERIFY(accessible);
    if (how == u"value"_s) {
        accessible->setText(QAccessible::Value, u"beta"_s);
    } else {
        QVERIFY(accessible->editableTextInterface());
        // Replaces characters 0 to 5, the whole of "alpha", in one edit.
        accessible->editableTextInterface()->replaceText(0, 5, u"beta"_s);
    }
    QCOMPARE(field.text(), u"beta"_s);
    QTest::keyClick(&field, Qt::Key_Return);
    QTRY_COMPARE(log.textCursor().selectedText(), u"beta"_s);
    // "beta" is the third line, block 2, with "gamma" between it and the first match.
    QCOMPARE(log.textCursor().blockNumber(), 2);
    QCOMPARE(log.finder()->countText(), u"1 / 1"_s);
}

void TestLogTools::findBarKeysAndFollowing()
{
    ShownLog shown;
    app::LogView &log = shown.log;
    QVERIFY(QTest::qWaitForWindowExposed(&log));
    for (int i = 0; i < 100; ++i)
        log.appendVisible(u"reply %1"_s.arg(i));
    // Taken before the bar opens: the bar has to find its place inside the log, which keeps its
    // size and position in its parent.
    const QRect pane = log.geometry();
    // Keyboard focus is given only inside the active window, so the log has to be active before
    // the shortcut is pressed and the field's focus is checked.
    log.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&log));
    log.setFocus();
    QTest::keyClick(&log, Qt::Key_F, Qt::ControlModifier);
    QVERIFY(log.findOpen());
    QTRY_VERIFY(log.finder()->field().hasFocus());
    QCOMPARE(log.geometry(), pane);
    QVERIFY(marginsOf(log).bottom() > 0);
    // The bar lies below the text, clear of the scroll bar.
    const QRect findBar(log.finder()->mapTo(&log, QPoint()), log.finder()->size());
    const QScrollBar &scrollBar = *log.verticalScrollBar();
    // Both rectangles are mapped to the log's coordinates first, because the bar and the scroll
    // bar may have different parents.
    QVERIFY(!findBar.intersects(QRect(scrollBar.mapTo(&log, QPoint()), scrollBar.size())));
    QCOMPARE(findBar.right(), log.viewport()->geometry().right());
    QTest::keyClicks(&log.finder()->field(), u"reply 5"_s);
    QTRY_COMPARE(log.textCursor().blockNumber(), 5);
    QTest::keyClick(&log.finder()->field(), Qt::Key_Escape);
    QTRY_VERIFY(!log.findOpen());
    QCOMPARE(marginsOf(log).bottom(), 0);
    // Closed, the log follows the end again.
    log.appendVisible(u"after"_s);
    // With the bar open the view stays at the match. Escape has to end that, so the line added
    // afterwards is scrolled to.
    QScrollBar &bar = *log.verticalScrollBar();
    QTRY_VERIFY(bar.value() == bar.maximum());
    QTRY_VERIFY(log.viewport()->rect().contains(log.cursorRect(QTextCursor(log.document()->lastBlock().previous()))));
}

void TestLogTools::menuWorksFromTheKeyboard()
{
    // The context-menu key opens the menu where the cursor is; the log's entries are reached
    // with the arrow keys, the last ones first.
    ShownLog shown;
    app::LogView &log = shown.log;
    QVERIFY(QTest::qWaitForWindowExposed(&log));
    log.appendVisible(u"reply"_s, t0);
    // The event is sent to the viewport, as the key would be, with the cursor's place in both
    // local and screen coordinates.
    QContextMenuEvent key(QContextMenuEvent::Keyboard, log.cursorRect().center(),
                          log.viewport()->mapToGlobal(log.cursorRect().center()));
    QApplication::sendEvent(log.viewport(), &key);
    QTRY_VERIFY(qobject_cast<QMenu *>(QApplication::activePopupWidget()));
    QMenu &menu = *qobject_cast<QMenu *>(QApplication::activePopupWidget());
    // In a menu with no active entry the first Up goes to the last one, so four presses reach the
    // fourth from the end. An entry added below Show Times, or reply times offered here, would
    // change that count.
    for (int i = 0; i < 4; ++i)
        QTest::keyClick(&menu, Qt::Key_Up);
    QCOMPARE(menu.activeAction()->text(), u"Show Times"_s);
    QTest::keyClick(&menu, Qt::Key_Return);
    QTRY_VERIFY(log.timesShown());
}

// Checks what reaches the file: lines added while a capture runs, after what the file already
// held, and nothing typed, cleared or added outside a capture.
void TestLogTools::captureAppendsAddedLinesOnly()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(u"capture.txt"_s);
    {
        // The inner block closes the file, and so flushes it, before the capture opens the same
        // path.
        QFile existing(path);
        QVERIFY(existing.open(QIODevice::WriteOnly));
        existing.write("earlier run\n");
    }
    {
        // The block ends the log's life before the file is read the last time, which is what makes
        // its waiting line reach the file.
        app::LogView log;
        log.appendVisible(u"before"_s, t0);
        log.startCapture(path);
        log.appendVisible(u"one\r\ntwo"_s, t0 + 1);
        // Typed text and clearing the log leave the file alone.
        QTextCursor end(log.document());
        end.movePosition(QTextCursor::End);
        end.insertText(u"typed"_s);
        log.clear();
        log.appendVisible(u"three\x02"_s, t0 + 2);
        // Lines may wait for the next frame; this brings the log and its file up to date so the
        // file can be read at once.
        log.showAppends();
        QCOMPARE(readAll(path), "earlier run\n"
                                "2026-12-15 10:20:30.046\tone\n"
                                "2026-12-15 10:20:30.046\ttwo\n"
                                "2026-12-15 10:20:30.047\tthree\xE2\x90\x82\n"_ba);
        log.stopCapture();
        log.appendVisible(u"not captured"_s, t0 + 3);
        log.startCapture(path);
        // Lines not yet written when the log goes away are written then.
        log.appendVisible(u"last"_s, t0 + 4);
    }
    // The match runs from the end of the first capture straight into "last", so it also shows that
    // the line added between the two captures was not written.
    QVERIFY(readAll(path).endsWith("three\xE2\x90\x82\n2026-12-15 10:20:30.049\tlast\n"_ba));
}

void TestLogTools::captureWriteFailureStopsAndTells()
{
    // Records the message boxes, whose texts are compared below.
    BoxRecorder boxes;
    app::LogView log;
    // Linux accepts opening this device but fails each write to it with ENOSPC, so the capture
    // starts normally and breaks at its first write.
    log.startCapture(u"/dev/full"_s);
    // The first lines after a quiet frame are written at once.
    log.appendVisible(u"one\ntwo"_s, t0);
    QVERIFY(!log.capturing());
    // Added after the capture has stopped, so it is not among the lines reported as lost: the
    // message counts 2, not 3.
    log.appendVisible(u"three"_s, t0);
    QTRY_COMPARE(boxes.texts(),
                 QStringList{u"Capture stopped, /dev/full: %1; 2 lines not written whole."_s.arg(
                     QString::fromLocal8Bit(std::strerror(ENOSPC)))});
    // The log itself keeps every line.
    QCOMPARE(log.toPlainText(), u"one\ntwo\nthree\n"_s);
}

// Which log's capture writes to the file that log saves onto, and whether the save names it
// directly or by a symbolic link.
void TestLogTools::saveAsOntoTheCaptureGoesOnCapturing_data()
{
    QTest::addColumn<bool>("otherLog");
    QTest::addColumn<bool>("throughLink");
    QTest::newRow("the log's own capture") << false << false;
    QTest::newRow("the other log's capture") << true << false;
    QTest::newRow("through a link to it") << false << true;
}

// Save As replaces the file a capture writes to with a new one: the capture goes on in the
// file now at that path, after what the save wrote, and loses no line.
void TestLogTools::saveAsOntoTheCaptureGoesOnCapturing()
{
    QFETCH(bool, otherLog);
    QFETCH(bool, throughLink);
    BoxRecorder boxes;
    QTemporaryDir dir;
    const QString path = dir.filePath(u"rx.txt"_s);
    const QString saved = throughLink ? dir.filePath(u"link.txt"_s) : path;
    if (throughLink)
        QVERIFY(QFile::link(path, saved));
    app::LogView log;
    app::LogView other;
    app::LogView &capturing = otherLog ? other : log;
    capturing.startCapture(path);
    log.appendVisible(u"before"_s, t0);
    other.appendVisible(u"before"_s, t0);
    // One line still waits for the frame when the save comes.
    capturing.appendVisible(u"waiting"_s, t0 + 1);
    // Stands in for the file dialog and answers with the chosen path. The setter returns the
    // previous chooser, which is put back right after the save; the lambda refers to a local
    // variable and must not outlive this function.
    const app::SaveFileChooser before = app::setSaveFileChooser([&](QWidget *, const QString &) { return saved; });
    log.saveAs();
    app::setSaveFileChooser(before);
    QVERIFY(capturing.capturing());
    capturing.appendVisible(u"after"_s, t0 + 2);
    capturing.showAppends();
    // The save writes the saving log's text, without times as none are shown. If that log is the
    // capturing one, its waiting line is part of the text; if the other log captures, the saved
    // log has only "before".
    const QByteArray savedText = otherLog ? "before\n"_ba : "before\nwaiting\n"_ba;
    QCOMPARE(readAll(path), savedText + "2026-12-15 10:20:30.047\tafter\n"_ba);
    // Saving through a link has to replace the file it points to and leave the link a link.
    QVERIFY(QFileInfo(saved).isSymLink() == throughLink);
    capturing.stopCapture();
    QCOMPARE(boxes.texts(), QStringList{});
}

// What decides is the longest run without a blank, not the length of the line: 4096 characters
// still break between words, 4097 break anywhere, and 20000 characters of short words break
// between words.
void TestLogTools::longLinesBreakAnywhere_data()
{
    QTest::addColumn<QString>("line");
    QTest::addColumn<bool>("anywhere");
    QTest::newRow("a million characters without a blank") << QString(1000000, u'A') << true;
    QTest::newRow("a run just past the limit") << u"a b "_s + QString(4097, u'7') << true;
    QTest::newRow("a run at the limit") << u"a b "_s + QString(4096, u'7') << false;
    QString words;
    for (int i = 0; words.size() < 20000; ++i)
        words += u"word%1 "_s.arg(i);
    QTest::newRow("long line of words") << words << false;
}

void TestLogTools::longLinesBreakAnywhere()
{
    QFETCH(QString, line);
    QFETCH(bool, anywhere);
    ShownLog shown;
    app::LogView &log = shown.log;
    QVERIFY(QTest::qWaitForWindowExposed(&log));
    log.appendVisible(u"before"_s);
    log.appendVisible(line);
    log.appendVisible(u"after"_s);
    const QTextBlock block = log.document()->findBlockByNumber(1);
    QCOMPARE(block.text(), line);
    for (const bool times : {false, true}) {
        // Narrowed by the gutter, the line is laid out again the same way.
        log.setTimesShown(times);
        // Asking for the block's rectangle lays it out, so the wrap mode and the screen lines read
        // next are those of the present width.
        QRectF bounds = log.document()->documentLayout()->blockBoundingRect(block);
        QVERIFY(bounds.height() > log.fontMetrics().height());
        QCOMPARE(block.layout()->textOption().wrapMode(),
                 anywhere ? QTextOption::WrapAnywhere : QTextOption::WrapAtWordBoundaryOrAnywhere);
        // Every screen line fits the pane.
        const QTextLine first = block.layout()->lineAt(0);
        QVERIFY(first.naturalTextWidth() <= log.viewport()->width());
    }
    // Typing inside it keeps it whole and breaking the same way.
    QTextCursor inside(block);
    // Position 2 lies just before the "b" in the rows that start with "a b ", so the insert leaves
    // the long run of digits at its length and the wrap mode must not change.
    inside.setPosition(block.position() + 2);
    inside.insertText(u"xy"_s);
    // A block's length counts its separator too: the two typed characters and one more make
    // line.size() + 3.
    QCOMPARE(log.document()->findBlockByNumber(1).length(), line.size() + 3);
    QCOMPARE(log.document()->findBlockByNumber(1).layout()->textOption().wrapMode(),
             anywhere ? QTextOption::WrapAnywhere : QTextOption::WrapAtWordBoundaryOrAnywhere);
    // Everything after the insert must be saved in one unbroken piece, so the search is for the
    // line from its third character on.
    QVERIFY(log.fileContents().contains(QStringView(line).mid(2).toUtf8()));
}

// Supplies main with the application object the widgets need. The generated moc file is included
// after it because the class with Q_OBJECT is defined in a source file, not a header.
QTEST_MAIN(TestLogTools)
#include "tst_logtools.moc"
