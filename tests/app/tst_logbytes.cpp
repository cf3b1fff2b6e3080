// The bytes each line of a log keeps: the chunk it came as, its time, reply time and bytes,
// across the store's pages and blocks, and gone with the lines when the log is emptied; their
// rows of hex, and Show Bytes from the log's menu to its window following the selection.
#include "ByteDump.h"
#include "BytesWindow.h"
#include "LogChunks.h"
#include "LogTimes.h"
#include "LogView.h"
#include "Unit1.h"

#include <QAccessible>
#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QLabel>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QTextBlock>
#include <QTextCursor>

using namespace Qt::StringLiterals;

namespace {

constexpr qint64 t0 = 1797330030045;

QByteArray bytesOfLine(const app::LogView &log, int line)
{
    const app::LineChunks &chunks = log.chunks();
    const qint64 chunk = chunks.chunkOf(log.document()->findBlockByNumber(line));
    return chunk < 0 ? "(none)"_ba : chunks.bytesOf(chunk, std::numeric_limits<qint64>::max());
}

// Bytes of every value, of a size that varies with i.
QByteArray chunkBytes(int i)
{
    QByteArray bytes;
    for (int b = 0; b < i % 41; ++b)
        bytes += char((i * 7 + b * 13) & 0xFF);
    return bytes;
}

} // namespace

class TestLogBytes : public QObject
{
    Q_OBJECT

private slots:
    void everyChunkKeepsItsBytesAndTimes();
    void aChunkOfSeveralLines();
    void emptiedLogLetsTheBytesGo_data();
    void emptiedLogLetsTheBytesGo();
    void hexRows_data();
    void hexRows();
    void showBytesFollowsTheSelection();
    void showBytesFromTheKeyboard();
    void aLargeSelectionShowsAPart();
    void besideTheConsole_data();
    void besideTheConsole();
};

// More chunks than a page holds and more bytes than a block, with one chunk larger than a block,
// times past a block state's range and a reply time past 32 bits of nanoseconds: each chunk
// gives back exactly what it was given.
void TestLogBytes::everyChunkKeepsItsBytesAndTimes()
{
    app::LogView log;
    constexpr int count = 9000;
    const QByteArray large(200 * 1024, 'L');
    const auto whenOf = [](int i) { return i == 7000 ? t0 + 40LL * 24 * 3600 * 1000 : i == 7001 ? t0 - 1 : t0 + i; };
    const auto replyOf = [](int i) -> std::optional<qint64> {
        if (i % 3 == 0)
            return std::nullopt;
        return i == 5 ? 10'000'000'000LL : qint64(i) * 1000;
    };
    for (int i = 0; i < count; ++i)
        log.appendVisible(u"line %1"_s.arg(i), whenOf(i), replyOf(i), i == 4500 ? QByteArrayView(large) : chunkBytes(i));
    const app::LineChunks &chunks = log.chunks();
    QCOMPARE(chunks.count(), count);
    qint64 total = 0;
    for (int i = 0; i < count; ++i) {
        const QTextBlock line = log.document()->findBlockByNumber(i);
        const qint64 chunk = chunks.chunkOf(line);
        QCOMPARE(chunk, i);
        const QByteArray expected = i == 4500 ? large : chunkBytes(i);
        total += expected.size();
        QCOMPARE(chunks.sizeOf(chunk), expected.size());
        QCOMPARE(chunks.bytesOf(chunk, std::numeric_limits<qint64>::max()), expected);
        QCOMPARE(log.lineTime(line), whenOf(i));
        QCOMPARE(log.lineReplyTime(line), replyOf(i));
    }
    QCOMPARE(chunks.byteCount(), total);
    // A bounded part is the start of the chunk.
    QCOMPARE(chunks.bytesOf(4500, 10), large.left(10));
}

// A read with line breaks makes several lines of one chunk; a line typed after them has none.
void TestLogBytes::aChunkOfSeveralLines()
{
    app::LogView log;
    log.appendVisible(u"ONE"_s, t0, std::nullopt, "ONE");
    log.appendVisible(u"A\r\nB\r\nC"_s, t0 + 1, 42, "A\r\nB\r\nC");
    QCOMPARE(log.document()->blockCount(), 5);
    for (int line : {1, 2, 3})
        QCOMPARE(bytesOfLine(log, line), "A\r\nB\r\nC"_ba);
    QCOMPARE(bytesOfLine(log, 0), "ONE"_ba);
    QCOMPARE(bytesOfLine(log, 4), "(none)"_ba);
    QTextCursor typing(log.document());
    typing.movePosition(QTextCursor::End);
    typing.insertText(u"typed"_s);
    QCOMPARE(bytesOfLine(log, 4), "(none)"_ba);
    log.appendVisible(u"TWO"_s, t0 + 2, std::nullopt, "TWO\r\n");
    QCOMPARE(bytesOfLine(log, 4), "(none)"_ba);
    QCOMPARE(bytesOfLine(log, 5), "TWO\r\n"_ba);
}

void TestLogBytes::emptiedLogLetsTheBytesGo_data()
{
    QTest::addColumn<bool>("byClear");
    QTest::newRow("清空 (clear)") << true;
    QTest::newRow("all selected and deleted") << false;
}

// However the log is emptied, its chunks go, and the first line left names none of them; the
// lines added after it find their own.
void TestLogBytes::emptiedLogLetsTheBytesGo()
{
    QFETCH(bool, byClear);
    app::LogView log;
    for (int i = 0; i < 5000; ++i)
        log.appendVisible(u"line"_s, t0, std::nullopt, "0123456789012345678901234567890123456789");
    QCOMPARE(log.chunks().count(), 5000);
    if (byClear) {
        log.clear();
    } else {
        QTextCursor all(log.document());
        all.select(QTextCursor::Document);
        all.removeSelectedText();
    }
    QCOMPARE(log.chunks().count(), 0);
    QCOMPARE(log.chunks().byteCount(), 0);
    QCOMPARE(bytesOfLine(log, 0), "(none)"_ba);
    QCOMPARE(log.lineTime(log.document()->firstBlock()), std::nullopt);
    log.appendVisible(u"after"_s, t0 + 5, std::nullopt, "after");
    QCOMPARE(log.chunks().count(), 1);
    QCOMPARE(bytesOfLine(log, 0), "after"_ba);
    QCOMPARE(log.lineTime(log.document()->firstBlock()), t0 + 5);
}

void TestLogBytes::hexRows_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("rows");
    QTest::newRow("nothing") << QByteArray() << QString();
    // The ASCII starts on the 57th column of every row, after the padding of a short one.
    QTest::newRow("one byte") << "A"_ba << u"0000  41"_s + QString(48, u' ') + u"A\n"_s;
    QTest::newRow("a row") << "DIMMER-READ-0000"_ba
                           << u"0000  44 49 4D 4D 45 52 2D 52  45 41 44 2D 30 30 30 30  DIMMER-READ-0000\n"_s;
    QTest::newRow("a row and a short one, CR LF")
        << "DIMMER-READ-0001\r\n"_ba
        << u"0000  44 49 4D 4D 45 52 2D 52  45 41 44 2D 30 30 30 31  DIMMER-READ-0001\n"
           u"0010  0D 0A"_s + QString(45, u' ') + u"..\n"_s;
    QTest::newRow("none printable past ASCII's, blank and tilde are")
        << QByteArray("\x00\x1F \x7E\x7F\x80\xFF", 7)
        << u"0000  00 1F 20 7E 7F 80 FF                              .. ~...\n"_s;
    QTest::newRow("nine bytes: the gap after the eighth")
        << "123456789"_ba << u"0000  31 32 33 34 35 36 37 38  39                       123456789\n"_s;
    // Offsets of a chunk past 64 KiB take a fifth digit, on every row.
    QTest::newRow("past 64 KiB") << QByteArray(65537, 'x') << QString();
}

void TestLogBytes::hexRows()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, rows);
    QString out = u"before\n"_s;
    app::appendHexRows(out, bytes);
    QVERIFY(out.startsWith(u"before\n"_s));
    out.remove(0, 7);
    if (bytes.size() > 65536) {
        const QStringList lines = out.split(u'\n', Qt::SkipEmptyParts);
        QCOMPARE(lines.size(), 4097);
        QCOMPARE(lines.first(), u"00000  78 78 78 78 78 78 78 78  78 78 78 78 78 78 78 78  xxxxxxxxxxxxxxxx"_s);
        QCOMPARE(lines.last(), u"10000  78"_s + QString(48, u' ') + u"x"_s);
        return;
    }
    QCOMPARE(out, rows);
}

namespace {

app::LogView &receiveLogOf(TForm1 &form)
{
    return *form.findChild<app::LogView *>(u"Memo2"_s);
}

// Picks Show Bytes in the log's menu, as a user does, and returns the window it opened.
app::BytesWindow *pickShowBytes(app::LogView &log)
{
    const std::unique_ptr<QMenu> menu = log.createContextMenu();
    QAction *entry = nullptr;
    for (QAction *action : menu->actions()) {
        if (action->text() == u"Show Bytes"_s)
            entry = action;
    }
    if (!entry)
        return nullptr;
    entry->trigger();
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
    return log.bytesWindow();
}

QString headingOf(qint64 when, const char *way, const QString &size, const QString &reply = {})
{
    return app::dateAndTime(when) + u"  "_s + QString::fromLatin1(way) + u"  "_s + size
           + (reply.isEmpty() ? QString() : u"  reply "_s + reply) + u'\n';
}

} // namespace

// The menu's entry opens a window of its own, not modal, beside the console, its text readable
// by name; it shows the cursor's line, then the lines selected as the selection changes, one
// chunk for the lines of one read; it copies as plain text; Esc closes it.
void TestLogBytes::showBytesFollowsTheSelection()
{
    TForm1 form;
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    app::LogView &log = receiveLogOf(form);
    const qint64 before = QDateTime::currentMSecsSinceEpoch();
    form.AppendReceiveLog(u"DIMMER-READ-0001"_s, 1234567, "DIMMER-READ-0001");
    form.AppendReceiveLog(u"OK\r\nTWO"_s, std::nullopt, "OK\r\nTWO");
    log.showAppends();
    const qint64 first = *log.lineTime(log.document()->findBlockByNumber(0));
    const qint64 second = *log.lineTime(log.document()->findBlockByNumber(1));
    QVERIFY(first >= before);
    QTextCursor cursor(log.document()->findBlockByNumber(0));
    log.setTextCursor(cursor);

    app::BytesWindow *window = pickShowBytes(log);
    QVERIFY(window);
    QTRY_VERIFY(window->isVisible());
    QVERIFY(window->isWindow());
    QCOMPARE(window->windowModality(), Qt::NonModal);
    QCOMPARE(window->windowTitle(), u"Bytes — Receive log"_s);
    QCOMPARE(window->accessibleName(), window->windowTitle());
    QCOMPARE(window->dump(),
             headingOf(first, "received", u"16 bytes"_s, u"+1.235 ms"_s)
                 + u"0000  44 49 4D 4D 45 52 2D 52  45 41 44 2D 30 30 30 31  DIMMER-READ-0001\n"_s);
    QCOMPARE(window->note(), QString());
    QCOMPARE(window->header(), u"This connection, since its connect: 0 bytes sent, 0 bytes received"_s);
    QCOMPARE(window->text()->accessibleName(), u"Bytes"_s);
    // A screen reader reads the header's counts.
    bool countsRead = false;
    for (QLabel *label : window->findChildren<QLabel *>()) {
        if (QAccessibleInterface *readable = QAccessible::queryAccessibleInterface(label))
            countsRead = countsRead || readable->text(QAccessible::Name) == window->header();
    }
    QVERIFY(countsRead);
    QVERIFY(window->text()->isReadOnly());

    // Lines 0 to 2 selected: the two reads, the second once for its two lines.
    cursor.setPosition(log.document()->findBlockByNumber(2).position() + 1, QTextCursor::KeepAnchor);
    log.setTextCursor(cursor);
    const QString both = headingOf(first, "received", u"16 bytes"_s, u"+1.235 ms"_s)
                         + u"0000  44 49 4D 4D 45 52 2D 52  45 41 44 2D 30 30 30 31  DIMMER-READ-0001\n\n"_s
                         + headingOf(second, "received", u"7 bytes"_s)
                         + u"0000  4F 4B 0D 0A 54 57 4F                              OK..TWO\n"_s;
    QTRY_COMPARE(window->dump(), both);
    // The cursor on the empty line after the last: that last line's read.
    log.moveCursor(QTextCursor::End);
    QTRY_VERIFY(window->dump().startsWith(headingOf(second, "received", u"7 bytes"_s)));

    // The text selects and copies as it reads.
    window->text()->setFocus();
    window->text()->selectAll();
    window->text()->copy();
    QCOMPARE(QApplication::clipboard()->text(), window->dump());
    // A typed line has none, and says so.
    log.appendPlainText(u"typed"_s);
    QTRY_VERIFY(!window->note().isEmpty());
    QCOMPARE(window->dump(), QString());

    // Emptied, the log says so, and its bytes are gone from the window.
    form.findChild<QPushButton *>(u"Button21"_s)->click();
    QTRY_COMPARE(window->note(), u"The log is empty."_s);

    QTest::keyClick(window->text(), Qt::Key_Escape);
    QTRY_VERIFY(!window->isVisible());
    QVERIFY(!log.bytesShown());
}

// The context-menu key, the arrows and Return open the window with the focus in its text; Esc
// closes it again.
void TestLogBytes::showBytesFromTheKeyboard()
{
    TForm1 form;
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    app::LogView &log = receiveLogOf(form);
    form.AppendReceiveLog(u"OK"_s, std::nullopt, "OK");
    log.showAppends();
    log.setFocus();
    QContextMenuEvent key(QContextMenuEvent::Keyboard, log.cursorRect().center(),
                          log.viewport()->mapToGlobal(log.cursorRect().center()));
    QApplication::sendEvent(log.viewport(), &key);
    QTRY_VERIFY(qobject_cast<QMenu *>(QApplication::activePopupWidget()));
    QMenu &menu = *qobject_cast<QMenu *>(QApplication::activePopupWidget());
    for (int i = 0; i < 3; ++i)
        QTest::keyClick(&menu, Qt::Key_Up);
    QCOMPARE(menu.activeAction()->text(), u"Show Bytes"_s);
    QTest::keyClick(&menu, Qt::Key_Return);
    QTRY_VERIFY(log.bytesShown());
    app::BytesWindow &window = *log.bytesWindow();
    QTRY_COMPARE(QApplication::focusWidget(), window.text());
    QVERIFY(window.dump().endsWith(u"OK\n"_s));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
    QTRY_VERIFY(!log.bytesShown());
}

// A selection of more than the window shows at once shows the start, and says what it leaves out.
void TestLogBytes::aLargeSelectionShowsAPart()
{
    app::LogView log;
    const int lines = int(app::LogView::bytesShownChunks) + 5;
    for (int i = 0; i < lines; ++i)
        log.appendVisible(u"R"_s, t0, std::nullopt, "R");
    log.selectAll();
    const auto [dump, note] = log.selectedBytes();
    QCOMPARE(dump.count(u"  received  1 byte\n"_s), app::LogView::bytesShownChunks);
    QVERIFY2(note.contains(u"10,000 chunks"_s) && note.contains(u"10,005 lines"_s), qPrintable(note));
}

void TestLogBytes::besideTheConsole_data()
{
    QTest::addColumn<QRect>("frame");
    QTest::addColumn<QPoint>("expected");
    QTest::newRow("room on the right") << QRect(100, 50, 980, 700) << QPoint(1080, 50);
    QTest::newRow("room on the left only") << QRect(900, 50, 980, 700) << QPoint(260, 50);
    QTest::newRow("no room: against the right edge") << QRect(300, 900, 1500, 700) << QPoint(1280, 660);
}

void TestLogBytes::besideTheConsole()
{
    QFETCH(QRect, frame);
    QFETCH(QPoint, expected);
    QCOMPARE(app::BytesWindow::besidePosition(frame, QSize(640, 420), QRect(0, 0, 1920, 1080)), expected);
}

QTEST_MAIN(TestLogBytes)
#include "tst_logbytes.moc"
