#include "LogSave.h"

#include "exceptions/Exceptions.h"
#include "link/SocketErrors.h"
#include "link/WriteAll.h"

#include <QFile>
#include <QFileDialog>
#include <QFileInfo>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace app {

namespace {

[[noreturn]] void failSaving(const QString &path, int error)
{
    throw exceptions::Exception(QStringLiteral("Cannot save %1: %2").arg(path, gateway::systemErrorText(error)));
}

SaveFileChooser &currentChooser()
{
    static SaveFileChooser chooser;
    return chooser;
}

} // namespace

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
    if (const auto outcome = gateway::writeAll(fd, contents); !outcome.complete())
        discard(outcome.error);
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

QString chooseFile(QWidget *parent, const QString &caption, FileUse use)
{
    if (const SaveFileChooser &chooser = currentChooser())
        return chooser(parent, caption);
    return QFileDialog::getSaveFileName(parent, caption, QString(), QString(), nullptr,
                                        use == FileUse::AppendTo ? QFileDialog::DontConfirmOverwrite
                                                                 : QFileDialog::Options());
}

} // namespace app
