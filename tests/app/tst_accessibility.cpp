/*
 * Checks the names that the controls of TForm1 report through QAccessible. Each test builds its
 * own form, finds controls by object name or by type, and compares what accessibleName returns
 * with a caption or a fixed text. In the tests with data the row's tag doubles as the object name
 * of the control, so tags must match the form exactly.
 */
#include "Unit1.h"

#include <QAccessible>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

using namespace Qt::StringLiterals;

// What a screen reader hears for each control, read through Qt's accessibility interfaces.
namespace {

// A control without an interface yields a marker text, which then shows up in the failed
// comparison instead of a crash on a null pointer.
QString accessibleName(QWidget *widget)
{
    QAccessibleInterface *iface = QAccessible::queryAccessibleInterface(widget);
    return iface ? iface->text(QAccessible::Name) : u"<no interface>"_s;
}

} // namespace

class TestAccessibility : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test pairs a _data slot with its test by name, so the two must be renamed together.
    void editIsNamedByItsCaption_data();
    void editIsNamedByItsCaption();
    void editsAreToldApart();
    void logsAndTrackBarsSayWhatTheyAre_data();
    void logsAndTrackBarsSayWhatTheyAre();
    void buttonsKeepTheirCaptions();
    void everyFocusableControlHasAName();
};

void TestAccessibility::editIsNamedByItsCaption_data()
{
    QTest::addColumn<QString>("caption");
    QTest::addColumn<QString>("name"); // empty: the caption's own text
    // Each row holds the edit's object name, its caption widget's object name and the expected
    // name.
    const std::tuple<const char *, const char *, QString> rows[] = {
        {"Edit1", "Label1", {}},
        {"Edit2", "Label2", {}},
        {"Edit4", "Label4", {}},
        {"Edit10", "Label14", {}},
        {"Edit11", "Label15", {}},
        {"Edit9", "Label13", {}},
        // Captions shared by several rows: the name also says which row the edit belongs to.
        {"Edit13", "Label19", u"2262编码 数据码和地址码"_s},
        {"Edit3", "Label18", u"1527编码 数据码和地址码"_s},
        {"Edit5", "Label6", u"灯光控制第1行 设备地址码"_s},
        {"Edit14", "Label21", u"灯光控制第2行 设备地址码"_s},
        {"Edit15", "Label23", u"灯光控制第3行 设备地址码"_s},
        {"Edit6", "Label8", u"窗帘控制 设备地址码"_s},
        {"Edit7", "Label10", u"调光控制 设备地址码"_s},
        {"Edit8", "Label12", u"红外转发器 设备地址码"_s},
        // The manual send box has no label of its own; its group box says what it is for.
        {"Edit12", "GroupBox6", {}},
    };
    for (const auto &[edit, caption, name] : rows)
        QTest::newRow(edit) << QString::fromLatin1(caption) << name;
}

void TestAccessibility::editIsNamedByItsCaption()
{
    QFETCH(QString, caption);
    QFETCH(QString, name);
    TForm1 form;
    auto *edit = form.findChild<QLineEdit *>(QString::fromLatin1(QTest::currentDataTag()));
    // QVERIFY leaves the test when it fails, so the pointer is not null further down.
    QVERIFY(edit);
    const auto *captionWidget = form.findChild<QWidget *>(caption);
    QVERIFY(captionWidget);

    // A caption is either a label or a group box; any other type would make the cast in the else
    // branch null. That branch doesn't read the name column.
    if (const auto *label = qobject_cast<const QLabel *>(captionWidget)) {
        // Edit1 must be called what Label1 says, while Edit13 must have the longer name from its
        // row.
        QCOMPARE(accessibleName(edit), name.isEmpty() ? label->text() : name);
        // The label is tied to its edit, so assistive tools also see which label belongs where.
        QCOMPARE(label->buddy(), edit);
    } else {
        QCOMPARE(accessibleName(edit), qobject_cast<const QGroupBox *>(captionWidget)->title());
    }
}

void TestAccessibility::editsAreToldApart()
{
    TForm1 form;
    QStringList names;
    for (QLineEdit *edit : form.findChildren<QLineEdit *>()) {
        const QString name = accessibleName(edit);
        // Each name is compared with those collected before it, and a failure prints the one that
        // occurs twice.
        QVERIFY2(!names.contains(name), qPrintable(name));
        names << name;
    }
    // One for each row of editIsNamedByItsCaption_data, so a new edit on the form needs a row
    // there and a new count here.
    QCOMPARE(names.size(), 15);
}

// These controls have no caption widget to compare with, so the expected names are written out.
void TestAccessibility::logsAndTrackBarsSayWhatTheyAre_data()
{
    QTest::addColumn<QString>("name");
    QTest::newRow("Memo1") << u"发送日志"_s;
    QTest::newRow("Memo2") << u"接收日志"_s;
    QTest::newRow("TrackBar1") << u"窗帘行程"_s;
    QTest::newRow("TrackBar2") << u"调光亮度"_s;
}

void TestAccessibility::logsAndTrackBarsSayWhatTheyAre()
{
    QFETCH(QString, name);
    TForm1 form;
    auto *control = form.findChild<QWidget *>(QString::fromLatin1(QTest::currentDataTag()));
    QVERIFY(control);
    QCOMPARE(accessibleName(control), name);
}

void TestAccessibility::buttonsKeepTheirCaptions()
{
    TForm1 form;
    const auto buttons = form.findChildren<QPushButton *>();
    // Without the count, a form on which no buttons were found would pass the loop below.
    QCOMPARE(buttons.size(), 28);
    for (QPushButton *button : buttons) {
        QVERIFY2(!button->text().isEmpty(), qPrintable(button->objectName()));
        QCOMPARE(accessibleName(button), button->text());
    }
}

void TestAccessibility::everyFocusableControlHasAName()
{
    TForm1 form;
    for (QWidget *control : form.findChildren<QWidget *>()) {
        // Skips the inner widgets that Qt names qt_ itself, and controls the Tab key doesn't
        // reach. TabFocus is one bit of the policy, so StrongFocus and WheelFocus pass this test
        // and ClickFocus alone does not.
        if (control->objectName().startsWith(u"qt_"_s) || !(control->focusPolicy() & Qt::TabFocus))
            continue;
        QVERIFY2(!accessibleName(control).isEmpty(), qPrintable(control->objectName()));
    }
}

// Supplies a main with the QApplication that widgets need. The moc output is included below
// because the Q_OBJECT class is defined in a source file.
QTEST_MAIN(TestAccessibility)
#include "tst_accessibility.moc"
