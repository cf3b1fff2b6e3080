#include "runner/ReplyTimes.h"

#include <QTest>

#include <algorithm>
#include <random>

using runner::ReplyTimes;
using namespace Qt::StringLiterals;

class TestReplyTimes : public QObject
{
    Q_OBJECT

private slots:
    void summary_data();
    void summary();
    void summaryTwice();
};

void TestReplyTimes::summary_data()
{
    QTest::addColumn<QList<qint64>>("nanoseconds"); // in the order they are added
    QTest::addColumn<QString>("summary");

    QTest::newRow("none") << QList<qint64>() << u"none"_s;
    QTest::newRow("one") << QList<qint64>{2113000} << u"min 2.113, median 2.113, p90 2.113, p99 2.113, max 2.113"_s;
    // Nearest rank: the smallest time that at least that fraction of the replies took at most.
    QTest::newRow("two") << QList<qint64>{3000000, 1000000}
                         << u"min 1.000, median 1.000, p90 3.000, p99 3.000, max 3.000"_s;
    QList<qint64> hundred;
    for (qint64 ms = 100; ms >= 1; --ms)
        hundred << ms * 1000000;
    std::shuffle(hundred.begin(), hundred.end(), std::mt19937(271));
    QTest::newRow("1 to 100 ms, shuffled") << hundred
                                           << u"min 1.000, median 50.000, p90 90.000, p99 99.000, max 100.000"_s;
    QList<qint64> repeated(1000, 2000000);
    repeated[17] = 9000000;
    repeated[500] = 500000;
    QTest::newRow("one time repeated, one outlier each side")
        << repeated << u"min 0.500, median 2.000, p90 2.000, p99 2.000, max 9.000"_s;
    // Whole microseconds, rounded; below zero counts as zero, past 71 minutes as that long.
    QTest::newRow("rounded to microseconds") << QList<qint64>{1499, 1500, -7, qint64(1) << 62}
                                             << u"min 0.000, median 0.001, p90 4294967.295, p99 4294967.295, max 4294967.295"_s;
}

void TestReplyTimes::summary()
{
    QFETCH(QList<qint64>, nanoseconds);
    QFETCH(QString, summary);
    ReplyTimes times;
    for (const qint64 time : nanoseconds)
        times.add(time);
    QCOMPARE(times.count(), nanoseconds.size());
    QCOMPARE(times.summary(), summary);
}

void TestReplyTimes::summaryTwice()
{
    // The times reordered by the first summary give the same figures, and more can be added.
    ReplyTimes times;
    for (const qint64 ms : {5, 3, 9, 1, 7})
        times.add(ms * 1000000);
    const QString first = times.summary();
    QCOMPARE(first, u"min 1.000, median 5.000, p90 9.000, p99 9.000, max 9.000"_s);
    QCOMPARE(times.summary(), first);
    times.add(0);
    QCOMPARE(times.summary(), u"min 0.000, median 3.000, p90 9.000, p99 9.000, max 9.000"_s);
}

QTEST_GUILESS_MAIN(TestReplyTimes)
#include "tst_replytimes.moc"
