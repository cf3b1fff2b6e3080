/*
 * Searches a document line by line in timed slices and steps through the matches found so far.
 * setText and edits set the line the pass goes on from; searchSlice continues there and restarts
 * its timer until the last line is done. A step is stored as pending and carried out at once if
 * the matches found suffice, otherwise after a later slice. The match list stays sorted because
 * lines are searched from the top down and an edit cuts off its tail; the binary searches depend
 * on that.
 */
#include "LogSearch.h"

#include "exceptions/Guard.h"

#include <QElapsedTimer>
#include <QTextBlock>
#include <QTextDocument>

#include <algorithm>

namespace app {

namespace {

// A slice of the search leaves the rest of a frame to the window.
constexpr qint64 sliceMs = 8;

} // namespace

LogSearch::LogSearch(QTextDocument &document, QObject *parent) : QObject(parent), m_document(document)
{
    m_slice.setSingleShot(true);
    exceptions::connectGuarded(&m_slice, &QTimer::timeout, this, [this] { searchSlice(); });
    exceptions::connectGuarded(&document, &QTextDocument::contentsChange, this,
                               [this](int from, int, int) { documentChanged(from); });
}

bool LogSearch::complete() const
{
    return m_needle.isEmpty() || m_searchedBlocks >= m_document.blockCount();
}

QString LogSearch::countText() const
{
    const QString total = QString::number(m_matches.size()) + (complete() ? QString() : QStringLiteral("+"));
    return QStringLiteral("%1 / %2").arg(m_current ? qsizetype(*m_current) + 1 : 0).arg(total);
}

std::vector<int> LogSearch::matchesIn(int from, int to, std::size_t most) const
{
    if (m_needle.isEmpty())
        return {};
    const auto begin = std::lower_bound(m_matches.begin(), m_matches.end(), from);
    auto end = to >= 0 ? std::lower_bound(begin, m_matches.end(), to) : m_matches.end();
    if (std::size_t(end - begin) > most)
        end = begin + std::ptrdiff_t(most);
    return {begin, end};
}

void LogSearch::setText(const QString &text, int from)
{
    m_needle = text;
    m_matches.clear();
    m_searchedBlocks = 0;
    m_current.reset();
    m_pending.reset();
    if (!m_needle.isEmpty()) {
        m_pending = Forward;
        m_pendingFrom = from;
        searchSlice();
    } else {
        m_slice.stop();
        emit countChanged();
        emit matchesChanged();
    }
}

void LogSearch::documentChanged(int from)
{
    if (m_needle.isEmpty())
        return;
    // The lines from the changed one on are searched again; what was found above stays.
    const QTextBlock changed = m_document.findBlock(from);
    const int line = changed.isValid() ? changed.blockNumber() : 0;
    if (line < m_searchedBlocks) {
        const int start = changed.isValid() ? changed.position() : 0;
        m_matches.erase(std::lower_bound(m_matches.begin(), m_matches.end(), start), m_matches.end());
        if (m_current && *m_current >= m_matches.size())
            m_current.reset();
        m_searchedBlocks = line;
    }
    if (!m_slice.isActive())
        m_slice.start(0);
    emit countChanged();
}

void LogSearch::searchSlice()
{
    QElapsedTimer slice;
    slice.start();
    // Not 0 here: setText stops the timer for an empty text and documentChanged does not start it.
    // With 0 the inner loop would never move on.
    const qsizetype length = m_needle.size();
    QTextBlock line = m_document.findBlockByNumber(m_searchedBlocks);
    int checked = 0;
    for (; line.isValid(); line = line.next()) {
        const QString text = line.text();
        // Matches do not overlap: "aa" is found in "aaaa" at 0 and 2.
        for (qsizetype at = text.indexOf(m_needle, 0, Qt::CaseInsensitive); at >= 0;
             at = text.indexOf(m_needle, at + length, Qt::CaseInsensitive))
            m_matches.push_back(line.position() + int(at));
        ++m_searchedBlocks;
        if (++checked % 256 == 0 && slice.elapsed() >= sliceMs)
            break;
    }
    if (!complete())
        m_slice.start(0);
    // A step that selects a match has announced the count already, in select().
    if (!resolvePending())
        emit countChanged();
    emit matchesChanged();
}

// Carries out a step the search had not got far enough for; true if it selected a match. A
// step forward takes the first match found after its start; any other step waits for the
// whole pass, then takes the match before its start, or wraps round.
bool LogSearch::resolvePending()
{
    if (!m_pending)
        return false;
    const auto from = std::lower_bound(m_matches.begin(), m_matches.end(), m_pendingFrom);
    const bool forward = *m_pending == Forward;
    // Later slices add matches further down, so the first one at or after the start is final. A
    // step back could still get a nearer match, and wrapping back needs the last one.
    if (!(forward && from != m_matches.end()) && !complete())
        return false;
    m_pending.reset();
    if (m_matches.empty())
        return false;
    std::size_t index = 0;
    if (forward)
        index = from == m_matches.end() ? 0 : std::size_t(from - m_matches.begin());
    else
        index = from == m_matches.begin() ? m_matches.size() - 1 : std::size_t(from - m_matches.begin()) - 1;
    select(index);
    return true;
}

void LogSearch::step(Direction direction, int from)
{
    if (m_needle.isEmpty())
        return;
    const int at = m_current ? m_matches[*m_current] : from;
    m_pending = direction;
    // Starting at the current match itself would find it again. With matches at 10, 40 and 70 and
    // 40 current, a step forward starts at 41 and gives 70; a step back starts at 40 and takes the
    // one before it, 10.
    m_pendingFrom = direction == Forward && m_current ? at + 1 : at;
    if (!resolvePending())
        emit countChanged();
}

void LogSearch::select(std::size_t index)
{
    m_current = index;
    emit selected(m_matches[index], int(m_needle.size()));
    emit countChanged();
    emit matchesChanged();
}

} // namespace app
