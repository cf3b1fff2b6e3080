#pragma once

#include <QString>

#include <exception>
#include <functional>
#include <memory>

class QIcon;
class QLocale;
class QTranslator;
class QWidget;

namespace app {

// What a modal box would show. Boxes go through one sink so that tests can record them.
struct MessageBoxRequest
{
    enum class Kind { Error, Plain };
    Kind kind;
    QString caption;
    QString text;
};
using MessageBoxSink = std::function<void(const MessageBoxRequest &)>;

// Replaces the sink; an empty sink restores the real, modal boxes. Returns the previous one.
MessageBoxSink setMessageBoxSink(MessageBoxSink sink);

// The application's title: the executable's file name without its folder, cut at its first
// full stop, with every character after the first in lower case.
QString titleFromExecutable(const QString &path);
QString applicationTitle();

// The console's icon, drawn for 16, 24, 32, 48 and 256 pixels.
QIcon applicationIcon();

// The standard error box's text for a message: "." is added when the last character's code
// is above that of the full stop.
QString errorBoxText(const QString &message);

// The standard error box, for any thrown object: one of our exceptions shows its (innermost
// non-empty) message, anything else a box without text.
void ShowException(std::exception_ptr error);

// A plain box with one OK button and no icon.
void ShowMessage(const QString &text);

// Installs Qt's own translations for the locale, so that the standard entries of a context
// menu and the file dialog speak the user's language. Returns the installed translator, owned
// by the application object (deleting it uninstalls it), or null if the locale has none.
QTranslator *installQtTranslations(const QLocale &locale);
// Installs the console's own translations (the logs' menu entries, the find bar and the time
// gutter), in the same way; every Chinese locale gets the Simplified captions.
QTranslator *installOwnTranslations(const QLocale &locale);

// What the console asks of Qt's platform, set before the application object exists; a variable
// the environment sets already is left as it is. A reply at the gateway's usual pace meets an
// idle window, and these are what the machine pays to show it beyond the drawing itself:
//   QT_NO_GLIB         Qt's plain poll() event loop: GLib's wakes itself with a write for
//                      every event posted, three a reply, and nothing in the console needs GLib
//                      (GTK's file dialogs run a loop of their own);
//   QT_XCB_NO_MITSHM   the pixels of a paint sent over the X connection: through shared memory,
//                      every paint first waits for a round trip to the X server, which another
//                      thread of ours wakes up for.
// Run calls it; benchmarks that stand for the console call it too.
void setPlatformDefaults();

// Starts the console: creates the main form with createForm, shows it, runs the event loop
// until it closes. Whatever escapes is shown in the error box. Always returns 0.
int Run(int &argc, char **argv, const std::function<std::unique_ptr<QWidget>()> &createForm);

} // namespace app
