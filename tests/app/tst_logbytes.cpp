// The bytes each line of a log keeps: the chunk it came as, its time, reply time and bytes,
// across the store's pages and blocks, and gone with the lines when the log is emptied.
#include "LogChunks.h"
#include "LogView.h"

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

QTEST_MAIN(TestLogBytes)
#include "tst_logbytes.moc"
