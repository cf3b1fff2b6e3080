#pragma once

#include <QByteArray>
#include <QCoreApplication>
#include <QEventLoop>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>
#include <QTimer>

#include <cstring>
#include <functional>
#include <optional>

// For a part of a test that needs a process of its own (its own QApplication, locale or
// environment, or a run that ends the program), the suite starts its own executable again as
// "EXE --child ROLE [ARGS...]". The child does that part and reports on stdout; the test
// reads the report. A suite with child roles declares its main() with
// QM_TEST_MAIN_WITH_CHILDREN.
namespace childprocess {

inline constexpr char childSwitch[] = "--child";

// The role this process was started for; empty in the test process itself. The role's own
// arguments follow it, from argv[3] on.
inline QByteArray role(int argc, char **argv)
{
    return argc >= 3 && std::strcmp(argv[1], childSwitch) == 0 ? QByteArray(argv[2]) : QByteArray();
}

struct Result
{
    bool finished = false; // ended by itself (not killed, no crash, not timed out)
    int exitCode = -1;
    QByteArray out;
    QByteArray errors;

    bool succeeded() const { return finished && exitCode == 0; }
};

// How a program is started beyond its arguments.
struct Start
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    QString workingDirectory;
    // Written to its standard input, which is then closed; left open when not given.
    std::optional<QByteArray> input;
    // Called before the start: files for its output, a modifier that changes its descriptors.
    std::function<void(QProcess &)> setUp;
    // Called from the event loop once it has started.
    std::function<void(QProcess &)> during;
    int timeoutMs = 120000;
};

// Runs program and waits for it to end. The event loop keeps running while it waits, so that
// loopback peers of this process go on answering the program.
inline Result runProgram(const QString &program, const QStringList &arguments, const Start &start = {})
{
    QProcess child;
    child.setProcessEnvironment(start.environment);
    if (!start.workingDirectory.isEmpty())
        child.setWorkingDirectory(start.workingDirectory);
    if (start.setUp)
        start.setUp(child);
    QEventLoop loop;
    QObject::connect(&child, &QProcess::finished, &loop, &QEventLoop::quit);
    QObject::connect(&child, &QProcess::errorOccurred, &loop, &QEventLoop::quit);
    QTimer::singleShot(start.timeoutMs, &loop, &QEventLoop::quit);
    child.start(program, arguments);
    if (child.waitForStarted()) {
        if (start.input) {
            child.write(*start.input);
            child.closeWriteChannel();
        }
        if (start.during)
            QTimer::singleShot(0, &loop, [&] { start.during(child); });
    }
    if (child.state() != QProcess::NotRunning)
        loop.exec();

    Result result;
    if (child.state() != QProcess::NotRunning) {
        child.kill();
        child.waitForFinished();
    } else {
        result.finished = child.exitStatus() == QProcess::NormalExit && child.error() != QProcess::FailedToStart;
        result.exitCode = child.exitCode();
    }
    result.out = child.readAllStandardOutput();
    result.errors = child.readAllStandardError();
    return result;
}

// Runs this executable as the child for role and waits for it to end, as runProgram does.
inline Result run(const QByteArray &role, const QStringList &arguments = {},
                  const QProcessEnvironment &environment = QProcessEnvironment::systemEnvironment(),
                  int timeoutMs = 120000)
{
    Start start;
    start.environment = environment;
    start.timeoutMs = timeoutMs;
    return runProgram(QCoreApplication::applicationFilePath(),
                      QStringList{QString::fromLatin1(childSwitch), QString::fromLatin1(role)} + arguments, start);
}

} // namespace childprocess

// main() for a suite with child roles: int childMain(const QByteArray &role, int argc, char **argv)
// runs a child's part; otherwise Application and the tests of TestObject run as usual.
#define QM_TEST_MAIN_WITH_CHILDREN(Application, TestObject, childMain)                                                \
    int main(int argc, char *argv[])                                                                                   \
    {                                                                                                                  \
        if (const QByteArray role = childprocess::role(argc, argv); !role.isEmpty())                                   \
            return childMain(role, argc, argv);                                                                        \
        Application application(argc, argv);                                                                           \
        TestObject test;                                                                                               \
        return QTest::qExec(&test, argc, argv);                                                                        \
    }
