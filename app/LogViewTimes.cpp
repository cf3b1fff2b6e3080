// The time gutter's wiring: shown or hidden, and told which lines are in view.
#include "LogView.h"

#include "exceptions/Guard.h"

#include <QScrollBar>
#include <QTextBlock>
#include <QTextDocument>

namespace app {

void LogView::setTimesShown(bool shown)
{
    if (shown == timesShown())
        return;
    // The view keeps its line at the top as every line wraps anew, or its end if it shows it.
    QScrollBar &bar = *verticalScrollBar();
    const bool atEnd = bar.value() == bar.maximum();
    const int topLine = firstVisibleBlock().blockNumber();
    if (shown) {
        m_gutter = std::make_unique<TimeGutter>(
            this, [this](int top, int bottom, const auto &line) { visibleTimes(top, bottom, line); });
        exceptions::connectGuarded(this, &QPlainTextEdit::updateRequest, m_gutter.get(),
                                   [gutter = m_gutter.get()](const QRect &area, int dy) { gutter->followText(area, dy); });
        m_gutter->show();
    } else {
        m_gutter.reset();
    }
    // The text narrows or widens, which lays every line out again: the lines off screen let
    // those layouts go once the view has settled.
    placeMargins();
    if (atEnd && !findOpen()) {
        bar.setValue(bar.maximum());
    } else {
        // Lines not laid out again yet count one row each, as the bar counts them.
        const QTextBlock top = document()->findBlockByNumber(topLine);
        if (top.isValid())
            bar.setValue(top.firstLineNumber());
    }
    m_release.restart();
    releaseLayouts(document()->findBlockByLineNumber(bar.value() + 6 * bar.pageStep()).blockNumber() + 1);
}

void LogView::visibleTimes(int top, int bottom, const std::function<void(const TimeGutter::VisibleLine &)> &line)
{
    QTextBlock block = firstVisibleBlock();
    qreal blockTop = blockBoundingGeometry(block).translated(contentOffset()).top();
    while (block.isValid() && blockTop <= bottom) {
        const qreal height = blockBoundingRect(block).height();
        if (blockTop + height >= top) {
            if (const auto when = m_times.of(block))
                line({*when, qRound(blockTop)});
        }
        blockTop += height;
        block = block.next();
    }
}

} // namespace app
