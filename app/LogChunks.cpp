/*
 * Keeps a log's chunks append-only and finds them again by number. add() numbers a chunk by the
 * count so far, fills its entry in the last page, copies its bytes to the end of the last block
 * and writes the number into the text lines' user state. Readers go the other way: chunkOf() turns
 * a line into a number, and shifts and masks turn that into a page entry. A chunk's byte position
 * is summed from the sizes before it, so a size must not change once written.
 */
#include "LogChunks.h"

#include <QTextBlock>
#include <QTextDocument>

#include <algorithm>
#include <cstring>
#include <limits>

namespace app {

LineChunks::LineChunks() = default;
LineChunks::~LineChunks() = default;

void LineChunks::add(QTextBlock line, const QTextBlock &last, qint64 when, std::optional<qint64> replyNs,
                     QByteArrayView bytes)
{
    // A block state is an int: past that many chunks, lines come without (never in a log that
    // fits in memory).
    const bool fits = m_count < std::numeric_limits<int>::max();
    if (fits) {
        const qint64 chunk = m_count;
        // The first chunk after construction or clear() sets the base afresh, so clear() can leave
        // m_base alone.
        if (chunk == 0)
            m_base = when;
        const qint64 in = chunk & (pageSize - 1);
        if (in == 0)
            m_pages.push_back(std::make_unique<Page>());
        Page &to = *m_pages.back();
        // Every 64th chunk notes where its bytes begin, which has to happen before keep() moves
        // m_bytes on.
        if ((in & ((qint64(1) << groupBits) - 1)) == 0)
            to.start[size_t(in >> groupBits)] = m_bytes;
        const qint64 offset = when - m_base;
        // The lowest qint32 is the timeApart marker, hence the strict comparison. Offsets reach
        // about 24.8 days either side of the first time.
        if (offset > std::numeric_limits<qint32>::min() && offset <= std::numeric_limits<qint32>::max()) {
            to.time[size_t(in)] = qint32(offset);
        } else {
            to.time[size_t(in)] = timeApart;
            m_timesApart.emplace_back(chunk, when);
        }
        // The two highest values are markers, so a reply of 4294967294 ns (about 4.29 s) or more
        // goes to the list apart, as does a negative one.
        if (!replyNs) {
            to.reply[size_t(in)] = noReply;
        } else if (*replyNs >= 0 && *replyNs < replyApart) {
            to.reply[size_t(in)] = quint32(*replyNs);
        } else {
            to.reply[size_t(in)] = replyApart;
            m_repliesApart.emplace_back(chunk, *replyNs);
        }
        if (bytes.size() < sizeApart) {
            to.size[size_t(in)] = quint32(bytes.size());
        } else {
            to.size[size_t(in)] = sizeApart;
            m_sizesApart.emplace_back(chunk, bytes.size());
        }
        keep(bytes);
        ++m_count;
    }
    const int state = fits ? int(m_count - 1) : -1;
    for (; line.isValid(); line = line.next()) {
        line.setUserState(state);
        if (line == last)
            break;
    }
    if (QTextBlock open = last.next(); open.isValid())
        open.setUserState(-1);
}

void LineChunks::keep(QByteArrayView bytes)
{
    const char *from = bytes.data();
    qint64 left = bytes.size();
    while (left > 0) {
        // Zero means that there is no block yet or that the last one is exactly full. With m_bytes
        // at 65530, ten bytes split into six for the current block and four for a new one.
        const qint64 in = m_bytes & (blockSize - 1);
        if (in == 0)
            m_blocks.push_back(std::make_unique<char[]>(size_t(blockSize)));
        const qint64 piece = std::min(left, blockSize - in);
        std::memcpy(m_blocks.back().get() + in, from, size_t(piece));
        from += piece;
        left -= piece;
        m_bytes += piece;
    }
}

void LineChunks::clear(QTextDocument &document)
{
    m_pages.clear();
    m_pages.shrink_to_fit();
    m_blocks.clear();
    m_blocks.shrink_to_fit();
    m_timesApart = {};
    m_repliesApart = {};
    m_sizesApart = {};
    m_count = 0;
    m_bytes = 0;
    // Numbering restarts at 0, so a state left on a line would name an unrelated chunk once enough
    // were added.
    for (QTextBlock line = document.firstBlock(); line.isValid(); line = line.next())
        line.setUserState(-1);
}

qint64 LineChunks::chunkOf(const QTextBlock &line) const
{
    const int state = line.userState();
    return state >= 0 && state < m_count ? state : -1;
}

std::optional<qint64> LineChunks::apart(const Apart &values, qint64 chunk)
{
    // add() appends in rising chunk order, which keeps the list sorted for this binary search.
    const auto at = std::lower_bound(values.begin(), values.end(), chunk,
                                     [](const std::pair<qint64, qint64> &value, qint64 c) { return value.first < c; });
    if (at == values.end() || at->first != chunk)
        return std::nullopt;
    return at->second;
}

qint64 LineChunks::timeOf(qint64 chunk) const
{
    // The chunk must lie between 0 and m_count - 1, as page() does not check it.
    const qint32 offset = page(chunk).time[size_t(chunk & (pageSize - 1))];
    return offset == timeApart ? apart(m_timesApart, chunk).value_or(0) : m_base + offset;
}

std::optional<qint64> LineChunks::replyOf(qint64 chunk) const
{
    const quint32 reply = page(chunk).reply[size_t(chunk & (pageSize - 1))];
    if (reply == noReply)
        return std::nullopt;
    return reply == replyApart ? apart(m_repliesApart, chunk) : std::optional<qint64>(reply);
}

qint64 LineChunks::sizeOf(qint64 chunk) const
{
    const quint32 size = page(chunk).size[size_t(chunk & (pageSize - 1))];
    return size == sizeApart ? apart(m_sizesApart, chunk).value_or(0) : qint64(size);
}

qint64 LineChunks::startOf(qint64 chunk) const
{
    // The group's start, then the sizes of the chunks before this one in its group.
    const qint64 group = chunk >> groupBits;
    // Chunk 4230 is entry 134 of page 1, in that page's group 2, which begins at chunk 4224: the
    // sizes of 4224 to 4229 are added. At most 63 sizes are summed.
    qint64 start = page(chunk).start[size_t((chunk & (pageSize - 1)) >> groupBits)];
    for (qint64 before = group << groupBits; before < chunk; ++before)
        start += sizeOf(before);
    return start;
}

QByteArray LineChunks::bytesOf(qint64 chunk, qint64 most) const
{
    qint64 at = startOf(chunk);
    qint64 left = std::min(sizeOf(chunk), most);
    QByteArray bytes;
    bytes.reserve(left);
    while (left > 0) {
        const qint64 in = at & (blockSize - 1);
        const qint64 piece = std::min(left, blockSize - in);
        bytes.append(m_blocks[size_t(at >> blockBits)].get() + in, piece);
        at += piece;
        left -= piece;
    }
    return bytes;
}

std::optional<qint64> LineChunks::timeOf(const QTextBlock &line) const
{
    const qint64 chunk = chunkOf(line);
    return chunk < 0 ? std::nullopt : std::optional(timeOf(chunk));
}

std::optional<qint64> LineChunks::replyOf(const QTextBlock &line) const
{
    const qint64 chunk = chunkOf(line);
    // An empty result covers both a typed line and a chunk that has no reply time.
    return chunk < 0 ? std::nullopt : replyOf(chunk);
}

} // namespace app
