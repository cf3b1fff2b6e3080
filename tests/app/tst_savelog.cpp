/*
 * Drives the log's Save As… entry from the context menu down to the bytes on disk, with the file
 * dialog answered by a stub and the message boxes collected by a recorder. Data rows pair log
 * content with a kind of target; save() prepares that target, triggers the entry, then compares
 * boxes, file content, mode and folder listing. The row with a write-protected folder cannot fail
 * for root, so there the executable starts itself again as nobody, and main picks that role from
 * its arguments. Two more tests open the menu on the main form's logs and check captions under
 * several locales.
 */
#include "BoxRecorder.h"

#include "Application.h"
#include "LogView.h"
#include "LogSave.h"
#include "Unit1.h"

#include <QApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBlock>
#include <QTextLayout>
#include <QTimer>
#include <QTranslator>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace Qt::StringLiterals;

namespace {

const char *const asNobodySwitch = "--save-as-nobody";
constexpr uid_t nobody = 65534;

// What stands at the path before the save: nothing for Fresh, a 0640 file for Existing and
// InReadOnlyFolder, a directory for Folder. With Cancelled the chooser gives an empty answer.
enum class Target { Fresh, Existing, InReadOnlyFolder, Folder, Cancelled };

// Answers the file dialog with one path, or cancels it when the path is empty.
struct ChooserStub
{
    // The installed lambda counts through this, so the stub must stay at its address and outlive
    // the dialog calls.
    explicit ChooserStub(QString answer)
    {
        m_previous = app::setSaveFileChooser([this, answer](QWidget *, const QString &) {
            ++asked;
            // A modal dialog runs an event loop of its own, which delivers deferred deletes.
            QEventLoop dialogLoop;
            // Fires on the loop's first pass, so exec() returns by itself instead of waiting for a
            // user.
            QTimer::singleShot(0, &dialogLoop, &QEventLoop::quit);
            dialogLoop.exec();
            return answer;
        });
    }
    // Stubs may nest only if destroyed in reverse order, since each puts back the chooser it
    // found.
    ~ChooserStub() { app::setSaveFileChooser(m_previous); }
    ChooserStub(const ChooserStub &) = delete;
    ChooserStub &operator=(const ChooserStub &) = delete;

    int asked = 0;

private:
    app::SaveFileChooser m_previous;
};

// The log's own entries: those after the last separator, Save As… first.
QList<QAction *> logEntries(const QMenu &menu)
{
    const QList<QAction *> actions = menu.actions();
    // Walks back from the end: for Copy, separator, Save As…, Find… it goes 4, 3, 2, and mid(2)
    // gives the last two. A menu without a separator comes back whole.
    qsizetype first = actions.size();
    while (first > 0 && !actions[first - 1]->isSeparator())
        --first;
    return actions.mid(first);
}

// Goes by position, not caption, so it does not depend on the language. Null when nothing follows
// the last separator.
QAction *saveAction(const QMenu &menu)
{
    const QList<QAction *> entries = logEntries(menu);
    return entries.isEmpty() ? nullptr : entries.constFirst();
}

// Picks the save entry as a user does: the menu closes first, then the entry runs.
void chooseSave(QMenu &menu)
{
    // Return runs whichever entry is active. Calling trigger() instead would leave the menu open
    // and miss what its closing does.
    menu.setActiveAction(saveAction(menu));
    QTest::keyClick(&menu, Qt::Key_Return);
}

// The marker keeps a missing file from passing as the empty one that the empty-log row expects.
QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

// The mask drops the file type, so 0100640 gives 0640. A failed stat gives 0, which cannot match
// the expected 0640.
mode_t modeOf(const QString &path)
{
    struct stat info{};
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? info.st_mode & 07777 : 0;
}

QString reason(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// Runs in a child process as nobody: saves a log with the text "new" to argv[2] through the
// context menu and prints every box the console would show.
int saveAsNobody(int argc, char **argv)
{
    QApplication application(argc, argv);
    // Still root, so the case would prove nothing; the parent turns exit code 3 into a skip.
    if (::geteuid() == 0)
        return 3;
    BoxRecorder recorder;
    ChooserStub chooser(QString::fromLocal8Bit(argv[2]));
    app::LogView log;
    log.appendVisible(u"new"_s);
    const std::unique_ptr<QMenu> menu = log.createContextMenu();
    saveAction(*menu)->trigger();
    QCoreApplication::processEvents();
    // The parent splits this output at LF, so one box must stay on one line to compare equal.
    for (const QString &text : recorder.texts())
        std::printf("%s\n", text.toUtf8().constData());
    return 0;
}

} // namespace

// Lets the enum travel in a QVariant, which addColumn and QFETCH rely on.
Q_DECLARE_METATYPE(Target)

class TestSaveLog : public QObject
{
    Q_OBJECT

private slots:
    void save_data();
    void save();
    void rightClickOnEachLog_data();
    void rightClickOnEachLog();
    void menuFollowsTheLocale_data();
    void menuFollowsTheLocale();
};

void TestSaveLog::save_data()
{
    // lines go in through appendVisible, typed through key presses. error is the errno whose text
    // the single box must show, 0 meaning no box; saved is not compared for Folder and Cancelled.
    QTest::addColumn<QStringList>("lines");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<Target>("target");
    QTest::addColumn<QByteArray>("saved");
    QTest::addColumn<int>("error");

    // Must equal the text save() writes beforehand. Being longer than "new\n", it would leave a
    // tail if the file were overwritten without being cut.
    const QByteArray old = "old text, longer than what replaces it\nsecond line\n";
    QTest::newRow("empty log gives an empty file") << QStringList{} << QString() << Target::Fresh << QByteArray() << 0;
    QTest::newRow("lines end with LF") << QStringList{u"one"_s, u"two"_s} << QString() << Target::Fresh << QByteArray("one\ntwo\n") << 0;
    // 0x01 becomes U+2401 and 0x7f becomes U+2421. The literal is split because \x01b would be
    // read as one hex escape.
    QTest::newRow("control pictures kept, tab and no-break space as shown")
        << QStringList{u"a\x01" "b\x7f"_s, u"tab\there\u00a0x"_s} << QString() << Target::Fresh << QString::fromUtf8("a\u2401b\u2421\ntab\there\u00a0x\n").toUtf8() << 0;
    QTest::newRow("line typed at the end gets its LF") << QStringList{u"one"_s} << u"typed"_s << Target::Fresh
                                                      << QByteArray("one\ntyped\n") << 0;
    // CR LF counts as one break, so this single append gives three lines without an empty one
    // between.
    QTest::newRow("CR LF and a lone CR become LF") << QStringList{u"one\r\ntwo\rthree"_s} << QString() << Target::Fresh
                                                  << QByteArray("one\ntwo\nthree\n") << 0;
    QTest::newRow("Chinese text as UTF-8") << QStringList{u"连接失败"_s} << QString() << Target::Fresh
                                           << QString::fromUtf8("连接失败\n").toUtf8() << 0;
    QTest::newRow("line wrapped on screen saved as one line") << QStringList{QString(3000, u'w')} << QString() << Target::Fresh
                                                              << QByteArray(3000, 'w') + '\n' << 0;
    QTest::newRow("existing target replaced, its mode kept") << QStringList{u"new"_s} << QString() << Target::Existing
                                                             << QByteArray("new\n") << 0;
    QTest::newRow("folder without write permission: old file untouched")
        << QStringList{u"new"_s} << QString() << Target::InReadOnlyFolder << old << EACCES;
    QTest::newRow("target is a folder") << QStringList{u"new"_s} << QString() << Target::Folder << QByteArray() << EISDIR;
    QTest::newRow("cancelled dialog writes nothing") << QStringList{u"new"_s} << QString() << Target::Cancelled << QByteArray()
                                                     << 0;
}

void TestSaveLog::save()
{
    QFETCH(QStringList, lines);
    QFETCH(QString, typed);
    QFETCH(Target, target);
    QFETCH(QByteArray, saved);
    QFETCH(int, error);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // QTemporaryDir gives access to its owner alone; 0755 lets the child running as nobody reach
    // the target inside.
    QVERIFY(QFile::setPermissions(dir.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup
                                                  | QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther));
    QString folder = dir.path();
    QString path = dir.filePath(u"log.txt"_s);
    const QByteArray old = "old text, longer than what replaces it\nsecond line\n";

    if (target == Target::Existing || target == Target::InReadOnlyFolder) {
        if (target == Target::InReadOnlyFolder) {
            folder = dir.filePath(u"locked"_s);
            QVERIFY(QDir().mkdir(folder));
            path = folder + u"/log.txt"_s;
        }
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(old);
        file.close();
        // Differs from the 0644 a new file gets under the common umask 022, so a replacement that
        // loses the old mode shows up.
        QVERIFY(::chmod(QFile::encodeName(path).constData(), 0640) == 0);
        // Locked only once the file is inside, as an ordinary user could not create it afterwards.
        if (target == Target::InReadOnlyFolder)
            QVERIFY(::chmod(QFile::encodeName(folder).constData(), 0555) == 0);
    }
    if (target == Target::Folder)
        QVERIFY(QDir().mkdir(path));
    // Taken after the preparation, so it already holds log.txt except for Fresh and Cancelled.
    // Hidden makes leftover dot files count too.
    const QStringList before = QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);

    QStringList boxes;
    if (target == Target::InReadOnlyFolder && ::geteuid() == 0) {
        // Root writes to any folder: drop to nobody in a child of this executable.
        QProcess child;
        // Runs between fork and exec. Groups and group id go first, because after setuid the
        // process no longer has the right to change them.
        child.setChildProcessModifier([] {
            if (::setgroups(0, nullptr) != 0 || ::setgid(nobody) != 0 || ::setuid(nobody) != 0)
                ::_exit(4);
        });
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // The offscreen platform needs no display, which nobody might not be allowed to open.
        environment.insert(u"QT_QPA_PLATFORM"_s, u"offscreen"_s);
        child.setProcessEnvironment(environment);
        // Errors pass straight through, leaving standard output to the box texts alone.
        child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        child.start(QCoreApplication::applicationFilePath(), {QString::fromLatin1(asNobodySwitch), path});
        QVERIFY(child.waitForFinished(60000));
        if (child.exitCode() == 3 || child.exitCode() == 4)
            QSKIP("Running as root and cannot become nobody; root ignores a folder's permissions");
        QCOMPARE(child.exitCode(), 0);
        boxes = QString::fromUtf8(child.readAllStandardOutput()).split(u'\n', Qt::SkipEmptyParts);
    } else {
        BoxRecorder recorder;
        ChooserStub chooser(target == Target::Cancelled ? QString() : path);
        app::LogView log;
        log.resize(200, 200);
        log.show();
        QVERIFY(QTest::qWaitForWindowExposed(&log));
        for (const QString &line : lines)
            log.appendVisible(line);
        // Typed text goes in at the cursor, so it must stand after the last appended line. An
        // empty typed sends no keys.
        log.moveCursor(QTextCursor::End);
        QTest::keyClicks(&log, typed);
        if (QLatin1StringView(QTest::currentDataTag()) == "line wrapped on screen saved as one line"_L1)
            QVERIFY(log.document()->firstBlock().layout()->lineCount() > 1);

        const std::unique_ptr<QMenu> menu = log.createContextMenu();
        saveAction(*menu)->trigger();
        // Spins the event loop until the dialog was asked for, so a save that starts after
        // trigger() returns is also covered. The boxes are read only then.
        QTRY_COMPARE(chooser.asked, 1);
        boxes = recorder.texts();
    }

    if (error != 0) {
        // Exactly one box is expected. The two-argument arg() fills both places in one pass, so a
        // %2 within the path would stay as it is.
        QCOMPARE(boxes, QStringList{u"Cannot save %1: %2."_s.arg(path, reason(error))});
    } else {
        QCOMPARE(boxes, QStringList{});
    }
    ::chmod(QFile::encodeName(folder).constData(), 0755);

    // Nothing is left beside the target, whatever happened.
    QStringList after = QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    // Only a successful save to a new path may add an entry, and only this one; a temporary file
    // left behind still makes the lists differ.
    if (target != Target::Cancelled && error == 0 && !before.contains(u"log.txt"_s))
        after.removeOne(u"log.txt"_s);
    QCOMPARE(after, before);

    switch (target) {
    case Target::Folder:
        QVERIFY(QFileInfo(path).isDir());
        break;
    case Target::Cancelled:
        QVERIFY(!QFile::exists(path));
        break;
    default:
        QCOMPARE(readAll(path), saved);
        // A fresh file's mode depends on the umask, so it is not compared.
        if (target != Target::Fresh)
            QCOMPARE(modeOf(path), mode_t(0640));
    }
}

void TestSaveLog::rightClickOnEachLog_data()
{
    // Both logs hold text in each row, so a menu tied to the wrong one would save the other word.
    QTest::addColumn<QString>("memo");
    QTest::addColumn<QByteArray>("saved");
    QTest::newRow("send log") << u"Memo1"_s << QByteArray("sent\n");
    QTest::newRow("receive log") << u"Memo2"_s << QByteArray("received\n");
}

void TestSaveLog::rightClickOnEachLog()
{
    QFETCH(QString, memo);
    QFETCH(QByteArray, saved);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(u"log.txt"_s);
    BoxRecorder recorder;
    ChooserStub chooser(path);

    TForm1 form;
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    form.AppendSendLog(u"sent"_s);
    form.AppendReceiveLog(u"received"_s);
    auto *log = form.findChild<QPlainTextEdit *>(memo);
    QVERIFY(log);

    const QPoint inside(20, 20);
    // A scroll area gets this event through its viewport; the point is given in viewport
    // coordinates and again on the screen.
    QContextMenuEvent click(QContextMenuEvent::Mouse, inside, log->viewport()->mapToGlobal(inside));
    QApplication::sendEvent(log->viewport(), &click);
    QTRY_VERIFY(qobject_cast<QMenu *>(QApplication::activePopupWidget()));
    // Becomes null when the menu is destroyed, which the last check uses to prove that a closed
    // menu does not linger.
    QPointer<QMenu> menu = qobject_cast<QMenu *>(QApplication::activePopupWidget());

    // The standard entries stay, in the order Qt gives them; the log's own come after them.
    QStringList captions;
    for (const QAction *action : menu->actions())
        captions << action->text();
    QVERIFY2(captions.filter(u"&Copy"_s).size() == 1 && captions.filter(u"Select All"_s).size() == 1,
             qPrintable(captions.join(u'|')));
    QCOMPARE(saveAction(*menu)->text(), u"Save As…"_s);

    chooseSave(*menu);
    QTRY_COMPARE(chooser.asked, 1);
    QCOMPARE(readAll(path), saved);
    QCOMPARE(recorder.texts(), QStringList{});
    QTRY_VERIFY(menu.isNull());
}

void TestSaveLog::menuFollowsTheLocale_data()
{
    // The test splits names at index 9: nine accessible names, then two dialog captions. A name
    // added to the first group must move that index.
    QTest::addColumn<QString>("locale");
    QTest::addColumn<QStringList>("logCaptions");
    QTest::addColumn<QString>("copyContains");
    QTest::addColumn<QStringList>("names");
    const QStringList chinese{u"保存为…"_s, u"显示时间"_s, u"显示字节"_s, u"查找…"_s, u"记录到文件…"_s};
    const QStringList english{u"Save As…"_s, u"Show Times"_s, u"Show Bytes"_s, u"Find…"_s, u"Capture to File…"_s};
    // The find bar's, the time gutter's and the bytes window's accessible names, then the two file
    // dialogs' captions.
    const QStringList chineseNames{u"查找栏"_s, u"查找内容"_s, u"匹配数"_s, u"上一个"_s, u"下一个"_s,
                                   u"关闭查找栏"_s, u"行时间"_s, u"字节 — 数据接收缓冲区"_s, u"字节"_s,
                                   u"保存为"_s, u"记录到文件（已有的文件只在末尾追加）"_s};
    const QStringList englishNames{u"Find bar"_s, u"Text to find"_s, u"Matches"_s, u"Previous"_s, u"Next"_s,
                                   u"Close the find bar"_s, u"Line times"_s, u"Bytes — Receive log"_s, u"Bytes"_s,
                                   u"Save As"_s,
                                   u"Capture to File (an existing file is appended to)"_s};
    QTest::newRow("Chinese, China") << u"zh_CN"_s << chinese << u"复制"_s << chineseNames;
    // The console's captions stay in simplified characters while Qt's Copy entry is traditional:
    // the two translations are chosen separately.
    QTest::newRow("Chinese, Taiwan") << u"zh_TW"_s << chinese << u"複製"_s << chineseNames;
    // Qt has German texts and the console has none, so the menu mixes both languages.
    QTest::newRow("German") << u"de_DE"_s << english << u"Kopieren"_s << englishNames;
    QTest::newRow("C") << u"C"_s << english << u"&Copy"_s << englishNames;
}

void TestSaveLog::menuFollowsTheLocale()
{
    QFETCH(QString, locale);
    QFETCH(QStringList, logCaptions);
    QFETCH(QString, copyContains);
    QFETCH(QStringList, names);

    if (!QM_OWN_TRANSLATIONS && locale.startsWith(u"zh"_s))
        QSKIP("built without Qt's translation tools: the console's own captions are English only");
    // Holds the default in force before the row changes it; it is put back ahead of the
    // comparisons, since a failing QCOMPARE returns at once.
    const QLocale previous;
    QLocale::setDefault(QLocale(locale));
    // QLocale() now means the row's locale. A QTranslator removes itself from the application when
    // deleted, so the next row starts without it.
    const std::unique_ptr<QTranslator> translator(app::installQtTranslations(QLocale()));
    const std::unique_ptr<QTranslator> own(app::installOwnTranslations(QLocale()));
    if (locale != u"C"_s)
        QVERIFY2(translator, "Qt's translations are missing (Debian package qt6-translations-l10n)");

    app::LogView log;
    const std::unique_ptr<QMenu> menu = log.createContextMenu();
    // The find bar, time gutter and bytes window are brought up first, so that their names can be
    // found among the log's child widgets.
    log.openFind();
    log.setTimesShown(true);
    log.setBytesShown(true);
    QStringList present;
    for (const QWidget *widget : log.findChildren<QWidget *>())
        present << widget->accessibleName();
    QStringList missing;
    for (const QString &name : names.first(9)) {
        if (!present.contains(name))
            missing << name;
    }
    QStringList captions;
    // The empty answer cancels both dialogs, leaving just their captions. The lambda refers to the
    // local captions, so the former chooser must be back before this function ends.
    const app::SaveFileChooser before = app::setSaveFileChooser([&](QWidget *, const QString &caption) {
        captions << caption;
        return QString();
    });
    // Save first, capture second: captions is compared in this order with the last two names.
    log.saveAs();
    log.toggleCapture();
    app::setSaveFileChooser(before);
    QLocale::setDefault(previous);
    QCOMPARE(missing, QStringList{});
    QCOMPARE(captions, names.mid(9));
    QStringList menuCaptions;
    for (const QAction *action : menu->actions())
        menuCaptions << action->text();
    QStringList logOwn;
    for (const QAction *action : logEntries(*menu))
        logOwn << action->text();
    QCOMPARE(logOwn, logCaptions);
    QVERIFY2(menuCaptions.filter(copyContains).size() == 1, qPrintable(menuCaptions.join(u'|')));
}

int main(int argc, char **argv)
{
    // Decided before a QApplication exists, because saveAsNobody creates its own and a process can
    // hold only one. Other arguments go on to QTest.
    if (argc == 3 && std::strcmp(argv[1], asNobodySwitch) == 0)
        return saveAsNobody(argc, argv);
    QApplication application(argc, argv);
    TestSaveLog test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_savelog.moc"
