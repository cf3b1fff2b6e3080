#include "LogView.h"

#include "LogCapture.h"
#include "LogFind.h"
#include "LogLayout.h"
#include "LogScrollBar.h"
#include "LogSave.h"
#include "LogSearch.h"

#include "exceptions/Exceptions.h"
#include "exceptions/Guard.h"
#include "link/Shown.h"

#include <QContextMenuEvent>
#include <QDateTime>
#include <QLineEdit>
#include <QMenu>
#include <QScopeGuard>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextLayout>

#include <cmath>

namespace app {

namespace {

constexpr int frameMs = 16;
// Highlighting stops at this many matches in view.
constexpr std::size_t highlightedAtMost = 1000;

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

void LogView::appendVisible(const QString &text, qint64 when)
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
    m_times.stamp(first, last, when);
    if (m_capture) {
        // The lines added are the text inserted, without the open line's break before them and
        // the break after them.
        QStringView added(line);
        if (lineOpen)
            added = added.sliced(1);
        if (added.endsWith(u'\n'))
            added.chop(1);
        captureLines(added, when);
    }
    appendsMade(start);
}

void LogView::captureLines(QStringView lines, qint64 when)
{
    const QByteArray stamp = dateAndTime(when).toUtf8() + '\t';
    m_capture->add(stamp, lines);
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

QByteArray LogView::fileContents() const
{
    const QTextDocument &doc = *document();
    QString text;
    if (!timesShown()) {
        // The raw text keeps what the log shows (a no-break space stays one); only the
        // document's own line and paragraph separators become LF.
        text = doc.toRawText();
        for (QChar &c : text) {
            if (c == QChar::ParagraphSeparator || c == QChar::LineSeparator)
                c = u'\n';
        }
        // An appended line is followed by a break already; a line typed at the end may not be.
        if (!text.isEmpty() && !text.endsWith(u'\n'))
            text += u'\n';
        return text.toUtf8();
    }
    const QTextBlock last = doc.lastBlock();
    for (QTextBlock line = doc.firstBlock(); line.isValid(); line = line.next()) {
        if (line == last && line.length() <= 1)
            break;
        if (const auto when = m_times.of(line))
            text += dateAndTime(*when);
        text += u'\t';
        QString shown = line.text();
        // A line break typed inside a line starts a line of the file with an empty time.
        shown.replace(QChar::LineSeparator, QStringLiteral("\n\t"));
        text += shown;
        text += u'\n';
    }
    return text.toUtf8();
}

void LogView::saveAs()
{
    const QString path = chooseFile(window(), tr("Save As"), FileUse::Replace);
    if (path.isEmpty())
        return;
    // A capture into the file being replaced, this log's or the other's, writes what waits into
    // it first (the old file goes with them), then goes on at the end of the new one.
    const std::vector<LogCapture *> captures = LogCapture::writingTo(path);
    for (LogCapture *capture : captures) {
        if (auto failure = capture->flush())
            reportCaptureFailure(QStringLiteral("%1: %2").arg(capture->path(), failure->reason), failure->linesLost);
    }
    saveFile(path, fileContents());
    for (LogCapture *capture : captures) {
        if (auto reason = capture->reopen())
            reportCaptureFailure(QStringLiteral("%1: %2").arg(capture->path(), *reason), 0);
    }
}

std::unique_ptr<QMenu> LogView::createContextMenu()
{
    std::unique_ptr<QMenu> menu(createStandardContextMenu());
    menu->addSeparator();
    // Queued: the file dialog's event loop may delete the closed menu, which must not happen
    // while the menu is still handling the click.
    QAction *save = menu->addAction(tr("Save As…"));
    exceptions::connectGuarded(save, &QAction::triggered, this, [this] { saveAs(); }, Qt::QueuedConnection);

    QAction *times = menu->addAction(tr("Show Times"));
    times->setCheckable(true);
    times->setChecked(timesShown());
    exceptions::connectGuarded(times, &QAction::triggered, this, [this](bool on) { setTimesShown(on); },
                               Qt::QueuedConnection);

    QAction *find = menu->addAction(tr("Find…"));
    find->setShortcut(QKeySequence::Find);
    exceptions::connectGuarded(find, &QAction::triggered, this, [this] { openFind(); }, Qt::QueuedConnection);

    QAction *capture = menu->addAction(tr("Capture to File…"));
    capture->setCheckable(true);
    capture->setChecked(capturing());
    exceptions::connectGuarded(capture, &QAction::triggered, this, [this] { toggleCapture(); }, Qt::QueuedConnection);
    return menu;
}

void LogView::contextMenuEvent(QContextMenuEvent *event)
{
    exceptions::guarded([&] {
        // Not exec(): a nested event loop would let the window close under the open menu.
        QMenu *menu = createContextMenu().release();
        exceptions::connectGuarded(menu, &QMenu::aboutToHide, menu, [menu] { menu->deleteLater(); });
        menu->popup(event->globalPos());
    });
}

void LogView::keyPressEvent(QKeyEvent *event)
{
    exceptions::guarded([&] {
        if (event->matches(QKeySequence::Find)) {
            openFind();
            return;
        }
        if (m_search && (event->matches(QKeySequence::FindNext) || event->matches(QKeySequence::FindPrevious))) {
            m_search->step(event->matches(QKeySequence::FindPrevious) ? LogSearch::Backward : LogSearch::Forward,
                           textCursor().selectionStart());
            return;
        }
        if (m_find && event->key() == Qt::Key_Escape) {
            closeFind();
            return;
        }
        QPlainTextEdit::keyPressEvent(event);
    });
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

void LogView::resizeEvent(QResizeEvent *event)
{
    exceptions::guarded([&] {
        QPlainTextEdit::resizeEvent(event);
        placeMargins();
    });
}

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

void LogView::startCapture(const QString &path)
{
    auto capture = std::make_unique<LogCapture>(path);
    std::swap(m_capture, capture);
    if (capture) {
        if (auto failure = capture->finish(LogCapture::Sync::Later))
            reportCaptureFailure(QStringLiteral("%1: %2").arg(capture->path(), failure->reason), failure->linesLost);
    }
}

bool LogView::capturing() const
{
    return m_capture && !m_capture->stopped();
}

void LogView::stopCapture()
{
    if (!m_capture)
        return;
    std::unique_ptr<LogCapture> capture = std::move(m_capture);
    if (auto failure = capture->finish(LogCapture::Sync::Later))
        reportCaptureFailure(QStringLiteral("%1: %2").arg(capture->path(), failure->reason), failure->linesLost);
}

void LogView::toggleCapture()
{
    if (capturing()) {
        stopCapture();
        return;
    }
    const QString path = chooseFile(window(), tr("Capture to File (an existing file is appended to)"), FileUse::AppendTo);
    if (!path.isEmpty())
        startCapture(path);
}

void LogView::reportCaptureFailure(const QString &reason, qsizetype linesLost)
{
    // Told after the append that found it has finished, so that the append's caller goes on.
    const QString message =
        linesLost == 0 ? QStringLiteral("Capture stopped, %1").arg(reason)
                       : QStringLiteral("Capture stopped, %1; %2 not written whole")
                             .arg(reason, linesLost == 1 ? QStringLiteral("1 line") : QStringLiteral("%1 lines").arg(linesLost));
    exceptions::postGuarded(this, [message] { throw exceptions::Exception(message); });
}

} // namespace app
