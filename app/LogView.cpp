// The log itself: its construction, and the append of a text as new lines at its end, shown at
// once or when the frame's timer fires.
#include "LogView.h"

#include "LogCapture.h"
#include "LogFind.h"
#include "LogLayout.h"
#include "LogScrollBar.h"
#include "LogSearch.h"

#include "exceptions/Guard.h"
#include "link/Shown.h"

#include <QDateTime>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>

namespace app {

LogView::LogView(QWidget *parent) : QPlainTextEdit(parent)
{
    // A layout of our own, so that a line of any length is laid out in a time that grows with
    // its length alone.
    auto *document = new QTextDocument(this);
    auto *layout = new LogLayout(document);
    // What the view gives the plain-text layout as its width.
    layout->setWidthSource([this] { return lineWrapMode() == WidgetWidth ? qreal(viewport()->width()) : 0; });
    document->setDocumentLayout(layout);
    setDocument(document);
    m_end = QTextCursor(document);
    // Emptied, by 清空 or by the user's own edit: the chunks of its lines go with them.
    exceptions::connectGuarded(document, &QTextDocument::contentsChange, this, [this] {
        if (this->document()->isEmpty() && m_chunks.count() > 0)
            m_chunks.clear(*this->document());
    });
    // Log lines are laid out as they arrive, and shaping them was half of their layout: Latin,
    // Chinese and control pictures need no shaping (no ligatures or kerning in a log); scripts
    // that do are still shaped.
    QFont unshaped;
    unshaped.setStyleStrategy(QFont::PreferNoShaping);
    setFont(unshaped);

    m_frame.setSingleShot(true);
    m_frame.setTimerType(Qt::PreciseTimer);
    exceptions::connectGuarded(&m_frame, &QTimer::timeout, this, [this] { showAppends(); });
    // A bar that repaints only when its drawing changes: following the end moves its range and
    // value with every line, its handle seldom.
    LogScrollBar::install(*this);
    // The bar paints on a background of its own, the colour its container would paint there: a
    // repaint of the bar then stops at the container instead of repainting what lies behind it
    // (the group box around the log).
    if (QWidget *container = verticalScrollBar()->parentWidget(); container && container != this)
        container->setAutoFillBackground(true);
}

LogView::~LogView()
{
    // The window is going away: everything captured is written and synced before it goes.
    exceptions::guarded([&] {
        if (m_capture)
            m_capture->finishAtExit();
    });
}

void LogView::appendVisible(const QString &text)
{
    appendVisible(text, QDateTime::currentMSecsSinceEpoch());
}

void LogView::appendVisible(const QString &text, qint64 when, std::optional<qint64> replyNs, QByteArrayView bytes)
{
    QTextDocument &doc = *document();
    // The document keeps m_end at its end through every edit, the user's and a clear included.
    Q_ASSERT(m_end.position() == doc.characterCount() - 1);
    const int start = m_end.position();
    // The line the text goes into, the last: its handle stays valid as lines are added after
    // it. It is empty exactly when the log is empty or ends with a line break.
    const QTextBlock insertion = doc.lastBlock();
    const bool lineOpen = insertion.length() > 1;

    // The line and its breaks go in as one insertion: each separate call looks up the end, the
    // block and the formats in the document's trees again, and those lookups are what grows
    // with the log's length.
    QString line;
    line.reserve(text.size() + 2);
    if (lineOpen)
        line += u'\n';
    gateway::appendShown(line, text, gateway::LineEnds::Break);
    if (!lineOpen || text.isEmpty())
        line += u'\n';

    if (m_unheardBlockCount < 0) {
        m_unheardBlockCount = doc.blockCount();
        m_unheardCursorPosition = textCursor().position();
    }
    {
        // One edit block, and neither the view nor the document's listeners told: the log is
        // laid out, scrolled and repainted for all the appends of a frame at once, and the
        // listeners hear of them once then (tellListeners). The view must hear again before it
        // is brought up to date, which may happen at once below.
        const QSignalBlocker quietLayout(doc.documentLayout());
        const QSignalBlocker quietDocument(&doc);
        m_end.beginEditBlock();
        // The log's text has the document's default format throughout; given, it needs no lookup.
        m_end.insertText(line, QTextCharFormat());
        m_end.endEditBlock();
    }
    // The lines added: the first starts after the open line's break, the last ends before the
    // insertion's own break (after an open line there is none, and the last line is the log's).
    const QTextBlock first = lineOpen ? insertion.next() : insertion;
    const QTextBlock last = line.endsWith(u'\n') ? doc.lastBlock().previous() : doc.lastBlock();
    m_chunks.add(first, last, when, replyNs, bytes);
    if (m_capture) {
        // The lines added are the text inserted, without the open line's break before them and
        // the break after them.
        QStringView added(line);
        if (lineOpen)
            added = added.sliced(1);
        if (added.endsWith(u'\n'))
            added.chop(1);
        captureLines(added, when, replyNs);
    }
    appendsMade(start);
}

void LogView::appendsMade(int firstPosition)
{
    m_unshownFrom = m_unshownFrom < 0 ? firstPosition : qMin(m_unshownFrom, firstPosition);
    // The first append a frame or more after the last update is shown at once, later ones
    // when a frame has passed since that update.
    if (m_frame.isActive())
        return;
    const qint64 since = m_lastShown.isValid() ? m_lastShown.elapsed() : frameMs;
    if (since >= frameMs)
        showAppends();
    else
        m_frame.start(int(frameMs - since));
}

void LogView::resizeEvent(QResizeEvent *event)
{
    exceptions::guarded([&] {
        QPlainTextEdit::resizeEvent(event);
        placeMargins();
    });
}

void LogView::placeMargins()
{
    const int left = m_gutter ? m_gutter->preferredWidth() : 0;
    const int bottom = m_find ? m_find->sizeHint().height() : 0;
    setViewportMargins(left, 0, 0, bottom);
    // Beside and below the text, never over the scroll bar.
    const QRect text = viewport()->geometry();
    if (m_gutter)
        m_gutter->setGeometry(text.left() - left, text.top(), left, text.height());
    if (m_find)
        m_find->setGeometry(text.left() - left, text.bottom() + 1, text.width() + left, bottom);
}

} // namespace app
