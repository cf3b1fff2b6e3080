/*
 * Starts two runs side by side in one process, the first toward a closed port and the second
 * toward a loopback peer, and checks that the refusal reaches the first while the second delivers
 * its bytes and succeeds. InProcessRun parses a script, builds a runner on it and keeps the status
 * that finished carries; the test polls that status while the event loop turns.
 */
#include "LoopbackPeer.h"

#include "runner/Runner.h"
#include "runner/Script.h"

#include <QSignalSpy>
#include <QTemporaryFile>
#include <QTest>

#include <cerrno>
#include <optional>

using namespace Qt::StringLiterals;

namespace {

// One run in this process, its standard output and error going to files of its own.
struct InProcessRun
{
    InProcessRun(const QByteArray &script, quint16 port)
    {
        // Both files open first, because handle() has no descriptor to give before that.
        output.open();
        errors.open();
        runner::RunOptions options;
        options.host = u"127.0.0.1"_s;
        options.port = port;
        options.scriptName = u"script.txt"_s;
        options.outputFd = output.handle();
        options.errorFd = errors.handle();
        const gateway::Codec codec("UTF-8");
        runner::Script parsed = runner::parseScript(script, codec, options.scriptName);
        run.emplace(std::move(parsed.steps), options, codec);
        QObject::connect(&*run, &runner::Runner::finished, [this](int s) { status = s; });
    }

    QByteArray errorText()
    {
        errors.seek(0);
        return errors.readAll();
    }

    // Declared before run, so the files close only after the runner is destroyed.
    QTemporaryFile output;
    QTemporaryFile errors;
    std::optional<runner::Runner> run;
    std::optional<int> status;
};

} // namespace

// Runners in one process, as a harness or a benchmark makes them: each hears only its own
// socket, whichever was made last.
class TestRunners : public QObject
{
    Q_OBJECT

private slots:
    void eachRunHearsItsOwnSocket();
};

void TestRunners::eachRunHearsItsOwnSocket()
{
    LoopbackPeer peer;
    // Made first, so an error that went to the newest runner would miss it. Its 30 s limit
    // outlasts the 10 s wait below, which then fails.
    InProcessRun refused("host-test\nexpect NEVER within 30s\n", closedLoopbackPort());
    InProcessRun served("send hello\nwait 50ms\n", peer.port());
    refused.run->start();
    served.run->start();

    QTRY_VERIFY_WITH_TIMEOUT(refused.status.has_value(), 10000);
    QCOMPARE(*refused.status, runner::ConnectionFailed);
    QVERIFY2(refused.errorText().contains("socket error " + QByteArray::number(ECONNREFUSED)), refused.errorText().constData());
    QTRY_VERIFY_WITH_TIMEOUT(served.status.has_value(), 10000);
    QVERIFY2(*served.status == runner::Success, served.errorText().constData());
    QCOMPARE(peer.received(), QByteArray("hello"));
}

QTEST_GUILESS_MAIN(TestRunners)
#include "tst_runners.moc"
