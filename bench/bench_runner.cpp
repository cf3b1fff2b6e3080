// 10,000 send and expect round trips against a loopback echo: qm271d-run's runner side by side
// with the floor, a plain blocking POSIX client doing the same loop. Each side's loop alone is
// timed, from the established connection to the last reply, in wall time and in the CPU time
// of the thread that runs it; the echo runs on a thread of its own, on another core when there
// is one. Prints figures and ratios; asserts nothing.
//
// The same runner loop with its events (--events) going to a pipe that a harness thread reads,
// against the loop without them: the CPU they add. Then the same with the qm271d-run
// executable, its whole process's CPU (every thread, user and system, from the rusage of the
// ended child), its events into a regular file and into a pipe another process reads.
//
// Then the qm271d-run executable itself, as a user runs it with --repeat: the median reply
// time it reports against a stand-in that answers after 2 ms, beside the median of the same
// round trips timed by the blocking client; its peak resident memory after 10,000 and
// 1,000,000 expects, and with --follow after 10,000 and 1,000,000 steps read from its
// standard input.

#include "runner/Runner.h"
#include "runner/Script.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/sysinfo.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr int roundTrips = 10000;
constexpr int rounds = 5;

double seconds(clockid_t clock)
{
    timespec now{};
    clock_gettime(clock, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

struct Figures
{
    double wall = 0;
    double cpu = 0;
};

struct Stopwatch
{
    double wallStart = seconds(CLOCK_MONOTONIC);
    double cpuStart = seconds(CLOCK_THREAD_CPUTIME_ID);
    Figures stop() const
    {
        return {seconds(CLOCK_MONOTONIC) - wallStart, seconds(CLOCK_THREAD_CPUTIME_ID) - cpuStart};
    }
};

QByteArray message(int i)
{
    return "ping-" + QByteArray::number(i) + ";";
}

void pinTo(pthread_t thread, bool here)
{
    const int core = sched_getcpu();
    cpu_set_t cores;
    CPU_ZERO(&cores);
    for (int c = 0; c < get_nprocs(); ++c) {
        if ((c == core) == here)
            CPU_SET(c, &cores);
    }
    if (CPU_COUNT(&cores) > 0)
        pthread_setaffinity_np(thread, sizeof cores, &cores);
}

// A socket listening on 127.0.0.1 at a port the kernel picks, which port says.
int loopbackListener(quint16 &port)
{
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address);
    ::listen(listener, 1);
    socklen_t length = sizeof address;
    ::getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length);
    port = ntohs(address.sin_port);
    return listener;
}

// Echoes everything on one connection until the client closes it.
class Echo
{
public:
    Echo()
    {
        m_listener = loopbackListener(m_port);
        m_thread = std::thread([this] { serve(); });
        pinTo(m_thread.native_handle(), false);
    }
    ~Echo()
    {
        m_thread.join();
        ::close(m_listener);
    }
    quint16 port() const { return m_port; }

private:
    void serve()
    {
        const int fd = ::accept(m_listener, nullptr, nullptr);
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        char buffer[65536];
        ssize_t n;
        while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) {
            for (ssize_t done = 0; done < n;) {
                const ssize_t sent = ::send(fd, buffer + done, size_t(n - done), MSG_NOSIGNAL);
                if (sent <= 0)
                    break;
                done += sent;
            }
        }
        ::close(fd);
    }

    int m_listener = -1;
    quint16 m_port = 0;
    std::thread m_thread;
};

// The floor: blocking send, then blocking receive until the reply has come.
Figures floorRun()
{
    Echo echo;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(echo.port());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
    std::vector<QByteArray> messages;
    for (int i = 0; i < roundTrips; ++i)
        messages.push_back(message(i));

    const Stopwatch watch;
    char buffer[4096];
    for (const QByteArray &m : messages) {
        ::send(fd, m.constData(), size_t(m.size()), MSG_NOSIGNAL);
        QByteArray received;
        while (!received.contains(m)) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0)
                return {};
            received.append(buffer, n);
        }
    }
    const Figures figures = watch.stop();
    ::close(fd);
    return figures;
}

// Reads a pipe until its write end closes, on a thread of its own, as a harness reads the events.
class PipeReader
{
public:
    PipeReader()
    {
        if (::pipe2(m_ends, O_CLOEXEC) != 0)
            return;
        m_thread = std::thread([this] {
            char buffer[65536];
            while (::read(m_ends[0], buffer, sizeof buffer) > 0) {
            }
        });
        pinTo(m_thread.native_handle(), false);
    }
    ~PipeReader()
    {
        closeWriteEnd();
        if (m_thread.joinable())
            m_thread.join();
        ::close(m_ends[0]);
    }
    int writeEnd() const { return m_ends[1]; }
    void closeWriteEnd()
    {
        if (m_ends[1] >= 0)
            ::close(m_ends[1]);
        m_ends[1] = -1;
    }

private:
    int m_ends[2] = {-1, -1};
    std::thread m_thread;
};

enum class Record { Transcript, Quiet, QuietWithEvents };

// The runner with its transcript written to /dev/null, as to a file; or without one, and then
// perhaps with its events to a pipe that another thread reads.
Figures runnerRun(Record record = Record::Transcript)
{
    Echo echo;
    QByteArray source;
    for (int i = 0; i < roundTrips; ++i)
        source += "send " + message(i) + "\nexpect " + message(i) + "\n";
    runner::Script script = runner::parseScript(source, gateway::Codec("UTF-8"), QStringLiteral("bench"));
    if (!script.error.isEmpty()) {
        std::printf("%s\n", qPrintable(script.error));
        return {};
    }
    runner::RunOptions options;
    options.host = QStringLiteral("127.0.0.1");
    options.port = echo.port();
    options.scriptName = QStringLiteral("bench");
    options.outputFd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    options.quiet = record != Record::Transcript;
    std::optional<PipeReader> harness;
    if (record == Record::QuietWithEvents) {
        harness.emplace();
        options.eventsPath = QStringLiteral("-");
        options.eventsFd = harness->writeEnd();
    }
    Figures figures;
    int status = -1;
    {
        runner::Runner run(std::move(script.steps), options, gateway::Codec("UTF-8"));
        std::optional<Stopwatch> watch;
        QEventLoop loop;
        QObject::connect(&run, &runner::Runner::connected, [&] { watch.emplace(); });
        QObject::connect(&run, &runner::Runner::scriptEnded, [&] {
            if (watch)
                figures = watch->stop();
        });
        QObject::connect(&run, &runner::Runner::finished, &loop, [&](int s) {
            status = s;
            loop.quit();
        });
        run.start();
        loop.exec();
    }
    ::close(options.outputFd);
    harness.reset();
    if (status != 0)
        std::printf("runner ended with status %d\n", status);
    return figures;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

double monotonicNs()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return double(now.tv_sec) * 1e9 + double(now.tv_nsec);
}

// A gateway stand-in on one connection that answers every read (one command: its client waits
// for each reply before the next) with "OK\r\n" after a fixed delay, or at once.
class Answerer
{
public:
    explicit Answerer(long delayNs) : m_delayNs(delayNs)
    {
        m_listener = loopbackListener(m_port);
        m_thread = std::thread([this] { serve(); });
        pinTo(m_thread.native_handle(), false);
    }
    ~Answerer()
    {
        m_thread.join();
        ::close(m_listener);
    }
    quint16 port() const { return m_port; }

private:
    void serve()
    {
        const int fd = ::accept(m_listener, nullptr, nullptr);
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        char buffer[65536];
        while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
            if (m_delayNs > 0) {
                timespec until{};
                clock_gettime(CLOCK_MONOTONIC, &until);
                until.tv_nsec += m_delayNs;
                until.tv_sec += until.tv_nsec / 1000000000;
                until.tv_nsec %= 1000000000;
                while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
                }
            }
            if (::send(fd, "OK\r\n", 4, MSG_NOSIGNAL) != 4)
                break;
        }
        ::close(fd);
    }

    long m_delayNs;
    int m_listener = -1;
    quint16 m_port = 0;
    std::thread m_thread;
};

// The command the runner's script sends, numbered as the runner numbers it.
QByteArray pressCommand(int number)
{
    return "ZIGBEE_LIGHT-SEND-" + QByteArray::number(number) + ",56354,1,1";
}

// The blocking client's round trips against a stand-in, each timed from before its send to
// the read that completed the reply, in milliseconds.
std::vector<double> blockingReplyTimes(quint16 port, int count)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::vector<double> times;
    if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        ::close(fd);
        return times;
    }
    times.reserve(std::size_t(count));
    char buffer[4096];
    for (int i = 1; i <= count; ++i) {
        const QByteArray command = pressCommand(i);
        const double start = monotonicNs();
        ::send(fd, command.constData(), size_t(command.size()), MSG_NOSIGNAL);
        QByteArray received;
        while (!received.contains("OK\r\n")) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) {
                ::close(fd);
                return times;
            }
            received.append(buffer, n);
        }
        times.push_back((monotonicNs() - start) / 1e6);
    }
    ::close(fd);
    return times;
}

// The qm271d-run executable beside this benchmark in the build tree.
QString runnerExecutable()
{
    return QCoreApplication::applicationDirPath() + QStringLiteral("/../runner/qm271d-run");
}

struct ChildRun
{
    bool ok = false;
    QByteArray errors;
    long peakResidentKiB = 0;
};

// The peak resident memory of a running process, in KiB: its VmHWM. The rusage of an ended
// child will not do: a child spawned by vfork counts this process's memory as its own.
long peakResidentKiB(pid_t pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').first().toLong();
    }
    return 0;
}

// Runs program with arguments, standard output to /dev/null (standard input from input, when
// given), and waits for it; its peak resident memory as last seen while it ran, within 20 ms
// of its end (the runner waits 200 ms for quiet after its last step, and grows no more
// meanwhile).
ChildRun runChild(const QStringList &command, const QString &input = {})
{
    std::vector<QByteArray> storage;
    std::vector<char *> argv;
    for (const QString &argument : command)
        storage.push_back(QFile::encodeName(argument));
    for (QByteArray &argument : storage)
        argv.push_back(argument.data());
    argv.push_back(nullptr);

    ChildRun result;
    int errorPipe[2];
    if (::pipe2(errorPipe, O_CLOEXEC) != 0)
        return result;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    const QByteArray inputPath = QFile::encodeName(input);
    if (!input.isEmpty())
        posix_spawn_file_actions_addopen(&actions, 0, inputPath.constData(), O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, errorPipe[1], 2);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(errorPipe[1]);
    if (spawned != 0) {
        ::close(errorPipe[0]);
        return result;
    }
    char buffer[4096];
    for (;;) {
        pollfd readable{errorPipe[0], POLLIN, 0};
        if (::poll(&readable, 1, 20) == 0) {
            result.peakResidentKiB = qMax(result.peakResidentKiB, peakResidentKiB(pid));
            continue;
        }
        const ssize_t n = ::read(errorPipe[0], buffer, sizeof buffer);
        if (n > 0)
            result.errors.append(buffer, n);
        else if (n == 0 || errno != EINTR)
            break;
    }
    ::close(errorPipe[0]);
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid)
        return result;
    result.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return result;
}

// The runner executable pressing the first row's button count times against a stand-in that
// answers after delayNs, without a transcript.
ChildRun runnerPresses(int count, long delayNs, const QTemporaryDir &folder)
{
    const QString script = folder.filePath(QStringLiteral("press.txt"));
    QFile file(script);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write("light-row1-on 56354\nexpect OK\n") < 0)
        return {};
    file.close();
    Answerer answerer(delayNs);
    return runChild(QStringList{runnerExecutable(), QStringLiteral("--host"), QStringLiteral("127.0.0.1"),
                                  QStringLiteral("--port"), QString::number(answerer.port()), QStringLiteral("--quiet"),
                                  QStringLiteral("--repeat"), QString::number(count), script});
}

// The runner executable with --follow taking count steps (a press and its expect, again and
// again) from its standard input, a file it reads as it goes, against a stand-in that answers
// at once, with its events to /dev/null.
ChildRun runnerFollows(int count, const QTemporaryDir &folder)
{
    const QString steps = folder.filePath(QStringLiteral("steps.txt"));
    QFile file(steps);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return {};
    const QByteArray pair("light-row1-on 56354\nexpect OK\n");
    QByteArray chunk;
    for (int i = 0; i < 1000; ++i)
        chunk += pair;
    for (int written = 0; written < count; written += 2000)
        file.write(chunk.constData(), qMin<qsizetype>(chunk.size(), qsizetype(count - written) / 2 * pair.size()));
    file.close();
    Answerer answerer(0);
    return runChild(QStringList{runnerExecutable(), QStringLiteral("--host"), QStringLiteral("127.0.0.1"),
                                  QStringLiteral("--port"), QString::number(answerer.port()), QStringLiteral("--quiet"),
                                  QStringLiteral("--follow"), QStringLiteral("--events"), QStringLiteral("/dev/null"),
                                  QStringLiteral("-")},
                    steps);
}

enum class EventsTo { Nowhere, File, PipeToProcess };

// The qm271d-run executable over the same round trips as the runner's loop, against the echo,
// without a transcript: the CPU of its whole process, from its start to its end (the 200 ms it
// waits for quiet after the last step cost nothing), with its events nowhere, into a regular
// file, or into a pipe that another process (cat, on another core) reads as a harness would.
// Negative when the run failed.
double runnerProcessCpu(EventsTo to, int count, const QTemporaryDir &folder)
{
    const QString script = folder.filePath(QStringLiteral("round-trips-%1.txt").arg(count));
    if (!QFile::exists(script)) {
        QFile file(script);
        QByteArray source;
        for (int i = 0; i < count; ++i)
            source += "send " + message(i) + "\nexpect " + message(i) + "\n";
        if (!file.open(QIODevice::WriteOnly) || file.write(source) != source.size())
            return -1;
    }
    const QString eventsFile = folder.filePath(QStringLiteral("events.jsonl"));
    Echo echo;
    QStringList command{runnerExecutable(), QStringLiteral("--host"), QStringLiteral("127.0.0.1"), QStringLiteral("--port"),
                        QString::number(echo.port()), QStringLiteral("--quiet")};
    if (to == EventsTo::File)
        command << QStringLiteral("--events") << eventsFile;
    else if (to == EventsTo::PipeToProcess)
        command << QStringLiteral("--events") << QStringLiteral("-");
    command << script;
    std::vector<QByteArray> storage;
    for (const QString &argument : command)
        storage.push_back(QFile::encodeName(argument));
    std::vector<char *> argv;
    for (QByteArray &argument : storage)
        argv.push_back(argument.data());
    argv.push_back(nullptr);

    int events[2] = {-1, -1};
    pid_t reader = -1;
    if (to == EventsTo::PipeToProcess) {
        if (::pipe2(events, O_CLOEXEC) != 0)
            return -1;
        char cat[] = "/bin/cat";
        char *catArgv[] = {cat, nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, events[0], 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        const int spawned = posix_spawn(&reader, cat, &actions, nullptr, catArgv, environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(events[0]);
        if (spawned != 0) {
            ::close(events[1]);
            return -1;
        }
        // The harness on the other cores, as the echo: the runner keeps this one to itself.
        const int core = sched_getcpu();
        cpu_set_t cores;
        CPU_ZERO(&cores);
        for (int c = 0; c < get_nprocs(); ++c) {
            if (c != core)
                CPU_SET(c, &cores);
        }
        if (CPU_COUNT(&cores) > 0)
            sched_setaffinity(reader, sizeof cores, &cores);
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (to == EventsTo::PipeToProcess)
        posix_spawn_file_actions_adddup2(&actions, events[1], 1);
    else
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    // Started from this thread, it shares its core (which only waits meanwhile).
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (events[1] >= 0)
        ::close(events[1]);
    double cpu = -1;
    if (spawned == 0) {
        int status = 0;
        rusage usage{};
        if (::wait4(pid, &status, 0, &usage) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0)
            cpu = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
                  + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    }
    if (reader > 0)
        ::waitpid(reader, nullptr, 0);
    return cpu;
}

// A figure of the runner's summary line ("median 2.113"), in ms; negative when it is missing.
double summaryFigure(const QByteArray &errors, const char *name)
{
    const QRegularExpression pattern(QStringLiteral("%1 (\\d+\\.\\d+)").arg(QLatin1StringView(name)));
    const QRegularExpressionMatch match = pattern.match(QString::fromUtf8(errors));
    return match.hasMatch() ? match.captured(1).toDouble() : -1;
}

void failed(const char *what, const ChildRun &run)
{
    std::fprintf(stderr, "FAILED: %s:\n%s\n", what, run.errors.constData());
}

} // namespace

int main(int argc, char *argv[])
{
    // The loop qm271d-run runs, so that the runner's loop is timed as it really runs.
    if (!qEnvironmentVariableIsSet("QT_NO_GLIB"))
        qputenv("QT_NO_GLIB", "1");
    QCoreApplication application(argc, argv);
    pinTo(pthread_self(), true);
    std::vector<double> floorWall, floorCpu, runnerWall, runnerCpu, wallRatio, cpuRatio;
    for (int round = 0; round < rounds; ++round) {
        // The order swaps each round, so that neither side always runs on a warmer machine.
        Figures floor, runner;
        if (round % 2 == 0) {
            floor = floorRun();
            runner = runnerRun();
        } else {
            runner = runnerRun();
            floor = floorRun();
        }
        floorWall.push_back(floor.wall);
        floorCpu.push_back(floor.cpu);
        runnerWall.push_back(runner.wall);
        runnerCpu.push_back(runner.cpu);
        wallRatio.push_back(runner.wall / floor.wall);
        cpuRatio.push_back(runner.cpu / floor.cpu);
    }
    // A table in the form the other benchmarks print theirs.
    const double wall = median(wallRatio);
    const double cpu = median(cpuRatio);
    std::printf("### Scripted runs (qm271d-run)\n\n"
                "%d send and expect round trips against a loopback echo, the runner's loop against the same loop "
                "of a plain blocking POSIX client; the loop alone is timed, wall time and CPU time of its thread. "
                "Medians of %d rounds, the ratio the median of each round's ratio.\n\n"
                "| What | Figure | Target | Met |\n|---|---|---|---|\n",
                roundTrips, rounds);
    std::printf("| Wall time of the loop | %.3f s (%.1f us a round trip) against %.3f s: ratio %.2f | <= 1.3 | %s |\n",
                median(runnerWall), median(runnerWall) / roundTrips * 1e6, median(floorWall), wall,
                wall <= 1.3 ? "yes" : "**no**");
    std::printf("| CPU time of the loop | %.3f s against %.3f s: ratio %.2f | <= 2.0 | %s |\n\n", median(runnerCpu),
                median(floorCpu), cpu, cpu <= 2.0 ? "yes" : "**no**");
    std::fflush(stdout);

    // The events' cost: the same loop without a transcript, with and without its events, which
    // a thread on another core reads from a pipe as a harness would.
    std::vector<double> quietCpu, eventsCpu, eventsRatio;
    for (int round = 0; round < rounds; ++round) {
        Figures quiet, events;
        if (round % 2 == 0) {
            quiet = runnerRun(Record::Quiet);
            events = runnerRun(Record::QuietWithEvents);
        } else {
            events = runnerRun(Record::QuietWithEvents);
            quiet = runnerRun(Record::Quiet);
        }
        quietCpu.push_back(quiet.cpu);
        eventsCpu.push_back(events.cpu);
        eventsRatio.push_back(events.cpu / quiet.cpu);
    }
    const double added = median(eventsRatio) - 1;
    std::printf("### The runner's events\n\n"
                "The same %d round trips without a transcript, with `--events` to a pipe that another thread reads "
                "(three events a round trip: the send, the read, the expect; written together at most once in 10 ms while "
                "the round trips come faster) against without: CPU time of the "
                "runner's thread, medians of %d rounds.\n\n"
                "| What | Figure | Target | Met |\n|---|---|---|---|\n"
                "| CPU the events add | %.3f s against %.3f s: %+.1f %% | <= 10 %% | %s |\n\n",
                roundTrips, rounds, median(eventsCpu), median(quietCpu), added * 100, added <= 0.10 ? "yes" : "**no**");
    std::fflush(stdout);

    bool ok = true;
    QTemporaryDir folder;

    // The same with the executable, as a harness runs it: the whole process's CPU, each
    // variant in every round, the order turning round so that none always runs first. A run
    // is a third of a second, whose CPU moves by a tenth from run to run: the medians are
    // compared.
    constexpr EventsTo variants[] = {EventsTo::Nowhere, EventsTo::File, EventsTo::PipeToProcess};
    std::vector<double> processCpu[3];
    for (int round = 0; round < rounds; ++round) {
        for (int i = 0; i < 3; ++i) {
            const int v = round % 2 == 0 ? i : 2 - i;
            processCpu[v].push_back(runnerProcessCpu(variants[v], roundTrips, folder));
        }
    }
    const double startAndEnd = runnerProcessCpu(EventsTo::Nowhere, 1, folder);
    const bool processOk = std::all_of(std::begin(processCpu), std::end(processCpu), [](const std::vector<double> &runs) {
        return std::all_of(runs.begin(), runs.end(), [](double cpu) { return cpu > 0; });
    }) && startAndEnd > 0;
    auto listed = [](const std::vector<double> &runs) {
        QString text;
        for (const double cpu : runs)
            text += QString::asprintf("%s%.3f", text.isEmpty() ? "" : ", ", cpu);
        return text.toStdString();
    };
    if (!processOk) {
        std::fprintf(stderr, "FAILED: the runner executable's round trips\n");
        ok = false;
    } else {
        const double none = median(processCpu[0]);
        std::printf("### The runner's events, the whole process\n\n"
                    "The `qm271d-run` executable, `--quiet`, over the same %d round trips against the echo: the CPU of its "
                    "whole process (every thread, user and system time, from start to end), without events, with "
                    "`--events FILE` into a regular file, and with `--events -` into a pipe that another process (`cat`, "
                    "on another core) reads; %d rounds of the three, the added share the medians'.\n\n"
                    "| What | Figure | Target | Met |\n|---|---|---|---|\n"
                    "| Without events | median %.3f s (%s) | | |\n",
                    roundTrips, rounds, none, listed(processCpu[0]).c_str());
        const char *names[] = {nullptr, "Events into a regular file", "Events into a pipe another process reads"};
        for (int v = 1; v < 3; ++v) {
            const double added = median(processCpu[v]) / none - 1;
            std::printf("| %s | median %.3f s (%s): %+.1f %% | <= 10 %% | %s |\n", names[v], median(processCpu[v]),
                        listed(processCpu[v]).c_str(), added * 100, added <= 0.10 ? "yes" : "**no**");
        }
        std::printf("| Start and end alone (one round trip, no events) | %.3f s | | |\n\n", startAndEnd);
    }
    std::fflush(stdout);
    std::printf("### qm271d-run as a stopwatch\n\n"
                "The `qm271d-run` executable with `--repeat` and `--quiet`, pressing the first row's button: the "
                "median reply time it reports against a stand-in that answers every command after 2 ms, beside the "
                "median of the same round trips timed by the plain blocking client, from its send to the read that "
                "completed the reply; its peak resident memory (VmHWM) after "
                "10,000 and 1,000,000 expects against a stand-in that answers at once.\n\n"
                "| What | Figure | Target | Met |\n|---|---|---|---|\n");
    std::fflush(stdout);

    constexpr int timedPresses = 10000;
    constexpr long twoMs = 2000000;
    const ChildRun timed = runnerPresses(timedPresses, twoMs, folder);
    const double runnerMedian = summaryFigure(timed.errors, "median");
    double clientMedian = -1;
    {
        Answerer answerer(twoMs);
        const std::vector<double> times = blockingReplyTimes(answerer.port(), timedPresses);
        if (times.size() == std::size_t(timedPresses))
            clientMedian = median(times);
    }
    if (!timed.ok || runnerMedian < 0 || clientMedian < 0) {
        failed("the runner's reply times against the 2 ms stand-in", timed);
        ok = false;
    } else {
        const double difference = runnerMedian - clientMedian;
        std::printf("| Median reply time, %d expects, 2 ms stand-in | %.3f ms reported against %.3f ms timed by the "
                    "blocking client: %+.3f ms | within 0.3 ms | %s |\n",
                    timedPresses, runnerMedian, clientMedian, difference, std::abs(difference) <= 0.3 ? "yes" : "**no**");
    }
    std::fflush(stdout);

    const ChildRun few = runnerPresses(10000, 0, folder);
    const ChildRun many = runnerPresses(1000000, 0, folder);
    if (!few.ok || !many.ok) {
        failed("the runner's memory runs", few.ok ? many : few);
        ok = false;
    } else {
        const double growth = double(many.peakResidentKiB - few.peakResidentKiB) / 1024;
        std::printf("| Peak resident memory, 10,000 expects | %.1f MB | | |\n", few.peakResidentKiB / 1024.0);
        std::printf("| Peak resident memory, 1,000,000 expects | %.1f MB: growth %.1f MB | growth <= 8 MB | %s |\n",
                    many.peakResidentKiB / 1024.0, growth, growth <= 8 ? "yes" : "**no**");
    }
    std::fflush(stdout);

    // Steps that come as the run goes are forgotten once run: a million cost what ten thousand do.
    const ChildRun fewSteps = runnerFollows(10000, folder);
    const ChildRun manySteps = runnerFollows(1000000, folder);
    if (!fewSteps.ok || !manySteps.ok) {
        failed("the runner's --follow memory runs", fewSteps.ok ? manySteps : fewSteps);
        ok = false;
    } else {
        // The reply times are kept for the summary, four bytes an expect: the rest must not grow.
        const double growth = double(manySteps.peakResidentKiB - fewSteps.peakResidentKiB) / 1024;
        const double replyTimes = double(1000000 - 10000) / 2 * 4 / (1024 * 1024);
        std::printf("| Peak resident memory, --follow, 10,000 steps | %.1f MB | | |\n", fewSteps.peakResidentKiB / 1024.0);
        std::printf("| Peak resident memory, --follow, 1,000,000 steps | %.1f MB: growth %.1f MB, of which %.1f MB the "
                    "reply times' four bytes an expect | the rest <= 1 MB | %s |\n",
                    manySteps.peakResidentKiB / 1024.0, growth, replyTimes, growth - replyTimes <= 1 ? "yes" : "**no**");
    }
    std::fflush(stdout);

    std::printf("\n");
    return ok ? 0 : 1;
}
