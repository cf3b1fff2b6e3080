#include "ExpectMatcher.h"

namespace runner {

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
        const qsizetype at = m_buffer.indexOf(m_target, from);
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
