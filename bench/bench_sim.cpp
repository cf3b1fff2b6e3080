// The stand-in under load: 200 clients on 127.0.0.1, each sending a command every 50 ms, against
// qm271d-sim and, in the same run, against a plain poll() echo that does the same work (read a
// command, write its answer). Prints the reply latency beyond each rule's delay, the CPU per
// reply of both, and the memory of an idle client. Times are measured by the clients.
#include <QByteArray>
#include <QString>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr int clientCount = 200;
constexpr int periodMs = 50;
constexpr int idleClients = 1000;

// Steady clock with an arbitrary zero: only differences between two calls mean anything, and a
// change of the system time cannot bend a latency.
double nowMs()
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// QM_BENCH_ROUNDS acts only as a switch here: a number above zero shortens each load to 2 s,
// whatever its size. Unset, zero or non-numeric text (atoi gives 0) keeps the full 10 s.
int secondsOfLoad()
{
    const char *rounds = std::getenv("QM_BENCH_ROUNDS");
    return rounds && std::atoi(rounds) > 0 ? 2 : 10;
}

// The CPU time a process has used, user and system, in seconds.
double cpuSeconds(pid_t pid)
{
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", int(pid));
    FILE *file = std::fopen(path, "r");
    if (!file)
        return 0;
    char text[1024] = {};
    const size_t n = std::fread(text, 1, sizeof text - 1, file);
    std::fclose(file);
    text[n] = 0;
    // Fields after the command's closing parenthesis: state is the 3rd, utime the 14th.
    const char *at = std::strrchr(text, ')');
    unsigned long utime = 0, stime = 0;
    // The last parenthesis is searched for because the command name may itself contain one. From
    // there at + 2 skips ") " to the state; eleven fields are read and dropped, so the two kept
    // are utime and stime.
    if (at)
        std::sscanf(at + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime);
    // The kernel counts in clock ticks: at 100 ticks a second, 250 ticks give 2.5 s. Short loads
    // are therefore coarse, in steps of one tick.
    return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

// What is resident now, not the peak, so two calls can be subtracted. Gives 0 when the process has
// no readable status, so it must be asked before stop() reaps the server.
long residentKiB(pid_t pid)
{
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/status", int(pid));
    FILE *file = std::fopen(path, "r");
    if (!file)
        return 0;
    char line[256];
    long kib = 0;
    while (std::fgets(line, sizeof line, file)) {
        if (std::strncmp(line, "VmRSS:", 6) == 0)
            kib = std::atol(line + 6);
    }
    std::fclose(file);
    return kib;
}

int connectTo(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(quint16(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    // Without TCP_NODELAY small commands could be held back to be joined with later ones, and that
    // wait would count as the server's latency. Non-blocking mode is set only after connect, which
    // may therefore block until the connection stands.
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    ::fcntl(fd, F_SETFL, O_NONBLOCK);
    return fd;
}

// The baseline: one poll() over every client, each read answered at once with one write.
[[noreturn]] void echoServer(int listener)
{
    // The listener stays at index 0 for good; the clients follow it, which is why the loop over
    // them starts at 1.
    std::vector<pollfd> fds{{listener, POLLIN, 0}};
    char buffer[4096];
    while (true) {
        ::poll(fds.data(), nfds_t(fds.size()), -1);
        if (fds[0].revents & POLLIN) {
            // One connection is taken per pass. Others still queued keep the listener readable, so
            // the next poll returns at once for them.
            const int fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd >= 0) {
                const int on = 1;
                ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
                // The new entry's revents is 0, so the loop below passes over it until a poll has
                // looked at it.
                fds.push_back({fd, POLLIN, 0});
            }
        }
        for (size_t i = 1; i < fds.size(); ++i) {
            if (!(fds[i].revents & POLLIN))
                continue;
            const ssize_t n = ::recv(fds[i].fd, buffer, sizeof buffer, 0);
            if (n <= 0) {
                ::close(fds[i].fd);
                fds.erase(fds.begin() + long(i));
                // The erase moved the next client into slot i; stepping back lets the loop's ++i
                // land on it instead of skipping it.
                --i;
                continue;
            }
            ::send(fds[i].fd, "PONG", 4, MSG_NOSIGNAL);
        }
    }
}

struct Server
{
    pid_t pid = -1;
    int port = 0;
};

// Starts the simulator and learns its port from the first line it writes to standard error. A port
// of 0 means that it did not start or said nothing usable.
Server startSim(const char *rulesPath)
{
    int errorPipe[2];
    // Both ends close on exec, but the copy dup2 makes as standard error does not, so the
    // simulator keeps just that one.
    if (::pipe2(errorPipe, O_CLOEXEC) != 0)
        return {};
    Server server;
    server.pid = ::fork();
    if (server.pid == 0) {
        ::dup2(errorPipe[1], STDERR_FILENO);
        ::execl(QM_SIM_EXECUTABLE, "qm271d-sim", "--quiet", "--port", "0", rulesPath, static_cast<char *>(nullptr));
        // Reached only when exec fails. _Exit ends the child without flushing stdio buffers copied
        // from the parent, which would print their contents twice.
        std::_Exit(127);
    }
    ::close(errorPipe[1]);
    std::string said;
    char chunk[256];
    ssize_t n;
    // The line may come in pieces, so reading goes on until a newline. The parent has closed its
    // own write end, so a child that dies early ends the loop with a read of 0 instead of blocking
    // it.
    while (said.find('\n') == std::string::npos && (n = ::read(errorPipe[0], chunk, sizeof chunk)) > 0)
        said.append(chunk, size_t(n));
    ::close(errorPipe[0]);
    // The port is what follows the last colon: a line ending in ":40123" gives 40123, as atoi
    // stops at the newline.
    const size_t colon = said.rfind(':');
    server.port = colon == std::string::npos ? 0 : std::atoi(said.c_str() + colon + 1);
    return server;
}

// Binding and listening come before the fork, so the port is known to the parent and clients can
// connect at once: the kernel queues them until the child accepts.
Server startEcho()
{
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address);
    ::listen(listener, SOMAXCONN);
    socklen_t length = sizeof address;
    ::getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length);
    Server server;
    server.port = ntohs(address.sin_port);
    server.pid = ::fork();
    if (server.pid == 0)
        echoServer(listener);
    ::close(listener);
    return server;
}

// Waits until the process has ended and reaps it. Its /proc entry is gone afterwards, so CPU and
// memory must be read before this call.
void stop(Server &server)
{
    ::kill(server.pid, SIGTERM);
    int status = 0;
    ::waitpid(server.pid, &status, 0);
}

struct Load
{
    std::vector<double> latencyMs; // each reply, from its command's send, less the rule's delay
    double cpuSeconds = 0;         // the server's
    long replies = 0;
};

// clientCount clients, each sending command every periodMs (staggered), for seconds; a reply
// is answer, whole.
Load drive(const Server &server, const char *command, const char *answer, double delayMs, int seconds)
{
    std::vector<pollfd> fds;
    // A sentAt of -1 marks a client with no command in flight. Each client has at most one, so a
    // reply always belongs to the latest send.
    std::vector<double> sentAt(clientCount, -1), nextAt(clientCount);
    std::vector<std::string> got(clientCount);
    const double start = nowMs();
    for (int i = 0; i < clientCount; ++i) {
        fds.push_back({connectTo(server.port), POLLIN, 0});
        // The first 100 ms leave time for all clients to connect. The starts are then spread over
        // the period: with 200 clients and 50 ms they lie 0.25 ms apart, client 100 starting at
        // 125 ms.
        nextAt[size_t(i)] = start + 100 + periodMs * double(i) / clientCount;
    }
    Load load;
    // Taken as a difference, since one simulator process serves the PING load and then the SLOW
    // load.
    const double cpuBefore = cpuSeconds(server.pid);
    const double end = start + 100 + seconds * 1000.0;
    const size_t commandLength = std::strlen(command);
    const std::string expected = answer;
    while (true) {
        const double now = nowMs();
        if (now >= end)
            break;
        double soonest = end;
        for (int i = 0; i < clientCount; ++i) {
            if (nextAt[size_t(i)] <= now && sentAt[size_t(i)] < 0) {
                // The clock is read again for each send, so that the time spent on earlier clients
                // in this pass is not charged to this one.
                sentAt[size_t(i)] = nowMs();
                ::send(fds[size_t(i)].fd, command, commandLength, MSG_NOSIGNAL);
                // Counted from the planned time, not the actual one, so a late send does not shift
                // the client's later schedule.
                nextAt[size_t(i)] += periodMs;
            }
            soonest = std::min(soonest, nextAt[size_t(i)]);
        }
        // Cutting to whole milliseconds turns a remainder such as 0.7 ms into 0: the loop then
        // polls without sleeping rather than oversleep the next send.
        const int wait = std::max(0, int(soonest - nowMs()));
        if (::poll(fds.data(), nfds_t(fds.size()), wait) <= 0)
            continue;
        // One time for every reply this poll found, so clients late in the loop are not charged
        // for the reading of those before them.
        const double received = nowMs();
        for (int i = 0; i < clientCount; ++i) {
            if (!(fds[size_t(i)].revents & POLLIN))
                continue;
            char buffer[256];
            const ssize_t n = ::recv(fds[size_t(i)].fd, buffer, sizeof buffer, 0);
            if (n <= 0)
                continue;
            got[size_t(i)].append(buffer, size_t(n));
            // TCP keeps no message borders: a reply may come split or joined to another. Bytes
            // gather per client, and each whole answer at the front is taken off.
            while (got[size_t(i)].size() >= expected.size() && got[size_t(i)].compare(0, expected.size(), expected) == 0) {
                got[size_t(i)].erase(0, expected.size());
                // A further answer with no send pending still counts as a reply but has no start
                // time, so it adds no latency.
                if (sentAt[size_t(i)] >= 0)
                    load.latencyMs.push_back(received - sentAt[size_t(i)] - delayMs);
                sentAt[size_t(i)] = -1;
                ++load.replies;
            }
        }
    }
    load.cpuSeconds = cpuSeconds(server.pid) - cpuBefore;
    for (const pollfd &fd : fds)
        ::close(fd.fd);
    return load;
}

// Nearest rank, with no interpolation: for 5 values the 50th percentile has rank ceil(2.5) = 3,
// the third smallest. The floor of 1 keeps the index valid for p = 0; an empty list gives 0.
double percentile(std::vector<double> values, double p)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const size_t rank = size_t(std::max(1.0, std::ceil(p / 100.0 * double(values.size()))));
    return values[rank - 1];
}

// Memory of the stand-in per idle client: resident before and after idleClients connect.
double idleClientKiB(const char *rulesPath)
{
    Server server = startSim(rulesPath);
    const long before = residentKiB(server.pid);
    std::vector<int> clients;
    for (int i = 0; i < idleClients; ++i)
        clients.push_back(connectTo(server.port));
    // Each client is greeted once taken: when every greeting has come, every client is held.
    for (const int fd : clients) {
        // The rules must greet on connect: a client that is sent nothing holds this loop for the
        // full 5 s.
        pollfd one{fd, POLLIN, 0};
        ::poll(&one, 1, 5000);
        char buffer[16];
        [[maybe_unused]] const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    }
    // Read while every client is still open; closing them first would let the server release what
    // is being measured.
    const long after = residentKiB(server.pid);
    for (const int fd : clients)
        ::close(fd);
    stop(server);
    // Growth shared out over the clients: 12,000 KiB more for 1000 clients is 12 KiB each.
    return double(after - before) / idleClients;
}

// A rules file in /tmp: its path, empty when it could not be written.
std::string writeRules(const char *rules)
{
    // A writable array, not a literal pointer, because mkstemp puts the chosen name in place of
    // the X's. The caller removes the file.
    char path[] = "/tmp/bench_sim_XXXXXX";
    const int fd = ::mkstemp(path);
    const ssize_t length = ssize_t(std::strlen(rules));
    // A partial write counts as a failure, so the simulator is not started on cut-off rules.
    const bool written = fd >= 0 && ::write(fd, rules, size_t(length)) == length;
    if (fd >= 0)
        ::close(fd);
    return written ? std::string(path) : std::string();
}

} // namespace

int main()
{
    // An ignored signal stays ignored across fork and exec, so the servers begin with it ignored
    // too. This matters for the simulator, whose standard error has no reader once its first line
    // is in.
    std::signal(SIGPIPE, SIG_IGN);
    const std::string rulesPath = writeRules("on PING reply PONG\non SLOW reply LATE after 30ms\n");
    const std::string greetingPath = writeRules("on connect reply HI\n");
    if (rulesPath.empty() || greetingPath.empty())
        return 1;
    const int seconds = secondsOfLoad();

    struct Round
    {
        double p50, p99, slowP99, cpuPerReplyUs, echoCpuPerReplyUs;
    };
    std::vector<Round> rounds;
    // The count is fixed by the report below, which reads rounds[0] and rounds[1] directly.
    for (int round = 0; round < 2; ++round) {
        Server sim = startSim(rulesPath.c_str());
        if (sim.port == 0) {
            std::fprintf(stderr, "FAILED: qm271d-sim did not start\n");
            return 1;
        }
        Load fast = drive(sim, "PING", "PONG", 0, seconds);
        Load slow = drive(sim, "SLOW", "LATE", 30, seconds);
        stop(sim);
        Server echo = startEcho();
        Load plain = drive(echo, "PING", "PONG", 0, seconds);
        stop(echo);
        // The floor of one reply avoids dividing by zero when none came. CPU is in microseconds a
        // reply: 0.4 s over 40,000 replies is 10 us.
        rounds.push_back({percentile(fast.latencyMs, 50), percentile(fast.latencyMs, 99),
                          percentile(slow.latencyMs, 99), fast.cpuSeconds / double(std::max(1L, fast.replies)) * 1e6,
                          plain.cpuSeconds / double(std::max(1L, plain.replies)) * 1e6});
        std::fprintf(stderr, "round %d: %ld replies (sim), %ld (after 30ms), %ld (echo)\n", round + 1, fast.replies,
                     slow.replies, plain.replies);
    }
    const double idle = idleClientKiB(greetingPath.c_str());
    ::unlink(rulesPath.c_str());
    ::unlink(greetingPath.c_str());

    // Takes a pointer to a member of Round and prints it for both rounds; the format must hold
    // exactly two conversions for doubles.
    auto both = [&](auto field, const char *format) {
        char text[96];
        std::snprintf(text, sizeof text, format, rounds[0].*field, rounds[1].*field);
        return std::string(text);
    };
    auto met = [](bool yes) { return yes ? "yes" : "**no**"; };
    const double worstP50 = std::max(rounds[0].p50, rounds[1].p50);
    const double worstP99 = std::max(rounds[0].p99, rounds[1].p99);
    const double worstSlow = std::max(rounds[0].slowP99, rounds[1].slowP99);
    // Each ratio stays within its own round, where both servers ran shortly after one another
    // under similar conditions.
    const double ratio0 = rounds[0].cpuPerReplyUs / rounds[0].echoCpuPerReplyUs;
    const double ratio1 = rounds[1].cpuPerReplyUs / rounds[1].echoCpuPerReplyUs;
    std::printf("### The stand-in (qm271d-sim)\n\n"
                "%d clients on 127.0.0.1, each sending a command every %d ms for %d s, the commands staggered "
                "over the period; the clients time each reply from its command's send. Two rounds, both given; "
                "the target is held to the worse. The echo: a plain `poll()` loop in C that answers each read "
                "with one write, driven by the same clients in the same round. CPU: the server's user and "
                "system time from `/proc`, in clock ticks. Idle memory: the stand-in's resident memory before "
                "and after %d clients connect and are greeted.\n\n"
                "| What | Figure | Target | Met |\n|---|---|---|---|\n",
                clientCount, periodMs, seconds, idleClients);
    std::printf("| Reply latency, median | %s ms | <= 0.2 ms | %s |\n",
                both(&Round::p50, "%.3f and %.3f").c_str(), met(worstP50 <= 0.2));
    std::printf("| Reply latency, 99th percentile | %s ms | <= 2 ms | %s |\n",
                both(&Round::p99, "%.3f and %.3f").c_str(), met(worstP99 <= 2));
    std::printf("| An `after 30ms` reply beyond its 30 ms, 99th percentile | %s ms | <= 1 ms | %s |\n",
                both(&Round::slowP99, "%.3f and %.3f").c_str(), met(worstSlow <= 1));
    std::printf("| CPU per reply against the echo's | %s us against %s us: ratio %.2f and %.2f | <= 2 | %s |\n",
                both(&Round::cpuPerReplyUs, "%.1f and %.1f").c_str(),
                both(&Round::echoCpuPerReplyUs, "%.1f and %.1f").c_str(), ratio0, ratio1,
                met(std::max(ratio0, ratio1) <= 2));
    std::printf("| Resident memory per idle client | %.1f KiB | <= 64 KiB | %s |\n\n", idle, met(idle <= 64));
    // A missed target shows only in the table's last column and does not change the exit status.
    return 0;
}
