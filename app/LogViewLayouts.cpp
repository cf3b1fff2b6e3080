#include "LogView.h"

#include <QScrollBar>
#include <QTextBlock>
#include <QTextDocument>

namespace app {

// A line that has been shown keeps its layout (a text engine and its line data, about 350
// bytes) as long as the line exists: over a long run of short replies that is more than the
// lines themselves. The lines the view has moved past let theirs go; the text document makes a
// layout again when a line is shown or edited. The line holding the cursor keeps its own, with
// any text an input method is composing there.
// Painting and placing the cursor lay out the lines of a screen or so around the view again,
// so those keep their layouts, and so do the lines up to keepTo. The bar counts in lines, a
// page being a screen.
void LogView::releaseLayouts(int keepTo)
{
    const QScrollBar &bar = *verticalScrollBar();
    const int keptLines = 3 * bar.pageStep();
    QTextDocument &doc = *document();
    m_release.outside(doc, doc.findBlockByLineNumber(qMax(0, bar.value() - keptLines)).blockNumber(), keepTo,
                      textCursor().blockNumber());
}

} // namespace app
