/*
 * Checks the conversion between text and the bytes of a named charset in both directions, and the
 * choice of a charset from the locale. The table-driven tests build a Codec for each row and
 * compare exact bytes or text. Decoding goes through a Decoder, which keeps the start of an
 * unfinished character from one read to the next, so the tests feed one Decoder several chunks and
 * compare what each chunk yields. The two locale tests start a child in the role system-codec with
 * a prepared environment and compare the report it prints.
 */
#include "ChildProcess.h"

#include "link/Codec.h"

#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <cstdio>

using gateway::Codec;
using namespace Qt::StringLiterals;

namespace {

// Writes what the locale's own codec makes of the text 中文 and of its GBK bytes, whole and
// split between two reads. Runs in a child started with the locale set in its environment,
// since the codec reads the locale once per process.
int reportSystemCodec(const QByteArray &role, int, char **)
{
    // A role it does not know prints nothing, so a misspelt one leaves the caller without the
    // report it compares.
    if (role != "system-codec")
        return 2;
    const Codec &codec = Codec::system();
    // Two decoders, because each keeps its own unfinished character: the D6 held by the split one
    // must not run into the whole one.
    gateway::Decoder whole = codec.decoder();
    gateway::Decoder split = codec.decoder();
    // D6 is only the first byte of 中 (D6 D0), so under GBK this read yields nothing and the next
    // one both characters. The two calls stand in statements of their own because C++ does not fix
    // the order in which the operands of + are evaluated.
    const QString first = split.decode("\xD6");
    const QString rest = split.decode("\xD0\xCE\xC4");
    // The encoded bytes go out as hex and the decoded text as UTF-8, so the parent can read the
    // report whatever the child's locale is.
    const QByteArray report = "charset " + codec.charset() + "\nencoded " + codec.encode(QString::fromUtf8("中文")).toHex(' ')
                              + "\ndecoded " + whole.decode("\xD6\xD0\xCE\xC4").toUtf8() + "\nsplit " + first.toUtf8()
                              + "|" + rest.toUtf8() + "\n";
    std::fputs(report.constData(), stdout);
    return 0;
}

} // namespace

class TestCodec : public QObject
{
    Q_OBJECT

private slots:
    void encode_data();
    void encode();
    void decodeChunks_data();
    void decodeChunks();
    void incompleteCharacterAtTheEndIsFlushed();
    void heldLetterComesOutAtTheFlush();
    void unknownCharsetFallsBackToUtf8();
    void systemCodecUnderGbkLocale();
    void noLocaleMeansUtf8_data();
    void noLocaleMeansUtf8();
};

// The rows hold the exact bytes expected. A character the charset lacks becomes a single question
// mark.
void TestCodec::encode_data()
{
    QTest::addColumn<QByteArray>("charset");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QByteArray>("bytes");
    QTest::newRow("ascii command, utf-8") << QByteArray("UTF-8") << "HOST-TEST-START" << QByteArray("HOST-TEST-START");
    QTest::newRow("ascii command, gbk") << QByteArray("GBK") << "ZIGBEE_LIGHT-SEND-1,56354,1,1"
                                        << QByteArray("ZIGBEE_LIGHT-SEND-1,56354,1,1");
    // A bare literal goes into the QString column through QTestData's overload for const char *.
    // The null QByteArray compares equal to an empty one.
    QTest::newRow("empty text") << QByteArray("GBK") << "" << QByteArray();
    QTest::newRow("chinese, gbk") << QByteArray("GBK") << QString::fromUtf8("开灯") << QByteArray("\xBF\xAA\xB5\xC6");
    QTest::newRow("chinese, utf-8") << QByteArray("UTF-8") << QString::fromUtf8("开") << QByteArray("\xE5\xBC\x80");
    QTest::newRow("unmappable in ascii") << QByteArray("ASCII") << QString::fromUtf8("a开b") << QByteArray("a?b");
    QTest::newRow("emoji pair is one character") << QByteArray("GBK") << QString::fromUtf8("x\U0001F600y")
                                                 << QByteArray("x?y");
    // Half a surrogate pair has no UTF-8 form, so it is replaced even in a Unicode charset.
    QTest::newRow("lone surrogate") << QByteArray("UTF-8") << (QString(u'a') + QChar(0xD800) + u'b') << QByteArray("a?b");
    // The length 3 is given because a plain literal would end at the NUL and leave just the a.
    QTest::newRow("nul stays") << QByteArray("GBK") << QString::fromLatin1("a\0b", 3) << QByteArray("a\0b", 3);
    QTest::newRow("emoji pair, utf-8") << QByteArray("UTF-8") << QString::fromUtf8("x\U0001F600y")
                                       << QByteArray("x\xF0\x9F\x98\x80y");
    // A is 41 00 here, so copying ASCII text byte for byte would give two bytes instead of four.
    QTest::newRow("ascii in a set where it is not itself") << QByteArray("UTF-16LE") << "AB" << QByteArray("A\0B\0", 4);
    QTest::newRow("latin-1 beyond ascii") << QByteArray("ISO-8859-1") << QString::fromUtf8("é") << QByteArray("\xE9");
}

void TestCodec::encode()
{
    QFETCH(QByteArray, charset);
    QFETCH(QString, text);
    QFETCH(QByteArray, bytes);
    const Codec codec(charset);
    QCOMPARE(codec.encode(text), bytes);
    // Written over a longer buffer, as a sender keeps one, and over its own result again.
    QByteArray buffer(64, 'x');
    // Every expected result is shorter than the 64 x's, so a tail left in the buffer shows. The
    // second call would show a result appended instead of replaced.
    codec.encode(text, buffer);
    QCOMPARE(buffer, bytes);
    codec.encode(text, buffer);
    QCOMPARE(buffer, bytes);
}

// The texts column has one entry for each chunk, and an empty one means that the read ended inside
// a character. Each row ends with nothing held back, which decodeChunks checks.
void TestCodec::decodeChunks_data()
{
    QTest::addColumn<QByteArray>("charset");
    QTest::addColumn<QList<QByteArray>>("chunks");
    QTest::addColumn<QStringList>("texts");
    using Chunks = QList<QByteArray>;
    QTest::newRow("ascii reply") << QByteArray("GBK") << Chunks{"OK\r\n"} << QStringList{u"OK\r\n"_s};
    QTest::newRow("gbk pair whole") << QByteArray("GBK") << Chunks{"\xBF\xAA"} << QStringList{QString::fromUtf8("开")};
    // BF waits for AA from the next read. The literal is broken before the b because a hex escape
    // takes in all the hex digits that follow it.
    QTest::newRow("gbk pair split across chunks")
        << QByteArray("GBK") << Chunks{"a\xBF", "\xAA"
                                                "b"}
        << QStringList{u"a"_s, QString::fromUtf8("开b")};
    QTest::newRow("utf-8 character split in three")
        << QByteArray("UTF-8") << Chunks{"\xE5", "\xBC", "\x80!"} << QStringList{QString(), QString(), QString::fromUtf8("开!")};
    QTest::newRow("invalid byte becomes a replacement")
        << QByteArray("UTF-8") << Chunks{"a\xFF"
                                         "b"}
        << QStringList{QString(u'a') + QChar::ReplacementCharacter + u'b'};
    // 81 opens a GBK pair but a space cannot close one, so 81 alone is replaced and the space
    // survives.
    QTest::newRow("broken pair keeps the byte after it")
        << QByteArray("GBK") << Chunks{"\x81 x"} << QStringList{QString(QChar::ReplacementCharacter) + u" x"_s};
    QTest::newRow("nul stays in the text") << QByteArray("UTF-8") << Chunks{QByteArray("a\0b", 3)}
                                           << QStringList{QString::fromLatin1("a\0b", 3)};
    QTest::newRow("high bytes in ascii") << QByteArray("ASCII") << Chunks{"\xC3\xA9"}
                                         << QStringList{QString(2, QChar::ReplacementCharacter)};
    // Bytes below 0x80 are not always ASCII characters.
    QTest::newRow("gbk: an ascii byte ending a split pair")
        << QByteArray("GBK") << Chunks{"a\xBF", "b"} << QStringList{u"a"_s, QString(QChar(0x7E1D))};
    QTest::newRow("utf-16: bytes below 0x80") << QByteArray("UTF-16LE") << Chunks{QByteArray("A\0B\0", 4)}
                                              << QStringList{u"AB"_s};
    // E0 is the letter U+05D0, held back because a point may still combine with it. The a settles
    // that, and the letter comes out ahead of it.
    QTest::newRow("cp1255: ascii after a letter the conversion holds back")
        << QByteArray("CP1255") << Chunks{"\xE0", "ab"} << QStringList{QString(), QString(QChar(0x05D0)) + u"ab"_s};
    // ESC $ B switches to a two-byte set, in which 30 21 is the one character U+4E9C. The switch
    // has to last into the next chunk.
    QTest::newRow("iso-2022-jp: bytes below 0x80 after a shift")
        << QByteArray("ISO-2022-JP") << Chunks{"\x1B$B", "0!"} << QStringList{QString(), QString(QChar(0x4E9C))};
}

void TestCodec::decodeChunks()
{
    QFETCH(QByteArray, charset);
    QFETCH(QList<QByteArray>, chunks);
    QFETCH(QStringList, texts);
    // The Codec is a temporary that is gone after this statement, so a Decoder has to work without
    // the Codec object it came from.
    gateway::Decoder decoder = Codec(charset).decoder();
    QStringList decoded;
    for (const QByteArray &chunk : chunks)
        decoded << decoder.decode(chunk);
    QCOMPARE(decoded, texts);
    // The shift still in force at the end of the ISO-2022-JP row does not count as a carry.
    QVERIFY(!decoder.hasCarry());

    // The same, each chunk written over the text of the one before, which started longer.
    gateway::Decoder over = Codec(charset).decoder();
    // The text is not cleared between chunks, so a read that yields nothing has to empty it: after
    // a lone E5 it must be empty, not 40 x's.
    QString text(40, u'x');
    QStringList overDecoded;
    for (const QByteArray &chunk : chunks) {
        over.decode(chunk, text);
        overDecoded << text;
    }
    QCOMPARE(overDecoded, texts);
    QVERIFY(!over.hasCarry());
}

void TestCodec::incompleteCharacterAtTheEndIsFlushed()
{
    gateway::Decoder decoder = Codec("UTF-8").decoder();
    QCOMPARE(decoder.decode("ok\xE5\xBC"), QStringLiteral("ok"));
    QVERIFY(decoder.hasCarry());
    // One replacement for each held byte, E5 and BC. The 80 that follows would have completed 开,
    // but after the flush it is a stray byte.
    QCOMPARE(decoder.flush(), QString(2, QChar::ReplacementCharacter));
    QVERIFY(!decoder.hasCarry());
    // Nothing of the flushed bytes leaks into what follows.
    QCOMPARE(decoder.decode("\x80x"), QString(QChar::ReplacementCharacter) + u'x');
}

// CP1258's conversion holds a letter back until it knows whether a combining mark follows: the
// last one of a connection comes out when the decoder is flushed at the close.
void TestCodec::heldLetterComesOutAtTheFlush()
{
    gateway::Decoder decoder = Codec("CP1258").decoder();
    // What comes out before the flush is left open, and only the sum is compared. The variable
    // makes sure that decode runs before flush.
    const QString first = decoder.decode("ab");
    QCOMPARE(first + decoder.flush(), u"ab"_s);
    // Afresh after the flush.
    const QString second = decoder.decode("c");
    QCOMPARE(second + decoder.flush(), u"c"_s);
}

void TestCodec::unknownCharsetFallsBackToUtf8()
{
    const Codec codec("NO-SUCH-CHARSET");
    // The codec reports the charset it really uses, not the name it was asked for.
    QCOMPARE(codec.charset(), QByteArray("UTF-8"));
    QCOMPARE(codec.encode(QString::fromUtf8("开")), QByteArray("\xE5\xBC\x80"));
}

void TestCodec::systemCodecUnderGbkLocale()
{
    // A GBK locale of our own, so that the test does not depend on the machine's locales.
    QTemporaryDir locales;
    QVERIFY(locales.isValid());
    QProcess localedef;
    localedef.setProcessChannelMode(QProcess::MergedChannels);
    const QString target = locales.filePath(QStringLiteral("zh_CN.GBK"));
    localedef.start(QStringLiteral("localedef"),
                    {QStringLiteral("-f"), QStringLiteral("GBK"), QStringLiteral("-i"), QStringLiteral("zh_CN"), target});
    // A time-out, a crash and an error code all count as not made, and the test is then skipped
    // rather than failed.
    const bool made = localedef.waitForFinished(120000) && localedef.exitStatus() == QProcess::NormalExit
                      && localedef.exitCode() == 0;
    if (!made) {
        const QString why = localedef.error() == QProcess::FailedToStart ? QStringLiteral("localedef is not installed")
                                                                          : QString::fromLocal8Bit(localedef.readAll());
        QSKIP(qPrintable(QStringLiteral("cannot make the zh_CN.GBK locale (localedef -f GBK -i zh_CN): ") + why));
    }

    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // LOCPATH makes the C library look in the temporary folder, where the locale's folder bears
    // the name set in LC_ALL. LC_ALL overrides LC_CTYPE and LANG, so the machine's own settings do
    // not matter.
    environment.insert(QStringLiteral("LOCPATH"), locales.path());
    environment.insert(QStringLiteral("LC_ALL"), QStringLiteral("zh_CN.GBK"));
    const childprocess::Result child = childprocess::run("system-codec", {}, environment);
    QVERIFY2(child.succeeded(), child.errors.constData());
    QCOMPARE(QString::fromUtf8(child.out), QString::fromUtf8("charset GBK\n"
                                                             "encoded d6 d0 ce c4\n"
                                                             "decoded 中文\n"
                                                             "split |中文\n"));
}

void TestCodec::noLocaleMeansUtf8_data()
{
    QTest::addColumn<QString>("locale");
    QTest::newRow("nothing set") << QString();
    QTest::newRow("C") << u"C"_s;
    QTest::newRow("POSIX") << u"POSIX"_s;
}

// Started from a container, a CI job or env -i, the gateway's UTF-8 must not decode as ASCII.
void TestCodec::noLocaleMeansUtf8()
{
    QFETCH(QString, locale);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // All are removed first, since a UTF-8 locale inherited from the developer's session would let
    // the test pass without trying the fallback.
    for (const QString &name : {u"LC_ALL"_s, u"LC_CTYPE"_s, u"LANG"_s, u"LANGUAGE"_s})
        environment.remove(name);
    if (!locale.isEmpty())
        environment.insert(u"LC_ALL"_s, locale);
    const childprocess::Result child = childprocess::run("system-codec", {}, environment);
    QVERIFY2(child.succeeded(), child.errors.constData());
    QCOMPARE(child.out.split('\n').value(0), QByteArray("charset UTF-8"));
    // The locale's name decides, not the charset: the same ANSI_X3.4-1968 becomes UTF-8 under C
    // and stays as it is under en_US.
    QCOMPARE(Codec::localeCharset("C", "ANSI_X3.4-1968"), QByteArray("UTF-8"));
    // A real locale's set rules, ASCII too.
    QCOMPARE(Codec::localeCharset("en_US", "ANSI_X3.4-1968"), QByteArray("ANSI_X3.4-1968"));
}

QM_TEST_MAIN_WITH_CHILDREN(QCoreApplication, TestCodec, reportSystemCodec)
#include "tst_codec.moc"
