// Following the end by a few lines: the pane moved only where it has text.
#include "LogView.h"

#include <QScopeGuard>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextLayout>

#include <cmath>
#include <optional>

namespace app {

bool LogView::drawsOnlyText() const
{
    return !hasFocus() && !textCursor().hasSelection() && extraSelections().isEmpty();
}

int LogView::textReach(qreal textRight) const
{
    // Glyphs may reach past their advance by a pixel or two.
    return qCeil(textRight) + fontMetrics().averageCharWidth();
}

// Following the end, the view moves by the lines added: Qt moves the whole pane, in the
// window's image and twice on the X server (in its copy of the window, then onto the screen),
// and repaints the row the move uncovers at its bottom. But a log of short replies has text at
// its left only, and below the lines added nothing but the empty last line: the pane is moved
// only as far right as its text reaches, and only above where the lines added start, which
// uncovers just the place of those lines, painted anyway. What is left where it stood is blank
// before and after. Not when the view shows a cursor, a selection or highlights, which may
// reach further. When a paint has already shown the lines added in their place before the
// move, the part moved reaches down to the pane's bottom, still only as far right as the text.
bool LogView::scrollTextOnly(int firstAdded)
{
    QWidget &view = *viewport();
    QScrollBar &bar = *verticalScrollBar();
    const int lines = bar.maximum() - bar.value();
    if (firstAdded < 0 || lines <= 0 || lines > bar.pageStep() || !drawsOnlyText() || !view.updatesEnabled()
        || !view.isVisible())
        return false;
    // Updates are held below as setUpdatesEnabled(false) would hold them; it would hold a
    // child's too, and there are none.
    for (const QObject *child : view.children()) {
        if (child->isWidgetType())
            return false;
    }
    const QTextBlock first = document()->findBlock(firstAdded);
    const QTextBlock top = firstVisibleBlock();
    if (!first.isValid() || !top.isValid())
        return false;
    // One walk from the view's top line to the log's end, which the view shows once it has
    // followed it: where the first added line stands, and how far right the text of the lines
    // shown before the move or after it reaches.
    const qreal topBefore = blockBoundingGeometry(top).translated(contentOffset()).top();
    std::optional<qreal> firstTop;
    qreal textRight = 0;
    qreal lineTop = topBefore;
    for (QTextBlock line = top; line.isValid(); line = line.next()) {
        if (line == first)
            firstTop = lineTop;
        const qreal height = blockBoundingRect(line).height(); // lays the line out if it is not
        // Lines of a fractional height move the text by fractions of a pixel, which Qt's own
        // move carries over to the next one.
        if (height != std::round(height))
            return false;
        lineTop += height;
        const QTextLayout &layout = *line.layout();
        for (int row = 0; row < layout.lineCount(); ++row)
            textRight = qMax(textRight, layout.lineAt(row).naturalTextRect().right());
    }
    // Lines added above the view (a frame of a flood) are painted from its top anyway.
    if (!firstTop || *firstTop < 0)
        return false;
    const int bottom = m_unshownPainted ? view.height() : qMin(view.height(), qCeil(*firstTop));
    {
        // With the viewport's updates held the view takes its new top line without moving
        // anything; re-enabling them with setUpdatesEnabled(true) would repaint the whole pane.
        view.setAttribute(Qt::WA_UpdatesDisabled);
        const auto release = qScopeGuard([&] { view.setAttribute(Qt::WA_UpdatesDisabled, false); });
        bar.setValue(bar.maximum());
    }
    const QPointF offset = contentOffset();
    const qreal moved = blockBoundingGeometry(top).translated(offset).top() - topBefore;
    const int dy = qRound(moved);
    if (!qFuzzyCompare(moved + 1, qreal(dy) + 1)) {
        // A line of a fractional height (a fallback font's): pixels cannot move by that much.
        view.update();
        emit updateRequest(view.rect(), 0);
        return true;
    }
    const int right = qMin(view.width(), textReach(offset.x() + textRight));
    if (dy != 0)
        view.scroll(0, dy, QRect(0, 0, right, bottom));
    emit updateRequest(view.rect(), dy);
    return true;
}

} // namespace app
