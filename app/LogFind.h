#pragma once

#include <QTimer>
#include <QWidget>

#include <optional>
#include <vector>

class QLabel;
class QLineEdit;
class QToolButton;

namespace app {

class LogView;

// The find bar at the bottom of a log's pane: a text to find, without regard to case, the
// matches counted, the current one selected and scrolled into view, the visible ones
// highlighted. The log is searched in slices of a few milliseconds, so that typing never
// waits on a long log; until a pass is complete the count ends in "+".
class LogFind : public QWidget
{
public:
    enum Direction { Forward, Backward };

    explicit LogFind(LogView &log);
    ~LogFind() override;

    void focusField();
    QLineEdit &field() const { return *m_field; }
    // "3 / 120", "3 / 120+" while the pass goes on, "0 / 0" without a match.
    QString countText() const;
    // Whether every line has been searched for the current text.
    bool complete() const;

    // Selects the next or previous match, wrapping round at either end; once the pass has
    // found it if it has not yet.
    void step(Direction direction);
    // The highlighted matches follow the view.
    void viewMoved();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void textChanged(const QString &text);
    void documentChanged(int from, int charsRemoved, int charsAdded);
    void searchSlice();
    bool resolvePending();
    void select(std::size_t index);
    void showCount();

    LogView &m_log;
    QLineEdit *m_field;
    QLabel *m_count;
    QToolButton *m_previous;
    QToolButton *m_next;
    QToolButton *m_close;

    QString m_needle;
    std::vector<int> m_matches;   // positions of the matches found, in order
    int m_searchedBlocks = 0;     // the lines above this one have been searched
    std::optional<std::size_t> m_current;
    std::optional<Direction> m_pending;
    int m_pendingFrom = 0;        // where a pending step starts
    QTimer m_slice;
    std::vector<int> m_highlighted;
};

} // namespace app
