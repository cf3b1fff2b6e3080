// The find bar wired to the search, the match shown and the matches in view highlighted.
#include "LogView.h"

#include "LogFind.h"
#include "LogSearch.h"

#include "exceptions/Guard.h"

#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>

#include <utility>

namespace app {

namespace {

// Highlighting stops at this many matches in view.
constexpr std::size_t highlightedAtMost = 1000;

} // namespace

void LogView::openFind()
{
    if (!m_find) {
        m_search = std::make_unique<LogSearch>(*document());
        m_find = std::make_unique<LogFind>(this);
        LogSearch *search = m_search.get();
        LogFind *bar = m_find.get();
        exceptions::connectGuarded(bar, &LogFind::textChanged, search, [this, search](const QString &text) {
            // As the user types, the first match from where the selection starts is selected.
            search->setText(text, textCursor().selectionStart());
            dropMatchShown();
        });
        exceptions::connectGuarded(bar, &LogFind::nextRequested, search,
                                   [this, search] { search->step(LogSearch::Forward, textCursor().selectionStart()); });
        exceptions::connectGuarded(bar, &LogFind::previousRequested, search,
                                   [this, search] { search->step(LogSearch::Backward, textCursor().selectionStart()); });
        // Not at once: the bar is still handling the key or click that asked.
        exceptions::connectGuarded(bar, &LogFind::closeRequested, this,
                                   [this] { exceptions::postGuarded(this, [this] { closeFind(); }); });
        exceptions::connectGuarded(search, &LogSearch::selected, this,
                                   [this](int position, int length) { showMatch(position, length); });
        exceptions::connectGuarded(search, &LogSearch::countChanged, bar, [this, bar, search] {
            bar->showCount(search->countText());
            dropMatchShown();
        });
        exceptions::connectGuarded(search, &LogSearch::matchesChanged, this, &LogView::highlightMatches);
        exceptions::connectGuarded(verticalScrollBar(), &QScrollBar::valueChanged, search,
                                   [this] { highlightMatches(); });
        bar->showCount(search->countText());
        placeMargins();
        bar->show();
    }
    m_find->focusField();
}

void LogView::closeFind()
{
    if (!m_find)
        return;
    m_find.reset();
    m_search.reset();
    m_highlighted.clear();
    m_matchShown.reset();
    setExtraSelections({});
    placeMargins();
    setFocus();
    // Following the end again.
    QScrollBar &bar = *verticalScrollBar();
    bar.setValue(bar.maximum());
}

void LogView::showMatch(int position, int length)
{
    QTextCursor match(document());
    match.setPosition(position);
    match.setPosition(position + length, QTextCursor::KeepAnchor);
    setTextCursor(match);
    m_matchShown = {position, length};
    ensureCursorVisible();
}

// With no current match (none for the text now looked for, or the match gone), the one shown
// last is no longer selected; a selection the user made since stays.
void LogView::dropMatchShown()
{
    if (!m_search || m_search->hasCurrent() || !m_matchShown)
        return;
    const auto [position, length] = *std::exchange(m_matchShown, std::nullopt);
    QTextCursor cursor = textCursor();
    if (cursor.selectionStart() == position && cursor.selectionEnd() == position + length) {
        cursor.setPosition(position);
        setTextCursor(cursor);
    }
}

// The matches in view are highlighted whole: a change of the text found changes what each
// highlight covers even where the matches start at the same places.
void LogView::highlightMatches()
{
    std::vector<int> shown;
    const qsizetype length = m_search ? m_search->text().size() : 0;
    if (length > 0) {
        // From the first character in view, or a match that starts before it and reaches into
        // view, through the last: a line may wrap over many screens.
        const QRect view = viewport()->rect();
        const int from = qMax(0, cursorForPosition(view.topLeft()).position() - int(length) + 1);
        const int to = cursorForPosition(view.bottomRight()).position() + 1;
        shown = m_search->matchesIn(from, to, highlightedAtMost);
    }
    if (shown == m_highlighted && length == m_highlightedLength)
        return;
    m_highlighted = std::move(shown);
    m_highlightedLength = length;
    QList<QTextEdit::ExtraSelection> selections;
    selections.reserve(qsizetype(m_highlighted.size()));
    QTextCharFormat format;
    format.setBackground(QColor(255, 222, 0));
    format.setForeground(Qt::black);
    for (const int at : m_highlighted) {
        QTextCursor cursor(document());
        cursor.setPosition(at);
        cursor.setPosition(at + int(length), QTextCursor::KeepAnchor);
        selections.append({cursor, format});
    }
    setExtraSelections(selections);
}

} // namespace app
