#pragma once

#include <QByteArray>
#include <QString>

#include <functional>
#include <memory>

class QLocale;
class QMenu;
class QPlainTextEdit;
class QWidget;

namespace app {

// The log's whole text as a file keeps it: UTF-8, every line ended by LF, control pictures as
// they are shown. A line wrapped on screen is one line. An empty log gives an empty file.
QByteArray logFileContents(const QPlainTextEdit &log);

// Replaces the file at path with contents, or leaves it as it was: the bytes go to a new file
// in the same folder, which is then renamed over the target. Throws exceptions::Exception with
// the system's reason on failure.
void saveFile(const QString &path, const QByteArray &contents);

// Asks for the file to save to; an empty result means the user cancelled. The standard file
// dialog by default; tests replace it so that nothing modal opens.
using SaveFileChooser = std::function<QString(QWidget *parent, const QString &caption)>;
// An empty chooser restores the file dialog. Returns the previous one.
SaveFileChooser setSaveFileChooser(SaveFileChooser chooser);

// "保存为…" under a Chinese locale, "Save As…" otherwise.
QString saveAsCaption(const QLocale &locale);

// Asks for a file and writes the log's text to it; nothing happens if the user cancels.
void saveLogAs(QPlainTextEdit &log);

// The log's standard context menu with the save entry at its end.
std::unique_ptr<QMenu> createLogContextMenu(QPlainTextEdit &log);

// Lets a right click on the log open createLogContextMenu's menu.
void enableLogContextMenu(QPlainTextEdit &log);

} // namespace app
