/*
 * Checks the application layer's box texts, window titles, exception boxes, icon and start-up. The
 * first four are called directly in the test process. For start-up, a test slot launches this
 * executable again with the role "startup" and a scenario name; runStartupScenario passes that
 * name to createFormFor, which throws or returns a window, and the parent compares what the child
 * printed. The message box sink is process-wide state, so a test that replaces it has to put the
 * old one back.
 */
#include "ChildProcess.h"

#include "Application.h"

#include "exceptions/Exceptions.h"

#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QIcon>
#include <QPainter>
#include <QTest>
#include <QTimer>
#include <QWidget>

#include <cstdio>

// Before its first use: declaring it after the test rows have used the type is ill-formed, and
// g++ rejects it in a release build.
Q_DECLARE_METATYPE(std::exception_ptr)

// The start-up tests run app::Run in a child process of this executable, since a process has
// only one QApplication. The child writes each box it would show to stdout.
namespace {

// Names not tested here, such as "closes", fall through to a plain window that closes itself, so a
// misspelt scenario behaves like "closes" instead of failing.
std::unique_ptr<QWidget> createFormFor(const QByteArray &scenario)
{
    if (scenario == "throws-int")
        throw 42;
    if (scenario == "throws-std")
        throw std::runtime_error("not one of ours");
    if (scenario == "throws-exception")
        throw exceptions::Exception(QString::fromUtf8("无法创建窗口！"));
    if (scenario == "throws-nested") {
        try {
            throw exceptions::ESocketError(QStringLiteral("Can't create new socket"));
        } catch (...) {
            // std::throw_with_nested attaches the exception being handled, so it has to run inside
            // the catch block; elsewhere "outer" would carry nothing inside it.
            std::throw_with_nested(exceptions::Exception(QStringLiteral("outer")));
        }
    }
    // This branch prints and then goes on to the window below, so the child still ends normally.
    // An unset variable prints the same as an empty one.
    if (scenario == "platform") {
        // What the console runs on, as Qt was asked before the application object existed.
        std::printf("QT_NO_GLIB=%s QT_XCB_NO_MITSHM=%s dispatcher=%s\n", qgetenv("QT_NO_GLIB").constData(),
                    qgetenv("QT_XCB_NO_MITSHM").constData(),
                    QAbstractEventDispatcher::instance()->metaObject()->className());
    }
    auto form = std::make_unique<QWidget>();
    // The zero timer fires only from an event loop, so the close comes after the form has been
    // returned. With the form as context, the timer is dropped if the form goes first.
    QTimer::singleShot(0, form.get(), &QWidget::close);
    return form;
}

int runStartupScenario(const QByteArray &role, int argc, char **argv)
{
    // The scenario is read from argv[3], so exactly four arguments are required.
    if (role != "startup" || argc != 4)
        return 2;
    const QByteArray scenario = argv[3];
    // Set before app::Run, because the form is created, and may throw, inside that call. Each box
    // becomes one line, kind|caption|text, so an empty text shows as a line ending in "|".
    app::setMessageBoxSink([](const app::MessageBoxRequest &box) {
        std::printf("%s|%s|%s\n", box.kind == app::MessageBoxRequest::Kind::Error ? "error" : "plain",
                    box.caption.toUtf8().constData(), box.text.toUtf8().constData());
    });
    // A count of 1 passes on only the program name, keeping the role and scenario out of the
    // application's own argument handling.
    int qtArgc = 1;
    return app::Run(qtArgc, argv, [&] { return createFormFor(scenario); });
}

} // namespace

// Qt Test runs each private slot as a test and calls the slot of the same name ending in _data
// first to fill its rows.
class TestApplication : public QObject
{
    Q_OBJECT

private slots:
    void errorBoxText_data();
    void errorBoxText();
    void title_data();
    void title();
    void showException_data();
    void showException();
    void iconHasEverySize();
    void startup_data();
    void startup();
    void platformDefaults_data();
    void platformDefaults();
};

// The rows fit one rule: a full stop is added when the last character's code is above that of the
// full stop, 0x2E. Blank (0x20), "!" (0x21) and the quote (0x27) get none, while "/" (0x2F),
// digits, letters and the full-width "！" (U+FF01) do.
void TestApplication::errorBoxText_data()
{
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("text");
    QTest::newRow("empty stays empty") << "" << "";
    QTest::newRow("letter gets a full stop") << "No address specified" << "No address specified.";
    QTest::newRow("digit gets a full stop") << "Asynchronous socket error 111" << "Asynchronous socket error 111.";
    QTest::newRow("full-width exclamation gets one") << QString::fromUtf8("连接失败！") << QString::fromUtf8("连接失败！.");
    QTest::newRow("exclamation mark gets none") << "failed!" << "failed!";
    QTest::newRow("quote gets none") << "on API 'send'" << "on API 'send'";
    QTest::newRow("full stop gets none") << "done." << "done.";
    QTest::newRow("blank gets none") << "text " << "text ";
    QTest::newRow("slash, just above the stop, gets one") << "a/" << "a/.";
}

void TestApplication::errorBoxText()
{
    QFETCH(QString, message);
    QFETCH(QString, text);
    QCOMPARE(app::errorBoxText(message), text);
}

void TestApplication::title_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("title");
    QTest::newRow("lower-case name") << "/usr/bin/qm271d-test" << "qm271d-test";
    // The directory goes first, then everything from the first full stop, leaving "QM271D";
    // lowering all but the first character gives "Qm271d".
    QTest::newRow("cut at the first full stop") << "/opt/QM271D.Test.bin" << "Qm271d";
    QTest::newRow("first character kept, rest lowered") << "Console" << "Console";
    QTest::newRow("upper-case name") << "/x/ABC" << "Abc";
}

void TestApplication::title()
{
    QFETCH(QString, path);
    QFETCH(QString, title);
    QCOMPARE(app::titleFromExecutable(path), title);
}

void TestApplication::showException_data()
{
    QTest::addColumn<std::exception_ptr>("error");
    QTest::addColumn<QString>("text");
    QTest::newRow("our exception") << std::make_exception_ptr(exceptions::ESocketError(QStringLiteral("No address specified")))
                                   << "No address specified.";
    QTest::newRow("markup stays text") << std::make_exception_ptr(exceptions::Exception(QStringLiteral("<b>bold</b>")))
                                       << "<b>bold</b>.";
    // Only the application's own exceptions show their message: here "oops" must not reach the
    // box, though a box still appears.
    QTest::newRow("foreign exception") << std::make_exception_ptr(std::runtime_error("oops")) << "";
    QTest::newRow("thrown int") << std::make_exception_ptr(7) << "";
}

void TestApplication::showException()
{
    QFETCH(std::exception_ptr, error);
    QFETCH(QString, text);
    QList<app::MessageBoxRequest> boxes;
    const auto previous = app::setMessageBoxSink([&](const app::MessageBoxRequest &box) { boxes << box; });
    app::ShowException(error);
    // Restored before the first QCOMPARE, since a failing one returns at once and would leave a
    // sink that refers to the destroyed local list.
    app::setMessageBoxSink(previous);
    // Checked before boxes[0] is read: on a mismatch the function returns, so an empty list is
    // never indexed.
    QCOMPARE(boxes.size(), 1);
    QCOMPARE(boxes[0].kind, app::MessageBoxRequest::Kind::Error);
    QCOMPARE(boxes[0].text, text);
    QCOMPARE(boxes[0].caption, QStringLiteral("tst_application"));
}

void TestApplication::iconHasEverySize()
{
    const QIcon icon = app::applicationIcon();
    const QList<QSize> sizes{{16, 16}, {24, 24}, {32, 32}, {48, 48}, {256, 256}};
    QCOMPARE(icon.availableSizes(), sizes);
    // The images are decoded only when drawn: each size must then come from its own image.
    for (const QSize &size : sizes) {
        const QImage drawn = icon.pixmap(size).toImage();
        QCOMPARE(drawn.size(), size);
        // QImage equality also requires equal formats, so the file's image is converted to the
        // drawn one's. Size 16 reads :/icons/16/qm271d-test.png.
        QCOMPARE(drawn, QImage(QStringLiteral(":/icons/%1/qm271d-test.png").arg(size.width()))
                            .convertToFormat(drawn.format()));
    }
    QVERIFY(icon.availableSizes(QIcon::Disabled).isEmpty());

    // Painted, it fills the rectangle with the image of that size.
    QImage canvas(40, 40, QImage::Format_ARGB32_Premultiplied);
    // A new QImage has undefined pixels, and the icon's transparent parts would let them show
    // through.
    canvas.fill(Qt::transparent);
    {
        // The inner block ends the painter before the canvas is read.
        QPainter painter(&canvas);
        icon.paint(&painter, canvas.rect());
    }
    // 40 is not among the icon's sizes, so this compares painting and pixmap() where the image has
    // to be chosen from another size.
    QCOMPARE(canvas, icon.pixmap(40, 40).toImage().convertToFormat(canvas.format()));

    // A copy added to before anything was drawn has the images and the addition; the icon
    // itself is unchanged.
    const QIcon undrawn = app::applicationIcon();
    QIcon copy = undrawn;
    QPixmap dot(8, 8);
    dot.fill(Qt::red);
    copy.addPixmap(dot);
    QCOMPARE(copy.availableSizes(), sizes + QList<QSize>{QSize(8, 8)});
    QCOMPARE(undrawn.availableSizes(), sizes);
}

void TestApplication::startup_data()
{
    QTest::addColumn<QString>("scenario");
    QTest::addColumn<QString>("output");
    QTest::newRow("window closes") << "closes" << "";
    QTest::newRow("non-exception object gives an empty box") << "throws-int" << "error|tst_application|\n";
    QTest::newRow("foreign exception gives an empty box") << "throws-std" << "error|tst_application|\n";
    // The message ends in the full-width "！", so the error text rule adds a full stop before the
    // line break.
    QTest::newRow("our exception shows its message") << "throws-exception"
                                                     << QString::fromUtf8("error|tst_application|无法创建窗口！.\n");
    // "outer" must not appear; the text comes from the nested socket error, with its full stop
    // added.
    QTest::newRow("innermost message wins") << "throws-nested" << "error|tst_application|Can't create new socket.\n";
}

void TestApplication::startup()
{
    QFETCH(QString, scenario);
    QFETCH(QString, output);
    const childprocess::Result child = childprocess::run("startup", {scenario});
    // The throwing rows must pass this too: an exception from the form's creation has to end in a
    // box and a normal exit.
    QVERIFY2(child.succeeded(), child.errors.constData());
    // The whole of stdout is compared, so a stray line or a second box fails the row.
    QCOMPARE(QString::fromUtf8(child.out), output);
}

void TestApplication::platformDefaults_data()
{
    QTest::addColumn<QString>("noGlib");    // the environment's QT_NO_GLIB, or null for none
    QTest::addColumn<QString>("noShm");     // the same for QT_XCB_NO_MITSHM
    QTest::addColumn<QString>("output");
    QTest::addColumn<bool>("glib");        // the event dispatcher is GLib's
    QTest::newRow("asked for when the environment is silent") << QString() << QString()
                                                              << "QT_NO_GLIB=1 QT_XCB_NO_MITSHM=1" << false;
    // "" is an empty but non-null QString, so the variable is set to nothing. Qt treats an empty
    // QT_NO_GLIB as not disabling GLib, hence the GLib dispatcher.
    QTest::newRow("the environment's own choice is kept") << "" << "0" << "QT_NO_GLIB= QT_XCB_NO_MITSHM=0" << true;
}

void TestApplication::platformDefaults()
{
    QFETCH(QString, noGlib);
    QFETCH(QString, noShm);
    QFETCH(QString, output);
    QFETCH(bool, glib);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const auto &[name, value] : {std::pair{QStringLiteral("QT_NO_GLIB"), noGlib},
                                      std::pair{QStringLiteral("QT_XCB_NO_MITSHM"), noShm}}) {
        // Removed first, so that a value in the tester's own environment cannot reach a row that
        // wants the variable unset.
        environment.remove(name);
        // isNull rather than isEmpty: an empty value is still a choice and must be passed on.
        if (!value.isNull())
            environment.insert(name, value);
    }
    const childprocess::Result child = childprocess::run("startup", {QStringLiteral("platform")}, environment);
    QVERIFY2(child.succeeded(), child.errors.constData());
    const QString out = QString::fromUtf8(child.out);
    // The prefix runs through " dispatcher=" so that the last value must match to its end; the
    // class name after it is left open.
    QVERIFY2(out.startsWith(output + QStringLiteral(" dispatcher=")), qPrintable(out));
    // The search is case-sensitive, so the "GLIB" in the printed variable name does not count,
    // only a dispatcher class name containing "Glib".
    QCOMPARE(out.contains(QStringLiteral("Glib")), glib);
}

QM_TEST_MAIN_WITH_CHILDREN(QApplication, TestApplication, runStartupScenario)

#include "tst_application.moc"
