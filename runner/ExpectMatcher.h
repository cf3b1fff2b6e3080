#pragma once

#include <QString>

namespace runner {

// Looks for an expected text in what arrives, chunk by chunk, so that a text split between
// reads still matches. It searches for the next expect's text as soon as that is known, also
// while other steps run before it: an expect covers everything received since the previous one.
// Only what a match could still need and the end kept for a report stay in memory, so a
// flooding gateway costs time, not memory, and each character is searched about once.
class ExpectMatcher
{
public:
    // The text the next expect waits for; empty when no expect follows.
    void setTarget(const QString &target);
    void feed(QStringView text);
    bool met() const { return m_matchEnd >= 0; }
    // Forgets what came up to the end of the match; what followed stays for the next expect.
    void consume();
    // Forgets everything received so far, as after an expect that timed out.
    void discard();

    // What arrived since the previous expect, for a report: its end only, when it is long.
    QStringView receivedTail() const;
    qint64 receivedCount() const { return m_dropped + m_buffer.size(); }

    static constexpr qsizetype reportTail = 1024;

private:
    void search();

    QString m_target;
    QString m_buffer;
    qint64 m_dropped = 0;      // characters let go from the front of the buffer
    qsizetype m_searched = 0;  // the buffer holds no match that ends before this
    qsizetype m_matchEnd = -1; // in the buffer
};

} // namespace runner
