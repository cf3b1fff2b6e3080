/*
 * Feeds received text piece by piece to runner::ExpectMatcher and checks after which piece its
 * target is met, then checks how runner::VisibleText shows control characters for a given
 * character set. The matcher keeps unconsumed text across calls: setTarget() also looks at what
 * was fed before it, and consume() removes the text up to the end of the match, so the rest serves
 * the next target.
 */
#include "runner/ExpectMatcher.h"
#include "runner/Transcript.h"

#include <QTest>

using runner::ExpectMatcher;
using namespace Qt::StringLiterals;

class TestExpect : public QObject
{
    Q_OBJECT

private slots:
    void matches_data();
    void matches();
    void textAfterAMatchCountsForTheNextExpect();
    void textBeforeTheExpectStepCounts();
    void floodKeepsOnlyTheEnd();
    void escapesWhereTheSetHasNoPictures_data();
    void escapesWhereTheSetHasNoPictures();
};

void TestExpect::matches_data()
{
    QTest::addColumn<QString>("target");
    QTest::addColumn<QStringList>("chunks");
    QTest::addColumn<int>("metAfterChunk"); // -1: never

    QTest::newRow("whole in one chunk") << u"OK"_s << QStringList{u"xxOKyy"_s} << 0;
    QTest::newRow("split across two reads") << u"HELLO"_s << QStringList{u"..HEL"_s, u"LO.."_s} << 1;
    QTest::newRow("one character a read") << u"ABC"_s << QStringList{u"A"_s, u"B"_s, u"C"_s} << 2;
    QTest::newRow("CR LF split between reads") << u"OK\r\n"_s << QStringList{u"OK\r"_s, u"\n"_s} << 1;
    // The pieces join to "aaab", and the match begins at the second character. A matcher that went
    // back to the start after the mismatch at the third a would miss it.
    QTest::newRow("a false start before the match") << u"aab"_s << QStringList{u"a"_s, u"a"_s, u"ab"_s} << 2;
    QTest::newRow("case matters") << u"ok"_s << QStringList{u"OK"_s} << -1;
    QTest::newRow("not there") << u"OK"_s << QStringList{u"O"_s, u"xK"_s} << -1;
    QTest::newRow("NUL in the text") << u"a\0b"_s << QStringList{u"xa"_s, u"\0b"_s} << 1;
    // Joined, this is five times a and then b, with the match at the last four characters. The two
    // from the first read must not be fixed as its beginning.
    QTest::newRow("the target's start repeated") << u"aaab"_s << QStringList{u"aa"_s, u"aaab"_s} << 1;
    // The O is character 501 and the K character 502, so the match spans two reads behind a long
    // stretch of other text.
    QTest::newRow("a long read, the match at its end")
        << u"OK"_s << QStringList{QString(200, u'x'), QString(300, u'y') + u"O"_s, u"K"_s} << 2;
    QTest::newRow("a long read, the match at its start") << u"OK"_s << QStringList{u"OK"_s + QString(300, u'y')} << 0;
}

void TestExpect::matches()
{
    QFETCH(QString, target);
    QFETCH(QStringList, chunks);
    QFETCH(int, metAfterChunk);
    ExpectMatcher matcher;
    matcher.setTarget(target);
    int metAt = -1;
    // Stops at the first piece that meets the target, so metAt is the earliest one; it stays -1 if
    // none does.
    for (int i = 0; i < chunks.size() && metAt < 0; ++i) {
        matcher.feed(chunks[i]);
        if (matcher.met())
            metAt = i;
    }
    QCOMPARE(metAt, metAfterChunk);
}

void TestExpect::textAfterAMatchCountsForTheNextExpect()
{
    // Two replies in one read meet two expects in a row; the first match is used up.
    ExpectMatcher matcher;
    matcher.setTarget(u"OK"_s);
    matcher.feed(u"OK1 OK2"_s);
    QVERIFY(matcher.met());
    // Uses up the text through the first "OK" and leaves "1 OK2". The next target is met from that
    // remainder without another feed, and the second consume leaves nothing.
    matcher.consume();
    matcher.setTarget(u"OK2"_s);
    QVERIFY(matcher.met());
    matcher.consume();
    matcher.setTarget(u"OK"_s);
    QVERIFY(!matcher.met());
    QCOMPARE(matcher.receivedTail(), u""_s);
}

void TestExpect::textBeforeTheExpectStepCounts()
{
    ExpectMatcher matcher;
    matcher.feed(u"early REA"_s);
    matcher.setTarget(u"READY"_s);
    QVERIFY(!matcher.met());
    matcher.feed(u"DY"_s);
    QVERIFY(matcher.met());
}

void TestExpect::floodKeepsOnlyTheEnd()
{
    ExpectMatcher matcher;
    matcher.setTarget(u"END"_s);
    const QString block(4096, u'x');
    for (int i = 0; i < 1000; ++i)
        matcher.feed(block);
    QVERIFY(!matcher.met());
    // The count covers everything fed, 4096000 characters, while the tail is limited to reportTail
    // however much came in.
    QCOMPARE(matcher.receivedCount(), qint64(4096) * 1000);
    QCOMPARE(matcher.receivedTail().size(), ExpectMatcher::reportTail);
    // The target still matches across the point where the front was let go.
    matcher.feed(u"xxE"_s);
    matcher.feed(u"ND"_s);
    QVERIFY(matcher.met());
}

void TestExpect::escapesWhereTheSetHasNoPictures_data()
{
    QTest::addColumn<QByteArray>("charset");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("shown");

    // GBK has no control pictures: each would be written as '?', which a real '?' also is.
    QTest::newRow("CR LF as the script writes them") << QByteArray("GBK") << u"网关在线 OK\r\n"_s << uR"(网关在线 OK\r\n)"_s;
    // The backslash is doubled so that a real one followed by t cannot be taken for a tab. The
    // question mark stays as it is, and appears once both in what is shown and in what is encoded.
    QTest::newRow("tab, backslash, a question mark") << QByteArray("GBK") << u"a\tb\\c?"_s << uR"(a\tb\\c?)"_s;
    // The length is given because the text begins with a NUL. These controls get two hexadecimal
    // digits, while the rows below use braces with at least four.
    QTest::newRow("other C0 controls and DEL in hexadecimal")
        << QByteArray("GBK") << QString::fromLatin1("\0\x1b\x7f", 3) << uR"(\x00\x1B\x7F)"_s;
    QTest::newRow("C1 control") << QByteArray("GBK") << u"a\u0085b"_s << uR"(a\u{0085}b)"_s;
    QTest::newRow("bytes that formed no character") << QByteArray("GBK") << u"\uFFFD"_s << uR"(\u{FFFD})"_s;
    QTest::newRow("a character GBK lacks, outside the BMP")
        << QByteArray("GBK") << u"x\U0001F600y"_s << uR"(x\u{1F600}y)"_s;
    QTest::newRow("a lone surrogate") << QByteArray("GBK") << QString(QChar(0xD800)) << uR"(\u{D800})"_s;
    QTest::newRow("ASCII and Chinese as they are")
        << QByteArray("GBK") << u"ZIGBEE_LIGHT-SEND-1,56354,1,1 开灯"_s << u"ZIGBEE_LIGHT-SEND-1,56354,1,1 开灯"_s;
    // Sets with the pictures keep them.
    QTest::newRow("UTF-8 keeps the pictures") << QByteArray("UTF-8") << u"OK\r\n\\"_s << u"OK␍␊\\"_s;
    QTest::newRow("GB18030 has the pictures") << QByteArray("GB18030") << u"OK\r\n"_s << u"OK␍␊"_s;
}

void TestExpect::escapesWhereTheSetHasNoPictures()
{
    QFETCH(QByteArray, charset);
    QFETCH(QString, text);
    QFETCH(QString, shown);
    const gateway::Codec codec(charset);
    // Confirms that the codec took the set asked for; with another one the expected escapes would
    // not apply.
    QCOMPARE(codec.charset(), charset);
    const runner::VisibleText visible(codec);
    QCOMPARE(visible(text), shown);
    // What is shown can always be written: no character became '?' on the way out.
    QCOMPARE(codec.encode(shown).count('?'), shown.count(u'?'));
}

QTEST_GUILESS_MAIN(TestExpect)
#include "tst_expect.moc"
