// Once a frame: the appends of the frame told to the document's listeners once, and the view
// brought up to date with them, following the end.
#include "LogView.h"

#include "LogCapture.h"
#include "LogScrollBar.h"

#include "exceptions/Guard.h"

#include <QAbstractTextDocumentLayout>
#include <QEvent>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextDocument>

#include <utility>

namespace app {

// The document's signals for the appends since the last frame, as one insertion at the end:
// what its listeners would have heard after each append, heard once.
void LogView::tellListeners()
{
    if (m_unheardBlockCount < 0)
        return;
    const int blocksBefore = std::exchange(m_unheardBlockCount, -1);
    const int cursorBefore = std::exchange(m_unheardCursorPosition, -1);
    QTextDocument &doc = *document();
    const int end = doc.characterCount() - 1;
    // The log may have been cleared since: then only what came after is news.
    const int from = qMin(m_unshownFrom, end);
    if (from >= 0)
        emit doc.contentsChange(from, 0, end - from);
    emit doc.contentsChanged();
    if (doc.blockCount() != blocksBefore)
        emit doc.blockCountChanged(doc.blockCount());
    if (const QTextCursor cursor = textCursor(); cursor.position() != cursorBefore)
        emit doc.cursorPositionChanged(cursor);
}

// What the view would have done after each append, done once for all of them: the range of
// the bar from the document's size, the end shown, the new lines painted.
void LogView::showAppends()
{
    m_frame.stop();
    m_lastShown.start();
    tellListeners();
    const int unshownFrom = std::exchange(m_unshownFrom, -1);

    if (m_capture && m_capture->stopped()) {
        // Stopped by a save that replaced its file, which has told why.
        m_capture.reset();
    } else if (m_capture) {
        if (auto failure = m_capture->flush()) {
            const QString path = m_capture->path();
            m_capture.reset();
            reportCaptureFailure(QStringLiteral("%1: %2").arg(path, failure->reason), failure->linesLost);
        }
    }

    QScrollBar &bar = *verticalScrollBar();
    const LogScrollBar::Held held(&bar);
    QAbstractTextDocumentLayout &layout = *document()->documentLayout();
    emit layout.documentSizeChanged(layout.documentSize());
    // While the user looks for something, the view stays where the search put it.
    if (findOpen()) {
        if (unshownFrom >= 0)
            repaintFrom(unshownFrom);
    } else if (bar.maximum() - bar.value() > 2 * bar.pageStep()) {
        // A jump of more than two screens (a frame of a flood) shows a screen of new lines: the
        // view is painted whole. Moved with its updates held, the view does not measure the
        // jump, which lays out the first two screens of lines it jumps over and leaves the rest
        // unmeasured anyway; a shorter jump is measured whole, as the view would.
        viewport()->setUpdatesEnabled(false);
        bar.setValue(bar.maximum());
        viewport()->setUpdatesEnabled(true);
        viewport()->update();
        emit updateRequest(viewport()->rect(), 0);
        // The lines jumped over count one line each until they are laid out, and the paint lays
        // out those it shows: the next frame follows the end by their real heights and lets the
        // layouts of the lines left behind go, also when no append comes to bring it.
        m_frame.start(frameMs);
    } else {
        if (!scrollTextOnly(unshownFrom))
            bar.setValue(bar.maximum());
        // Scrolling moved what was on screen already; only the lines added are painted anew.
        if (unshownFrom >= 0)
            repaintFrom(unshownFrom);
    }
    m_unshownPainted = false;
    if (m_search)
        highlightMatches();
    releaseLayouts(document()->blockCount());
}

bool LogView::viewportEvent(QEvent *event)
{
    exceptions::guarded([&] {
        // Lines added and not yet followed, painted where they stand before the view moves.
        if (event->type() == QEvent::Paint && m_unshownFrom >= 0)
            m_unshownPainted = true;
    });
    return QPlainTextEdit::viewportEvent(event);
}

} // namespace app
