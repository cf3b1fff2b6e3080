/*
 * Checks what app::appendLine does to a plain text log: where the line breaks go, how control
 * characters come out, and where the view stands afterwards. A data table holds the text rules,
 * each row comparing the log's whole text after one append to a given starting text, and a further
 * test chains appends so that each result is the next one's start. The two scrolling tests need a
 * shown and exposed widget, because they read the scroll bar and the viewport's update state.
 */
#include "LogAppend.h"

#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTest>

class TestLogAppend : public QObject
{
    Q_OBJECT

private slots:
    void appendRule_data();
    void appendRule();
    void successiveAppendsAfterTypedText();
    void showsTheEndAfterAppending();
    void burstOfAppendsIsPaintedAfterwards();
};

void TestLogAppend::appendRule_data()
{
    QTest::addColumn<QString>("before");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("after");
    QTest::newRow("empty log") << "" << "HOST-TEST-START" << "HOST-TEST-START\n";
    QTest::newRow("log ending with a line break") << "A\n" << "B" << "A\nB\n";
    // An open last line gets its break before the added text and none after it, so the log ends
    // open again. The empty-text row below is different: "typed" gains two breaks.
    QTest::newRow("typed line left open") << "typed" << "B" << "typed\nB";
    QTest::newRow("empty text, empty log") << "" << "" << "\n";
    QTest::newRow("empty text after an open line") << "typed" << "" << "typed\n\n";
    // The reply's own CR LF makes one break and the append adds another, which leaves an empty
    // line between this reply and the next.
    QTest::newRow("reply ending in CR LF") << "" << "OK\r\n" << "OK\n\n";
    QTest::newRow("CR LF, lone LF and lone CR each break") << "" << "a\r\nb\nc\rd" << "a\nb\nc\nd\n";
    // The explicit length 3 carries the NUL into the string; without it the conversion would stop
    // after "a".
    QTest::newRow("NUL is shown, nothing is cut") << "" << QString::fromLatin1("a\0b", 3) << QString::fromUtf8("a␀b\n");
    QTest::newRow("leading NUL") << "" << QString(QChar(0)) << QString::fromUtf8("␀\n");
    QTest::newRow("control characters as pictures, tab kept")
        << "" << QString::fromLatin1("\x01\x1b\x7f\tx") << QString::fromUtf8("␁␛␡\tx\n");
    QTest::newRow("C1 controls as their code between guillemets, the range's neighbours kept")
        << "" << QString::fromUtf16(u"~\u0080a\u0085b\u009B\u009F\u00A1") << QString::fromUtf16(u"~\u2039" "80\u203Aa\u2039" "85\u203Ab\u2039" "9B\u203A\u2039" "9F\u203A\u00A1\n");
    QTest::newRow("noncharacters the document reserves") << "" << QString::fromUtf16(u"a\uFDD0b\uFDD1") << QString::fromUtf8("a\uFFFDb\uFFFD\n");
    QTest::newRow("markup is text") << "" << "<b>bold</b> &amp;" << "<b>bold</b> &amp;\n";
}

void TestLogAppend::appendRule()
{
    QFETCH(QString, before);
    QFETCH(QString, text);
    QFETCH(QString, after);
    QPlainTextEdit log;
    log.setPlainText(before);
    app::appendLine(log, text);
    QCOMPARE(log.toPlainText(), after);
}

void TestLogAppend::successiveAppendsAfterTypedText()
{
    QPlainTextEdit log;
    log.setPlainText(QStringLiteral("typed"));
    app::appendLine(log, QStringLiteral("a"));
    app::appendLine(log, QStringLiteral("b"));
    app::appendLine(log, QString());
    QCOMPARE(log.toPlainText(), QStringLiteral("typed\na\nb\n\n"));
}

void TestLogAppend::showsTheEndAfterAppending()
{
    QPlainTextEdit log;
    log.resize(200, 100);
    log.show();
    QVERIFY(QTest::qWaitForWindowExposed(&log));
    for (int i = 0; i < 500; ++i)
        app::appendLine(log, QString::number(i));
    // Scrolls away from the end first, so the append itself has to bring the view back.
    log.verticalScrollBar()->setValue(0);
    app::appendLine(log, QStringLiteral("last"));
    // Without a scrollable range the next comparison would pass as 0 equal to 0.
    QVERIFY(log.verticalScrollBar()->maximum() > 0);
    QCOMPARE(log.verticalScrollBar()->value(), log.verticalScrollBar()->maximum());
}

void TestLogAppend::burstOfAppendsIsPaintedAfterwards()
{
    QPlainTextEdit log;
    log.resize(200, 100);
    log.show();
    QVERIFY(QTest::qWaitForWindowExposed(&log));
    for (int i = 0; i < 50; ++i)
        app::appendLine(log, QString::number(i));
    // Repaints are held back within a frame, never for longer.
    QVERIFY(!log.viewport()->updatesEnabled());
    // Runs the event loop until updates are on again; the check above ran before any event could
    // be handled.
    QTRY_VERIFY(log.viewport()->updatesEnabled());
    QCOMPARE(log.verticalScrollBar()->value(), log.verticalScrollBar()->maximum());
}

QTEST_MAIN(TestLogAppend)
#include "tst_logappend.moc"
