#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QtGlobal>

#include <array>
#include <limits>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

class QTextBlock;
class QTextDocument;

namespace app {

// What each line of a log came as: the chunk it was added from (a read of the receive log, a
// send of the send log), with the chunk's time, its reply time if any, and its bytes as they
// went over the wire. Every line of one chunk (a read holding line breaks makes several) names
// that chunk in its block state; a line the user typed names none.
//
// The chunks live in pages of a few thousand (time, reply time and length, 12 bytes a chunk),
// their bytes one after the other in blocks of 64 KiB: adding a chunk costs its bytes and 12
// bytes more, never a copy of what is kept, and clear() lets them all go at once.
class LineChunks
{
public:
    LineChunks();
    ~LineChunks();

    // Gives every line from first to last a new chunk: its time when (milliseconds since the
    // epoch), its reply time (nanoseconds) and its bytes. The line after last, left open for
    // typing, has none.
    void add(QTextBlock first, const QTextBlock &last, qint64 when, std::optional<qint64> replyNs, QByteArrayView bytes);
    // Forgets every chunk (the log was emptied); the document's first line, the one left, names
    // none any more.
    void clear(QTextDocument &document);

    // The chunk a line came with, or -1 for one the user typed.
    qint64 chunkOf(const QTextBlock &line) const;
    qint64 count() const { return m_count; }
    // The bytes kept, all chunks together.
    qint64 byteCount() const { return m_bytes; }

    qint64 timeOf(qint64 chunk) const;
    std::optional<qint64> replyOf(qint64 chunk) const;
    qint64 sizeOf(qint64 chunk) const;
    // Up to most of the chunk's bytes, from its start.
    QByteArray bytesOf(qint64 chunk, qint64 most) const;

    std::optional<qint64> timeOf(const QTextBlock &line) const;
    std::optional<qint64> replyOf(const QTextBlock &line) const;

private:
    static constexpr int pageBits = 12;
    static constexpr qint64 pageSize = qint64(1) << pageBits;
    static constexpr int groupBits = 6;
    static constexpr int blockBits = 16;
    static constexpr qint64 blockSize = qint64(1) << blockBits;
    // A value that does not fit its 32 bits is kept apart, in order of the chunks.
    static constexpr quint32 noReply = 0xFFFFFFFF;
    static constexpr quint32 replyApart = 0xFFFFFFFE;
    static constexpr qint32 timeApart = std::numeric_limits<qint32>::min();
    static constexpr quint32 sizeApart = 0xFFFFFFFF;

    struct Page
    {
        std::array<qint32, pageSize> time;   // milliseconds since the log's first time
        std::array<quint32, pageSize> reply; // nanoseconds
        std::array<quint32, pageSize> size;
        // Where each group of 64 chunks starts among the bytes kept.
        std::array<qint64, (pageSize >> groupBits)> start;
    };
    using Apart = std::vector<std::pair<qint64, qint64>>;
    static std::optional<qint64> apart(const Apart &values, qint64 chunk);
    const Page &page(qint64 chunk) const { return *m_pages[size_t(chunk >> pageBits)]; }
    qint64 startOf(qint64 chunk) const;
    void keep(QByteArrayView bytes);

    std::vector<std::unique_ptr<Page>> m_pages;
    std::vector<std::unique_ptr<char[]>> m_blocks;
    Apart m_timesApart, m_repliesApart, m_sizesApart;
    qint64 m_count = 0;
    qint64 m_bytes = 0;
    qint64 m_base = 0;
};

} // namespace app
