#include "LogSave.h"

#include "exceptions/Exceptions.h"
#include "exceptions/Guard.h"

#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QLocale>
#include <QMenu>
#include <QPlainTextEdit>
#include <QTextDocument>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace app {

namespace {

[[noreturn]] void failSaving(const QString &path, int error)
{
    throw exceptions::Exception(QStringLiteral("Cannot save %1: %2").arg(path, QString::fromLocal8Bit(std::strerror(error))));
}

bool writeAll(int fd, const char *data, qsizetype size)
{
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size_t(size));
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += written;
        size -= written;
    }
    return true;
}

QString chooseWithDialog(QWidget *parent, const QString &caption)
{
    return QFileDialog::getSaveFileName(parent, caption);
}

SaveFileChooser &currentChooser()
{
    static SaveFileChooser chooser;
    return chooser;
}

} // namespace

QByteArray logFileContents(const QPlainTextEdit &log)
{
    // The raw text keeps what the log shows (a no-break space stays one); only the document's
    // own line and paragraph separators become LF.
    // An appended line is followed by a break already; a line typed at the end may not be.
    QString text = log.document()->toRawText();
    for (QChar &c : text) {
        if (c == QChar::ParagraphSeparator || c == QChar::LineSeparator)
            c = u'\n';
    }
    if (!text.isEmpty() && !text.endsWith(u'\n'))
        text += u'\n';
    return text.toUtf8();
}

void saveFile(const QString &path, const QByteArray &contents)
{
    // Through a link the file it names is replaced, not the link.
    const QFileInfo given(path);
    const QString target = given.isSymLink() ? given.symLinkTarget() : given.absoluteFilePath();
    const QByteArray targetName = QFile::encodeName(target);

    struct stat existing{};
    const bool exists = ::stat(targetName.constData(), &existing) == 0;
    if (exists && S_ISDIR(existing.st_mode))
        failSaving(path, EISDIR);

    const QFileInfo targetInfo(target);
    QByteArray temporaryName =
        QFile::encodeName(targetInfo.absolutePath() + QStringLiteral("/.") + targetInfo.fileName()) + ".XXXXXX";
    const int fd = ::mkostemp(temporaryName.data(), O_CLOEXEC);
    if (fd < 0)
        failSaving(path, errno);

    auto discard = [&](int error) {
        ::close(fd);
        ::unlink(temporaryName.constData());
        failSaving(path, error);
    };

    // The new file gets the old one's permissions, or those a newly created file would get.
    mode_t mode = 0;
    if (exists) {
        mode = existing.st_mode & 07777;
    } else {
        const mode_t mask = ::umask(0);
        ::umask(mask);
        mode = 0666 & ~mask;
    }
    if (::fchmod(fd, mode) != 0)
        discard(errno);
    if (!writeAll(fd, contents.constData(), contents.size()))
        discard(errno);
    // Flushed before the rename, so that after a crash the target is the old file or the new
    // one, never a part of it.
    if (::fsync(fd) != 0)
        discard(errno);
    if (::close(fd) != 0) {
        const int error = errno;
        ::unlink(temporaryName.constData());
        failSaving(path, error);
    }
    if (::rename(temporaryName.constData(), targetName.constData()) != 0) {
        const int error = errno;
        ::unlink(temporaryName.constData());
        failSaving(path, error);
    }
}

SaveFileChooser setSaveFileChooser(SaveFileChooser chooser)
{
    return std::exchange(currentChooser(), std::move(chooser));
}

QString saveAsCaption(const QLocale &locale)
{
    return locale.language() == QLocale::Chinese ? QStringLiteral("保存为…") : QStringLiteral("Save As…");
}

void saveLogAs(QPlainTextEdit &log)
{
    QString caption = saveAsCaption(QLocale());
    caption.chop(1);
    const SaveFileChooser &chooser = currentChooser();
    const QString path = chooser ? chooser(log.window(), caption) : chooseWithDialog(log.window(), caption);
    if (path.isEmpty())
        return;
    saveFile(path, logFileContents(log));
}

std::unique_ptr<QMenu> createLogContextMenu(QPlainTextEdit &log)
{
    std::unique_ptr<QMenu> menu(log.createStandardContextMenu());
    menu->addSeparator();
    QAction *save = menu->addAction(saveAsCaption(QLocale()));
    // Queued: the file dialog's event loop may delete the closed menu, which must not happen
    // while the menu is still handling the click.
    exceptions::connectGuarded(save, &QAction::triggered, &log, [&log] { saveLogAs(log); }, Qt::QueuedConnection);
    return menu;
}

void enableLogContextMenu(QPlainTextEdit &log)
{
    log.setContextMenuPolicy(Qt::CustomContextMenu);
    exceptions::connectGuarded(&log, &QWidget::customContextMenuRequested, &log, [&log](const QPoint &position) {
        // Not exec(): a nested event loop would let the window close under the open menu.
        QMenu *menu = createLogContextMenu(log).release();
        QObject::connect(menu, &QMenu::aboutToHide, menu, &QObject::deleteLater);
        menu->popup(log.viewport()->mapToGlobal(position));
    });
}

} // namespace app
