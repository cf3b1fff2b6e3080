/*
 * Packs the program into a .deb in a temporary folder and checks the result from outside, with
 * Debian's tools and by running what was packed. The set-up lists the package's files with their
 * permissions and unpacks them under root, and the tests then read that list, that tree or the
 * .deb itself. Qt Test runs the set-up first and skips the tests if it fails, so they may rely on
 * its results but not on one another. One list of expected files serves both to find what is
 * missing and to find what is too much.
 */
#include <QDir>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QRegularExpression>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <QXmlStreamReader>

using namespace Qt::StringLiterals;

// Builds the Debian package from this build folder with CPack, as scripts/package does, and
// checks what apt-get would install from it: the files, the declared dependencies, and a menu
// entry and metainfo that the desktop's own validators accept and that point at files the
// package really has, and a package in which lintian finds neither error nor warning.
namespace {

// The exit code is -1 unless the program ended normally, so comparing it with 0 covers crashes and
// failed starts too.
struct Run
{
    int exitCode = -1;
    QByteArray output;
};

// Blocks until the program ends, for up to 240 seconds once it has started. If it does not start
// or finish, the output holds the error text instead, so a caller can show the output as the
// reason in every case.
Run run(const QString &program, const QStringList &arguments)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    if (!process.waitForStarted() || !process.waitForFinished(240000))
        return {-1, process.errorString().toUtf8()};
    // After a crash QProcess's exit code means nothing, hence the -1.
    return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1, process.readAll()};
}

// One expected file. The path has no leading slash or "./", like the keys of m_modes, and the mode
// is written as dpkg-deb lists it, with the file type first. The size stays invalid for anything
// but a PNG icon. The tag points to a string literal, so copies of the struct may share it.
struct PackagedFile
{
    const char *tag;
    QString path;
    QString mode;
    QSize imageSize;
};

// The one list of what the package may hold: a file added to the package needs a row here, or
// nothingElseIsInstalled fails.
QList<PackagedFile> expectedFiles()
{
    const QString file = u"-rw-r--r--"_s;
    QList<PackagedFile> files{
        {"program", u"usr/bin/qm271d-test"_s, u"-rwxr-xr-x"_s, {}},
        {"runner", u"usr/bin/qm271d-run"_s, u"-rwxr-xr-x"_s, {}},
        {"stand-in", u"usr/bin/qm271d-sim"_s, u"-rwxr-xr-x"_s, {}},
        {"menu entry", u"usr/share/applications/qm271d-test.desktop"_s, file, {}},
        {"metainfo", u"usr/share/metainfo/com.vantrel.qm271d_test.metainfo.xml"_s, file, {}},
        {"scalable icon", u"usr/share/icons/hicolor/scalable/apps/qm271d-test.svg"_s, file, {}},
        {"manual page", u"usr/share/man/man1/qm271d-test.1.gz"_s, file, {}},
        {"runner's manual page", u"usr/share/man/man1/qm271d-run.1.gz"_s, file, {}},
        {"stand-in's manual page", u"usr/share/man/man1/qm271d-sim.1.gz"_s, file, {}},
        {"stand-in's example rules", u"usr/share/doc/qm271d-test/examples/gateway.rules"_s, file, {}},
        {"copyright", u"usr/share/doc/qm271d-test/copyright"_s, file, {}},
        {"changelog", u"usr/share/doc/qm271d-test/changelog.gz"_s, file, {}},
        {"Python package", u"usr/lib/python3/dist-packages/qm271d/__init__.py"_s, file, {}},
        {"Python gateway", u"usr/lib/python3/dist-packages/qm271d/gateway.py"_s, file, {}},
        {"pytest plugin", u"usr/lib/python3/dist-packages/qm271d/pytest_plugin.py"_s, file, {}},
    };
    for (const char *tag : {"16 px icon", "24 px icon", "32 px icon", "48 px icon", "256 px icon"}) {
        // The size comes from the tag: "48 px icon" gives 48, and from it the folder 48x48 and the
        // expected image size. A new tag therefore has to begin with the number.
        const int size = QByteArray(tag).split(' ').first().toInt();
        files.append({tag, u"usr/share/icons/hicolor/%1x%1/apps/qm271d-test.png"_s.arg(size), file, {size, size}});
    }
    return files;
}

} // namespace

class TestPackage : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void files_data();
    void files();
    void nothingElseIsInstalled();
    void fields();
    void dependsOn_data();
    void dependsOn();
    void validatorAccepts_data();
    void validatorAccepts();
    void menuEntryAndMetainfoPointIntoThePackage();
    void packagedProgramAnswersVersion_data();
    void packagedProgramAnswersVersion();
    void runnersManualListsEveryCommand();
    void pythonFindsThePackage();
    void lintianFindsNothing();

private:
    QString field(const QString &name) const;
    // Takes a path as the package lists it, without a leading slash, and does not check that the
    // file exists.
    QString unpacked(const QString &path) const { return m_dir.filePath(u"root/"_s + path); }

    // Holds the .deb and the unpacked tree, and removes both when the test object goes.
    QTemporaryDir m_dir;
    QString m_deb;
    QMap<QString, QString> m_modes; // packaged file (no leading "./") -> permissions
};

// Fills m_deb, m_modes and the tree under root, on which the other tests depend. Each step needs
// the one before it, so a failure stops here with the tool's own output.
void TestPackage::initTestCase()
{
    QVERIFY(m_dir.isValid());
    // The -B option sends the package to the empty temporary folder, so an older .deb in the build
    // folder cannot be taken for the new one.
    const Run cpack = run(QStringLiteral(CPACK_COMMAND), {u"--config"_s, QStringLiteral(CPACK_CONFIG), u"-B"_s, m_dir.path()});
    QVERIFY2(cpack.exitCode == 0, cpack.output.constData());
    const QStringList debs = QDir(m_dir.path()).entryList({u"*.deb"_s}, QDir::Files);
    // With none, first() below would have nothing to return, and with several it would be chance
    // which one is tested.
    QCOMPARE(debs.size(), 1);
    m_deb = m_dir.filePath(debs.first());
    // The name ends in the architecture, which is left open after the last underscore.
    QVERIFY(QFileInfo(m_deb).fileName().startsWith(u"qm271d-test_1.1.0.0_"_s));

    const Run contents = run(u"dpkg-deb"_s, {u"--contents"_s, m_deb});
    QVERIFY2(contents.exitCode == 0, contents.output.constData());
    // "-rw-r--r-- root/root 1234 2026-01-01 00:00 ./usr/share/..."
    for (const QByteArray &line : contents.output.split('\n')) {
        // The size column is padded with spaces, and simplified() reduces them to one so that the
        // path is always column 5.
        const QList<QByteArray> columns = line.simplified().split(' ');
        // Leaves out folders, and the empty piece after the last line end, which has too few
        // columns. For "./usr/bin/qm271d-run", mid(2) gives the key "usr/bin/qm271d-run".
        if (columns.size() >= 6 && !columns[0].startsWith('d'))
            m_modes.insert(QString::fromUtf8(columns[5].mid(2)), QString::fromLatin1(columns[0]));
    }
    // Extracts the files without installing anything, so it needs no root rights and runs no
    // package scripts.
    const Run unpack = run(u"dpkg-deb"_s, {u"-x"_s, m_deb, m_dir.filePath(u"root"_s)});
    QVERIFY2(unpack.exitCode == 0, unpack.output.constData());
}

// Asked for a single field, dpkg-deb prints its value without the name. The exit code is not
// looked at: whatever a failed call printed then shows up in the caller's comparison.
QString TestPackage::field(const QString &name) const
{
    return QString::fromUtf8(run(u"dpkg-deb"_s, {u"--field"_s, m_deb, name}).output).trimmed();
}

void TestPackage::files_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("mode");
    QTest::addColumn<QSize>("imageSize");
    for (const PackagedFile &file : expectedFiles())
        QTest::newRow(file.tag) << file.path << file.mode << file.imageSize;
}

void TestPackage::files()
{
    QFETCH(QString, path);
    QFETCH(QString, mode);
    QFETCH(QSize, imageSize);
    // Comes before the mode, since value() gives an empty string for a missing path and would make
    // it look like a wrong permission.
    QVERIFY2(m_modes.contains(path), qPrintable(path));
    QCOMPARE(m_modes.value(path), mode);
    // An icon of the wrong size in a size folder shows blurred or not at all.
    if (imageSize.isValid())
        QCOMPARE(QImage(unpacked(path)).size(), imageSize);
}

// The reverse of files(), which finds what is missing: here a file too many fails.
void TestPackage::nothingElseIsInstalled()
{
    QStringList expected;
    for (const PackagedFile &file : expectedFiles())
        expected << file.path;
    // QMap returns its keys sorted, while the expected list is grouped by kind.
    expected.sort();
    QCOMPARE(m_modes.keys(), expected);
}

void TestPackage::fields()
{
    QCOMPARE(field(u"Package"_s), u"qm271d-test"_s);
    QCOMPARE(field(u"Version"_s), u"1.1.0.0"_s);
}

// Each row is compared with a whole entry of the field. Alternatives joined by a bar are one
// entry, so their order counts, and so does the ":any" after python3.
void TestPackage::dependsOn_data()
{
    QTest::addColumn<QString>("dependency");
    QTest::newRow("Qt widgets") << u"libqt6widgets6"_s;
    QTest::newRow("Qt GUI, with the X11 platform plugin") << u"libqt6gui6"_s;
    QTest::newRow("Qt core") << u"libqt6core6"_s;
    QTest::newRow("C++ run-time") << u"libstdc++6"_s;
    QTest::newRow("Simplified Chinese font") << u"fonts-noto-cjk | fonts-wqy-microhei"_s;
    QTest::newRow("Qt's translations") << u"qt6-translations-l10n"_s;
    QTest::newRow("control pictures") << u"fonts-freefont-ttf"_s;
    QTest::newRow("the Qt it was built against") << u"qt6-base-abi"_s;
    QTest::newRow("python3, for the Python package") << u"python3:any"_s;
}

void TestPackage::dependsOn()
{
    QFETCH(QString, dependency);
    // Versions do not matter here, only which packages are asked for.
    static const QRegularExpression version(u" *\\([^)]*\\)"_s);
    // For example, "libstdc++6 (>= 11), python3:any" becomes the entries "libstdc++6" and
    // "python3:any". The pattern also takes the space before the bracket, which would otherwise
    // stay on the name.
    const QStringList depends = field(u"Depends"_s).remove(version).split(u", "_s);
    QVERIFY2(depends.contains(dependency), qPrintable(depends.join(u"; "_s)));
}

// The last argument has to be the packaged file, because validatorAccepts turns that one into a
// path in the unpacked tree. With --no-net the verdict does not depend on reaching the links in
// the metainfo.
void TestPackage::validatorAccepts_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<QStringList>("arguments");
    QTest::newRow("menu entry") << u"desktop-file-validate"_s
                                << QStringList{u"usr/share/applications/qm271d-test.desktop"_s};
    QTest::newRow("metainfo") << u"appstreamcli"_s
                              << QStringList{u"validate"_s, u"--no-net"_s,
                                             u"usr/share/metainfo/com.vantrel.qm271d_test.metainfo.xml"_s};
}

void TestPackage::validatorAccepts()
{
    QFETCH(QString, program);
    QFETCH(QStringList, arguments);
    arguments.last() = unpacked(arguments.last());
    // A validator that is not installed gives -1 and fails the test; it is not skipped.
    const Run validator = run(program, arguments);
    QVERIFY2(validator.exitCode == 0, validator.output.constData());
}

void TestPackage::menuEntryAndMetainfoPointIntoThePackage()
{
    const QString entryPath = u"usr/share/applications/qm271d-test.desktop"_s;
    // A desktop entry has the group and key=value form of an INI file, so QSettings can read it.
    QSettings entry(unpacked(entryPath), QSettings::IniFormat);
    entry.beginGroup(u"Desktop Entry"_s);
    // Exec may carry arguments after the program, so only the first word is looked up in usr/bin.
    const QString program = entry.value(u"Exec"_s).toString().section(u' ', 0, 0);
    const QString icon = entry.value(u"Icon"_s).toString();
    QVERIFY(m_modes.contains(u"usr/bin/"_s + program));
    QVERIFY(m_modes.contains(u"usr/share/icons/hicolor/scalable/apps/%1.svg"_s.arg(icon)));
    QVERIFY(m_modes.contains(u"usr/share/icons/hicolor/48x48/apps/%1.png"_s.arg(icon)));

    QFile metainfo(unpacked(u"usr/share/metainfo/com.vantrel.qm271d_test.metainfo.xml"_s));
    QVERIFY(metainfo.open(QIODevice::ReadOnly));
    QXmlStreamReader xml(&metainfo);
    QStringList launchables, binaries;
    while (!xml.atEnd()) {
        if (xml.readNext() != QXmlStreamReader::StartElement)
            continue;
        // readElementText() moves on to the end tag, so the loop goes on behind the element. A
        // nested element there is an error, which the check after the loop reports.
        if (xml.name() == u"launchable")
            launchables << xml.readElementText();
        else if (xml.name() == u"binary")
            binaries << xml.readElementText();
    }
    // The loop also ends at a parse error, so without this a broken file would look like one with
    // fewer elements.
    QVERIFY2(!xml.hasError(), qPrintable(xml.errorString()));
    // Comparing whole lists also rejects a second launchable or binary element.
    QCOMPARE(launchables, QStringList{QFileInfo(entryPath).fileName()});
    QCOMPARE(binaries, QStringList{program});
}

void TestPackage::packagedProgramAnswersVersion_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<QByteArray>("version");
    QTest::newRow("console") << u"usr/bin/qm271d-test"_s << QByteArray("QM271-D-Test 1.1.0.0\n");
    QTest::newRow("runner") << u"usr/bin/qm271d-run"_s << QByteArray("qm271d-run 1.1.0.0\n");
    QTest::newRow("stand-in") << u"usr/bin/qm271d-sim"_s << QByteArray("qm271d-sim 1.1.0.0\n");
}

void TestPackage::packagedProgramAnswersVersion()
{
    QFETCH(QString, program);
    QFETCH(QByteArray, version);
    // Stripped and installed, it still reads its command line before it needs a display.
    QProcessEnvironment noDisplay = QProcessEnvironment::systemEnvironment();
    noDisplay.remove(u"DISPLAY"_s);
    noDisplay.remove(u"WAYLAND_DISPLAY"_s);
    // A platform such as offscreen, set for the test run, would let a program start without a
    // display and hide that it needs one.
    noDisplay.remove(u"QT_QPA_PLATFORM"_s);
    QProcess process;
    process.setProcessEnvironment(noDisplay);
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(unpacked(program), {u"--version"_s});
    QVERIFY(process.waitForFinished(60000));
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(process.exitCode(), 0);
    // Both channels are merged, so a warning on the error channel fails the comparison as well.
    QCOMPARE(process.readAll(), version);
}

void TestPackage::runnersManualListsEveryCommand()
{
    // The runner's --help lists the command table itself; its manual page is written by hand.
    const Run help = run(unpacked(u"usr/bin/qm271d-run"_s), {u"--help"_s});
    QCOMPARE(help.exitCode, 0);
    const QString helpText = QString::fromUtf8(help.output);
    const Run manual = run(u"zcat"_s, {unpacked(u"usr/share/man/man1/qm271d-run.1.gz"_s)});
    QCOMPARE(manual.exitCode, 0);
    const QStringList manualLines = QString::fromUtf8(manual.output).split(u'\n');
    // Takes the lines between the "Commands:" heading and the next empty line.
    const QString commands = helpText.section(u"Commands:\n"_s, 1).section(u"\n\n"_s, 0, 0);
    // Without the heading the text would be empty and split into one empty line, which the manual
    // also has, so the loop would pass with nothing checked.
    QVERIFY(!commands.isEmpty());
    for (const QString &line : commands.split(u'\n')) {
        // The command's line, without its indent, has to be a complete line of the page's source
        // as zcat gives it, not of the formatted page.
        QVERIFY2(manualLines.contains(line.trimmed()), qPrintable(line));
    }
}

void TestPackage::pythonFindsThePackage()
{
    // Where Debian's python3 looks: the plugin imports from the unpacked tree alone, with its
    // byte code written nowhere.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // PYTHONPATH is searched before the system's own folders, so a copy installed on the machine
    // is not picked up. The printed path confirms it below.
    environment.insert(u"PYTHONPATH"_s, unpacked(u"usr/lib/python3/dist-packages"_s));
    environment.insert(u"PYTHONDONTWRITEBYTECODE"_s, u"1"_s);
    QProcess python;
    python.setProcessEnvironment(environment);
    python.setProcessChannelMode(QProcess::MergedChannels);
    // The full path keeps a python3 from a virtual environment on PATH out of the test.
    python.start(u"/usr/bin/python3"_s, {u"-c"_s, u"import qm271d, qm271d.pytest_plugin; print(qm271d.__file__)"_s});
    QVERIFY(python.waitForFinished(60000));
    const QByteArray output = python.readAll();
    QVERIFY2(python.exitCode() == 0, output.constData());
    QCOMPARE(output.trimmed(), unpacked(u"usr/lib/python3/dist-packages/qm271d/__init__.py"_s).toUtf8());
}

void TestPackage::lintianFindsNothing()
{
    // Debian's own profile, no local configuration: the same verdict on every machine. Lintian
    // works on the file alone and needs no network.
    const Run lintian = run(u"lintian"_s, {u"--no-cfg"_s, u"--profile"_s, u"debian"_s,
                                           u"--fail-on"_s, u"error,warning"_s, m_deb});
    // The multiline option lets ^ match at the start of each line, not just at the start of the
    // whole output.
    static const QRegularExpression tag(u"^[EW]: "_s, QRegularExpression::MultilineOption);
    QVERIFY2(lintian.exitCode == 0, lintian.output.constData());
    QVERIFY2(!QString::fromUtf8(lintian.output).contains(tag), lintian.output.constData());
}

// No GUI application is needed, as QImage reads files without one.
QTEST_GUILESS_MAIN(TestPackage)
#include "tst_package.moc"
