#pragma once

#include <QByteArray>
#include <QString>

#include <functional>

class QWidget;

namespace app {

// Replaces the file at path with contents, or leaves it as it was: the bytes go to a new file
// in the same folder, which is then renamed over the target. Throws exceptions::Exception with
// the system's reason on failure.
void saveFile(const QString &path, const QByteArray &contents);

// Asks for a file to write to; an empty result means the user cancelled. The standard file
// dialog by default; tests replace it so that nothing modal opens.
using SaveFileChooser = std::function<QString(QWidget *parent, const QString &caption)>;
// An empty chooser restores the file dialog. Returns the previous one.
SaveFileChooser setSaveFileChooser(SaveFileChooser chooser);

// What the chosen file is for: replaced by a save, or appended to (the dialog then does not
// ask whether to replace an existing file).
enum class FileUse { Replace, AppendTo };
QString chooseFile(QWidget *parent, const QString &caption, FileUse use);

} // namespace app
