// A 64 MiB flood from a loopback peer into the real window, against a bare QPlainTextEdit fed
// the same chunks: CPU and wall time, the event loop's longest stall, resident memory per MiB,
// and a check that every byte received is in the receive log. Beside them, two more baselines
// reading their own flood through the console's socket class and codec: the stock pane (one
// appendPlainText per read) and the floor (the reads decoded and dropped, no pane).
//
// Each side runs in a child process of its own, so that neither inherits the other's heap.
#include "Application.h"
#include "BenchUtil.h"
#include "LogView.h"
#include "Unit1.h"

#include <QApplication>
#include <QFile>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProcess>
#include <QSocketNotifier>
#include <QTemporaryDir>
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

// Under callgrind, where it is counted in instructions, the flood is an eighth as long: the
// figures are per MiB.
const qsizetype floodBytes = (callgrind::running() ? 8 : 64) * 1024 * 1024;
constexpr qsizetype countedMiB = 8;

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
    callgrind::start();
    start();
    loop.exec();
    callgrind::mark("flood");
    callgrind::stop();
    stalls.stop();
    return {cpuSeconds() - cpuBefore, double(wall.nsecsElapsed()) / 1e9, stalls.worstMs(),
            double(residentKiB() - rssBefore) / (floodBytes / 1048576.0)};
}

void print(const Figures &f, std::map<QByteArray, double> figures = {})
{
    figures["cpu"] = f.cpu;
    figures["wall"] = f.wall;
    figures["stall"] = double(f.stallMs);
    figures["mem"] = f.kibPerMiB;
    printFigures(figures);
}

int runWindow(int argc, char **argv, const QString &sizesFile, const QString &capturePath = {})
{
    quint16 port = 0;
    const pid_t peer = startPeer(port);
    app::setPlatformDefaults();
    QApplication application(argc, argv);
    TForm1 form;
    form.show();
    QPlainTextEdit *log = &aimAtLoopback(form, port);
    if (!capturePath.isEmpty())
        static_cast<app::LogView *>(log)->startCapture(capturePath);
    waitUntilExposed(form);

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
    if (!accounted)
        std::fprintf(stderr, "FAILED: the receive log does not hold every byte received\n");
    const bool shown = showsLastLine(*log, "the console's receive log");
    bool captured = true;
    if (!capturePath.isEmpty()) {
        // Every line the log added is in the file, after its date, time and tab.
        static_cast<app::LogView *>(log)->stopCapture();
        QFile file(capturePath);
        file.open(QIODevice::ReadOnly);
        const QByteArray contents = file.readAll();
        const qsizetype lines = log->document()->blockCount() - 1;
        const qsizetype stamp = qsizetype(sizeof "2026-12-15 10:20:30.045\t") - 1;
        captured = contents.count('\n') == lines && contents.size() == log->toPlainText().size() + lines * stamp;
        if (!captured)
            std::fprintf(stderr, "FAILED: the capture file does not hold every line\n");
    }
    print(f, {{"reads", double(chunks.size())}, {"accounted", accounted ? 1.0 : 0.0}});

    QFile out(sizesFile);
    out.open(QIODevice::WriteOnly);
    for (const int size : chunks)
        out.write(QByteArray::number(size) + '\n');
    return accounted && shown && captured ? 0 : 1;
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

    app::setPlatformDefaults();
    QApplication application(argc, argv);
    QPlainTextEdit log;
    showAsReceiveLog(log);
    waitUntilExposed(log);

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
    return showsLastLine(log, "the bare pane") ? 0 : 1;
}

// A stock QPlainTextEdit reading its own flood through the console's socket class and codec, one
// appendPlainText per read.
// The figures of reader's run to the end of the flood; read says whether it ended cleanly.
Figures measureReading(LoopbackReader &reader, bool &read)
{
    QEventLoop loop;
    return measure(loop, [&] {
        // The reader runs its own loop; this one only ends the measure after it.
        QTimer::singleShot(0, &loop, [&] {
            read = reader.run();
            loop.quit();
        });
    });
}

int runStock(int argc, char **argv)
{
    quint16 port = 0;
    const pid_t peer = startPeer(port);
    QApplication application(argc, argv);
    QPlainTextEdit log;
    showAsReceiveLog(log);
    waitUntilExposed(log);
    LoopbackReader reader(port, [&log](const QString &text) { log.appendPlainText(text); });
    bool read = false;
    const Figures f = measureReading(reader, read);
    ::waitpid(peer, nullptr, 0);
    const bool shown = showsLastLine(log, "the stock pane");
    print(f, {{"reads", double(reader.reads())}});
    return read && shown ? 0 : 1;
}

// The same flood read through the console's socket class and codec, each read decoded and
// dropped: no pane.
int runFloor(int argc, char **argv)
{
    quint16 port = 0;
    const pid_t peer = startPeer(port);
    QApplication application(argc, argv);
    qsizetype characters = 0;
    LoopbackReader reader(port, [&characters](const QString &text) { characters += text.size(); });
    bool read = false;
    const Figures f = measureReading(reader, read);
    ::waitpid(peer, nullptr, 0);
    print(f, {{"reads", double(reader.reads())}});
    if (characters != floodBytes)
        std::fprintf(stderr, "FAILED: the floor read %lld characters of %lld\n", static_cast<long long>(characters),
                     static_cast<long long>(floodBytes));
    return read && characters == floodBytes ? 0 : 1;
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
    const std::map<QByteArray, double> figures = parseFigures(output);
    const auto value = [&figures](const char *name) {
        const auto found = figures.find(name);
        return found == figures.end() ? 0.0 : found->second;
    };
    return {value("cpu"), value("wall"), qint64(value("stall")), value("mem")};
}

} // namespace

int main(int argc, char **argv)
{
    choosePlatform();
    if (argc == 3 && qstrcmp(argv[1], "--window") == 0)
        return runWindow(argc, argv, QString::fromLocal8Bit(argv[2]));
    if (argc == 4 && qstrcmp(argv[1], "--window") == 0)
        return runWindow(argc, argv, QString::fromLocal8Bit(argv[2]), QString::fromLocal8Bit(argv[3]));
    if (argc == 3 && qstrcmp(argv[1], "--bare") == 0)
        return runBare(argc, argv, QString::fromLocal8Bit(argv[2]));
    if (argc == 2 && qstrcmp(argv[1], "--stock") == 0)
        return runStock(argc, argv);
    if (argc == 2 && qstrcmp(argv[1], "--floor") == 0)
        return runFloor(argc, argv);
    if (argc == 2 && qstrcmp(argv[1], "--idle") == 0)
        return runIdle(argc, argv);

    QCoreApplication application(argc, argv);
    // Rounds of each side in turn: the median evens out what else the machine is doing.
    const int rounds = roundsOr(3);
    std::vector<Figures> windows, bares, stocks, floors, captures;
    std::vector<double> captureRatios, bareRatios;
    QTemporaryDir captureDir;
    long reads = 0;
    bool accounted = true;
    for (int round = 0; round < rounds; ++round) {
        QTemporaryFile sizes;
        sizes.open();
        const QByteArray windowOutput = runChild({QStringLiteral("--window"), sizes.fileName()});
        const std::map<QByteArray, double> figures = parseFigures(windowOutput);
        reads = figures.count("reads") ? long(figures.at("reads")) : 0;
        accounted = accounted && figures.count("accounted") && figures.at("accounted") == 1.0;
        windows.push_back(parse(windowOutput));
        bares.push_back(parse(runChild({QStringLiteral("--bare"), sizes.fileName()})));
        stocks.push_back(parse(runChild({QStringLiteral("--stock")})));
        floors.push_back(parse(runChild({QStringLiteral("--floor")})));
        QTemporaryFile captureSizes;
        captureSizes.open();
        const QString capture = captureDir.filePath(QStringLiteral("capture-%1.log").arg(round));
        captures.push_back(parse(runChild({QStringLiteral("--window"), captureSizes.fileName(), capture})));
        QFile::remove(capture);
        captureRatios.push_back(captures.back().cpu / windows.back().cpu);
        bareRatios.push_back(windows.back().cpu / bares.back().cpu);
    }
    const auto medianStall = [](const std::vector<Figures> &runs) {
        std::vector<double> stalls;
        for (const Figures &f : runs)
            stalls.push_back(double(f.stallMs));
        return median(stalls);
    };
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
    for (int round = 0; round < rounds; ++round) {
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

    // The window, the bare pane fed the window's reads, and the window capturing, counted in
    // instructions under callgrind over a shorter flood.
    QTemporaryFile countedSizes;
    countedSizes.open();
    const QString countedCapture = captureDir.filePath(QStringLiteral("capture-counted.log"));
    const callgrind::Counts windowCount = callgrind::runCounted({QStringLiteral("--window"), countedSizes.fileName()});
    const callgrind::Counts bareCount = callgrind::runCounted({QStringLiteral("--bare"), countedSizes.fileName()});
    QTemporaryFile countedCaptureSizes;
    countedCaptureSizes.open();
    const callgrind::Counts captureCount =
        callgrind::runCounted({QStringLiteral("--window"), countedCaptureSizes.fileName(), countedCapture});
    const bool counted = windowCount.ok && bareCount.ok && captureCount.ok && bareCount["flood"] > 0
                         && windowCount["flood"] > 0;
    if (!counted)
        benchFailed() = true;
    const double windowPerMiB = windowCount["flood"] / countedMiB;
    const double barePerMiB = bareCount["flood"] / countedMiB;
    const double capturePerMiB = captureCount["flood"] / countedMiB;

    const Figures window = summary(windows);
    const Figures bare = summary(bares);
    const Figures stock = summary(stocks);
    const Figures floor = summary(floors);
    FigureTable table("Flood",
                      QStringLiteral("64 MiB of 64-byte lines from a loopback peer as fast as it can send; medians of "
                                     "%1 rounds. Bare pane: a `QPlainTextEdit` fed the window's reads with "
                                     "`appendPlainText`, one per pass of the event loop. Stock pane: a "
                                     "`QPlainTextEdit` reading its own flood through the console's socket class and "
                                     "codec, one `appendPlainText` per read. Floor: the same reads decoded and "
                                     "dropped, no pane. Stall: the worst lateness of a 10 ms timer.")
                          .arg(rounds));
    table.row(QStringLiteral("Instructions per MiB, window against the bare pane (callgrind, %1 MiB)").arg(countedMiB),
              QString::asprintf("%.0f M against %.0f M: ratio %.3f", windowPerMiB / 1e6, barePerMiB / 1e6,
                                counted ? windowPerMiB / barePerMiB : 0.0),
              QStringLiteral("≤ 1.2"), counted && windowPerMiB / barePerMiB <= 1.2);
    table.row(QStringLiteral("CPU, window against the bare pane (median of the rounds' ratios)"),
              QString::asprintf("%.2f s against %.2f s: ratio ", window.cpu, bare.cpu) + medianOfRounds(bareRatios));
    table.row(QStringLiteral("CPU, stock pane and floor; window against them"),
              QString::asprintf("%.2f s and %.2f s; %.2f and %.2f", stock.cpu, floor.cpu, window.cpu / stock.cpu,
                                window.cpu / floor.cpu));
    table.row(QStringLiteral("Wall time: window, bare pane, stock pane, floor"),
              QString::asprintf("%.2f s, %.2f s, %.2f s, %.2f s; window against the bare pane %.2f", window.wall,
                                bare.wall, stock.wall, floor.wall, window.wall / bare.wall));
    table.row(QStringLiteral("Longest stall of the window's event loop, median of the rounds"),
              QString::asprintf("%.0f ms, worst round %lld ms (bare pane %lld ms, stock pane %lld ms, floor %lld ms, "
                                "worst rounds)",
                                medianStall(windows), static_cast<long long>(window.stallMs),
                                static_cast<long long>(bare.stallMs), static_cast<long long>(stock.stallMs),
                                static_cast<long long>(floor.stallMs)),
              QStringLiteral("≤ 50 ms"), medianStall(windows) <= 50);
    const double loaded = median(loadedStalls);
    table.row(QStringLiteral("Same flood with a second process keeping one core busy: longest stall, median of the "
                             "rounds"),
              QString::asprintf("%.0f ms; worst round %.0f ms. Beside it, under the same load, an event loop with "
                                "nothing to do: %.0f ms, worst round %.0f ms",
                                loaded, *std::max_element(loadedStalls.begin(), loadedStalls.end()), median(idleStalls),
                                *std::max_element(idleStalls.begin(), idleStalls.end())),
              QStringLiteral("≤ 50 ms"), loaded <= 50);
    const Figures capture = summary(captures);
    table.row(QStringLiteral("Instructions per MiB with the receive log captured to a file, against without "
                             "(callgrind, %1 MiB)").arg(countedMiB),
              QString::asprintf("%.0f M against %.0f M: ratio %.3f", capturePerMiB / 1e6, windowPerMiB / 1e6,
                                counted ? capturePerMiB / windowPerMiB : 0.0),
              QStringLiteral("≤ 1.15"), counted && capturePerMiB / windowPerMiB <= 1.15);
    table.row(QStringLiteral("CPU with the capture against without (median of the rounds' ratios)"),
              QString::asprintf("%.2f s against %.2f s; ratio ", capture.cpu, window.cpu) + medianOfRounds(captureRatios));
    table.row(QStringLiteral("Longest stall with the capture, median of the rounds"),
              QString::asprintf("%.0f ms, worst round %lld ms", medianStall(captures),
                                static_cast<long long>(capture.stallMs)),
              QStringLiteral("≤ 50 ms"), medianStall(captures) <= 50);
    table.row(QStringLiteral("Resident memory per MiB received, window against the bare pane"),
              QString::asprintf("%.0f KiB against %.0f KiB: ratio %.2f (stock pane %.0f KiB)", window.kibPerMiB,
                                bare.kibPerMiB, window.kibPerMiB / bare.kibPerMiB, stock.kibPerMiB),
              QStringLiteral("≤ 1.1"), window.kibPerMiB / bare.kibPerMiB <= 1.1);
    table.row(QStringLiteral("Bytes accounted for in the receive log"),
              accounted ? QStringLiteral("all, in %1 reads (last round)").arg(reads) : QStringLiteral("**not all**"),
              QStringLiteral("all"), accounted);
    return benchStatus();
}
