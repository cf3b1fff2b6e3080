#include "LogFind.h"

#include "LogSave.h"
#include "LogView.h"

#include "exceptions/Guard.h"

#include <QElapsedTimer>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextDocument>
#include <QToolButton>

#include <algorithm>
#include <limits>

namespace app {

namespace {

// A slice of the search leaves the rest of a frame to the window.
constexpr qint64 sliceMs = 8;
// Highlighting stops at this many matches in view.
constexpr std::size_t highlightedAtMost = 1000;

QToolButton *toolButton(QWidget *parent, const QString &text, const QString &name)
{
    auto *button = new QToolButton(parent);
    button->setText(text);
    button->setToolTip(name);
    button->setAccessibleName(name);
    button->setAutoRaise(true);
    button->setFocusPolicy(Qt::TabFocus);
    return button;
}

} // namespace

LogFind::LogFind(LogView &log)
    : QWidget(&log), m_log(log), m_field(new QLineEdit(this)), m_count(new QLabel(this)),
      m_previous(toolButton(this, QStringLiteral("▲"), localized(u"上一个", u"Previous"))),
      m_next(toolButton(this, QStringLiteral("▼"), localized(u"下一个", u"Next"))),
      m_close(toolButton(this, QStringLiteral("✕"), localized(u"关闭查找栏", u"Close the find bar")))
{
    setAccessibleName(localized(u"查找栏", u"Find bar"));
    setAutoFillBackground(true);
    setBackgroundRole(QPalette::Window);
    m_field->setAccessibleName(localized(u"查找内容", u"Text to find"));
    m_field->setMaxLength(std::numeric_limits<int>::max());
    m_field->installEventFilter(this);
    m_count->setTextFormat(Qt::PlainText);
    m_count->setAccessibleName(localized(u"匹配数", u"Matches"));

    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(2, 1, 2, 1);
    row->setSpacing(2);
    row->addWidget(m_field, 1);
    row->addWidget(m_count);
    row->addWidget(m_previous);
    row->addWidget(m_next);
    row->addWidget(m_close);
    showCount();

    m_slice.setSingleShot(true);
    exceptions::connectGuarded(&m_slice, &QTimer::timeout, this, [this] { searchSlice(); });
    exceptions::connectGuarded(m_field, &QLineEdit::textEdited, this, [this](const QString &text) { textChanged(text); });
    exceptions::connectGuarded(m_previous, &QToolButton::clicked, this, [this] { step(Backward); });
    exceptions::connectGuarded(m_next, &QToolButton::clicked, this, [this] { step(Forward); });
    LogView *view = &log;
    exceptions::connectGuarded(m_close, &QToolButton::clicked, this,
                               [view] { exceptions::postGuarded(view, [view] { view->closeFind(); }); });
    exceptions::connectGuarded(log.document(), &QTextDocument::contentsChange, this,
                               [this](int from, int removed, int added) { documentChanged(from, removed, added); });
    exceptions::connectGuarded(log.verticalScrollBar(), &QScrollBar::valueChanged, this, [this] { viewMoved(); });
}

LogFind::~LogFind()
{
    m_log.setExtraSelections({});
}

void LogFind::focusField()
{
    m_field->setFocus(Qt::ShortcutFocusReason);
    m_field->selectAll();
}

bool LogFind::complete() const
{
    return m_needle.isEmpty() || m_searchedBlocks >= m_log.document()->blockCount();
}

QString LogFind::countText() const
{
    return m_count->text();
}

bool LogFind::eventFilter(QObject *watched, QEvent *event)
{
    bool handled = false;
    exceptions::guarded([&] {
        if (watched != m_field || event->type() != QEvent::KeyPress)
            return;
        const auto *key = static_cast<QKeyEvent *>(event);
        const bool shift = key->modifiers() & Qt::ShiftModifier;
        if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) {
            step(shift ? Backward : Forward);
            handled = true;
        } else if (key->matches(QKeySequence::FindNext) || key->matches(QKeySequence::FindPrevious)) {
            step(key->matches(QKeySequence::FindPrevious) ? Backward : Forward);
            handled = true;
        } else if (key->key() == Qt::Key_Escape) {
            // Not at once: the bar, this field with it, goes away.
            LogView *view = &m_log;
            exceptions::postGuarded(view, [view] { view->closeFind(); });
            handled = true;
        }
    });
    return handled || QWidget::eventFilter(watched, event);
}

void LogFind::textChanged(const QString &text)
{
    m_needle = text;
    m_matches.clear();
    m_searchedBlocks = 0;
    m_current.reset();
    m_pending.reset();
    if (!m_needle.isEmpty()) {
        // As the user types, the first match from where the selection starts is selected.
        m_pending = Forward;
        m_pendingFrom = m_log.textCursor().selectionStart();
        searchSlice();
    } else {
        m_slice.stop();
        showCount();
        viewMoved();
    }
}

void LogFind::documentChanged(int from, int, int)
{
    if (m_needle.isEmpty())
        return;
    // The lines from the changed one on are searched again; what was found above stays.
    const QTextBlock changed = m_log.document()->findBlock(from);
    const int line = changed.isValid() ? changed.blockNumber() : 0;
    if (line < m_searchedBlocks) {
        const int start = changed.isValid() ? changed.position() : 0;
        m_matches.erase(std::lower_bound(m_matches.begin(), m_matches.end(), start), m_matches.end());
        if (m_current && *m_current >= m_matches.size())
            m_current.reset();
        m_searchedBlocks = line;
    }
    if (!m_slice.isActive())
        m_slice.start(0);
    showCount();
}

void LogFind::searchSlice()
{
    QElapsedTimer slice;
    slice.start();
    const QTextDocument &doc = *m_log.document();
    const qsizetype length = m_needle.size();
    QTextBlock line = doc.findBlockByNumber(m_searchedBlocks);
    int checked = 0;
    for (; line.isValid(); line = line.next()) {
        const QString text = line.text();
        for (qsizetype at = text.indexOf(m_needle, 0, Qt::CaseInsensitive); at >= 0;
             at = text.indexOf(m_needle, at + length, Qt::CaseInsensitive))
            m_matches.push_back(line.position() + int(at));
        ++m_searchedBlocks;
        if (++checked % 256 == 0 && slice.elapsed() >= sliceMs)
            break;
    }
    if (!complete())
        m_slice.start(0);
    if (!resolvePending())
        showCount();
    viewMoved();
}

// Carries out a step the search had not got far enough for; true if it selected a match. A
// step forward takes the first match found after its start; any other step waits for the
// whole pass, then takes the match before its start, or wraps round.
bool LogFind::resolvePending()
{
    if (!m_pending)
        return false;
    const auto from = std::lower_bound(m_matches.begin(), m_matches.end(), m_pendingFrom);
    const bool forward = *m_pending == Forward;
    if (!(forward && from != m_matches.end()) && !complete())
        return false;
    m_pending.reset();
    if (m_matches.empty())
        return false;
    std::size_t index = 0;
    if (forward)
        index = from == m_matches.end() ? 0 : std::size_t(from - m_matches.begin());
    else
        index = from == m_matches.begin() ? m_matches.size() - 1 : std::size_t(from - m_matches.begin()) - 1;
    select(index);
    return true;
}

void LogFind::step(Direction direction)
{
    if (m_needle.isEmpty())
        return;
    const int at = m_current ? m_matches[*m_current] : m_log.textCursor().selectionStart();
    m_pending = direction;
    m_pendingFrom = direction == Forward && m_current ? at + 1 : at;
    if (!resolvePending())
        showCount();
}

void LogFind::select(std::size_t index)
{
    m_current = index;
    QTextCursor match(m_log.document());
    match.setPosition(m_matches[index]);
    match.setPosition(m_matches[index] + int(m_needle.size()), QTextCursor::KeepAnchor);
    m_log.setTextCursor(match);
    m_log.ensureCursorVisible();
    showCount();
    viewMoved();
}

void LogFind::showCount()
{
    const QString total = QString::number(m_matches.size()) + (complete() ? QString() : QStringLiteral("+"));
    m_count->setText(QStringLiteral("%1 / %2").arg(m_current ? qsizetype(*m_current) + 1 : 0).arg(total));
}

void LogFind::viewMoved()
{
    std::vector<int> shown;
    if (!m_needle.isEmpty() && !m_matches.empty()) {
        const QTextBlock first = m_log.firstVisibleBlock();
        const int from = first.isValid() ? first.position() : 0;
        const QRect area = m_log.viewport()->rect();
        const int to = m_log.cursorForPosition(area.bottomRight()).block().next().position();
        const auto begin = std::lower_bound(m_matches.begin(), m_matches.end(), from);
        auto end = to > 0 ? std::lower_bound(begin, m_matches.end(), to) : m_matches.end();
        if (std::size_t(end - begin) > highlightedAtMost)
            end = begin + highlightedAtMost;
        shown.assign(begin, end);
    }
    if (shown == m_highlighted)
        return;
    m_highlighted = std::move(shown);
    QList<QTextEdit::ExtraSelection> selections;
    selections.reserve(qsizetype(m_highlighted.size()));
    QTextCharFormat format;
    format.setBackground(QColor(255, 222, 0));
    format.setForeground(Qt::black);
    for (const int at : m_highlighted) {
        QTextCursor cursor(m_log.document());
        cursor.setPosition(at);
        cursor.setPosition(at + int(m_needle.size()), QTextCursor::KeepAnchor);
        selections.append({cursor, format});
    }
    m_log.setExtraSelections(selections);
}

} // namespace app
