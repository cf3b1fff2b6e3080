// The realistic workload: a loopback peer answers with short replies, one at a time, paced so
// that every reply is a read of its own. The real window against a bare QPlainTextEdit fed the
// same kind of reads through the same append: CPU per read, repaints per 16 ms frame of each
// widget that the receive log touches, and heap per line against the same lines back to back.
//
// Each side runs in a child process of its own, so that neither inherits the other's heap.
#include "BenchUtil.h"
#include "LogAppend.h"
#include "Unit1.h"

#include <QApplication>
#include <QEventLoop>
#include <QGroupBox>
#include <QPlainTextEdit>
#include <QProcess>
#include <QScrollBar>
#include <QSocketNotifier>
#include <QStatusBar>

#include <map>

#include <arpa/inet.h>
#include <cstdio>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr int replies = 6000;
constexpr long paceNs = 500000;
constexpr int frameMs = 16;

// A reply of 20 bytes, as a gateway answers a command.
QByteArray reply(int i)
{
    return QByteArray("DIMMER-READ-") + QByteArray::number(i).rightJustified(8, '0');
}

// A peer in a process of its own that sends one reply every paceNs, on a fixed schedule.
pid_t startPeer(quint16 &port)
{
    const int listener = listenOnLoopback(port);
    const pid_t pid = ::fork();
    if (pid == 0) {
        leaveThisCore();
        const int client = ::accept(listener, nullptr, nullptr);
        const int one = 1;
        ::setsockopt(client, IPPROTO_TCP, 1 /* TCP_NODELAY */, &one, sizeof one);
        timespec next{};
        clock_gettime(CLOCK_MONOTONIC, &next);
        for (int i = 0; i < replies; ++i) {
            const QByteArray bytes = reply(i);
            if (::send(client, bytes.constData(), size_t(bytes.size()), MSG_NOSIGNAL) != bytes.size())
                _exit(1);
            next.tv_nsec += paceNs;
            if (next.tv_nsec >= 1000000000) {
                next.tv_nsec -= 1000000000;
                ++next.tv_sec;
            }
            clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
        }
        ::close(client);
        _exit(0);
    }
    ::close(listener);
    return pid;
}

// Heap in use, in bytes, mapped blocks included: finer than the resident size for a few
// megabytes.
double heapBytes()
{
    const struct mallinfo2 info = mallinfo2();
    return double(info.uordblks + info.hblkhd);
}

// Runs the event loop for a few frames, so that what was held back is painted.
void settle()
{
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < 3 * frameMs)
        QCoreApplication::processEvents(QEventLoop::AllEvents, frameMs);
}

// Counts the paint events of the widgets it watches.
class PaintCounter : public QObject
{
public:
    void watch(const char *name, QWidget *widget)
    {
        m_names.emplace_back(widget, name);
        m_counts[widget] = 0;
        widget->installEventFilter(this);
    }
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Paint)
            ++m_counts[watched];
        return false;
    }
    void reset()
    {
        for (auto &count : m_counts)
            count.second = 0;
    }
    // name=count pairs, in the order watched.
    QByteArray report() const
    {
        QByteArray out;
        for (const auto &[widget, name] : m_names)
            out += QByteArray(" ") + name + '=' + QByteArray::number(m_counts.at(widget));
        return out;
    }

private:
    std::vector<std::pair<QObject *, const char *>> m_names;
    std::map<QObject *, long> m_counts;
};

struct Run
{
    double cpu = 0;
    double wall = 0;
    long reads = 0;
    double heapPerLine = 0;
};

void print(const Run &run, const QByteArray &paints = {})
{
    std::printf("cpu=%.4f wall=%.4f reads=%ld heap=%.1f paints:%s\n", run.cpu, run.wall, run.reads, run.heapPerLine,
                paints.constData());
}

int runWindow(int argc, char **argv)
{
    quint16 port = 0;
    const pid_t peer = startPeer(port);
    QApplication application(argc, argv);
    TForm1 form;
    form.show();
    QPlainTextEdit *log = &aimAtLoopback(form, port);
    PaintCounter paints;
    paints.watch("viewport", log->viewport());
    paints.watch("scrollbar", log->verticalScrollBar());
    paints.watch("groupbox", form.findChild<QGroupBox *>(QStringLiteral("GroupBox5")));
    paints.watch("statusbar", form.findChild<QStatusBar *>(QStringLiteral("StatusBar1")));

    Run run;
    const auto read = form.ClientSocket1.OnRead;
    form.ClientSocket1.OnRead = [&] {
        read();
        ++run.reads;
    };
    QEventLoop loop;
    quitOnDisconnect(form, loop);
    for (int i = 0; i < 20; ++i)
        QCoreApplication::processEvents();
    paints.reset();

    const double heapBefore = heapBytes();
    const double cpuBefore = cpuSeconds();
    QElapsedTimer wall;
    wall.start();
    pressConnect(form);
    loop.exec();
    run.cpu = cpuSeconds() - cpuBefore;
    run.wall = double(wall.nsecsElapsed()) / 1e9;
    ::waitpid(peer, nullptr, 0);
    // The last frame is painted; what stays allocated after it is what the lines cost.
    settle();
    run.heapPerLine = (heapBytes() - heapBefore) / double(log->document()->blockCount() - 1);
    const bool accounted = log->document()->blockCount() - 1 == run.reads;
    print(run, paints.report());
    if (!accounted)
        std::printf("lines %d for %ld reads\n", log->document()->blockCount() - 1, run.reads);
    return accounted ? 0 : 1;
}

// The same replies as lines appended one after the other, with no paint between them.
int runBackToBack(int argc, char **argv)
{
    QApplication application(argc, argv);
    TForm1 form;
    form.show();
    for (int i = 0; i < 20; ++i)
        QCoreApplication::processEvents();
    Run run;
    const double heapBefore = heapBytes();
    for (int i = 0; i < replies; ++i)
        form.AppendReceiveLog(QString::fromLatin1(reply(i)));
    settle();
    run.reads = replies;
    run.heapPerLine = (heapBytes() - heapBefore) / replies;
    print(run);
    return 0;
}

// A bare QPlainTextEdit the size of the receive log, reading its own paced peer.
int runBare(int argc, char **argv)
{
    quint16 port = 0;
    const pid_t peer = startPeer(port);
    QApplication application(argc, argv);
    QPlainTextEdit log;
    showAsReceiveLog(log);
    for (int i = 0; i < 20; ++i)
        QCoreApplication::processEvents();

    Run run;
    QEventLoop loop;
    const double cpuBefore = cpuSeconds();
    QElapsedTimer wall;
    wall.start();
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
        app::appendLine(log, QString::fromLatin1(buffer.constData(), n));
        ++run.reads;
    });
    loop.exec();
    run.cpu = cpuSeconds() - cpuBefore;
    run.wall = double(wall.nsecsElapsed()) / 1e9;
    ::close(fd);
    ::waitpid(peer, nullptr, 0);
    print(run);
    return 0;
}

Run parse(const QByteArray &output, QByteArray *paints = nullptr)
{
    Run run;
    for (const QByteArray &line : output.split('\n')) {
        if (!line.startsWith("cpu="))
            continue;
        std::sscanf(line.constData(), "cpu=%lf wall=%lf reads=%ld heap=%lf", &run.cpu, &run.wall, &run.reads,
                    &run.heapPerLine);
        if (paints)
            *paints = line.mid(line.indexOf("paints:") + 7);
    }
    return run;
}

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    if (argc == 2 && qstrcmp(argv[1], "--window") == 0)
        return runWindow(argc, argv);
    if (argc == 2 && qstrcmp(argv[1], "--bare") == 0)
        return runBare(argc, argv);
    if (argc == 2 && qstrcmp(argv[1], "--back-to-back") == 0)
        return runBackToBack(argc, argv);

    QCoreApplication application(argc, argv);
    // Both sides on the same core, each with its peer on another.
    stayOnThisCore();
    // Rounds of each side in turn, the order swapped every round. The machine's speed drifts
    // between rounds, so a ratio is taken within a round, of two runs next to each other, and
    // the median of those is the figure.
    constexpr int rounds = 5;
    std::vector<double> windowUs, bareUs, ratios, pacedHeap, backToBackHeap;
    std::map<QByteArray, std::vector<double>> perFrame;
    long windowReads = 0;
    for (int round = 0; round < rounds; ++round) {
        QByteArray paints;
        Run window;
        Run bare;
        if (round % 2 == 0) {
            window = parse(runChild({QStringLiteral("--window")}), &paints);
            bare = parse(runChild({QStringLiteral("--bare")}));
        } else {
            bare = parse(runChild({QStringLiteral("--bare")}));
            window = parse(runChild({QStringLiteral("--window")}), &paints);
        }
        const Run backToBack = parse(runChild({QStringLiteral("--back-to-back")}));
        windowReads = window.reads;
        windowUs.push_back(window.cpu / double(window.reads) * 1e6);
        bareUs.push_back(bare.cpu / double(bare.reads) * 1e6);
        ratios.push_back(windowUs.back() / bareUs.back());
        pacedHeap.push_back(window.heapPerLine);
        backToBackHeap.push_back(backToBack.heapPerLine);
        const double frames = window.wall * 1000 / frameMs;
        for (const QByteArray &pair : paints.split(' ')) {
            const qsizetype equals = pair.indexOf('=');
            if (equals > 0)
                perFrame[pair.left(equals)].push_back(pair.mid(equals + 1).toDouble() / frames);
        }
    }
    const double window = median(windowUs);
    const double bare = median(bareUs);
    std::printf("paced: %d replies of 20 bytes, one every %.1f ms, median of %d rounds; last round %ld reads\n",
                replies, double(paceNs) / 1e6, rounds, windowReads);
    std::printf("  cpu per read: window %.1f us (target <= 60), bare QPlainTextEdit %.1f us; ratio %.2f (target <= 1.1; "
                "rounds:",
                window, bare, median(ratios));
    for (const double ratio : ratios)
        std::printf(" %.2f", ratio);
    std::printf(")\n");
    std::printf("  repaints per %d ms frame (target <= 1 each):", frameMs);
    for (const auto &[name, values] : perFrame)
        std::printf(" %s %.2f", name.constData(), median(values));
    std::printf("\n  heap per line: paced %.0f bytes, back to back %.0f bytes; ratio %.2f (target <= 1.2)\n",
                median(pacedHeap), median(backToBackHeap), median(pacedHeap) / median(backToBackHeap));
    return 0;
}
