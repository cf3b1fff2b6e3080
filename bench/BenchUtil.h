#pragma once

#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QCoreApplication>
#include <QLineEdit>
#include <QObject>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QStringList>
#include <QTimer>

#include <algorithm>
#include <cstdio>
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

// Runs this benchmark again as a child with arguments, and returns what it printed.
inline QByteArray runChild(const QStringList &arguments)
{
    QProcess child;
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.start(QCoreApplication::applicationFilePath(), arguments);
    child.waitForFinished(-1);
    const QByteArray output = child.readAllStandardOutput();
    if (child.exitCode() != 0)
        std::printf("%s failed:\n%s", qPrintable(arguments.join(u' ')), output.constData());
    return output;
}

// Shows a bare log set up as the receive log is (no undo, its size), so that both sides of a
// comparison draw the same pane.
inline void showAsReceiveLog(QPlainTextEdit &log)
{
    log.setUndoRedoEnabled(false);
    log.resize(364, 214);
    log.show();
}

// Fills a log with lines as long as a command's, as one text: the fast way to a long log.
inline void fillWithLines(QPlainTextEdit &log, int lines)
{
    QString text;
    text.reserve(qsizetype(lines) * 40);
    for (int i = 0; i < lines; ++i)
        text += QStringLiteral("PT1527_315M-SEND-%1,33,149739111\n").arg(i);
    log.setPlainText(text);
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
