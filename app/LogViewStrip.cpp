// The repaint of the lines a frame added: only their strip, painted at once.
#include "LogView.h"

#include "LogScrollBar.h"

#include <QTextBlock>
#include <QTextDocument>
#include <QTextLayout>

namespace app {

namespace {

// Whether every line after first, through last, is empty.
bool onlyEmptyAfter(const QTextBlock &first, const QTextBlock &last)
{
    for (QTextBlock line = first; line != last;) {
        line = line.next();
        if (!line.isValid() || line.length() > 1)
            return false;
    }
    return true;
}

} // namespace

void LogView::repaintFrom(int position)
{
    const QTextDocument &doc = *document();
    QTextBlock first = doc.findBlock(position);
    if (!first.isValid()) // lines removed since
        first = doc.lastBlock();
    const QPointF offset = contentOffset();
    const QRect area = viewport()->rect();
    // Lines added above the view (a frame of a flood) start the strip at the top: placing
    // them would lay out every line between them and the view.
    const bool firstAbove = first.position() < firstVisibleBlock().position();
    const QRectF firstPlace = firstAbove ? QRectF() : blockBoundingGeometry(first).translated(offset);
    const int top = firstAbove ? area.top() : qMax(area.top(), qFloor(firstPlace.top()));
    if (top > area.bottom())
        return;
    // The empty line after the last one added was blank before and stays so: the strip ends
    // with the last line that has text, or the line the user may be typing in; or the empty
    // line, when the log has focus and its cursor, drawn there now, followed the appends.
    QTextBlock last = doc.lastBlock();
    if (last.length() == 1 && last.previous().isValid() && last.previous().position() >= first.position()
        && !(hasFocus() && textCursor().block() == last))
        last = last.previous();
    // Placed from the first line down, not from the view's top as blockBoundingGeometry() would.
    qreal lastBottom = 0;
    if (firstAbove) {
        lastBottom = blockBoundingGeometry(last).translated(offset).bottom();
    } else {
        lastBottom = firstPlace.bottom();
        for (QTextBlock line = first; line != last && line.isValid();) {
            line = line.next();
            lastBottom += blockBoundingRect(line).height();
        }
    }
    const int bottom = qMin(area.bottom(), qCeil(lastBottom) - 1);
    QRect strip(area.left(), top, area.width(), bottom - top + 1);
    // A new line of one row, in the empty last line's place, with nothing after it but empty
    // lines (a reply ending in a line break): whatever the view scrolled, the pixels that moved
    // to where it now stands are that blank line's, or were uncovered and are painted anyway;
    // so only its text is painted on them. A reply then sends the X server fewer pixels, which
    // it takes in one write with the rest. A log with the focus may show its cursor or text
    // being composed there, and is painted whole.
    if (!firstAbove && first.position() == position && first.layout()->lineCount() == 1 && drawsOnlyText()
        && onlyEmptyAfter(first, last)) {
        const QRectF text = first.layout()->lineAt(0).naturalTextRect().translated(firstPlace.topLeft());
        const int right = textReach(text.right());
        strip = QRect(area.left(), top, qMin(area.width(), right - area.left()),
                      qMin(area.bottom(), qCeil(firstPlace.bottom()) - 1) - top + 1);
    }
    if (m_gutter)
        m_gutter->followText(strip, 0);
    if (auto *bar = dynamic_cast<LogScrollBar *>(verticalScrollBar()))
        bar->catchUp();
    // Painted now, with whatever else of the window waits (the gutter's strip, the bar's
    // handle), rather than from the posted update: the scroll's, the strip's and the bar's
    // requests then reach the X server in one write, and the frame is complete before the event
    // loop turns.
    viewport()->repaint(strip);
}

} // namespace app
