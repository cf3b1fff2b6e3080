#pragma once
// Instruction counts under callgrind, for figures that the machine's load and the speed of its
// cores do not move. Qt Core and the C library only, so that any benchmark can use it.
//
// A benchmark runs itself again as a child under callgrind with instrumentation off
// (runCounted); the child builds what it needs at full speed, then counts only the part that
// is measured:
//
//     callgrind::start();           // instrumentation on, counts from zero
//     ... one side's work ...
//     callgrind::mark("window");    // what was counted so far goes under "window"
//     ... the other side's work ...
//     callgrind::mark("document");
//     callgrind::stop();
//
// Outside callgrind these do nothing. Counts are instructions executed in user space by every
// thread of the process, every library included; not the kernel's, not other processes'.

#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QStringList>
#include <QTemporaryDir>

#include <cstdio>
#include <map>

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#define QM_HAVE_CALLGRIND 1
#else
#define QM_HAVE_CALLGRIND 0
#endif

namespace callgrind {

// Whether this process runs under valgrind.
inline bool running()
{
#if QM_HAVE_CALLGRIND
    return RUNNING_ON_VALGRIND != 0;
#else
    return false;
#endif
}

// Instrumentation on, and what was counted before dropped.
inline void start()
{
#if QM_HAVE_CALLGRIND
    CALLGRIND_START_INSTRUMENTATION;
    CALLGRIND_ZERO_STATS;
#endif
}

// Files what was counted since start() or the last mark under name, and counts on from zero.
// Marks of the same name add up.
inline void mark(const char *name)
{
#if QM_HAVE_CALLGRIND
    CALLGRIND_DUMP_STATS_AT(name);
#else
    Q_UNUSED(name);
#endif
}

// Drops what was counted since the last mark: work between two sides that neither pays.
inline void skip()
{
#if QM_HAVE_CALLGRIND
    CALLGRIND_ZERO_STATS;
#endif
}

// Instrumentation off: the program runs on at valgrind's uninstrumented speed.
inline void stop()
{
#if QM_HAVE_CALLGRIND
    CALLGRIND_STOP_INSTRUMENTATION;
#endif
}

// What a counted child gives back: instructions by mark, and what it printed.
struct Counts
{
    std::map<QByteArray, double> instructions;
    QByteArray output;
    bool ok = false;

    double operator[](const char *name) const
    {
        const auto found = instructions.find(name);
        return found == instructions.end() ? 0.0 : found->second;
    }
};

// Runs this program again with arguments under callgrind, instrumentation off until the child
// calls start(), and adds up the instructions of each mark over the child and any process it
// forks. ok is false (and a message printed) when valgrind is missing or the child failed.
inline Counts runCounted(const QStringList &arguments)
{
    Counts counts;
    const QString valgrind = QStandardPaths::findExecutable(QStringLiteral("valgrind"));
    if (valgrind.isEmpty() || !QM_HAVE_CALLGRIND) {
        std::fprintf(stderr, "FAILED: instruction counts need valgrind and its callgrind.h\n");
        return counts;
    }
    QTemporaryDir dir;
    QProcess child;
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.start(valgrind, QStringList{QStringLiteral("--tool=callgrind"), QStringLiteral("--instr-atstart=no"),
                                      QStringLiteral("--callgrind-out-file=") + dir.filePath(QStringLiteral("cg.%p")),
                                      QStringLiteral("--log-file=") + dir.filePath(QStringLiteral("log.%p")),
                                      QCoreApplication::applicationFilePath()}
                              + arguments);
    child.waitForFinished(-1);
    counts.output = child.readAllStandardOutput();
    counts.ok = child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0;
    const QStringList files = QDir(dir.path()).entryList({QStringLiteral("cg.*")}, QDir::Files);
    for (const QString &name : files) {
        QFile file(dir.filePath(name));
        if (!file.open(QIODevice::ReadOnly))
            continue;
        QByteArray trigger;
        for (const QByteArray &line : file.readAll().split('\n')) {
            if (line.startsWith("desc: Trigger: Client Request: "))
                trigger = line.mid(int(sizeof "desc: Trigger: Client Request: ") - 1).trimmed();
            else if (line.startsWith("totals: ") && !trigger.isEmpty())
                counts.instructions[trigger] += line.mid(8).trimmed().split(' ').first().toDouble();
        }
    }
    if (!counts.ok) {
        std::fprintf(stderr, "FAILED: %s %s under callgrind (exit %d):\n%s\n",
                     qUtf8Printable(QCoreApplication::applicationName()), qUtf8Printable(arguments.join(u' ')),
                     child.exitCode(), counts.output.constData());
        for (const QString &name : QDir(dir.path()).entryList({QStringLiteral("log.*")}, QDir::Files)) {
            QFile log(dir.filePath(name));
            if (log.open(QIODevice::ReadOnly))
                std::fprintf(stderr, "%s\n", log.readAll().right(4000).constData());
        }
    }
    return counts;
}

} // namespace callgrind
