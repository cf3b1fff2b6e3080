/*
 * Builds the find bar and turns what the user does in it into signals. Button clicks and text
 * changes are passed on through guarded connections, while keys pressed in the field are caught by
 * an event filter before the field sees them. Both routes end in the same signals, so a receiver
 * cannot tell a key from a click. The bar holds no search state: the count is text handed in
 * through showCount().
 */
#include "LogFind.h"

#include "exceptions/Guard.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QToolButton>

#include <limits>

namespace app {

namespace {

// The text is a bare symbol, so the name serves as both tooltip and accessible name. With TabFocus
// a click leaves the keyboard focus where it was, and typing in the field can go on.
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

LogFind::LogFind(QWidget *parent) : QWidget(parent), m_field(new QLineEdit(this)), m_count(new QLabel(this))
{
    QToolButton *previous = toolButton(this, QStringLiteral("▲"), tr("Previous"));
    QToolButton *next = toolButton(this, QStringLiteral("▼"), tr("Next"));
    QToolButton *close = toolButton(this, QStringLiteral("✕"), tr("Close the find bar"));
    setAccessibleName(tr("Find bar"));
    // A child widget paints no background of its own by default, and what lies beneath would show
    // through.
    setAutoFillBackground(true);
    setBackgroundRole(QPalette::Window);
    m_field->setAccessibleName(tr("Text to find"));
    // A line of the log may be as long as the gateway sent it.
    m_field->setMaxLength(std::numeric_limits<int>::max());
    m_field->installEventFilter(this);
    // Keeps the label from reading markup into the count it is given.
    m_count->setTextFormat(Qt::PlainText);
    m_count->setAccessibleName(tr("Matches"));

    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(2, 1, 2, 1);
    row->setSpacing(2);
    row->addWidget(m_field, 1);
    row->addWidget(m_count);
    row->addWidget(previous);
    row->addWidget(next);
    row->addWidget(close);

    // However the field changed: typed, pasted, or set through the accessibility interface
    // (voice input, a screen reader), which sets its text as a program would.
    exceptions::connectGuarded(m_field, &QLineEdit::textChanged, this, [this](const QString &text) { emit textChanged(text); });
    exceptions::connectGuarded(previous, &QToolButton::clicked, this, [this] { emit previousRequested(); });
    exceptions::connectGuarded(next, &QToolButton::clicked, this, [this] { emit nextRequested(); });
    exceptions::connectGuarded(close, &QToolButton::clicked, this, [this] { emit closeRequested(); });
}

void LogFind::focusField()
{
    // Selecting the old text as well lets the next typed character replace it.
    m_field->setFocus(Qt::ShortcutFocusReason);
    m_field->selectAll();
}

QString LogFind::countText() const
{
    return m_count->text();
}

void LogFind::showCount(const QString &count)
{
    m_count->setText(count);
}

bool LogFind::eventFilter(QObject *watched, QEvent *event)
{
    // Set from inside the lambda, whose return statements leave only the lambda and not
    // eventFilter().
    bool handled = false;
    exceptions::guarded([&] {
        if (watched != m_field || event->type() != QEvent::KeyPress)
            return;
        const auto *key = static_cast<QKeyEvent *>(event);
        const bool shift = key->modifiers() & Qt::ShiftModifier;
        const bool enter = key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter;
        // Order matters here: plain Enter is taken by this branch, so the bare enter test in the
        // next one is reached only with Shift held.
        if ((enter && !shift) || key->matches(QKeySequence::FindNext)) {
            emit nextRequested();
            handled = true;
        } else if (enter || key->matches(QKeySequence::FindPrevious)) {
            emit previousRequested();
            handled = true;
        } else if (key->key() == Qt::Key_Escape) {
            emit closeRequested();
            handled = true;
        }
    });
    // Returning true keeps a handled key from the field; any other event goes on to it through the
    // base class's answer.
    return handled || QWidget::eventFilter(watched, event);
}

} // namespace app
