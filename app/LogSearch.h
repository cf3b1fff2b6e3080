#pragma once

#include <QObject>
#include <QString>
#include <QTimer>

#include <optional>
#include <vector>

class QTextDocument;

namespace app {

// Finds a text in a log's document, without regard to case, and keeps the positions of the
// matches in order. The document is searched in slices of a few milliseconds off a zero timer,
// so that typing never waits on a long log; an edit searches again from the changed line on.
// It knows nothing of a view: it says which match is selected, and the view shows it.
class LogSearch : public QObject
{
    Q_OBJECT

public:
    enum Direction { Forward, Backward };

    explicit LogSearch(QTextDocument &document, QObject *parent = nullptr);

    // Looks for text from now on; the first match at or after from is selected once found.
    void setText(const QString &text, int from);
    const QString &text() const { return m_needle; }
    // Whether a match is the current one.
    bool hasCurrent() const { return m_current.has_value(); }

    // Selects the next or previous match, wrapping round at either end, from the current match
    // or, without one, from the position from; once the pass has found it if it has not yet.
    void step(Direction direction, int from);

    // Whether every line has been searched for the text.
    bool complete() const;
    // "3 / 120", "3 / 120+" while the pass goes on, "0 / 0" without a match.
    QString countText() const;
    // The starts of the matches in [from, to) (to < 0: to the end), at most most of them.
    std::vector<int> matchesIn(int from, int to, std::size_t most) const;

signals:
    // The match at position, length characters long, is now the current one.
    void selected(int position, int length);
    // The count or the current match may have changed.
    void countChanged();
    // Matches were found, or the text changed: the highlighted ones may differ.
    void matchesChanged();

private:
    void documentChanged(int from);
    void searchSlice();
    bool resolvePending();
    void select(std::size_t index);

    QTextDocument &m_document;
    QString m_needle;
    std::vector<int> m_matches;   // positions of the matches found, in order
    int m_searchedBlocks = 0;     // the lines above this one have been searched
    std::optional<std::size_t> m_current;
    std::optional<Direction> m_pending;
    int m_pendingFrom = 0;        // where a pending step starts
    QTimer m_slice;
};

} // namespace app
