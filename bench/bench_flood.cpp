// A 64 MiB flood from a loopback peer into the real window, against a bare QPlainTextEdit fed
// the same chunks: CPU and wall time, the event loop's longest stall, resident memory per MiB,
// and a check that every byte received is in the receive log.
//
// Each side runs in a child process of its own, so that neither inherits the other's heap.
#include "BenchUtil.h"
#include "Unit1.h"

#include <QApplication>
#include <QFile>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProcess>
#include <QSocketNotifier>
#include <QTemporaryFile>
#include <QEventLoop>

#include <functional>

#include <arpa/inet.h>
#include <csignal>
#include <cstdio>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr qsizetype floodBytes = 64 * 1024 * 1024;

// Reply-like lines of 64 bytes, so the log holds many short lines, as a gateway would send.
QByteArray payload()
{
    QByteArray bytes;
    bytes.reserve(floodBytes);
    for (int i = 0; bytes.size() < floodBytes; ++i)
        bytes += QByteArray("ZIGBEE_LIGHT-READ-") + QByteArray::number(i).rightJustified(10, '0')
                 + ",56354,1,OK,abcdefghijklmnopqrstuvwx\n";
    bytes.truncate(floodBytes);
    return bytes;
}

// A peer in a process of its own: its CPU time is not the console's.
pid_t startPeer(quint16 &port)
{
    const int listener = listenOnLoopback(port);
    const pid_t pid = ::fork();
    if (pid == 0) {
        const QByteArray bytes = payload();
        const int client = ::accept(listener, nullptr, nullptr);
        for (qsizetype sent = 0; sent < bytes.size();) {
            const ssize_t n = ::send(client, bytes.constData() + sent, size_t(bytes.size() - sent), MSG_NOSIGNAL);
            if (n <= 0)
                _exit(1);
            sent += n;
        }
        ::close(client);
        _exit(0);
    }
    ::close(listener);
    return pid;
}

struct Figures
{
    double cpu = 0;
    double wall = 0;
    qint64 stallMs = 0;
    double kibPerMiB = 0;
};

// Runs loop from start() until it quits, measuring what the flood cost. The payload, made
// before, is no part of the figures.
Figures measure(QEventLoop &loop, const std::function<void()> &start)
{
    StallMeter stalls;
    const long rssBefore = residentKiB();
    const double cpuBefore = cpuSeconds();
    QElapsedTimer wall;
    wall.start();
    stalls.start();
    start();
    loop.exec();
    stalls.stop();
    return {cpuSeconds() - cpuBefore, double(wall.nsecsElapsed()) / 1e9, stalls.worstMs(),
            double(residentKiB() - rssBefore) / (floodBytes / 1048576.0)};
}

void print(const Figures &f)
{
    std::printf("cpu=%.3f wall=%.3f stall=%lld mem=%.1f\n", f.cpu, f.wall, static_cast<long long>(f.stallMs), f.kibPerMiB);
}

int runWindow(int argc, char **argv, const QString &sizesFile)
{
    quint16 port = 0;
    const pid_t peer = startPeer(port);
    QApplication application(argc, argv);
    TForm1 form;
    form.show();
    QPlainTextEdit *log = &aimAtLoopback(form, port);

    // Each read adds its text and one line break.
    std::vector<int> chunks;
    const auto read = form.ClientSocket1.OnRead;
    form.ClientSocket1.OnRead = [&] {
        const int before = log->document()->characterCount();
        read();
        chunks.push_back(log->document()->characterCount() - before - 1);
    };
    QEventLoop loop;
    quitOnDisconnect(form, loop);
    for (int i = 0; i < 20; ++i)
        QCoreApplication::processEvents();

    const Figures f = measure(loop, [&] { pressConnect(form); });
    ::waitpid(peer, nullptr, 0);

    // Every byte, in order: the log is the payload with one line break after each read.
    QString expected;
    expected.reserve(floodBytes + qsizetype(chunks.size()));
    const QByteArray bytes = payload();
    qsizetype at = 0;
    for (const int size : chunks) {
        expected += QString::fromLatin1(bytes.mid(at, size));
        expected += u'\n';
        at += size;
    }
    const bool accounted = at == floodBytes && log->toPlainText() == expected;
    std::printf("reads=%zu accounted=%s\n", chunks.size(), accounted ? "yes" : "NO");
    print(f);

    QFile out(sizesFile);
    out.open(QIODevice::WriteOnly);
    for (const int size : chunks)
        out.write(QByteArray::number(size) + '\n');
    return accounted ? 0 : 1;
}

int runBare(int argc, char **argv, const QString &sizesFile)
{
    QFile in(sizesFile);
    in.open(QIODevice::ReadOnly);
    std::vector<int> chunks;
    for (const QByteArray &line : in.readAll().split('\n')) {
        if (!line.isEmpty())
            chunks.push_back(line.toInt());
    }
    const QByteArray bytes = payload();

    QApplication application(argc, argv);
    QPlainTextEdit log;
    showAsReceiveLog(log);
    for (int i = 0; i < 20; ++i)
        QCoreApplication::processEvents();

    // One chunk per pass of the event loop, as reads arrive in the window.
    QEventLoop loop;
    std::size_t next = 0;
    qsizetype at = 0;
    QTimer feeder;
    QObject::connect(&feeder, &QTimer::timeout, &loop, [&] {
        if (next == chunks.size()) {
            loop.quit();
            return;
        }
        log.appendPlainText(QString::fromLatin1(bytes.mid(at, chunks[next])));
        at += chunks[next++];
    });
    print(measure(loop, [&] { feeder.start(0); }));
    return 0;
}

// A second process that keeps one core busy, as another program on the machine would, until it
// is stopped, its parent is gone, or five minutes have passed.
pid_t startBusyCore()
{
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        QElapsedTimer clock;
        clock.start();
        volatile unsigned long spin = 0;
        while (clock.elapsed() < 300000 && ::getppid() == parent) {
            for (int i = 0; i < 1000000; ++i)
                spin = spin + 1;
        }
        _exit(0);
    }
    return pid;
}

// A process that does nothing but time a 10 ms timer, run beside the window on the same loaded
// machine: the lateness the machine causes alone, whatever the window does. It prints its worst
// lateness when a line arrives on its input.
int runIdle(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    StallMeter stalls;
    stalls.start();
    QSocketNotifier input(qintptr(0), QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, &application, [&] {
        stalls.stop();
        std::printf("stall=%lld\n", static_cast<long long>(stalls.worstMs()));
        std::fflush(stdout);
        application.quit();
    });
    return application.exec();
}

Figures parse(const QByteArray &output)
{
    Figures f;
    for (const QByteArray &line : output.split('\n')) {
        if (!line.startsWith("cpu="))
            continue;
        long long stall = 0;
        std::sscanf(line.constData(), "cpu=%lf wall=%lf stall=%lld mem=%lf", &f.cpu, &f.wall, &stall, &f.kibPerMiB);
        f.stallMs = stall;
    }
    return f;
}

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    if (argc == 3 && qstrcmp(argv[1], "--window") == 0)
        return runWindow(argc, argv, QString::fromLocal8Bit(argv[2]));
    if (argc == 3 && qstrcmp(argv[1], "--bare") == 0)
        return runBare(argc, argv, QString::fromLocal8Bit(argv[2]));
    if (argc == 2 && qstrcmp(argv[1], "--idle") == 0)
        return runIdle(argc, argv);

    QCoreApplication application(argc, argv);
    // Three rounds, each side in turn: the median evens out what else the machine is doing.
    std::vector<Figures> windows;
    std::vector<Figures> bares;
    QByteArray reads;
    for (int round = 0; round < 3; ++round) {
        QTemporaryFile sizes;
        sizes.open();
        const QByteArray windowOutput = runChild({QStringLiteral("--window"), sizes.fileName()});
        reads = windowOutput.split('\n').first();
        windows.push_back(parse(windowOutput));
        bares.push_back(parse(runChild({QStringLiteral("--bare"), sizes.fileName()})));
    }
    const auto summary = [](const std::vector<Figures> &runs) {
        std::vector<double> cpu, wall, memory;
        qint64 stall = 0;
        for (const Figures &f : runs) {
            cpu.push_back(f.cpu);
            wall.push_back(f.wall);
            memory.push_back(f.kibPerMiB);
            stall = std::max(stall, f.stallMs);
        }
        return Figures{median(cpu), median(wall), stall, median(memory)};
    };
    // The same flood into the window while another process keeps one core busy: what the event
    // loop's stalls become on a loaded machine.
    std::vector<double> loadedStalls;
    std::vector<double> idleStalls;
    const pid_t busy = startBusyCore();
    for (int round = 0; round < 3; ++round) {
        QTemporaryFile sizes;
        sizes.open();
        QProcess idle;
        idle.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        idle.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--idle")});
        idle.waitForStarted(-1);
        loadedStalls.push_back(double(parse(runChild({QStringLiteral("--window"), sizes.fileName()})).stallMs));
        idle.write("\n");
        idle.closeWriteChannel();
        idle.waitForFinished(-1);
        long long stall = -1;
        std::sscanf(idle.readAllStandardOutput().constData(), "stall=%lld", &stall);
        idleStalls.push_back(double(stall));
    }
    ::kill(busy, SIGKILL);
    ::waitpid(busy, nullptr, 0);

    const Figures window = summary(windows);
    const Figures bare = summary(bares);
    std::printf("flood: 64 MiB from a loopback peer, median of 3 rounds; last round %s\n", reads.constData());
    std::printf("  window: cpu %.2f s, wall %.2f s, worst stall %lld ms, %.0f KiB resident per MiB\n", window.cpu,
                window.wall, static_cast<long long>(window.stallMs), window.kibPerMiB);
    std::printf("  bare QPlainTextEdit: cpu %.2f s, wall %.2f s, worst stall %lld ms, %.0f KiB resident per MiB\n",
                bare.cpu, bare.wall, static_cast<long long>(bare.stallMs), bare.kibPerMiB);
    std::printf("  cpu ratio %.2f (target <= 1.2), wall ratio %.2f, memory ratio %.2f (target <= 1.1), worst stall %lld ms "
                "(target <= 50)\n",
                window.cpu / bare.cpu, window.wall / bare.wall, window.kibPerMiB / bare.kibPerMiB,
                static_cast<long long>(window.stallMs));
    std::printf("  with one core kept busy by a second process: worst stall %.0f ms, median of 3 rounds (target <= 50); "
                "worst of all %.0f ms\n",
                median(loadedStalls), *std::max_element(loadedStalls.begin(), loadedStalls.end()));
    std::printf("  beside it, under the same load, an event loop with nothing to do: worst stall %.0f ms, median of 3 "
                "rounds; worst of all %.0f ms\n",
                median(idleStalls), *std::max_element(idleStalls.begin(), idleStalls.end()));
    return 0;
}
