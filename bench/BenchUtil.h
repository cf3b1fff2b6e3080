#pragma once

#include "Callgrind.h"
#include "LogView.h"
#include "link/ClientSocket.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QGuiApplication>
#include <QCoreApplication>
#include <QLineEdit>
#include <QObject>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPaintEvent>
#include <QPushButton>
#include <QScrollBar>
#include <QStringList>
#include <QTextBlock>
#include <QTimer>
#include <QWindow>

#include <algorithm>
#include <functional>
#include <map>
#include <cstdio>
#include <optional>
#include <arpa/inet.h>
#include <ctime>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/sysinfo.h>
#include <vector>

// A listening socket on 127.0.0.1 at a port the system picks, which is written to port.
inline int listenOnLoopback(quint16 &port)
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

// Keeps this process and the children it starts on the core it runs on now. The cores of these
// shared machines differ in speed by a third, and a process that moves between them mid-run
// takes the speed of both: side by side, each side must run on the same core.
inline void stayOnThisCore()
{
    cpu_set_t cores;
    CPU_ZERO(&cores);
    CPU_SET(sched_getcpu(), &cores);
    sched_setaffinity(0, sizeof cores, &cores);
}

// Moves this process to the cores other than the one it runs on: a peer feeding a process kept
// on one core then does not take turns with it.
inline void leaveThisCore()
{
    const int here = sched_getcpu();
    cpu_set_t cores;
    CPU_ZERO(&cores);
    for (int core = 0; core < CPU_SETSIZE && core < get_nprocs(); ++core) {
        if (core != here)
            CPU_SET(core, &cores);
    }
    if (CPU_COUNT(&cores) > 0)
        sched_setaffinity(0, sizeof cores, &cores);
}

// The log class the console's logs are made of, and the one way a benchmark appends a line to
// one: a bare pane is then what the console's logs are, without the window.
using ConsoleLog = app::LogView;
inline void appendToLog(ConsoleLog &log, const QString &text)
{
    log.appendVisible(text);
}

// Set once anything in this run failed: a child that ended badly, a log that hides its end.
// The benchmark prints all its figures still, then ends with a non-zero status.
inline bool &benchFailed()
{
    static bool failed = false;
    return failed;
}

inline int benchStatus()
{
    if (benchFailed())
        std::fprintf(stderr, "FAILED: %s; its figures do not count\n",
                     qUtf8Printable(QCoreApplication::applicationName()));
    return benchFailed() ? 1 : 0;
}

// The Qt platform the benchmarks draw on: the one the environment names (scripts/bench runs
// them with xcb on Xvfb, where the logs draw as a user sees them), offscreen otherwise. Children
// inherit it.
inline void choosePlatform()
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
}

// Rounds of a side-by-side comparison: the benchmark's own count, or QM_BENCH_ROUNDS for a
// quick look while working on it.
inline int roundsOr(int full)
{
    const int asked = qEnvironmentVariableIntValue("QM_BENCH_ROUNDS");
    return asked > 0 ? asked : full;
}

// Runs this benchmark again as a child with arguments, and returns what it printed.
inline QByteArray runChild(const QStringList &arguments)
{
    QProcess child;
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.start(QCoreApplication::applicationFilePath(), arguments);
    child.waitForFinished(-1);
    const QByteArray output = child.readAllStandardOutput();
    if (child.exitStatus() != QProcess::NormalExit || child.exitCode() != 0) {
        benchFailed() = true;
        std::fprintf(stderr, "FAILED: %s %s (exit %d):\n%s\n", qUtf8Printable(QCoreApplication::applicationName()),
                     qUtf8Printable(arguments.join(u' ')), child.exitCode(), output.constData());
    }
    return output;
}

// Runs the event loop for a few 16 ms frames, so that what a log holds back for its next frame
// is shown and painted.
inline void settleFrames(int frames = 3)
{
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < frames * 16)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 16);
}

// Waits, five seconds at most, until the window holding widget is on the screen, then lets its
// first frames pass: what is measured after it starts from a window the user sees.
inline void waitUntilExposed(QWidget &widget)
{
    QDeadlineTimer deadline(5000);
    QWindow *window = widget.window()->windowHandle();
    while (!(window && window->isExposed()) && !deadline.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        window = widget.window()->windowHandle();
    }
    settleFrames(5);
}

// What keeps the log from showing its last line as a user would see it (empty when nothing
// does): the end of the text inside the viewport (the empty line after the last line), the end
// of the last line with text inside it too, and that line's start as well unless the line and
// the empty line after it are together taller than the pane (then the view shows the line by
// its end, as following the end must); and the bar at its maximum once the lines are taller
// than the pane.
inline QString lastLineShortfall(QPlainTextEdit &log)
{
    QTextDocument &document = *log.document();
    QTextBlock last = document.lastBlock();
    // A log whose lines end with a break keeps an empty block after the last line.
    if (last.length() == 1 && last.previous().isValid())
        last = last.previous();
    QTextCursor start(last);
    QTextCursor lineEnd(last);
    lineEnd.movePosition(QTextCursor::EndOfBlock);
    QTextCursor end(&document);
    end.movePosition(QTextCursor::End);
    const QRect viewport = log.viewport()->rect();
    const QRect first = log.cursorRect(start);
    const QRect final = log.cursorRect(lineEnd);
    const QRect textEnd = log.cursorRect(end);
    const bool fits = textEnd.bottom() - first.top() < viewport.height();
    if ((fits && !viewport.contains(first)) || !viewport.contains(final) || !viewport.contains(textEnd)) {
        return QStringLiteral("line %1 (\"%2\") at y %3 to %4 and the text's end at y %5, in a viewport of height %6")
            .arg(last.blockNumber())
            .arg(last.text().left(24))
            .arg(first.top())
            .arg(final.bottom())
            .arg(textEnd.bottom())
            .arg(viewport.height());
    }
    // Every line is at least one line high: counted so, without asking the view, which may be
    // what went wrong.
    const bool taller = qint64(document.blockCount()) * log.fontMetrics().lineSpacing() > viewport.height();
    const QScrollBar &bar = *log.verticalScrollBar();
    if (taller && (bar.maximum() == 0 || bar.value() != bar.maximum())) {
        return QStringLiteral("%1 lines, taller than the pane, and the scroll bar at %2 of %3")
            .arg(document.blockCount())
            .arg(bar.value())
            .arg(bar.maximum());
    }
    return {};
}

// The check every benchmark that feeds a log makes at its end: after the log's next frames,
// it shows its last line. Says loudly what it does not, and marks the run failed.
inline bool showsLastLine(QPlainTextEdit &log, const char *which)
{
    settleFrames();
    const QString shortfall = lastLineShortfall(log);
    if (shortfall.isEmpty())
        return true;
    benchFailed() = true;
    std::fprintf(stderr, "FAILED: %s (%s, platform %s) does not show its last line: %s\n",
                 qUtf8Printable(QCoreApplication::applicationName()), which,
                 qUtf8Printable(QGuiApplication::platformName()), qUtf8Printable(shortfall));
    return false;
}

// Sums what the widgets it watches paint: paint events, and the area of their regions in
// device-independent pixels.
class PaintArea : public QObject
{
public:
    explicit PaintArea(QWidget &widget) : m_widget(widget) { widget.installEventFilter(this); }
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::Paint) {
            ++m_paints;
            for (const QRect &rect : static_cast<QPaintEvent *>(event)->region())
                m_pixels += qint64(rect.width()) * rect.height();
        }
        return false;
    }
    void reset()
    {
        m_paints = 0;
        m_pixels = 0;
    }
    long paints() const { return m_paints; }
    qint64 pixels() const { return m_pixels; }
    qint64 widgetArea() const { return qint64(m_widget.width()) * m_widget.height(); }

private:
    QWidget &m_widget;
    long m_paints = 0;
    qint64 m_pixels = 0;
};

// A table of the figures in the form docs/PERFORMANCE.md shows them, printed as it goes:
// scripts/bench copies what the benchmarks print there.
class FigureTable
{
public:
    FigureTable(const char *title, const QString &about)
    {
        std::printf("### %s\n\n%s\n\n| What | Figure | Target | Met |\n|---|---|---|---|\n", title, qUtf8Printable(about));
        std::fflush(stdout);
    }
    ~FigureTable() { std::printf("\n"); }
    // A figure with no target is information; met says whether one with a target is met.
    void row(const QString &what, const QString &figure, const QString &target = {}, std::optional<bool> met = {})
    {
        std::printf("| %s | %s | %s | %s |\n", qUtf8Printable(what), qUtf8Printable(figure),
                    qUtf8Printable(target), met ? (*met ? "yes" : "**no**") : "");
        std::fflush(stdout);
    }
};

// "1.07 (rounds 1.35, 0.96, ...)": a median and the rounds it comes from.
inline QString medianOfRounds(const std::vector<double> &values, const char *format = "%.2f")
{
    std::vector<double> sorted = values;
    std::sort(sorted.begin(), sorted.end());
    QString text = QString::asprintf(format, sorted.empty() ? 0.0 : sorted[sorted.size() / 2]);
    if (values.size() > 1) {
        text += QStringLiteral(" (rounds");
        for (std::size_t i = 0; i < values.size(); ++i)
            text += (i ? QStringLiteral(", ") : QStringLiteral(" ")) + QString::asprintf(format, values[i]);
        text += u')';
    }
    return text;
}

// Shows a bare log set up as the receive log is (no undo, its size), so that both sides of a
// comparison draw the same pane.
inline void showAsReceiveLog(QPlainTextEdit &log)
{
    log.setUndoRedoEnabled(false);
    log.resize(364, 214);
    log.show();
}

// Lines as long as a command's, as one text: the fast way to a long log.
inline QString linesOfCommands(int lines)
{
    QString text;
    text.reserve(qsizetype(lines) * 40);
    for (int i = 0; i < lines; ++i)
        text += QStringLiteral("PT1527_315M-SEND-%1,33,149739111\n").arg(i);
    return text;
}

// Fills a log with such lines.
inline void fillWithLines(QPlainTextEdit &log, int lines)
{
    log.setPlainText(linesOfCommands(lines));
}

// The console's socket class and codec reading from a peer on 127.0.0.1, each read's text handed
// to take, until the peer closes: what the stock pane and the floor read through, so that they
// differ from the console only in what they do with a read.
class LoopbackReader
{
public:
    LoopbackReader(quint16 port, std::function<void(const QString &)> take) : m_take(std::move(take))
    {
        m_socket.SetHost(QStringLiteral("127.0.0.1"));
        m_socket.SetPort(port);
        m_socket.OnRead = [this] {
            m_take(m_socket.ReceiveText());
            ++m_reads;
        };
        m_socket.OnDisconnect = [this] { m_loop.quit(); };
        m_socket.OnError = [this](gateway::TErrorEvent, int &code) {
            std::fprintf(stderr, "the loopback reader failed: error %d\n", code);
            code = 0;
            m_failed = true;
            m_loop.quit();
        };
    }
    // Connects and reads until the peer closes. False if the connection failed.
    bool run()
    {
        m_socket.Open();
        m_loop.exec();
        return !m_failed;
    }
    long reads() const { return m_reads; }

private:
    std::function<void(const QString &)> m_take;
    gateway::TClientSocket m_socket;
    QEventLoop m_loop;
    long m_reads = 0;
    bool m_failed = false;
};

// A child's figures, printed as one line of name=value pairs after "figures".
inline void printFigures(const std::map<QByteArray, double> &figures)
{
    std::printf("figures");
    for (const auto &[name, value] : figures)
        std::printf(" %s=%.6g", name.constData(), value);
    std::printf("\n");
    std::fflush(stdout);
}

inline std::map<QByteArray, double> parseFigures(const QByteArray &output)
{
    std::map<QByteArray, double> figures;
    for (const QByteArray &line : output.split('\n')) {
        if (!line.startsWith("figures "))
            continue;
        for (const QByteArray &pair : line.mid(8).split(' ')) {
            const qsizetype equals = pair.indexOf('=');
            if (equals > 0)
                figures[pair.left(equals)] = pair.mid(equals + 1).toDouble();
        }
    }
    return figures;
}

// Points the console window's host and port fields at a peer on 127.0.0.1, and returns its
// receive log. The one place a benchmark sets the host: Connect never meets the LAN default.
inline QPlainTextEdit &aimAtLoopback(QWidget &form, quint16 port)
{
    form.findChild<QLineEdit *>(QStringLiteral("Edit1"))->setText(QStringLiteral("127.0.0.1"));
    form.findChild<QLineEdit *>(QStringLiteral("Edit2"))->setText(QString::number(port));
    return *form.findChild<QPlainTextEdit *>(QStringLiteral("Memo2"));
}

inline void pressConnect(QWidget &form)
{
    form.findChild<QPushButton *>(QStringLiteral("Button1"))->click();
}

// Makes the disconnect of the form's socket end loop, after the form's own handler has run.
template <typename Form>
void quitOnDisconnect(Form &form, QEventLoop &loop)
{
    const auto disconnect = form.ClientSocket1.OnDisconnect;
    form.ClientSocket1.OnDisconnect = [disconnect, &loop] {
        disconnect();
        loop.quit();
    };
}

// CPU time of the X server the benchmark draws on, all its threads, in seconds, from
// /proc/PID/schedstat (nanoseconds, where /proc/PID/stat counts 10 ms ticks); scripts/bench
// exports the pid of the Xvfb it starts as QM_XVFB_PID. Negative when that is not known.
inline double xServerCpuSeconds()
{
    const QByteArray pid = qgetenv("QM_XVFB_PID");
    if (pid.isEmpty())
        return -1;
    const QDir tasks(QStringLiteral("/proc/%1/task").arg(QString::fromLatin1(pid)));
    const QStringList threads = tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    if (threads.isEmpty())
        return -1;
    double seconds = 0;
    for (const QString &thread : threads) {
        QFile schedstat(tasks.filePath(thread + QStringLiteral("/schedstat")));
        if (schedstat.open(QIODevice::ReadOnly))
            seconds += schedstat.readAll().split(' ').first().toDouble() / 1e9;
    }
    return seconds;
}

// CPU time of this process, all its threads, in seconds.
inline double cpuSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// Resident set size in KiB, from /proc.
inline long residentKiB()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toLong();
    }
    return -1;
}

inline double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0.0 : values[values.size() / 2];
}

// The worst lateness of a 10 ms timer: how long the event loop was kept from running it.
class StallMeter : public QObject
{
public:
    StallMeter()
    {
        m_timer.setTimerType(Qt::PreciseTimer);
        connect(&m_timer, &QTimer::timeout, this, [this] {
            m_worst = std::max(m_worst, m_clock.restart() - 10);
        });
    }
    void start()
    {
        m_worst = 0;
        m_clock.start();
        m_timer.start(10);
    }
    void stop() { m_timer.stop(); }
    qint64 worstMs() const { return m_worst; }

private:
    QTimer m_timer;
    QElapsedTimer m_clock;
    qint64 m_worst = 0;
};
