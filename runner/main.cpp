#include "JunitReport.h"
#include "RunCommandLine.h"
#include "Runner.h"
#include "Script.h"
#include "ScriptText.h"
#include "link/SignalRelay.h"

#include "link/SocketErrors.h"

#include <QCoreApplication>
#include <QFile>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace Qt::StringLiterals;

namespace {

bool isOpen(int fd)
{
    return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF;
}

// Run before anything opens a descriptor: a closed standard output or error would be taken by
// the first descriptor opened, and the transcript would go there, to the socket perhaps. A
// closed standard input reads as empty. Returns the status to end with, if any.
std::optional<int> checkStandardDescriptors()
{
    if (!isOpen(STDOUT_FILENO)) {
        if (isOpen(STDERR_FILENO)) {
            const QString text = runner::diagnostic(u"standard output: "_s + gateway::systemErrorText(EBADF)) + u'\n';
            // The status tells should this fail too.
            [[maybe_unused]] const runner::WriteError ignored = runner::writeAll(STDERR_FILENO, text.toLocal8Bit());
        }
        return runner::OutputFailed;
    }
    if (!isOpen(STDERR_FILENO))
        return runner::OutputFailed;
    // The lowest free descriptor: standard input's. Should it fail, reading the script says so.
    if (!isOpen(STDIN_FILENO))
        ::open("/dev/null", O_RDONLY);
    return std::nullopt;
}

// Writes the texts and ends with status, or with OutputFailed when a text that a successful
// end needed could not be written.
int endWith(int status, const QString &standardOutput, const QString &standardError)
{
    const gateway::Codec &codec = gateway::Codec::system();
    if (const runner::WriteError error = runner::writeAll(STDOUT_FILENO, codec.encode(standardOutput))) {
        if (const std::optional<QString> message = runner::outputFailureMessage(error)) {
            // Standard error failing too leaves the status to tell.
            [[maybe_unused]] const runner::WriteError ignored =
                runner::writeAll(STDERR_FILENO, codec.encode(*message + u'\n'));
        }
        return status == runner::Success ? runner::OutputFailed : status;
    }
    if (runner::writeAll(STDERR_FILENO, codec.encode(standardError)) && status == runner::Success)
        return runner::OutputFailed;
    return status;
}

// Why the report cannot go where the user named, if it cannot: the script itself (the same
// file, after links), a folder, a folder that is not there or takes no file.
bool sameFile(const QString &a, const QString &b)
{
    struct stat first{}, second{};
    return ::stat(QFile::encodeName(a).constData(), &first) == 0 && ::stat(QFile::encodeName(b).constData(), &second) == 0
           && first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

std::optional<QString> reportProblem(const QString &report, const QString &script)
{
    struct stat reportStatus{}, scriptStatus{};
    if (!script.isEmpty() && ::stat(QFile::encodeName(report).constData(), &reportStatus) == 0
        && ::stat(QFile::encodeName(script).constData(), &scriptStatus) == 0 && reportStatus.st_dev == scriptStatus.st_dev
        && reportStatus.st_ino == scriptStatus.st_ino) {
        return runner::diagnostic(u"%1: the report would replace the script %2"_s.arg(report, script));
    }
    if (const int error = runner::JunitReport::locate(report).error)
        return runner::diagnostic(u"%1: %2"_s.arg(report, gateway::systemErrorText(error)));
    return std::nullopt;
}

} // namespace

int main(int argc, char *argv[])
{
    if (const std::optional<int> status = checkStandardDescriptors())
        return *status;
    // A reader that goes away is an output failure like any other, not the end of the process.
    std::signal(SIGPIPE, SIG_IGN);
    // Qt's plain poll() loop, as the window's: GLib's wakes itself with a write for every event
    // posted. The environment may still choose.
    if (!qEnvironmentVariableIsSet("QT_NO_GLIB"))
        qputenv("QT_NO_GLIB", "1");

    QCoreApplication application(argc, argv);
    const runner::RunCommandLine commandLine = runner::parseRunCommandLine(QCoreApplication::arguments());
    if (commandLine.exitStatus)
        return endWith(*commandLine.exitStatus, commandLine.standardOutput, commandLine.standardError);

    // The whole script is read and checked before anything connects (with --follow each line
    // is, as it comes), and so are the places of the report and the events.
    if (!commandLine.junit.isEmpty()) {
        const QString script = commandLine.script == u"-" ? QString() : commandLine.script;
        if (const std::optional<QString> problem = reportProblem(commandLine.junit, script))
            return endWith(runner::UsageError, {}, *problem + u'\n');
    }
    if (!commandLine.events.isEmpty() && commandLine.events != u"-" && commandLine.script != u"-"
        && sameFile(commandLine.events, commandLine.script)) {
        return endWith(runner::UsageError, {},
                       runner::diagnostic(u"%1: the events would replace the script %2\n"_s.arg(commandLine.events,
                                                                                              commandLine.script)));
    }
    const QString scriptName = runner::sourceName(commandLine.script);
    runner::Script script;
    if (!commandLine.follow) {
        const runner::SourceRead source = runner::readSource(commandLine.script, u"script");
        if (!source.error.isEmpty()) {
            return endWith(runner::UsageError, {},
                           (source.cannotRead ? runner::diagnostic(source.error) : source.error) + u'\n');
        }
        script = runner::parseScript(source.bytes, gateway::Codec::system(), scriptName);
        if (!script.error.isEmpty())
            return endWith(runner::UsageError, {}, script.error + u'\n');
    }

    // Every signal that would end the process ends the run as SIGTERM does: the report whole,
    // nothing temporary left. SIGPIPE stays ignored (a write says EPIPE), as does any signal
    // the caller ignores (nohup's SIGHUP); the faults (SIGSEGV and the like) keep their action.
    std::vector<int> endingSignals{SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF,
                                   SIGXCPU, SIGXFSZ, SIGIO, SIGPWR, SIGSTKFLT};
    for (int number = SIGRTMIN; number <= SIGRTMAX; ++number)
        endingSignals.push_back(number);
    runner::Runner *current = nullptr;
    gateway::SignalRelay signalRelay([&current](int signalNumber) {
        if (current)
            current->interrupt(signalNumber);
    }, {SIGINT, SIGTERM}, endingSignals);

    runner::RunOptions options;
    options.host = commandLine.host;
    options.port = commandLine.port;
    options.raw = commandLine.raw;
    options.quiet = commandLine.quiet;
    options.repeat = commandLine.repeat;
    options.keepGoing = commandLine.keepGoing;
    options.summary = commandLine.stats || commandLine.repeatGiven;
    options.junitPath = commandLine.junit;
    options.eventsPath = commandLine.events;
    options.follow = commandLine.follow;
    // The events on standard output: the transcript moves to standard error.
    if (commandLine.events == u"-")
        options.outputFd = STDERR_FILENO;
    options.connectTimeoutMs = commandLine.connectTimeoutMs;
    options.reconnect = commandLine.reconnect;
    options.scriptName = scriptName;
    options.stopFd = gateway::SignalRelay::pendingFd();
    runner::Runner run(std::move(script.steps), options);
    current = &run;
    if (const int error = signalRelay.error()) {
        run.message(runner::diagnostic(u"signals will end the run without an orderly close: "
                                       "cannot make the pipe that relays them: "_s
                                       + gateway::systemErrorText(error)));
    }
    QObject::connect(&run, &runner::Runner::finished, &application, &QCoreApplication::exit);
    run.start();
    return QCoreApplication::exec();
}
