#include "ExpectMatcher.h"

#include <algorithm>

namespace runner {

namespace {

// Qt's search first hashes the target and as much of the text, which costs more than a reply
// of a few characters takes to compare directly. Short spans are compared directly: however
// the text repeats the target's start, that is a few thousand comparisons at most.
qsizetype find(QStringView text, QStringView target, qsizetype from)
{
    constexpr qsizetype shortSpan = 64;
    if (text.size() - from > shortSpan)
        return text.indexOf(target, from);
    const char16_t *const begin = text.utf16();
    const char16_t *const end = begin + text.size();
    const char16_t *const found =
        std::search(begin + from, end, target.utf16(), target.utf16() + target.size());
    return found == end ? -1 : found - begin;
}

} // namespace

void ExpectMatcher::setTarget(const QString &target)
{
    m_target = target;
    m_matchEnd = -1;
    m_searched = 0;
    search();
}

void ExpectMatcher::feed(QStringView text)
{
    m_buffer += text;
    search();
}

void ExpectMatcher::search()
{
    if (m_matchEnd >= 0)
        return;
    if (!m_target.isEmpty()) {
        // A match not found before may still end in the new text: start the length of the
        // target, less one, before the end of what was searched.
        const qsizetype from = qMax<qsizetype>(0, m_searched - (m_target.size() - 1));
        const qsizetype at = find(m_buffer, m_target, from);
        if (at >= 0) {
            m_matchEnd = at + m_target.size();
            return;
        }
        m_searched = m_buffer.size();
    }
    // Let the front go once it is twice what is needed, so that trimming costs little per
    // character.
    const qsizetype keep = qMax(reportTail, m_target.size());
    if (m_buffer.size() > 2 * keep) {
        const qsizetype drop = m_buffer.size() - keep;
        m_buffer.remove(0, drop);
        m_dropped += drop;
        m_searched = qMax<qsizetype>(0, m_searched - drop);
    }
}

void ExpectMatcher::consume()
{
    if (m_matchEnd < 0)
        return;
    m_buffer.remove(0, m_matchEnd);
    m_dropped = 0;
    m_matchEnd = -1;
    m_searched = 0;
}

void ExpectMatcher::discard()
{
    m_buffer.clear();
    m_dropped = 0;
    m_matchEnd = -1;
    m_searched = 0;
}

QStringView ExpectMatcher::receivedTail() const
{
    const QStringView all = m_buffer;
    return all.size() > reportTail ? all.last(reportTail) : all;
}

} // namespace runner
