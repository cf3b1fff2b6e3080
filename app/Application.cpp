/*
 * Starts the console's GUI and gives it its icon, title, translations and message boxes. Run
 * drives it: environment first, then the application object, icon, translators and exception
 * handler, and last the main form and the event loop. The steps keep this order because Qt reads
 * the environment while it starts, and the translators take the application object as their
 * parent. Error and plain texts both end in showBox, which passes them to a replaceable sink or,
 * while that is empty, opens a modal box.
 */
#include "Application.h"

#include "Version.h"

#include "exceptions/Exceptions.h"
#include "exceptions/Guard.h"
#include "link/Codec.h"
#include "link/SignalRelay.h"
#include "link/SocketErrors.h"

#include <QApplication>
#include <QFileInfo>
#include <QIcon>
#include <QIconEngine>
#include <QLibraryInfo>
#include <QLocale>
#include <QMessageBox>
#include <QPainter>
#include <QTranslator>
#include <QWidget>

#include <cstdio>

namespace app {

namespace {

// Returned by reference so that setMessageBoxSink can swap the one stored sink; as a local static
// it is made at first use.
MessageBoxSink &currentSink()
{
    static MessageBoxSink sink;
    return sink;
}

void showBox(const MessageBoxRequest &request)
{
    if (const auto &sink = currentSink()) {
        sink(request);
        return;
    }
    const bool error = request.kind == MessageBoxRequest::Kind::Error;
    QMessageBox box(error ? QMessageBox::Critical : QMessageBox::NoIcon, request.caption, request.text,
                    QMessageBox::Ok, QApplication::activeWindow());
    // Left to itself, the box guesses the format and would render a message that looks like HTML.
    box.setTextFormat(Qt::PlainText);
    box.exec();
}

// Goes down the chain of nested exceptions and keeps the deepest non-empty text: for "A" around
// "B" around an empty one, the inner call returns "B" and that replaces "A". With nothing nested,
// rethrow_if_nested returns and the outer text stands; a nested object of another type leaves it
// standing too.
QString innermostMessage(const exceptions::Exception &outer)
{
    QString message = outer.Message();
    try {
        std::rethrow_if_nested(outer);
    } catch (const exceptions::Exception &inner) {
        const QString innerMessage = innermostMessage(inner);
        if (!innerMessage.isEmpty())
            message = innerMessage;
    } catch (...) {
    }
    return message;
}

// SIGTERM and SIGINT close the window as its close button would, so the connection is shut
// down in order and the exit status stays 0. Without the relay's pipe they keep their default
// action, which ends the console at once: said on standard error, since nothing else would.
std::unique_ptr<gateway::SignalRelay> closeOnTerminationSignals(QWidget &mainForm)
{
    // Holds the form by reference, so the relay must be destroyed before the form.
    auto relay = std::make_unique<gateway::SignalRelay>([&mainForm](int) { mainForm.close(); });
    if (const int error = relay->error()) {
        std::fprintf(stderr, "qm271d-test: SIGTERM and SIGINT will end the console without an orderly close: "
                             "cannot make the pipe that relays them: %s\n",
                     gateway::systemErrorText(error).toLocal8Bit().constData());
    }
    return relay;
}

// Each size is both an image folder in the resources and an answer of availableSizes before
// loading, so a new entry needs its image.
constexpr int iconSizes[] = {16, 24, 32, 48, 256};

// Decodes the icon's images when the icon is first drawn, not at start-up: adding a file to an
// icon decodes it at once, and the five images cost milliseconds before the window could show.
// Under X11 the window asks for its sizes when it is made; other window systems may never ask.
class IconOnFirstUse : public QIconEngine
{
public:
    // Answers from the table while nothing is loaded, so that a question about sizes does not
    // decode the images.
    QList<QSize> availableSizes(QIcon::Mode mode, QIcon::State state) override
    {
        return exceptions::guardedOr(QList<QSize>(), [&] {
            if (!m_icon.isNull())
                return m_icon.availableSizes(mode, state);
            // What the decoded icon answers: its images are all for the normal mode, state off.
            QList<QSize> sizes;
            if (mode == QIcon::Normal && state == QIcon::Off) {
                for (const int size : iconSizes)
                    sizes.append(QSize(size, size));
            }
            return sizes;
        });
    }

    QSize actualSize(const QSize &size, QIcon::Mode mode, QIcon::State state) override
    {
        return exceptions::guardedOr(QSize(), [&] { return loaded().actualSize(size, mode, state); });
    }

    QPixmap pixmap(const QSize &size, QIcon::Mode mode, QIcon::State state) override
    {
        return exceptions::guardedOr(QPixmap(), [&] { return loaded().pixmap(size, mode, state); });
    }

    QPixmap scaledPixmap(const QSize &size, QIcon::Mode mode, QIcon::State state, qreal scale) override
    {
        return exceptions::guardedOr(QPixmap(), [&] { return loaded().pixmap(size, scale, mode, state); });
    }

    // Fills rect, as an icon made of files draws.
    void paint(QPainter *painter, const QRect &rect, QIcon::Mode mode, QIcon::State state) override
    {
        exceptions::guarded([&] {
            // The ratio gives sharp images on dense screens: at ratio 2, a 32 by 32 rect can use
            // 64 by 64 device pixels. A painter without a device takes the application's ratio.
            const qreal ratio = painter->device() ? painter->device()->devicePixelRatioF() : qApp->devicePixelRatio();
            painter->drawPixmap(rect, loaded().pixmap(rect.size(), ratio, mode, state));
        });
    }

    void addPixmap(const QPixmap &pixmap, QIcon::Mode mode, QIcon::State state) override
    {
        // Goes through loaded() first: a pixmap added to a null m_icon would make it non-null, and
        // the icon's own files would then not be loaded.
        exceptions::guarded([&] { loaded().addPixmap(pixmap, mode, state); });
    }

    void addFile(const QString &fileName, const QSize &size, QIcon::Mode mode, QIcon::State state) override
    {
        exceptions::guarded([&] { loaded().addFile(fileName, size, mode, state); });
    }

    // False even before loading, when m_icon is still null; otherwise the icon would pass for an
    // empty one.
    bool isNull() override { return false; }
    QString key() const override { return QStringLiteral("IconOnFirstUse"); }

    QIconEngine *clone() const override
    {
        return exceptions::guardedOr<QIconEngine *>(nullptr, [&] {
            auto *copy = new IconOnFirstUse;
            // Copies of a QIcon share their images, so a loaded icon is not decoded again; an
            // unloaded one leaves the copy to load for itself.
            copy->m_icon = m_icon;
            return copy;
        });
    }

private:
    // A null m_icon doubles as the mark for "not loaded yet". Drawing goes through here, so the
    // first draw pays for the decoding.
    QIcon &loaded()
    {
        if (m_icon.isNull()) {
            for (const int size : iconSizes)
                m_icon.addFile(QStringLiteral(":/icons/%1/qm271d-test.png").arg(size));
        }
        return m_icon;
    }

    QIcon m_icon;
};

} // namespace

MessageBoxSink setMessageBoxSink(MessageBoxSink sink)
{
    return std::exchange(currentSink(), std::move(sink));
}

// For example, "/opt/QM271D.Test.bin" gives "QM271D.Test.bin", is cut to "QM271D" and becomes
// "Qm271d". A name that starts with a full stop is cut to nothing and returned empty.
QString titleFromExecutable(const QString &path)
{
    QString name = QFileInfo(path).fileName();
    const qsizetype dot = name.indexOf(u'.');
    if (dot >= 0)
        name.truncate(dot);
    if (name.isEmpty())
        return name;
    return name.left(1) + name.mid(1).toLower();
}

QIcon applicationIcon()
{
    // The QIcon takes ownership of the engine.
    return QIcon(new IconOnFirstUse);
}

QString applicationTitle()
{
    return titleFromExecutable(QCoreApplication::applicationFilePath());
}

// Compares character codes: "Timeout" ends in 0x74, above 0x2E, and gains a full stop, while
// "Done!" ends in 0x21 and stays as it is. An empty message stays empty.
QString errorBoxText(const QString &message)
{
    if (!message.isEmpty() && message.back().unicode() > u'.')
        return message + u'.';
    return message;
}

// Rethrowing is how the type behind the pointer is found out, so error must not be null. An object
// of a foreign type leaves the message empty.
void ShowException(std::exception_ptr error)
{
    QString message;
    try {
        std::rethrow_exception(error);
    } catch (const exceptions::Exception &e) {
        message = innermostMessage(e);
    } catch (...) {
    }
    showBox({MessageBoxRequest::Kind::Error, applicationTitle(), errorBoxText(message)});
}

void ShowMessage(const QString &text)
{
    showBox({MessageBoxRequest::Kind::Plain, applicationTitle(), text});
}

QTranslator *installQtTranslations(const QLocale &locale)
{
    // The unique_ptr deletes the translator if loading or installing fails; after release() its
    // parent, the application object, owns it.
    auto translator = std::make_unique<QTranslator>(QCoreApplication::instance());
    if (!translator->load(locale, QStringLiteral("qtbase"), QStringLiteral("_"),
                          QLibraryInfo::path(QLibraryInfo::TranslationsPath))
        || !QCoreApplication::installTranslator(translator.get()))
        return nullptr;
    return translator.release();
}

QTranslator *installOwnTranslations(const QLocale &locale)
{
    auto translator = std::make_unique<QTranslator>(QCoreApplication::instance());
    if (!translator->load(locale, QStringLiteral("qm271d"), QStringLiteral("_"), QStringLiteral(":/i18n"))
        || !QCoreApplication::installTranslator(translator.get()))
        return nullptr;
    return translator.release();
}

void setPlatformDefaults()
{
    for (const char *name : {"QT_NO_GLIB", "QT_XCB_NO_MITSHM"}) {
        // A variable set to an empty value counts as set and is kept.
        if (!qEnvironmentVariableIsSet(name))
            qputenv(name, "1");
    }
}

int Run(int &argc, char **argv, const std::function<std::unique_ptr<QWidget>()> &createForm)
{
    setPlatformDefaults();
    // QApplication keeps the reference to argc, so argc and argv must outlive it.
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("QM271-D-Test"));
    QApplication::setApplicationVersion(QStringLiteral(QM_VERSION));
    QApplication::setDesktopFileName(QStringLiteral("qm271d-test"));
    QApplication::setWindowIcon(applicationIcon());
    installQtTranslations(QLocale());
    // Qt asks the translator installed last first, so the console's own texts take precedence over
    // Qt's.
    installOwnTranslations(QLocale());
    exceptions::setExceptionHandler(&ShowException);

    try {
        // Inside the try and before the form: an exception from here is shown in the box and no
        // form is made.
        gateway::Codec::system();
        // The first form created is the main form: closing it ends the loop.
        const std::unique_ptr<QWidget> mainForm = createForm();
        mainForm->show();
        // Declared after mainForm and so destroyed before it, which keeps the relay's reference to
        // the form valid.
        const auto relay = closeOnTerminationSignals(*mainForm);
        QApplication::exec();
    } catch (...) {
        // The relay and the form are already gone here, but the application object still lives, as
        // the box needs.
        ShowException(std::current_exception());
    }
    // Cleared before the application object goes at the return, since ShowException cannot open a
    // box without it.
    exceptions::setExceptionHandler({});
    return 0;
}

} // namespace app
