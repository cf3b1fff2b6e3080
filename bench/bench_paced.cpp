// The realistic workload: a loopback peer answers with short replies, one at a time, paced so
// that every reply is a read of its own. Two paces: fast (a reply every 0.5 ms) and slow (every
// 50 ms, the gateway's usual pace, where every reply reaches an idle window).
//
// Beside the real window, on the same kind of reads:
//   bare pane   a QPlainTextEdit fed through the console's append, reading its socket plainly;
//   stock pane  a QPlainTextEdit fed with appendPlainText, what anyone would write;
//   floor       the reads decoded and dropped, no pane.
// The stock pane and the floor read through the console's socket class and codec. Figures: CPU
// per read, repaints per 16 ms frame and the area they paint, heap per line against the same
// lines back to back.
//
// Each side runs in a child process of its own, so that neither inherits the other's heap.
#include "Application.h"
#include "BenchUtil.h"
#include "LogView.h"
#include "Unit1.h"

#include <QAbstractTextDocumentLayout>
#include <QApplication>
#include <QEventLoop>
#include <QGroupBox>
#include <QPlainTextEdit>
#include <QProcess>
#include <QTextDocument>
#include <QScrollBar>
#include <QSocketNotifier>
#include <QStatusBar>

#include <map>

#include <poll.h>

#include <arpa/inet.h>
#include <cstdio>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr int frameMs = 16;

struct Pace
{
    const char *name;
    int replies;
    long paceNs;
    // In lockstep the peer sends a reply only once the last one is shown, then waits paceNs:
    // however slowly the side runs (under callgrind), every reply is a read and a view update
    // of its own and meets an idle window.
    bool lockstep = false;
};

constexpr Pace fast{"fast", 6000, 500000};
constexpr Pace slow{"slow", 300, 50000000};
constexpr Pace counted{"counted", 300, 30000000, true};

const Pace &paceNamed(const char *name)
{
    if (qstrcmp(name, counted.name) == 0)
        return counted;
    return qstrcmp(name, slow.name) == 0 ? slow : fast;
}

// The side's end of the lockstep: one byte to the peer when a reply has been shown.
int &lockstepFd()
{
    static int fd = -1;
    return fd;
}

void replyShown()
{
    if (lockstepFd() >= 0) {
        const char shown = 1;
        if (::write(lockstepFd(), &shown, 1) != 1)
            std::fprintf(stderr, "the lockstep peer is gone\n");
    }
}

// In lockstep, tells the peer that a reply is shown: once the pane has painted after the read
// began (a paint may come within it), when that paint's frame is complete (the event loop turns
// again); with no pane, after the read.
class ShownAfterPaint : public QObject
{
public:
    explicit ShownAfterPaint(QWidget *viewport = nullptr) : m_viewport(viewport)
    {
        if (viewport)
            viewport->installEventFilter(this);
    }
    void reading()
    {
        if (lockstepFd() < 0)
            return;
        if (m_viewport)
            m_pending = true;
        else
            QTimer::singleShot(0, this, [] { replyShown(); });
    }
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::Paint && m_pending) {
            m_pending = false;
            QTimer::singleShot(0, this, [] { replyShown(); });
        }
        return false;
    }

private:
    QWidget *m_viewport;
    bool m_pending = false;
};

// A reply of 20 bytes, as a gateway answers a command.
QByteArray reply(int i)
{
    return QByteArray("DIMMER-READ-") + QByteArray::number(i).rightJustified(8, '0');
}

// A peer in a process of its own that sends one reply every pace.paceNs, on a fixed schedule,
// or in lockstep with the side.
pid_t startPeer(quint16 &port, const Pace &pace)
{
    const int listener = listenOnLoopback(port);
    int lockstep[2] = {-1, -1};
    if (pace.lockstep)
        ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, lockstep);
    const pid_t pid = ::fork();
    if (pid == 0) {
        leaveThisCore();
        const int client = ::accept(listener, nullptr, nullptr);
        const int one = 1;
        ::setsockopt(client, IPPROTO_TCP, 1 /* TCP_NODELAY */, &one, sizeof one);
        timespec next{};
        clock_gettime(CLOCK_MONOTONIC, &next);
        for (int i = 0; i < pace.replies; ++i) {
            const QByteArray bytes = reply(i);
            if (::send(client, bytes.constData(), size_t(bytes.size()), MSG_NOSIGNAL) != bytes.size())
                _exit(1);
            if (pace.lockstep) {
                // Shown, or given up on after ten seconds; then the pace's pause.
                pollfd shown{lockstep[1], POLLIN, 0};
                char byte = 0;
                if (::poll(&shown, 1, 10000) == 1 && ::read(lockstep[1], &byte, 1) != 1)
                    _exit(1);
                clock_gettime(CLOCK_MONOTONIC, &next);
            }
            next.tv_nsec += pace.paceNs;
            while (next.tv_nsec >= 1000000000) {
                next.tv_nsec -= 1000000000;
                ++next.tv_sec;
            }
            clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
        }
        ::close(client);
        _exit(0);
    }
    ::close(listener);
    if (pace.lockstep) {
        ::close(lockstep[1]);
        lockstepFd() = lockstep[0];
    }
    return pid;
}

// Heap in use, in bytes, mapped blocks included: finer than the resident size for a few
// megabytes.
double heapBytes()
{
    const struct mallinfo2 info = mallinfo2();
    return double(info.uordblks + info.hblkhd);
}

// The heap in use once the log holds half the lines, taken after the first paint from then on,
// when the lines shown have their layouts as at the end: the second half's heap per line is then
// what a line costs, without what a run holds once whatever its length (a gutter, glyph caches,
// the layouts of the screens around the view).
class HeapHalfway : public QObject
{
public:
    HeapHalfway(QPlainTextEdit &log, int lines) : m_log(log), m_lines(lines) { log.viewport()->installEventFilter(this); }
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::Paint && !m_pending && heap < 0 && m_log.document()->blockCount() - 1 >= m_lines) {
            m_pending = true;
            QTimer::singleShot(0, this, [this] {
                heap = heapBytes();
                lines = m_log.document()->blockCount() - 1;
            });
        }
        return false;
    }
    // The heap per line from here to heapNow with linesNow, or a negative figure if never taken.
    double perLineTo(double heapNow, int linesNow) const
    {
        return heap < 0 || linesNow <= lines ? -1.0 : (heapNow - heap) / double(linesNow - lines);
    }

    double heap = -1;
    int lines = 0;

private:
    QPlainTextEdit &m_log;
    int m_lines;
    bool m_pending = false;
};

// What the widgets of a pane paint while the replies come: paint events and painted area.
class PanePaints
{
public:
    explicit PanePaints(QPlainTextEdit &log) : m_log(log)
    {
        watch("viewport", *log.viewport());
        watch("scrollbar", *log.verticalScrollBar());
    }
    void watch(const char *name, QWidget &widget) { m_areas.emplace_back(name, std::make_unique<PaintArea>(widget)); }
    void reset()
    {
        for (auto &area : m_areas)
            area.second->reset();
    }
    void report(std::map<QByteArray, double> &figures) const
    {
        for (const auto &[name, area] : m_areas) {
            figures["paints." + name] = double(area->paints());
            figures["pixels." + name] = double(area->pixels());
            figures["area." + name] = double(area->widgetArea());
        }
        // One line's strip across the viewport, as high as the layout makes a line.
        const QTextDocument &document = *m_log.document();
        const QTextBlock line = document.lastBlock().previous().isValid() ? document.lastBlock().previous()
                                                                           : document.lastBlock();
        figures["strip"] = document.documentLayout()->blockBoundingRect(line).height() * m_log.viewport()->width();
        figures["margins"] = 2 * document.documentMargin() * m_log.viewport()->width();
    }

private:
    QPlainTextEdit &m_log;
    std::vector<std::pair<QByteArray, std::unique_ptr<PaintArea>>> m_areas;
};

// The figures every side reports: CPU, wall time and reads from start until the peer closed.
// The X server's CPU in the same time, when scripts/bench says which server it is. In lockstep
// (under callgrind) the instructions from the start on are counted, filed under the side's
// name at the report.
struct Clock
{
    explicit Clock(const Pace &pace, const char *side) : m_pace(pace), m_side(side)
    {
        if (pace.lockstep)
            callgrind::start();
        wall.start();
    }
    void report(std::map<QByteArray, double> &figures, long reads) const
    {
        if (m_pace.lockstep) {
            callgrind::mark(m_side);
            callgrind::stop();
        }
        figures["cpu"] = cpuSeconds() - cpu;
        figures["wall"] = double(wall.nsecsElapsed()) / 1e9;
        figures["reads"] = double(reads);
        const double xNow = xServerCpuSeconds();
        if (x >= 0 && xNow >= 0)
            figures["xcpu"] = xNow - x;
    }

    double cpu = cpuSeconds();
    double x = xServerCpuSeconds();
    QElapsedTimer wall;

private:
    const Pace &m_pace;
    const char *m_side;
};

// Under callgrind the cursors do not blink: their blinking follows the clock, which runs on
// tens of times faster than the program, and would repaint a cursor for every few replies.
void stillCursorsWhenCounted(const Pace &pace)
{
    if (pace.lockstep)
        QApplication::setCursorFlashTime(0);
}

int runWindow(int argc, char **argv, const Pace &pace, bool times = false)
{
    quint16 port = 0;
    const pid_t peer = startPeer(port, pace);
    app::setPlatformDefaults();
    QApplication application(argc, argv);
    stillCursorsWhenCounted(pace);
    TForm1 form;
    form.show();
    QPlainTextEdit *log = &aimAtLoopback(form, port);
    static_cast<app::LogView *>(log)->setTimesShown(times);
    PanePaints paints(*log);
    ShownAfterPaint shown(log->viewport());
    paints.watch("groupbox", *form.findChild<QGroupBox *>(QStringLiteral("GroupBox5")));
    paints.watch("statusbar", *form.findChild<QStatusBar *>(QStringLiteral("StatusBar1")));

    long reads = 0;
    const auto read = form.ClientSocket1.OnRead;
    form.ClientSocket1.OnRead = [&] {
        shown.reading();
        read();
        ++reads;
    };
    QEventLoop loop;
    quitOnDisconnect(form, loop);
    waitUntilExposed(form);
    paints.reset();

    HeapHalfway halfway(*log, pace.replies / 2);
    std::map<QByteArray, double> figures;
    const double heapBefore = heapBytes();
    const Clock clock(pace, times ? "window-times" : "window");
    pressConnect(form);
    loop.exec();
    clock.report(figures, reads);
    ::waitpid(peer, nullptr, 0);
    paints.report(figures);
    // The last frame is painted; what stays allocated after it is what the lines cost.
    const bool endShown = showsLastLine(*log, "the console's receive log");
    const int lines = log->document()->blockCount() - 1;
    const double heapAfter = heapBytes();
    figures["heap"] = (heapAfter - heapBefore) / double(lines);
    figures["heap.second-half"] = halfway.perLineTo(heapAfter, lines);
    printFigures(figures);
    if (lines != reads)
        std::fprintf(stderr, "FAILED: %d lines in the receive log for %ld reads\n", lines, reads);
    return endShown && lines == reads ? 0 : 1;
}

// The same replies as lines appended one after the other, with no paint between them.
int runBackToBack(int argc, char **argv)
{
    app::setPlatformDefaults();
    QApplication application(argc, argv);
    TForm1 form;
    form.show();
    waitUntilExposed(form);
    const double heapBefore = heapBytes();
    for (int i = 0; i < fast.replies; ++i)
        form.AppendReceiveLog(QString::fromLatin1(reply(i)));
    settleFrames();
    printFigures({{"heap", (heapBytes() - heapBefore) / fast.replies}});
    return 0;
}

// A bare pane the size of the receive log, fed through the console's append, reading its own
// paced peer with plain system calls.
int runBare(int argc, char **argv, const Pace &pace)
{
    quint16 port = 0;
    const pid_t peer = startPeer(port, pace);
    app::setPlatformDefaults();
    QApplication application(argc, argv);
    ConsoleLog log;
    showAsReceiveLog(log);
    PanePaints paints(log);
    waitUntilExposed(log);
    paints.reset();

    long reads = 0;
    QEventLoop loop;
    std::map<QByteArray, double> figures;
    const Clock clock(pace, "bare");
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0)
        return 1;
    QSocketNotifier notifier(qintptr(fd), QSocketNotifier::Read);
    QByteArray buffer(64 * 1024, Qt::Uninitialized);
    QObject::connect(&notifier, &QSocketNotifier::activated, &loop, [&] {
        const ssize_t n = ::recv(fd, buffer.data(), size_t(buffer.size()), MSG_DONTWAIT);
        if (n == 0) {
            loop.quit();
            return;
        }
        if (n < 0)
            return;
        appendToLog(log, QString::fromLatin1(buffer.constData(), n));
        ++reads;
    });
    loop.exec();
    clock.report(figures, reads);
    notifier.setEnabled(false);
    ::close(fd);
    ::waitpid(peer, nullptr, 0);
    paints.report(figures);
    printFigures(figures);
    return showsLastLine(log, "the bare pane") ? 0 : 1;
}

// A stock QPlainTextEdit the size of the receive log, one appendPlainText per read.
int runStock(int argc, char **argv, const Pace &pace)
{
    quint16 port = 0;
    const pid_t peer = startPeer(port, pace);
    QApplication application(argc, argv);
    stillCursorsWhenCounted(pace);
    QPlainTextEdit log;
    showAsReceiveLog(log);
    PanePaints paints(log);
    ShownAfterPaint shown(log.viewport());
    waitUntilExposed(log);
    paints.reset();

    LoopbackReader reader(port, [&log, &shown](const QString &text) {
        shown.reading();
        log.appendPlainText(text);
    });
    std::map<QByteArray, double> figures;
    const Clock clock(pace, "stock");
    const bool read = reader.run();
    clock.report(figures, reader.reads());
    ::waitpid(peer, nullptr, 0);
    paints.report(figures);
    printFigures(figures);
    return read && showsLastLine(log, "the stock pane") ? 0 : 1;
}

// The same reads, decoded and dropped: what any reader of this socket pays, with no pane.
int runFloor(int argc, char **argv, const Pace &pace)
{
    quint16 port = 0;
    const pid_t peer = startPeer(port, pace);
    QApplication application(argc, argv);
    qsizetype characters = 0;
    ShownAfterPaint shown;
    LoopbackReader reader(port, [&characters, &shown](const QString &text) {
        shown.reading();
        characters += text.size();
    });
    std::map<QByteArray, double> figures;
    const Clock clock(pace, "floor");
    const bool read = reader.run();
    clock.report(figures, reader.reads());
    ::waitpid(peer, nullptr, 0);
    figures["characters"] = double(characters);
    printFigures(figures);
    return read ? 0 : 1;
}

// Microseconds of CPU per read.
double usPerRead(const std::map<QByteArray, double> &run)
{
    const auto reads = run.find("reads");
    return reads == run.end() || reads->second <= 0 ? 0.0 : run.at("cpu") / reads->second * 1e6;
}

// Runs each side of a round as a child, in the order given.
std::map<QString, std::map<QByteArray, double>> runRound(const QStringList &sides, const Pace &pace)
{
    std::map<QString, std::map<QByteArray, double>> round;
    for (const QString &side : sides)
        round[side] = parseFigures(runChild({QStringLiteral("--") + side, QString::fromLatin1(pace.name)}));
    return round;
}

// The order of the sides turns every round, so that no side always comes first or last.
QStringList turned(QStringList sides, int round)
{
    std::rotate(sides.begin(), sides.begin() + round % sides.size(), sides.end());
    return sides;
}

// The slow run's sides in pairs whose ratios are taken, each pair run one side right after the
// other: the host's speed drifts over tens of seconds, and a pair a minute apart meets two
// speeds. Which pair comes first, and which side within each, alternates with the round.
QStringList paired(QStringList first, QStringList second, int round)
{
    if (round % 2)
        std::swap(first, second);
    if ((round / 2) % 2) {
        std::reverse(first.begin(), first.end());
        std::reverse(second.begin(), second.end());
    }
    return first + second;
}

void fastRun()
{
    const int rounds = roundsOr(7);
    std::vector<double> windowUs, bareUs, stockUs, floorUs, bareRatios, stockRatios, floorRatios, pacedHeap,
        backToBackHeap, timesUs, timesRatios, timesHeap, timesLineHeap, windowLineHeap;
    std::map<QByteArray, std::vector<double>> perFrame;
    long lastReads = 0;
    for (int round = 0; round < rounds; ++round) {
        auto sides = runRound(turned({QStringLiteral("window"), QStringLiteral("bare"), QStringLiteral("stock"),
                                      QStringLiteral("floor"), QStringLiteral("window-times")},
                                     round),
                              fast);
        const auto backToBack = parseFigures(runChild({QStringLiteral("--back-to-back")}));
        const auto &window = sides[QStringLiteral("window")];
        if (window.empty())
            continue;
        lastReads = long(window.at("reads"));
        windowUs.push_back(usPerRead(window));
        bareUs.push_back(usPerRead(sides[QStringLiteral("bare")]));
        stockUs.push_back(usPerRead(sides[QStringLiteral("stock")]));
        floorUs.push_back(usPerRead(sides[QStringLiteral("floor")]));
        bareRatios.push_back(windowUs.back() / bareUs.back());
        stockRatios.push_back(windowUs.back() / stockUs.back());
        floorRatios.push_back(windowUs.back() / floorUs.back());
        pacedHeap.push_back(window.at("heap"));
        if (const auto &times = sides[QStringLiteral("window-times")]; !times.empty()) {
            timesUs.push_back(usPerRead(times));
            timesRatios.push_back(timesUs.back() / windowUs.back());
            timesHeap.push_back(times.at("heap"));
            timesLineHeap.push_back(times.at("heap.second-half"));
            windowLineHeap.push_back(window.at("heap.second-half"));
        }
        backToBackHeap.push_back(backToBack.count("heap") ? backToBack.at("heap") : 0.0);
        const double frames = window.at("wall") * 1000 / frameMs;
        for (const char *name : {"viewport", "scrollbar", "groupbox", "statusbar"})
            perFrame[name].push_back(window.at(QByteArray("paints.") + name) / frames);
    }
    FigureTable table("Paced replies, fast",
                      QStringLiteral("%1 replies of 20 bytes from a loopback peer, one every 0.5 ms, each a read of its "
                                     "own; every side on one core, each peer on the other; medians of %2 rounds "
                                     "(the window's last round: %3 reads). Bare pane: a `QPlainTextEdit` fed through "
                                     "the console's append, reading its socket plainly. Stock pane: a `QPlainTextEdit` "
                                     "fed with `appendPlainText` per read. Floor: the reads decoded and dropped. The "
                                     "stock pane and the floor read through the console's socket class and codec.")
                          .arg(fast.replies)
                          .arg(rounds)
                          .arg(lastReads));
    const double bareRatio = median(bareRatios);
    table.row(QStringLiteral("CPU per read, window against the bare pane"),
              QString::asprintf("%.1f µs against %.1f µs; ratio ", median(windowUs), median(bareUs))
                  + medianOfRounds(bareRatios),
              QStringLiteral("≤ 1.1"), bareRatio <= 1.1);
    table.row(QStringLiteral("CPU per read, stock pane and floor"),
              QString::asprintf("%.1f µs and %.1f µs; window against them ", median(stockUs), median(floorUs))
                  + QString::asprintf("%.2f and %.2f", median(stockRatios), median(floorRatios)));
    bool fewRepaints = true;
    QString repaints;
    for (const auto &[name, values] : perFrame) {
        fewRepaints = fewRepaints && median(values) <= 1.0;
        repaints += QString::asprintf("%s%s %.2f", repaints.isEmpty() ? "" : ", ", name.constData(), median(values));
    }
    table.row(QStringLiteral("Repaints per 16 ms frame: the receive log's text (viewport), its scroll bar, the group "
                             "box, the status bar"),
              repaints, QStringLiteral("≤ 1 each"), fewRepaints);
    const double timesRatio = median(timesRatios);
    table.row(QStringLiteral("CPU per read with Show Times on, against off (the window both times)"),
              QString::asprintf("%.1f µs against %.1f µs; ratio ", median(timesUs), median(windowUs))
                  + medianOfRounds(timesRatios),
              QStringLiteral("≤ 1.1"), timesRatio <= 1.1);
    // Reads merge differently from run to run, so the two sides hold different lines and texts,
    // and the document's buffers grow by doubling: a few percent apart here. The target is
    // checked at the slow pace, where both sides hold the same lines.
    table.row(QStringLiteral("Heap per line with Show Times on, against off: the whole run, and its second half"),
              QString::asprintf("%.0f against %.0f bytes; %.0f against %.0f bytes", median(timesHeap),
                                median(pacedHeap), median(timesLineHeap), median(windowLineHeap)));
    const double heapRatio = median(pacedHeap) / median(backToBackHeap);
    table.row(QStringLiteral("Heap per line, paced against the same lines back to back"),
              QString::asprintf("%.0f against %.0f bytes; ratio %.2f", median(pacedHeap), median(backToBackHeap),
                                heapRatio),
              QStringLiteral("≤ 1.2"), heapRatio <= 1.2);
}

// Per reply: paint events and painted pixels of one widget of a side.
struct PaintsPerReply
{
    double paints = 0;
    double pixels = 0;
    double area = 0;
};

PaintsPerReply paintsPerReply(const std::map<QByteArray, double> &run, const char *widget)
{
    const QByteArray name(widget);
    if (!run.count("paints." + name) || run.at("reads") <= 0)
        return {};
    return {run.at("paints." + name) / run.at("reads"), run.at("pixels." + name) / run.at("reads"),
            run.at("area." + name)};
}

// Microseconds of the X server's CPU per read, or a negative figure when not known.
double xUsPerRead(const std::map<QByteArray, double> &run)
{
    const auto x = run.find("xcpu");
    const auto reads = run.find("reads");
    return x == run.end() || reads == run.end() || reads->second <= 0 ? -1.0 : x->second / reads->second * 1e6;
}

void slowRun()
{
    // Nine rounds: a round's ratio moves by half with the host's speed (from 0.3 to 0.9 in one
    // run of five), and the median of nine is steadier.
    const int rounds = roundsOr(9);
    std::vector<double> windowUs, stockUs, floorUs, stockRatios, floorRatios, stockOverFloor, windowX, stockX,
        floorX, sumRatios;
    std::map<QString, std::vector<PaintsPerReply>> viewport, bar;
    std::vector<double> strips, margins, windowLineHeap, timesLineHeap;
    for (int round = 0; round < rounds; ++round) {
        auto sides = runRound(paired({QStringLiteral("window"), QStringLiteral("stock")},
                                     {QStringLiteral("window-times"), QStringLiteral("floor")}, round),
                              slow);
        const auto &window = sides[QStringLiteral("window")];
        const auto &stock = sides[QStringLiteral("stock")];
        if (window.empty() || stock.empty())
            continue;
        if (const auto &times = sides[QStringLiteral("window-times")]; !times.empty()) {
            windowLineHeap.push_back(window.at("heap.second-half"));
            timesLineHeap.push_back(times.at("heap.second-half"));
        }
        windowUs.push_back(usPerRead(window));
        stockUs.push_back(usPerRead(stock));
        floorUs.push_back(usPerRead(sides[QStringLiteral("floor")]));
        stockRatios.push_back(windowUs.back() / stockUs.back());
        floorRatios.push_back(windowUs.back() / floorUs.back());
        stockOverFloor.push_back(stockUs.back() / floorUs.back());
        windowX.push_back(xUsPerRead(window));
        stockX.push_back(xUsPerRead(stock));
        floorX.push_back(xUsPerRead(sides[QStringLiteral("floor")]));
        if (windowX.back() >= 0 && stockX.back() >= 0)
            sumRatios.push_back((windowUs.back() + windowX.back()) / (stockUs.back() + stockX.back()));
        for (const QString &side : {QStringLiteral("window"), QStringLiteral("stock")}) {
            viewport[side].push_back(paintsPerReply(sides[side], "viewport"));
            bar[side].push_back(paintsPerReply(sides[side], "scrollbar"));
        }
        strips.push_back(window.at("strip"));
        margins.push_back(window.count("margins") ? window.at("margins") : 0.0);
    }
    // The same sides counted in instructions, in lockstep under callgrind.
    std::map<QString, double> instructions;
    bool allCounted = true;
    for (const QString &side : {QStringLiteral("window"), QStringLiteral("stock"), QStringLiteral("floor")}) {
        const callgrind::Counts counts =
            callgrind::runCounted({QStringLiteral("--") + side, QString::fromLatin1(counted.name)});
        const auto figures = parseFigures(counts.output);
        const double reads = figures.count("reads") ? figures.at("reads") : 0.0;
        const double total = counts[side.toLatin1().constData()];
        if (!counts.ok || reads != counted.replies || total <= 0) {
            allCounted = false;
            benchFailed() = true;
            std::fprintf(stderr, "FAILED: %s counted: %.0f reads of %d replies\n", qUtf8Printable(side), reads,
                         counted.replies);
        }
        instructions[side] = reads > 0 ? total / reads : 0.0;
    }
    FigureTable table("Paced replies, slow",
                      QStringLiteral("%1 replies of 20 bytes, one every 50 ms (the gateway's usual pace: every reply "
                                     "reaches an idle window); CPU from the connect to the peer's close, divided by "
                                     "the reads; medians of %2 rounds, in each the window and the stock pane one right "
                                     "after the other (which first alternates). The X server: the Xvfb "
                                     "the benchmark draws on, its CPU in the same time from `/proc/PID/schedstat`. "
                                     "Instructions: %3 replies under callgrind in lockstep (the peer sends the next "
                                     "reply 30 ms after the last one is painted, so that each is a read and a view "
                                     "update of its own however slowly the side runs), cursors not blinking, "
                                     "counted from the connect to the peer's close, every thread and library of the "
                                     "process; not the kernel's or the X server's. Painted area: the sum of the paint "
                                     "events' regions, counted by an event filter.")
                          .arg(slow.replies)
                          .arg(rounds)
                          .arg(counted.replies));
    const double countRatio = instructions[QStringLiteral("stock")] > 0
                                  ? instructions[QStringLiteral("window")] / instructions[QStringLiteral("stock")]
                                  : 0.0;
    table.row(QStringLiteral("Instructions per slow reply, window against the stock pane"),
              QString::asprintf("%.0f k against %.0f k: ratio %.3f (floor %.0f k)",
                                instructions[QStringLiteral("window")] / 1e3,
                                instructions[QStringLiteral("stock")] / 1e3, countRatio,
                                instructions[QStringLiteral("floor")] / 1e3),
              QStringLiteral("≤ 0.5"), allCounted && countRatio <= 0.5);
    // No target here: QPlainTextEdit's own paint and flush bound it, and what a user pays beside
    // the program they would pick instead is measured from outside, against Packet Sender.
    const bool xKnown = !sumRatios.empty();
    table.row(QStringLiteral("CPU per slow reply with the X server's, window against the stock pane (median of the "
                             "rounds' ratios)"),
              xKnown ? QString::asprintf("%.0f µs against %.0f µs; ratio ", median(windowUs) + median(windowX),
                                         median(stockUs) + median(stockX))
                           + medianOfRounds(sumRatios)
                     : QStringLiteral("the X server's pid not known (QM_XVFB_PID)"));
    table.row(QStringLiteral("CPU per slow reply, the process alone, window against the stock pane"),
              QString::asprintf("%.0f µs against %.0f µs; ratio ", median(windowUs), median(stockUs))
                  + medianOfRounds(stockRatios));
    if (xKnown)
        table.row(QStringLiteral("The X server's CPU per slow reply: window, stock pane, floor"),
                  QStringLiteral("window ") + medianOfRounds(windowX, "%.0f") + QStringLiteral(" µs; stock pane ")
                      + medianOfRounds(stockX, "%.0f") + QStringLiteral(" µs; floor %1 µs").arg(median(floorX), 0, 'f', 0));
    table.row(QStringLiteral("CPU per slow reply, floor; window and stock pane against it"),
              QString::asprintf("%.0f µs; %.1f and %.1f", median(floorUs), median(floorRatios), median(stockOverFloor)));
    const double strip = median(strips);
    const auto paintFigure = [](const std::vector<PaintsPerReply> &runs) {
        std::vector<double> paints, pixels;
        for (const PaintsPerReply &run : runs) {
            paints.push_back(run.paints);
            pixels.push_back(run.pixels);
        }
        return std::pair{median(paints), median(pixels)};
    };
    const double viewportArea = viewport[QStringLiteral("window")].empty() ? 0 : viewport[QStringLiteral("window")].back().area;
    const double barArea = bar[QStringLiteral("window")].empty() ? 0 : bar[QStringLiteral("window")].back().area;
    // The least a reply can repaint when the view scrolls by its line: the new line, where the
    // empty line below the text was, and the strip the scroll uncovers (that empty line again),
    // with the document's margins.
    const double stripTarget = 2 * strip + median(margins);
    const auto [windowPaints, windowPixels] = paintFigure(viewport[QStringLiteral("window")]);
    const auto [stockPaints, stockPixels] = paintFigure(viewport[QStringLiteral("stock")]);
    table.row(QStringLiteral("Painted per slow reply, receive log's text (viewport of %1 px, a line's strip %2 px)")
                  .arg(viewportArea, 0, 'f', 0)
                  .arg(strip, 0, 'f', 0),
              QString::asprintf("window %.0f px in %.2f paints (%.0f %% of the viewport); stock pane %.0f px in %.2f "
                                "paints (%.0f %%)",
                                windowPixels, windowPaints, 100 * windowPixels / qMax(1.0, viewportArea), stockPixels,
                                stockPaints, 100 * stockPixels / qMax(1.0, viewportArea)),
              QString::asprintf("≤ 2 strips and the margins (%.0f px): the new line and what the scroll uncovers, not "
                                "the pane", stripTarget),
              windowPixels <= stripTarget);
    const auto [windowBarPaints, windowBarPixels] = paintFigure(bar[QStringLiteral("window")]);
    const auto [stockBarPaints, stockBarPixels] = paintFigure(bar[QStringLiteral("stock")]);
    // The bar is small and moves with every line: repainting it whole is part of the update.
    table.row(QStringLiteral("Painted per slow reply, receive log's scroll bar (%1 px)").arg(barArea, 0, 'f', 0),
              QString::asprintf("window %.0f px in %.2f paints; stock pane %.0f px in %.2f paints", windowBarPixels,
                                windowBarPaints, stockBarPixels, stockBarPaints));
    // Both sides hold the same lines, each reply shown on its own: from the middle of the run to
    // its end, what a run holds once (the gutter, its glyphs) is taken out.
    const double timesHeap = median(timesLineHeap);
    const double windowHeap = median(windowLineHeap);
    table.row(QStringLiteral("Heap per line with Show Times on, against off: the window, from line %1 to line %2")
                  .arg(slow.replies / 2)
                  .arg(slow.replies),
              QString::asprintf("%.1f against %.1f bytes", timesHeap, windowHeap), QStringLiteral("no more"),
              !timesLineHeap.empty() && windowHeap > 0 && timesHeap <= windowHeap * 1.02 + 2);
}

} // namespace

int main(int argc, char **argv)
{
    choosePlatform();
    if (argc == 3 && argv[1][0] == '-' && argv[1][1] == '-') {
        const Pace &pace = paceNamed(argv[2]);
        if (qstrcmp(argv[1], "--window") == 0)
            return runWindow(argc, argv, pace);
        if (qstrcmp(argv[1], "--window-times") == 0)
            return runWindow(argc, argv, pace, true);
        if (qstrcmp(argv[1], "--bare") == 0)
            return runBare(argc, argv, pace);
        if (qstrcmp(argv[1], "--stock") == 0)
            return runStock(argc, argv, pace);
        if (qstrcmp(argv[1], "--floor") == 0)
            return runFloor(argc, argv, pace);
    }
    if (argc == 2 && qstrcmp(argv[1], "--back-to-back") == 0)
        return runBackToBack(argc, argv);

    QCoreApplication application(argc, argv);
    // Every side on the same core, each with its peer on another. The machine's speed drifts
    // between rounds, so a ratio is taken within a round, of runs next to each other, and the
    // median of those is the figure.
    stayOnThisCore();
    fastRun();
    slowRun();
    return benchStatus();
}
