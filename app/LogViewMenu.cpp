// The log's context menu and its own keys.
#include "LogView.h"

#include "LogSearch.h"

#include "exceptions/Guard.h"

#include <QContextMenuEvent>
#include <QKeyEvent>
#include <QMenu>

namespace app {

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
    if (m_replyTimesOffered) {
        // Beside Show Times, and either one or the other.
        QAction *replies = menu->addAction(tr("Show Reply Times"));
        replies->setCheckable(true);
        replies->setChecked(replyTimesShown());
        exceptions::connectGuarded(replies, &QAction::triggered, this, [this](bool on) { setReplyTimesShown(on); },
                                   Qt::QueuedConnection);
    }

    QAction *bytes = menu->addAction(tr("Show Bytes"));
    bytes->setCheckable(true);
    bytes->setChecked(bytesShown());
    exceptions::connectGuarded(bytes, &QAction::triggered, this, [this](bool on) { setBytesShown(on); },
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

} // namespace app
