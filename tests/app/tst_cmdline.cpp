/*
 * Tests the command line at three levels: the parser alone, the built console as a separate
 * process, and a window that receives the parsed values. An absent exit status means that the
 * console goes on to start, while a present one comes with the text to print. The window test
 * hands the optional host and port to ReplaceStartTexts and compares the result with an untouched
 * form. Marker strings in the tables stand for values that are absent or known only at run time.
 */
#include "CommandLine.h"
#include "Unit1.h"

#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QTest>

using namespace Qt::StringLiterals;

class TestCommandLine : public QObject
{
    Q_OBJECT

private slots:
    void parse_data();
    void parse();
    void runsWithoutDisplay_data();
    void runsWithoutDisplay();
    void prefillsFields_data();
    void prefillsFields();
};

namespace {
// The opening line shared by the help output and the error output; the tests use it as a prefix or
// look for it inside a longer text.
const QString usage = u"Usage: qm271d-test [options]\n"_s;
// Stands for the host text of an untouched form, which prefillsFields reads at run time.
const QString starts = u"<starts>"_s;
// Stands for an option that was not given, as opposed to one given empty: "--host=" yields "", no
// --host yields this marker.
const QString unset = u"<unset>"_s;
} // namespace

void TestCommandLine::parse_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("status"); // -1: the console starts
    QTest::addColumn<QString>("host");
    QTest::addColumn<QString>("port");
    QTest::addColumn<QString>("output");
    QTest::addColumn<QString>("errorStart");

    QTest::newRow("no options: starts as before") << QStringList{} << -1 << unset << unset << "" << "";
    QTest::newRow("host and port") << QStringList{u"--host"_s, u"127.0.0.1"_s, u"--port"_s, u"1"_s} << -1
                                   << u"127.0.0.1"_s << u"1"_s << "" << "";
    // The blank at the end must survive as well, since the parser passes the text on unchanged.
    QTest::newRow("port text is not checked before Connect") << QStringList{u"--port=0x10 "_s} << -1 << unset
                                                             << u"0x10 "_s << "" << "";
    QTest::newRow("empty host replaces the start text") << QStringList{u"--host="_s} << -1 << u""_s << unset << ""
                                                        << "";
    QTest::newRow("value that looks like a Qt option stays text") << QStringList{u"--host"_s, u"-reverse"_s} << -1
                                                                  << u"-reverse"_s << unset << "" << "";
    QTest::newRow("given twice, the last counts") << QStringList{u"--port"_s, u"1"_s, u"--port"_s, u"2"_s} << -1
                                                  << unset << u"2"_s << "" << "";
    QTest::newRow("help") << QStringList{u"--help"_s} << 0 << unset << unset << usage << "";
    QTest::newRow("help wins over the fields") << QStringList{u"--host"_s, u"x"_s, u"--help"_s} << 0 << unset << unset
                                               << usage << "";
    QTest::newRow("version") << QStringList{u"--version"_s} << 0 << unset << unset << u"QM271-D-Test 1.1.0.0\n"_s
                             << "";
    QTest::newRow("unknown option") << QStringList{u"--bogus"_s} << 2 << unset << unset << ""
                                    << u"qm271d-test: Unknown option 'bogus'.\n"_s + usage;
    // After a single dash each letter is read as a short option of its own, so "-platform" is
    // reported as eight unknown options.
    QTest::newRow("Qt's own option is unknown too") << QStringList{u"-platform"_s, u"xcb"_s} << 2 << unset << unset
                                                     << "" << u"qm271d-test: Unknown options: p, l, a, t, f, o, r, m.\n"_s;
    QTest::newRow("missing value") << QStringList{u"--port"_s} << 2 << unset << unset << ""
                                   << u"qm271d-test: Missing value after '--port'.\n"_s;
    QTest::newRow("stray argument") << QStringList{u"127.0.0.1"_s} << 2 << unset << unset << ""
                                    << u"qm271d-test: Unexpected argument '127.0.0.1'.\n"_s;
}

void TestCommandLine::parse()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, status);
    QFETCH(QString, host);
    QFETCH(QString, port);
    QFETCH(QString, output);
    QFETCH(QString, errorStart);

    // The first element is the program name, as in argv, so the options start at the second.
    const app::CommandLine line = app::parseCommandLine(QStringList{u"/usr/bin/qm271d-test"_s} + arguments);
    // value_or turns the absent status into the -1 of the table.
    QCOMPARE(line.exitStatus.value_or(-1), status);
    QCOMPARE(line.host.value_or(unset), host);
    QCOMPARE(line.port.value_or(unset), port);
    // The help row gives only the usage line, so the option list after it is left to
    // runsWithoutDisplay, which compares the whole text.
    if (output == usage)
        QVERIFY2(line.standardOutput.startsWith(usage), qPrintable(line.standardOutput));
    else
        QCOMPARE(line.standardOutput, output);
    // Status 2 marks a usage error: the message comes first and the usage line must follow
    // somewhere after it. For a start or a normal exit, standard error has to be empty.
    if (status == 2) {
        QVERIFY2(line.standardError.startsWith(errorStart), qPrintable(line.standardError));
        QVERIFY2(line.standardError.contains(usage), qPrintable(line.standardError));
    } else {
        QCOMPARE(line.standardError, QString());
    }
}

void TestCommandLine::runsWithoutDisplay_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("output");
    QTest::addColumn<QString>("errors");
    QTest::newRow("version") << QStringList{u"--version"_s} << 0 << u"QM271-D-Test 1.1.0.0\n"_s << "";
    QTest::newRow("help lists every option")
        << QStringList{u"--help"_s} << 0
        << usage + u"QM271-D gateway test console\n\nOptions:\n"
                   "  --help         Show this help and exit.\n"
                   "  --version      Show the version and exit.\n"
                   "  --host <TEXT>  Start with TEXT in the host field.\n"
                   "  --port <TEXT>  Start with TEXT in the port field.\n"_s
        << "";
    // "<usage>" is a marker, not expected output; runsWithoutDisplay replaces it with a check of
    // how the error text starts.
    QTest::newRow("unknown option: usage to stderr, status 2") << QStringList{u"--bogus"_s} << 2 << "" << "<usage>";
}

void TestCommandLine::runsWithoutDisplay()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, status);
    QFETCH(QString, output);
    QFETCH(QString, errors);

    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // A platform or display inherited from the test run would hide a console that needs one just
    // to print its version. The rest of the environment stays as it is.
    for (const QString &name : {u"QT_QPA_PLATFORM"_s, u"DISPLAY"_s, u"WAYLAND_DISPLAY"_s})
        environment.remove(name);
    QProcess console;
    console.setProcessEnvironment(environment);
    console.start(QStringLiteral(CONSOLE_EXECUTABLE), arguments);
    // Also false if the program could not be started, so the checks below always concern a process
    // that ran.
    QVERIFY(console.waitForFinished(30000));
    // The exit code means something only after a normal exit, so this check precedes it.
    QCOMPARE(console.exitStatus(), QProcess::NormalExit);
    QCOMPARE(console.exitCode(), status);
    QCOMPARE(QString::fromUtf8(console.readAllStandardOutput()), output);
    const QString standardError = QString::fromUtf8(console.readAllStandardError());
    if (errors == u"<usage>"_s) {
        // The option name is fixed here, so the marker suits only rows that pass --bogus.
        QVERIFY2(standardError.startsWith(u"qm271d-test: Unknown option 'bogus'.\n"_s + usage), qPrintable(standardError));
    } else {
        QCOMPARE(standardError, errors);
    }
}

void TestCommandLine::prefillsFields_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("host");
    QTest::addColumn<QString>("port");
    // Without options the port field keeps its start text, 4196, which is written out here, unlike
    // the host.
    QTest::newRow("no options keep the start texts") << QStringList{} << starts << u"4196"_s;
    QTest::newRow("host only") << QStringList{u"--host"_s, u"127.0.0.1"_s} << u"127.0.0.1"_s << u"4196"_s;
    QTest::newRow("port only") << QStringList{u"--port"_s, u"5000"_s} << starts << u"5000"_s;
    QTest::newRow("both") << QStringList{u"--host"_s, u"localhost"_s, u"--port"_s, u"x"_s} << u"localhost"_s << u"x"_s;
}

void TestCommandLine::prefillsFields()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, host);
    QFETCH(QString, port);

    // The untouched form supplies the start texts and stays alive as the reference for the other
    // fields below.
    TForm1 plain;
    const QString startHost = plain.findChild<QLineEdit *>(u"Edit1"_s)->text();

    const app::CommandLine line = app::parseCommandLine(QStringList{u"qm271d-test"_s} + arguments);
    // A status here would mean that the console exits instead of opening a window.
    QVERIFY(!line.exitStatus);
    TForm1 form;
    // An option that was not given arrives as an empty optional and must leave its field alone.
    // With only "--port 5000", Edit2 changes and Edit1 keeps its start text.
    form.ReplaceStartTexts(line.host, line.port);
    form.show();
    // The fields are read only once the window is on screen, so a change made while showing it
    // would be noticed too.
    QVERIFY(QTest::qWaitForWindowExposed(&form));

    QCOMPARE(form.findChild<QLineEdit *>(u"Edit1"_s)->text(), host == starts ? startHost : host);
    QCOMPARE(form.findChild<QLineEdit *>(u"Edit2"_s)->text(), port);
    // Nothing else changes, and nothing connects until Connect is pressed.
    for (const QLineEdit *edit : form.findChildren<QLineEdit *>()) {
        // Fields are paired by object name across the two forms; the two that may differ were
        // compared above.
        if (edit->objectName() != u"Edit1"_s && edit->objectName() != u"Edit2"_s)
            QCOMPARE(edit->text(), plain.findChild<QLineEdit *>(edit->objectName())->text());
    }
    QVERIFY(!form.ClientSocket1.Active());
    // An empty status panel shows that no connection attempt has left its text there.
    QCOMPARE(form.findChild<QLabel *>(u"StatusPanel1"_s)->text(), QString());
}

QTEST_MAIN(TestCommandLine)
#include "tst_cmdline.moc"
