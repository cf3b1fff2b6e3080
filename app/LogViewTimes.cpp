// The time gutter's wiring: the times of day or the reply times shown, or neither, and the
// gutter told which lines are in view.
#include "LogView.h"

#include "exceptions/Guard.h"

#include <QScrollBar>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextLayout>

namespace app {

LogView::Gutter LogView::gutterShown() const
{
    if (!m_gutter)
        return Gutter::None;
    return m_gutter->shows() == TimeGutter::Shows::TimeOfDay ? Gutter::Times : Gutter::ReplyTimes;
}

void LogView::setTimesShown(bool shown)
{
    if (shown)
        showGutter(Gutter::Times);
    else if (timesShown())
        showGutter(Gutter::None);
}

void LogView::setReplyTimesShown(bool shown)
{
    if (shown)
        showGutter(Gutter::ReplyTimes);
    else if (replyTimesShown())
        showGutter(Gutter::None);
}

void LogView::showGutter(Gutter gutter)
{
    if (gutter == gutterShown())
        return;
    // The view keeps the row at its top there as every line wraps anew (the row that then holds
    // the character that was at the top, also inside a line of many screens), or its end if it
    // shows it.
    QScrollBar &bar = *verticalScrollBar();
    const bool atEnd = bar.value() == bar.maximum();
    const QTextCursor topCharacter = cursorForPosition(QPoint(0, 0));
    const int topLine = topCharacter.blockNumber();
    const int topOffset = topCharacter.positionInBlock();
    m_gutter.reset();
    if (gutter != Gutter::None) {
        const bool replies = gutter == Gutter::ReplyTimes;
        m_gutter = std::make_unique<TimeGutter>(
            this,
            [this, replies](int top, int bottom, const auto &line) { visibleTimes(top, bottom, replies, line); },
            replies ? TimeGutter::Shows::ReplyTime : TimeGutter::Shows::TimeOfDay);
        exceptions::connectGuarded(this, &QPlainTextEdit::updateRequest, m_gutter.get(),
                                   [gutter = m_gutter.get()](const QRect &area, int dy) { gutter->followText(area, dy); });
        m_gutter->show();
    }
    // The text narrows or widens, which lays every line out again: the lines off screen let
    // those layouts go once the view has settled.
    placeMargins();
    if (atEnd && !findOpen()) {
        bar.setValue(bar.maximum());
    } else {
        // Lines not laid out again yet count one row each, as the bar counts them; the top line
        // is laid out to find the row.
        const QTextBlock top = document()->findBlockByNumber(topLine);
        if (top.isValid()) {
            blockBoundingRect(top);
            const QTextLine row = top.layout()->lineForTextPosition(topOffset);
            bar.setValue(top.firstLineNumber() + (row.isValid() ? row.lineNumber() : 0));
        }
    }
    m_release.restart();
    releaseLayouts(document()->findBlockByLineNumber(bar.value() + 6 * bar.pageStep()).blockNumber() + 1);
}

void LogView::visibleTimes(int top, int bottom, bool replies,
                           const std::function<void(const TimeGutter::VisibleLine &)> &line)
{
    QTextBlock block = firstVisibleBlock();
    qreal blockTop = blockBoundingGeometry(block).translated(contentOffset()).top();
    while (block.isValid() && blockTop <= bottom) {
        const qreal height = blockBoundingRect(block).height();
        if (blockTop + height >= top) {
            if (const auto time = replies ? m_chunks.replyOf(block) : m_chunks.timeOf(block))
                line({*time, qRound(blockTop)});
        }
        blockTop += height;
        block = block.next();
    }
}

} // namespace app
