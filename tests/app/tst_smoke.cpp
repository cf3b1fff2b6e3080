#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTest>

#include <csignal>

// Starts the real console, waits until its window is up, asks it to end as a desktop session
// would, and expects a clean exit with status 0.
class TestSmoke : public QObject
{
    Q_OBJECT

private slots:
    void startsAndEndsCleanly();
};

namespace {
// Whether the process has its SIGTERM handler in place, which it does once the window is shown.
bool catchesTerm(qint64 pid)
{
    // Between fork and exec the child still has the test's own handlers.
    if (QFile::symLinkTarget(QStringLiteral("/proc/%1/exe").arg(pid)) != QFileInfo(QStringLiteral(CONSOLE_EXECUTABLE)).canonicalFilePath())
        return false;
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return false;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("SigCgt:"))
            return line.mid(7).trimmed().toULongLong(nullptr, 16) & (1ull << (SIGTERM - 1));
    }
    return false;
}
} // namespace

void TestSmoke::startsAndEndsCleanly()
{
    QProcess console;
    console.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    console.start(QStringLiteral(CONSOLE_EXECUTABLE));
    QVERIFY(console.waitForStarted());
    QTRY_VERIFY_WITH_TIMEOUT(catchesTerm(console.processId()), 30000);
    console.terminate();
    QVERIFY(console.waitForFinished(30000));
    QCOMPARE(console.exitStatus(), QProcess::NormalExit);
    QCOMPARE(console.exitCode(), 0);
}

QTEST_GUILESS_MAIN(TestSmoke)
#include "tst_smoke.moc"
