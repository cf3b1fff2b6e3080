// 10,000 send and expect round trips against a loopback echo: qm271d-run's runner side by side
// with the floor, a plain blocking POSIX client doing the same loop. Each side's loop alone is
// timed, from the established connection to the last reply, in wall time and in the CPU time
// of the thread that runs it; the echo runs on a thread of its own, on another core when there
// is one. Prints figures and ratios; asserts nothing.

#include "runner/Runner.h"
#include "runner/Script.h"

#include <QCoreApplication>
#include <QEventLoop>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/sysinfo.h>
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

// Echoes everything on one connection until the client closes it.
class Echo
{
public:
    Echo()
    {
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_listener, reinterpret_cast<sockaddr *>(&address), sizeof address);
        ::listen(m_listener, 1);
        socklen_t length = sizeof address;
        ::getsockname(m_listener, reinterpret_cast<sockaddr *>(&address), &length);
        m_port = ntohs(address.sin_port);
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

// The runner with its transcript written to /dev/null, as to a file.
Figures runnerRun()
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
    if (status != 0)
        std::printf("runner ended with status %d\n", status);
    return figures;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace

int main(int argc, char *argv[])
{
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
    return 0;
}
