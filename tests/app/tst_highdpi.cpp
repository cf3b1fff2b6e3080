#include "ChildProcess.h"

#include "Unit1.h"

#include <QApplication>
#include <QDataStream>
#include <QFile>
#include <QPixmap>
#include <QTest>

#include <climits>
#include <cstdio>

using namespace Qt::StringLiterals;

// The window at scale factors 1 and 2. Qt reads QT_SCALE_FACTOR once, when the application
// starts, so each scale gets a child process of this executable that shows the window, grabs
// it and writes what it saw to stdout.
namespace {

struct Snapshot
{
    qreal devicePixelRatio = 0;
    QSize windowSize;               // device-independent pixels
    QImage grab;                    // device pixels
    QMap<QString, QRect> placement; // each named control, mapped to the window
    QMap<QString, bool> shown;
};

QDataStream &operator<<(QDataStream &out, const Snapshot &s)
{
    return out << s.devicePixelRatio << s.windowSize << s.grab << s.placement << s.shown;
}

QDataStream &operator>>(QDataStream &in, Snapshot &s)
{
    return in >> s.devicePixelRatio >> s.windowSize >> s.grab >> s.placement >> s.shown;
}

int writeSnapshot(const QByteArray &role, int argc, char **argv)
{
    if (role != "snapshot")
        return 2;
    QApplication application(argc, argv);
    TForm1 form;
    form.show();
    if (!QTest::qWaitForWindowExposed(&form))
        return 1;
    const QPixmap grab = form.grab();
    Snapshot snapshot{grab.devicePixelRatio(), form.size(), grab.toImage(), {}, {}};
    for (const QWidget *control : form.findChildren<QWidget *>()) {
        if (control->objectName().isEmpty() || control->objectName().startsWith(u"qt_"_s))
            continue;
        snapshot.placement.insert(control->objectName(), QRect(control->mapTo(&form, QPoint()), control->size()));
        snapshot.shown.insert(control->objectName(), control->isVisible());
    }
    QFile out;
    if (!out.open(stdout, QIODevice::WriteOnly))
        return 1;
    QDataStream stream(&out);
    stream << snapshot;
    return 0;
}

bool takeSnapshot(const QString &scaleFactor, Snapshot &snapshot, QByteArray &errors)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const char *other : {"QT_SCREEN_SCALE_FACTORS", "QT_AUTO_SCREEN_SCALE_FACTOR", "QT_FONT_DPI"})
        environment.remove(QString::fromLatin1(other));
    environment.insert(u"QT_SCALE_FACTOR"_s, scaleFactor);
    const childprocess::Result child = childprocess::run("snapshot", {}, environment);
    errors = child.errors;
    if (!child.succeeded())
        return false;
    QDataStream stream(child.out);
    stream >> snapshot;
    return snapshot.devicePixelRatio > 0;
}

// Where a control's dark pixels (text, tick marks, check marks) lie, in device-independent
// pixels relative to the control. Empty when it draws none.
QRectF inkBox(const Snapshot &snapshot, const QRect &control)
{
    const qreal ratio = snapshot.devicePixelRatio;
    const QRect area = QRectF(QPointF(control.topLeft()) * ratio, QSizeF(control.size()) * ratio).toRect();
    int left = INT_MAX, top = INT_MAX, right = -1, bottom = -1;
    for (int y = area.top(); y <= area.bottom(); ++y) {
        for (int x = area.left(); x <= area.right(); ++x) {
            if (qGray(snapshot.grab.pixel(x, y)) < 96) {
                left = qMin(left, x), right = qMax(right, x);
                top = qMin(top, y), bottom = qMax(bottom, y);
            }
        }
    }
    if (right < 0)
        return {};
    return QRectF(QPointF(left - area.left(), top - area.top()) / ratio,
                  QPointF(right + 1 - area.left(), bottom + 1 - area.top()) / ratio);
}

} // namespace

class TestHighDpi : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void grabDoublesInSize();
    void controlKeepsItsPlace_data();
    void controlKeepsItsPlace();

private:
    Snapshot m_single;
    Snapshot m_double;
};

void TestHighDpi::initTestCase()
{
    QByteArray errors;
    QVERIFY2(takeSnapshot(u"1"_s, m_single, errors), errors.constData());
    QVERIFY2(takeSnapshot(u"2"_s, m_double, errors), errors.constData());
}

void TestHighDpi::grabDoublesInSize()
{
    QCOMPARE(m_single.devicePixelRatio, 1.0);
    QCOMPARE(m_double.devicePixelRatio, 2.0);
    QCOMPARE(m_double.windowSize, m_single.windowSize);
    QCOMPARE(m_single.grab.size(), m_single.windowSize);
    QCOMPARE(m_double.grab.size(), m_single.grab.size() * 2);
}

void TestHighDpi::controlKeepsItsPlace_data()
{
    QTest::addColumn<QString>("name");
    QVERIFY(m_single.placement.size() > 80);
    for (const QString &name : m_single.placement.keys())
        QTest::newRow(qPrintable(name)) << name;
}

void TestHighDpi::controlKeepsItsPlace()
{
    QFETCH(QString, name);
    QVERIFY(m_double.placement.contains(name));
    const QRect single = m_single.placement.value(name);
    const QRect twice = m_double.placement.value(name);
    QCOMPARE(twice, single);
    QCOMPARE(m_double.shown.value(name), m_single.shown.value(name));
    if (!m_single.shown.value(name))
        return;

    // In device pixels the control covers twice the area, and what it draws there is the same
    // picture drawn finer: its text starts where it did and keeps its size, so it is neither
    // cut nor pushed into a neighbour. Glyph hinting differs between the two pixel sizes, so a
    // line of text may grow by a few per cent.
    const QRectF singleInk = inkBox(m_single, single);
    const QRectF twiceInk = inkBox(m_double, twice);
    const auto close = [](qreal a, qreal b, qreal extent) { return qAbs(a - b) <= 1.5 + 0.05 * extent; };
    QVERIFY2(singleInk.isNull() == twiceInk.isNull()
                 && close(singleInk.left(), twiceInk.left(), 0) && close(singleInk.top(), twiceInk.top(), 0)
                 && close(singleInk.right(), twiceInk.right(), singleInk.width())
                 && close(singleInk.bottom(), twiceInk.bottom(), singleInk.height()),
             qPrintable(u"drawn at %1,%2 %3x%4 at scale 1, at %5,%6 %7x%8 at scale 2"_s.arg(singleInk.x())
                            .arg(singleInk.y()).arg(singleInk.width()).arg(singleInk.height()).arg(twiceInk.x())
                            .arg(twiceInk.y()).arg(twiceInk.width()).arg(twiceInk.height())));
}

QM_TEST_MAIN_WITH_CHILDREN(QCoreApplication, TestHighDpi, writeSnapshot)

#include "tst_highdpi.moc"
