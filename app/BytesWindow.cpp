/*
 * Shows a dump in a read-only pane, under a line of traffic counts that it keeps current. The dump
 * is pushed in through setDump and dropped on closing, so it must be set again before the window
 * is reopened. The counts are pulled from a callback by a timer that showEvent starts and
 * hideEvent stops, so a hidden window does not poll.
 */
#include "BytesWindow.h"

#include "exceptions/Guard.h"

#include <QFontDatabase>
#include <QAction>
#include <QLabel>
#include <QLocale>
#include <QPlainTextEdit>
#include <QVBoxLayout>

namespace app {

// The traffic callback is kept for the window's life, so whatever it refers to must live as long.
BytesWindow::BytesWindow(QWidget *parent, const QString &title, std::function<Traffic()> traffic)
    : QWidget(parent, Qt::Window), m_traffic(std::move(traffic)), m_header(new QLabel(this)),
      m_note(new QLabel(this)), m_text(new QPlainTextEdit(this))
{
    setWindowTitle(title);
    setAccessibleName(title);
    m_header->setTextFormat(Qt::PlainText);
    // The labels are read by their texts, the counts and the note themselves.
    m_note->setTextFormat(Qt::PlainText);
    m_note->setWordWrap(true);
    m_note->hide();
    m_text->setReadOnly(true);
    // Selectable and copyable from the keyboard too.
    m_text->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    m_text->setLineWrapMode(QPlainTextEdit::NoWrap);
    m_text->setUndoRedoEnabled(false);
    m_text->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    m_text->setAccessibleName(tr("Bytes"));
    m_text->setAccessibleDescription(tr("Each chunk: its time, direction and length, then rows of 16 bytes: the "
                                        "offset, the bytes in hexadecimal and as ASCII"));
    auto *layout = new QVBoxLayout(this);
    layout->addWidget(m_header);
    layout->addWidget(m_note);
    layout->addWidget(m_text, 1);
    setFocusProxy(m_text);
    resize(640, 420);

    // Esc closes the window wherever its focus is.
    auto *closing = new QAction(this);
    closing->setShortcut(Qt::Key_Escape);
    closing->setShortcutContext(Qt::WindowShortcut);
    // The shortcut works only once its action is added to a widget.
    addAction(closing);
    exceptions::connectGuarded(closing, &QAction::triggered, this, [this] { close(); });

    m_trafficTimer.setInterval(250);
    exceptions::connectGuarded(&m_trafficTimer, &QTimer::timeout, this, [this] { showTraffic(); });
    // Fills the header before the first show, so that header() has a text at once.
    showTraffic();
}

// characterCount includes the document's final paragraph mark, hence the - 1. Lengths are compared
// first, so the pane's text is copied out only when they match.
void BytesWindow::setDump(const QString &dump, const QString &note)
{
    // The same text again would only lose the user's selection in it.
    if (m_text->document()->characterCount() - 1 != dump.size() || m_text->toPlainText() != dump)
        m_text->setPlainText(dump);
    m_note->setText(note);
    m_note->setVisible(!note.isEmpty());
}

QString BytesWindow::dump() const
{
    return m_text->toPlainText();
}

QString BytesWindow::header() const
{
    return m_header->text();
}

QString BytesWindow::note() const
{
    return m_note->text();
}

void BytesWindow::showTraffic()
{
    // Without a callback the counts read as zero.
    const Traffic now = m_traffic ? m_traffic() : Traffic{};
    const QLocale locale;
    const QString text = tr("This connection, since its connect: %1 bytes sent, %2 bytes received")
                             .arg(locale.toString(now.sent), locale.toString(now.received));
    if (text != m_header->text())
        m_header->setText(text);
}

// QRect's right() and bottom() are the last pixel inside, hence each + 1. On a screen 1920 wide, a
// window 640 wide goes to x = 900 beside a frame at 100 that is 800 wide; with the frame at 1000
// it goes left, to 360; beside a full-width frame it lands at 1280. The inner qMax keeps the
// bounds in order when the window is taller than the screen, and its top then stays visible.
QPoint BytesWindow::besidePosition(const QRect &frame, const QSize &size, const QRect &available)
{
    const int y = qBound(available.top(), frame.top(), qMax(available.top(), available.bottom() + 1 - size.height()));
    if (frame.right() + 1 + size.width() <= available.right() + 1)
        return {frame.right() + 1, y};
    if (frame.left() - size.width() >= available.left())
        return {frame.left() - size.width(), y};
    return {qMax(available.left(), available.right() + 1 - size.width()), y};
}

void BytesWindow::showEvent(QShowEvent *event)
{
    exceptions::guarded([&] {
        // Refreshes at once, as the timer's first tick comes only after 250 ms.
        showTraffic();
        m_trafficTimer.start();
    });
    QWidget::showEvent(event);
}

// An accepted close also hides the window, so hideEvent stops the timer.
void BytesWindow::closeEvent(QCloseEvent *event)
{
    // Closed, it holds no copy of a large selection's dump; opened again it is made anew.
    exceptions::guarded([&] { m_text->clear(); });
    QWidget::closeEvent(event);
}

void BytesWindow::hideEvent(QHideEvent *event)
{
    exceptions::guarded([&] { m_trafficTimer.stop(); });
    QWidget::hideEvent(event);
}

} // namespace app
