/*
 * Checks the main window without any gateway: where each control stands, what it says at the
 * start, and how the window reacts to keys, the mouse and the clear buttons. Tests that need a
 * window build a new TForm1, so no text, focus or counter is carried from one to the next. Those
 * that depend on visibility, focus or final geometry first show the form and wait until it is
 * exposed; the rest read it unshown. Placement on the screen is checked apart from any window, by
 * giving the position function made-up screens.
 */
#include "BoxRecorder.h"
#include "FormAccess.h"

#include "Unit1.h"
#include "WindowPlacement.h"

#include <QAction>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSlider>
#include <QStatusBar>
#include <QTest>

using namespace Qt::StringLiterals;
using namespace formaccess;

namespace {

// Tries each kind of widget that carries text. Anything else, a slider for example, and a null
// pointer give an empty string, which compares equal to the empty text in the table. A new kind of
// control with text needs a branch here or its row will fail.
QString textOf(const QWidget *w)
{
    if (auto *label = qobject_cast<const QLabel *>(w))
        return label->text();
    if (auto *button = qobject_cast<const QAbstractButton *>(w))
        return button->text();
    if (auto *edit = qobject_cast<const QLineEdit *>(w))
        return edit->text();
    if (auto *box = qobject_cast<const QGroupBox *>(w))
        return box->title();
    if (auto *memo = qobject_cast<const QPlainTextEdit *>(w))
        return memo->toPlainText();
    return {};
}

} // namespace

// QTest pairs a slot with the _data slot of the same name and runs it once for each row; the other
// slots run once.
class TestForm : public QObject
{
    Q_OBJECT

private slots:
    void controls_data();
    void controls();
    void everyTextIsPlain();
    void window();
    void placement_data();
    void placement();
    void statusBar();
    void menu();
    void tabOrder();
    void enterInAnEditDoesNothing();
    void trackBarsMirrorIntoTheirEdits();
    void clearingTouchesOnlyItsLog();
    void throwingHandlerLeavesTheWindowUsable();
    void exitClosesTheWindow();
};

// Pins the layout as a table. The row's name is also the control's object name, which controls()
// uses to find it, so it must be exact and unique.
void TestForm::controls_data()
{
    QTest::addColumn<QString>("className");
    QTest::addColumn<QString>("parentName");
    QTest::addColumn<QRect>("geometry");
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("shown");
    auto row = [](const char *name, const char *className, const char *parent, QRect geometry, const QString &text,
                  bool shown) {
        // Geometry is relative to the parent named in the row, so moving a group box changes one
        // row and not those of its children.
        QTest::newRow(name) << QString::fromLatin1(className) << QString::fromLatin1(parent) << geometry << text << shown;
    };
    // The boxes sit on a common grid: GroupBox3 ends at 200 + 321 = 521, just like GroupBox5 at
    // 280 + 241, so changing one height means looking at its neighbour.
    row("GroupBox1", "QGroupBox", "ClientArea", {24, 16, 217, 161}, u"主机网络参数设置"_s, true);
    row("GroupBox2", "QGroupBox", "ClientArea", {280, 16, 321, 161}, u"射频功能区"_s, true);
    row("GroupBox3", "QGroupBox", "ClientArea", {8, 200, 593, 321}, u"ZigBee功能区"_s, true);
    row("GroupBox4", "QGroupBox", "ClientArea", {607, 16, 370, 249}, u"数据发送缓冲区"_s, true);
    row("GroupBox5", "QGroupBox", "ClientArea", {607, 280, 370, 241}, u"数据接收缓冲区"_s, true);
    row("GroupBox6", "QGroupBox", "ClientArea", {8, 536, 964, 81}, u"手动数据发送区"_s, true);
    row("Label1", "QLabel", "GroupBox1", {24, 32, 46, 13}, u"IP地址："_s, true);
    row("Label2", "QLabel", "GroupBox1", {24, 72, 36, 13}, u"端口："_s, true);
    row("Button1", "QPushButton", "GroupBox1", {24, 120, 54, 25}, u"连接"_s, true);
    row("Button2", "QPushButton", "GroupBox1", {84, 120, 53, 25}, u"断开"_s, true);
    row("Edit1", "QLineEdit", "GroupBox1", {76, 29, 121, 21}, u"192.168.1.100"_s, true);
    row("Edit2", "QLineEdit", "GroupBox1", {76, 69, 121, 21}, u"4196"_s, true);
    row("Button3", "QPushButton", "GroupBox1", {143, 120, 54, 25}, u"初始化"_s, true);
    row("Label3", "QLabel", "GroupBox2", {16, 30, 176, 13}, u"无线信号发射(按指定数据内容)："_s, true);
    // Label19, Edit13 and Button4 exist but are hidden, as is Button15 below. Their text and place
    // are checked all the same, because neither depends on being visible.
    row("Label19", "QLabel", "GroupBox2", {12, 52, 96, 13}, u"数据码和地址码："_s, false);
    row("Edit13", "QLineEdit", "GroupBox2", {114, 51, 78, 21}, u"286754642"_s, false);
    row("Button4", "QPushButton", "GroupBox2", {198, 46, 105, 25}, u"发射2262编码"_s, false);
    row("Label18", "QLabel", "GroupBox2", {16, 88, 96, 13}, u"数据码和地址码："_s, true);
    row("Edit3", "QLineEdit", "GroupBox2", {118, 84, 78, 21}, u"149739111"_s, true);
    row("Button23", "QPushButton", "GroupBox2", {213, 82, 105, 25}, u"发射1527编码"_s, true);
    row("Button5", "QPushButton", "GroupBox2", {16, 120, 129, 25}, u"无线信号学习"_s, true);
    row("Button6", "QPushButton", "GroupBox2", {192, 120, 126, 25}, u"学到的无线信号发射"_s, true);
    row("Label4", "QLabel", "GroupBox3", {24, 36, 72, 13}, u"网络号设置："_s, true);
    row("Edit4", "QLineEdit", "GroupBox3", {102, 32, 67, 21}, u"8192"_s, true);
    row("Button7", "QPushButton", "GroupBox3", {219, 30, 75, 25}, u"设置"_s, true);
    row("Button8", "QPushButton", "GroupBox3", {300, 30, 75, 25}, u"发送"_s, true);
    row("Label5", "QLabel", "GroupBox3", {24, 80, 60, 13}, u"灯光控制："_s, true);
    row("Label6", "QLabel", "GroupBox3", {84, 80, 72, 13}, u"设备地址码："_s, true);
    row("Edit5", "QLineEdit", "GroupBox3", {162, 76, 51, 21}, u"56354"_s, true);
    row("Button10", "QPushButton", "GroupBox3", {219, 72, 75, 25}, u"开灯"_s, true);
    row("Button11", "QPushButton", "GroupBox3", {300, 72, 75, 25}, u"关灯"_s, true);
    row("Button12", "QPushButton", "GroupBox3", {381, 72, 81, 25}, u"获得灯光状态"_s, true);
    row("Label20", "QLabel", "GroupBox3", {24, 116, 60, 13}, u"灯光控制："_s, true);
    row("Label21", "QLabel", "GroupBox3", {84, 116, 72, 13}, u"设备地址码："_s, true);
    row("Edit14", "QLineEdit", "GroupBox3", {162, 112, 51, 21}, u"56354"_s, true);
    row("Button9", "QPushButton", "GroupBox3", {219, 108, 75, 25}, u"开灯"_s, true);
    row("Button24", "QPushButton", "GroupBox3", {300, 108, 75, 25}, u"关灯"_s, true);
    row("Button25", "QPushButton", "GroupBox3", {381, 108, 81, 25}, u"获得灯光状态"_s, true);
    row("Label22", "QLabel", "GroupBox3", {24, 152, 60, 13}, u"灯光控制："_s, true);
    row("Label23", "QLabel", "GroupBox3", {84, 152, 72, 13}, u"设备地址码："_s, true);
    row("Edit15", "QLineEdit", "GroupBox3", {162, 148, 51, 21}, u"56354"_s, true);
    row("Button26", "QPushButton", "GroupBox3", {219, 144, 75, 25}, u"开灯"_s, true);
    row("Button27", "QPushButton", "GroupBox3", {300, 144, 75, 25}, u"关灯"_s, true);
    row("Button28", "QPushButton", "GroupBox3", {381, 144, 81, 25}, u"获得灯光状态"_s, true);
    row("Label7", "QLabel", "GroupBox3", {24, 192, 60, 13}, u"窗帘控制："_s, true);
    row("Label8", "QLabel", "GroupBox3", {84, 192, 72, 13}, u"设备地址码："_s, true);
    row("Edit6", "QLineEdit", "GroupBox3", {162, 188, 51, 21}, u"54297"_s, true);
    row("Label14", "QLabel", "GroupBox3", {219, 192, 96, 13}, u"设备动作至行程："_s, true);
    row("Edit10", "QLineEdit", "GroupBox3", {312, 188, 30, 21}, u"50"_s, true);
    row("Label16", "QLabel", "GroupBox3", {348, 192, 11, 13}, u"%"_s, true);
    // A slider has no text, so textOf falls through to its empty result. The bar ends at 365 + 99
    // = 464, exactly where Button13 begins.
    row("TrackBar1", "QSlider", "GroupBox3", {365, 184, 99, 33}, u""_s, true);
    row("Button13", "QPushButton", "GroupBox3", {464, 184, 39, 25}, u"执行"_s, true);
    row("Button18", "QPushButton", "GroupBox3", {509, 184, 81, 25}, u"获得当前位置"_s, true);
    row("Label9", "QLabel", "GroupBox3", {24, 232, 60, 13}, u"调光控制："_s, true);
    row("Label10", "QLabel", "GroupBox3", {84, 232, 72, 13}, u"设备地址码："_s, true);
    row("Edit7", "QLineEdit", "GroupBox3", {162, 228, 51, 21}, u"54297"_s, true);
    row("Label15", "QLabel", "GroupBox3", {219, 232, 96, 13}, u"调节灯光亮度至："_s, true);
    row("Edit11", "QLineEdit", "GroupBox3", {312, 228, 30, 21}, u"50"_s, true);
    row("Label17", "QLabel", "GroupBox3", {348, 232, 11, 13}, u"%"_s, true);
    row("TrackBar2", "QSlider", "GroupBox3", {365, 223, 99, 33}, u""_s, true);
    row("Button14", "QPushButton", "GroupBox3", {464, 224, 39, 25}, u"执行"_s, true);
    row("Button19", "QPushButton", "GroupBox3", {509, 224, 81, 25}, u"获得当前亮度"_s, true);
    row("Label11", "QLabel", "GroupBox3", {24, 272, 72, 13}, u"红外转发器："_s, true);
    row("Label12", "QLabel", "GroupBox3", {102, 272, 72, 13}, u"设备地址码："_s, true);
    row("Edit8", "QLineEdit", "GroupBox3", {180, 268, 81, 21}, u"63072"_s, true);
    row("Label13", "QLabel", "GroupBox3", {102, 295, 72, 13}, u"设备验证码："_s, true);
    row("Edit9", "QLineEdit", "GroupBox3", {180, 291, 81, 21}, u"5203977248"_s, true);
    row("Button15", "QPushButton", "GroupBox3", {284, 272, 75, 25}, u"配置"_s, false);
    row("Button16", "QPushButton", "GroupBox3", {387, 272, 75, 25}, u"学习按键"_s, true);
    row("Button17", "QPushButton", "GroupBox3", {499, 272, 75, 25}, u"发射按键"_s, true);
    // The class name comes from the meta object and so includes the namespace. The log leaves 3
    // pixels to the right and below in its box: 3 + 364 = 367 of 370, and 20 + 226 = 246 of 249.
    row("Memo1", "app::LogView", "GroupBox4", {3, 20, 364, 226}, u""_s, true);
    row("Memo2", "app::LogView", "GroupBox5", {3, 24, 364, 214}, u""_s, true);
    row("Edit12", "QLineEdit", "GroupBox6", {16, 40, 609, 21}, u""_s, true);
    row("Button20", "QPushButton", "GroupBox6", {647, 24, 66, 33}, u"发送"_s, true);
    row("Button21", "QPushButton", "GroupBox6", {735, 24, 90, 33}, u"清空接收窗口"_s, true);
    row("Button22", "QPushButton", "GroupBox6", {845, 24, 89, 33}, u"清空发送窗口"_s, true);
}

void TestForm::controls()
{
    QFETCH(QString, className);
    QFETCH(QString, parentName);
    QFETCH(QRect, geometry);
    QFETCH(QString, text);
    QFETCH(bool, shown);

    // A new form for every row, so the text compared is the one the window starts with.
    TForm1 form;
    // isVisible() is true only when all ancestors are shown too, so without showing the form every
    // row that expects a visible control would fail.
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    // Searched as a plain QWidget, so a control of the wrong class is still found and then
    // reported by the class comparison instead of as missing.
    const auto *control = form.findChild<QWidget *>(QString::fromLatin1(QTest::currentDataTag()));
    QVERIFY(control);
    QCOMPARE(QString::fromLatin1(control->metaObject()->className()), className);
    QCOMPARE(control->parentWidget()->objectName(), parentName);
    QCOMPARE(control->geometry(), geometry);
    QCOMPARE(textOf(control), text);
    QCOMPARE(control->isVisible(), shown);
}

// A label's default format guesses from the content and would render text that looks like markup.
// Each one must therefore be set to plain explicitly, including the hidden ones.
void TestForm::everyTextIsPlain()
{
    TForm1 form;
    const auto labels = form.findChildren<QLabel *>();
    // The exact number keeps the loop from passing on an incomplete search. Adding a label to the
    // form means raising it.
    QCOMPARE(labels.size(), 23 + 5); // the form's labels and the status panels
    for (const QLabel *label : labels)
        QVERIFY2(label->textFormat() == Qt::PlainText, qPrintable(label->objectName()));
}

void TestForm::window()
{
    TForm1 form;
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    QCOMPARE(form.windowTitle(), u"Vantrel智能家居系统 QM271-D网关二次开发调试工具"_s);
    QCOMPARE(form.centralWidget()->objectName(), u"ClientArea"_s);
    QCOMPARE(form.centralWidget()->width(), 980);
    // Menu bar excluded: with the status bar 19 high, the client area is 656 - 19 = 637.
    QCOMPARE(form.centralWidget()->height() + form.statusBar()->height(), 656);
    QCOMPARE(form.centralWidget()->y(), form.menuBar()->height());
    // At 533, 0 on a screen with room for it: scripts/test's Xvfb screen, 1600 x 900. The
    // offscreen test screen, 800 x 800, has none: the frame keeps to its left and top edges.
    const QRect screen = form.screen()->availableGeometry();
    if (screen == QRect(0, 0, 1600, 900))
        QCOMPARE(form.pos(), QPoint(533, 0));
    else if (screen == QRect(0, 0, 800, 800))
        QCOMPARE(form.pos(), QPoint(0, 0));
    else
        QFAIL(qPrintable(u"no expected position for a %1 x %2 screen"_s.arg(screen.width()).arg(screen.height())));
    // The layout is fixed and gains nothing from a larger window, as the resize below shows, so
    // the button to maximize is absent while the one to minimize stays.
    QVERIFY(!(form.windowFlags() & Qt::WindowMaximizeButtonHint));
    QVERIFY(form.windowFlags() & Qt::WindowMinimizeButtonHint);
    QCOMPARE(form.font().pointSize(), 8);
    QVERIFY(form.font().families().contains(u"Noto Sans CJK SC"_s));
    QCOMPARE(form.palette().color(QPalette::Window), form.palette().color(QPalette::Button));

    // Resizing moves nothing but the status bar, which keeps to the bottom edge.
    auto *edit = form.findChild<QWidget *>(u"Edit12"_s);
    // Taken in form coordinates before the resize, so a shift of any parent in between would show
    // up as well.
    const QPoint editAt = edit->mapTo(&form, QPoint());
    form.resize(1200, 800);
    // The new size may take effect only after some events, so this comparison retries, and those
    // after it can then be made once. bottom() is the last row inside the rectangle, hence the -
    // 1: at 800 high it is 799.
    QTRY_COMPARE(form.statusBar()->geometry().bottom(), form.height() - 1);
    QCOMPARE(form.statusBar()->width(), 1200);
    QCOMPARE(edit->mapTo(&form, QPoint()), editAt);
}

void TestForm::placement_data()
{
    QTest::addColumn<QRect>("available");
    QTest::addColumn<QPoint>("position");
    // The frame is 982 x 700, as with a thin window-manager border.
    QTest::newRow("full HD keeps 533, 0") << QRect(0, 0, 1920, 1080) << QPoint(533, 0);
    // The limit case: 533 + 982 = 1515, so the frame just fits and must not move. One pixel less
    // would push it left.
    QTest::newRow("exactly room at 533, 0") << QRect(0, 0, 1515, 700) << QPoint(533, 0);
    // The right edge would be at 1515 of 1366, so the frame moves left until it touches the edge:
    // 1366 - 982 = 384.
    QTest::newRow("1366 x 768 moves left") << QRect(0, 0, 1366, 768) << QPoint(384, 0);
    // The available area starts at 27, below the panel, so y rises from 0 to 27. In x the edge
    // decides: 1280 - 982 = 298.
    QTest::newRow("1280 x 800 with a top panel") << QRect(0, 27, 1280, 773) << QPoint(298, 27);
    // The area runs from 64 to 64 + 1216 = 1280, so the frame stops at 1280 - 982 = 298. The
    // offset has to be added to the width; 1216 - 982 = 234 would be wrong.
    QTest::newRow("dock on the left") << QRect(64, 0, 1216, 800) << QPoint(298, 0);
    // 700 does not fit into 600, and moving up would hide the title, so y stays at the top edge
    // while x still moves: 1024 - 982 = 42.
    QTest::newRow("too short: top edge kept") << QRect(0, 0, 1024, 600) << QPoint(42, 0);
    // Fitting the right edge would give 800 - 982 = -182. The left edge wins, so x is 0.
    QTest::newRow("too narrow: left edge kept") << QRect(0, 0, 800, 600) << QPoint(0, 0);
    // 533 lies to the left of this screen, so x is raised to its left edge, 1920. There is room,
    // since 1920 + 982 = 2902 is below 3200.
    QTest::newRow("screen right of the first") << QRect(1920, 0, 1280, 1024) << QPoint(1920, 0);
}

void TestForm::placement()
{
    QFETCH(QRect, available);
    QFETCH(QPoint, position);
    // Takes the frame's size and not the client area's, so borders and title bar count towards
    // what has to fit.
    QCOMPARE(app::framePosition(available, QSize(982, 700)), position);
}

void TestForm::statusBar()
{
    TForm1 form;
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    QStatusBar *bar = form.statusBar();
    QCOMPARE(bar->objectName(), u"StatusBar1"_s);
    QCOMPARE(bar->height(), 19);
    QVERIFY(bar->isSizeGripEnabled());
    // Panels 1 and 3 start empty and are filled while the program runs; the other three hold fixed
    // text.
    const QStringList texts{u"Made By Vantrel"_s, QString(), u"包序号"_s, QString(), u"版本号：V20190429"_s};
    const int lefts[] = {0, 150, 350, 400, 700};
    for (int i = 0; i < 5; ++i) {
        const auto *panel = bar->findChild<QLabel *>(u"StatusPanel%1"_s.arg(i));
        QVERIFY(panel);
        QCOMPARE(panel->text(), texts[i]);
        QCOMPARE(panel->x(), lefts[i]);
        QCOMPARE(panel->height(), 19);
    }
    // The last panel has no width of its own to check: it reaches to the bar's right edge,
    // whatever the width. right() is the last column inside, hence the - 1.
    QCOMPARE(panelLabel(*bar, 4)->geometry().right(), bar->width() - 1);
    form.SetStatusText(1, u"<i>Connect OK! </i>"_s);
    // Reads back the stored string with its tags. That it is also drawn literally rests on the
    // plain format checked in everyTextIsPlain.
    QCOMPARE(panelLabel(*bar, 1)->text(), u"<i>Connect OK! </i>"_s);
}

void TestForm::menu()
{
    TForm1 form;
    QCOMPARE(form.menuBar()->objectName(), u"MainMenu1"_s);
    // Found by object name, because the title is translated text and is itself under test.
    const auto *system = form.findChild<QMenu *>(u"Language1"_s);
    QVERIFY(system);
    QCOMPARE(system->title(), u"系统"_s);
    QCOMPARE(system->actions().size(), 1);
    const QAction *exit = system->actions().first();
    QCOMPARE(exit->objectName(), u"N1"_s);
    QCOMPARE(exit->text(), u"退出"_s);
    // No shortcut may be attached, so no key combination can close the window by way of this
    // entry.
    QVERIFY(exit->shortcut().isEmpty());
}

void TestForm::tabOrder()
{
    TForm1 form;
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    QApplication::setActiveWindow(&form);
    // Keyboard focus exists only in an active window; before that focusWidget() may be null and
    // the next line would read through it.
    QTRY_VERIFY(form.isActiveWindow());
    QTRY_COMPARE(QApplication::focusWidget()->objectName(), u"Button1"_s);

    // 44 stops and then Button1 again, which proves that the chain closes. Hidden controls such as
    // Edit13, Button4 and Button15 are missing because Tab passes over them.
    const QStringList expected{
        u"Button1"_s,  u"Button2"_s,  u"Edit1"_s,    u"Edit2"_s,    u"Button3"_s,   u"Button5"_s,   u"Button6"_s,
        u"Edit3"_s,    u"Button23"_s, u"Edit4"_s,    u"Button7"_s,  u"Button8"_s,   u"Edit5"_s,     u"Button10"_s,
        u"Button11"_s, u"Button12"_s, u"Edit6"_s,    u"Button13"_s, u"Edit7"_s,     u"Button14"_s,  u"Edit8"_s,
        u"Button16"_s, u"Button17"_s, u"Edit9"_s,    u"Edit10"_s,   u"Edit11"_s,    u"Button18"_s,  u"Button19"_s,
        u"Edit14"_s,   u"Button9"_s,  u"Button24"_s, u"Button25"_s, u"Edit15"_s,    u"Button26"_s,  u"Button27"_s,
        u"Button28"_s, u"TrackBar1"_s, u"TrackBar2"_s, u"Memo1"_s,  u"Memo2"_s,     u"Edit12"_s,    u"Button20"_s,
        u"Button21"_s, u"Button22"_s, u"Button1"_s};
    QStringList visited{QApplication::focusWidget()->objectName()};
    // Starts at 1 because the first stop is already in the list, so 44 key presses give 45 names.
    for (qsizetype i = 1; i < expected.size(); ++i) {
        // The key goes to whatever has the focus now and not to the expected control, so one wrong
        // stop shows as a shifted list in the comparison below.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        visited << QApplication::focusWidget()->objectName();
    }
    QCOMPARE(visited, expected);
    // Tab in a log moved the focus on instead of typing a tab.
    QVERIFY(sendLog(form).isEmpty());
}

void TestForm::enterInAnEditDoesNothing()
{
    // Set up before the form, so that a box raised by Enter is recorded and the test does not wait
    // for someone to close it.
    BoxRecorder boxes;
    TForm1 form;
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    // Should Enter ever reach Connect, it would meet a loopback address, never the LAN default.
    edit(form, "Edit1")->setText(u"127.0.0.1"_s);
    auto *manual = edit(form, "Edit12");
    manual->setFocus();
    QTest::keyClicks(manual, u"HOST"_s);
    // Return and the keypad's Enter are different keys in Qt, so one edit gets the first and
    // another the second.
    QTest::keyClick(manual, Qt::Key_Return);
    QTest::keyClick(edit(form, "Edit2"), Qt::Key_Enter);
    // An empty send log shows that no command went out, an empty panel 1 that no connect began,
    // and no box that nothing failed on the way.
    QVERIFY(sendLog(form).isEmpty());
    QCOMPARE(panel(form, 1), QString());
    QVERIFY(boxes.boxes.isEmpty());
}

void TestForm::trackBarsMirrorIntoTheirEdits()
{
    TForm1 form;
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    auto *curtain = slider(form, "TrackBar1");
    auto *dimmer = slider(form, "TrackBar2");
    auto *travel = edit(form, "Edit10");
    auto *level = edit(form, "Edit11");

    // At start the bars and the edits disagree.
    QCOMPARE(curtain->value(), 1);
    QCOMPARE(dimmer->value(), 1);
    QCOMPARE(travel->text(), u"50"_s);
    QCOMPARE(level->text(), u"50"_s);
    // The extra parentheses keep the commas inside the braces from being read as further arguments
    // of the macro.
    QCOMPARE((std::tuple{curtain->singleStep(), curtain->pageStep(), curtain->minimum(), curtain->maximum()}),
             (std::tuple{1, 2, 0, 100}));
    QCOMPARE(curtain->tickPosition(), QSlider::TicksBelow);

    curtain->setFocus();
    // One single step from the starting value: 1 + 1 = 2. The edit's 50 is overwritten, not used
    // as a starting point.
    QTest::keyClick(curtain, Qt::Key_Right);
    QCOMPARE(travel->text(), u"2"_s);
    QTest::keyClick(curtain, Qt::Key_Home);
    QCOMPARE(travel->text(), u"0"_s);
    QTest::keyClick(curtain, Qt::Key_End);
    QCOMPARE(travel->text(), u"100"_s);
    // The other bar's edit is still untouched, so the two pairs are not wired crosswise.
    QCOMPARE(level->text(), u"50"_s);

    // Typed text stays until the bar moves again; typing never moves the bar.
    travel->setText(u"73"_s);
    QCOMPARE(curtain->value(), 100);
    // The bar moves from its own value and not from the typed 73: 100 less a page step of 2 is 98.
    QTest::keyClick(curtain, Qt::Key_PageDown);
    QCOMPARE(travel->text(), u"98"_s);

    // Setting the value from code mirrors as well, so the edit follows every change of the value
    // and not just the user's keys.
    dimmer->setValue(80);
    QCOMPARE(level->text(), u"80"_s);
}

void TestForm::clearingTouchesOnlyItsLog()
{
    TForm1 form;
    // These local names hide the helper functions of the same name, so within this test sendLog is
    // the widget and not its text.
    auto *sendLog = memo(form, "Memo1");
    auto *receiveLog = memo(form, "Memo2");
    auto *clearReceive = button(form, "Button21");
    auto *clearSend = button(form, "Button22");
    form.AppendSendLog(u"sent"_s);
    form.AppendReceiveLog(u"received"_s);
    form.SetStatusText(1, u"Connect OK! "_s);
    form.SetStatusText(3, u"7"_s);

    clearReceive->click();
    QCOMPARE(receiveLog->toPlainText(), QString());
    QCOMPARE(sendLog->toPlainText(), u"sent\n"_s);
    // Clearing an empty log must be harmless, so the button is clicked a second time.
    clearReceive->click();
    QCOMPARE(receiveLog->toPlainText(), QString());

    form.AppendReceiveLog(u"again"_s);
    clearSend->click();
    QCOMPARE(sendLog->toPlainText(), QString());
    QCOMPARE(receiveLog->toPlainText(), u"again\n"_s);
    QCOMPARE(panel(form, 1), u"Connect OK! "_s);
    // The panel's 7 was written directly and does not come from the counter, which is still 1.
    // Both have to survive, so clearing a log neither resets nor advances the numbering.
    QCOMPARE(panel(form, 3), u"7"_s);
    QCOMPARE(form.PacketSeq.value(), 1);
}

void TestForm::throwingHandlerLeavesTheWindowUsable()
{
    BoxRecorder boxes;
    TForm1 form;
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    edit(form, "Edit1")->setText(u"127.0.0.1"_s);
    // Not a number, so the conversion throws inside the click handler. The markup in it also shows
    // that the box repeats the text as typed.
    edit(form, "Edit2")->setText(u"<b>port</b>"_s);
    auto *connectButton = button(form, "Button1");
    QTest::mouseClick(connectButton, Qt::LeftButton);
    // A second click proves that the button still works after the first exception: two clicks give
    // exactly two boxes.
    QTest::mouseClick(connectButton, Qt::LeftButton);
    QCOMPARE(boxes.texts(), QStringList(2, u"'<b>port</b>' is not a valid integer value."_s));
    QCOMPARE(boxes.boxes[0].kind, app::MessageBoxRequest::Kind::Error);
    // Still empty, so the port is converted before the panel is told of a connection attempt.
    QCOMPARE(panel(form, 1), QString());

    // The rest of the window still answers.
    click(form, "Button3");
    // The command is logged although nothing is connected, which is enough to show that other
    // handlers still run.
    QCOMPARE(sendLog(form), u"HOST-TEST-START\n"_s);
}

void TestForm::exitClosesTheWindow()
{
    TForm1 form;
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    form.findChild<QAction *>(u"N1"_s)->trigger();
    // Checked at once, without waiting: the menu entry closes the window directly and not by a
    // later event.
    QVERIFY(!form.isVisible());
}

QTEST_MAIN(TestForm)
#include "tst_form.moc"
