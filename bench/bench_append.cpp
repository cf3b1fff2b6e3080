// Appending to a log holding a million lines costs what appending to an empty log costs.
#include "BenchUtil.h"
#include "LogAppend.h"

#include <QApplication>
#include <QPlainTextEdit>

#include <sys/resource.h>

#include <cstdio>

namespace {

long minorPageFaults()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt;
}

// The rounds of appends made to one log: their times and the fresh memory pages they touched.
struct Rounds
{
    std::vector<double> seconds;
    long pageFaults = 0;
    int appends = 0;

    double microsecondsPerAppend() const { return median(seconds) / (double(appends) / double(seconds.size())) * 1e6; }
    double pageFaultsPerThousand() const { return double(pageFaults) * 1000.0 / double(appends); }
};

// Makes count appends, with one pass of the event loop (layout, paint) after every
// appendsPerPass of them.
void timeAppends(QPlainTextEdit &log, int count, int appendsPerPass, Rounds &rounds)
{
    const long faultsBefore = minorPageFaults();
    QElapsedTimer clock;
    clock.start();
    for (int i = 0; i < count; ++i) {
        app::appendLine(log, QStringLiteral("ZIGBEE_LIGHT-SEND-%1,56354,1,1").arg(i));
        if ((i + 1) % appendsPerPass == 0)
            QCoreApplication::processEvents();
    }
    rounds.seconds.push_back(double(clock.nsecsElapsed()) / 1e9);
    rounds.pageFaults += minorPageFaults() - faultsBefore;
    rounds.appends += count;
}

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    constexpr int lines = 1000000;
    constexpr int appendsPerRound = 1000;

    QPlainTextEdit empty;
    QPlainTextEdit emptyForInsertion;
    QPlainTextEdit full;
    showAsReceiveLog(empty);
    showAsReceiveLog(emptyForInsertion);
    showAsReceiveLog(full);
    fillWithLines(full, lines);
    QCoreApplication::processEvents();

    // Interleaved rounds, so that neither log gets the warmer caches.
    Rounds emptyRounds;
    Rounds fullRounds;
    for (int round = 0; round < 5; ++round) {
        timeAppends(empty, appendsPerRound, 1, emptyRounds);
        timeAppends(full, appendsPerRound, 1, fullRounds);
    }
    // The same appends a hundred to a pass of the event loop: what the text document's own
    // insertion costs, with the view's work out of the way.
    Rounds emptyInsertion;
    Rounds fullInsertion;
    for (int round = 0; round < 5; ++round) {
        timeAppends(emptyForInsertion, appendsPerRound, 100, emptyInsertion);
        timeAppends(full, appendsPerRound, 100, fullInsertion);
    }

    std::printf("append: %.1f us per line into an empty log, %.1f us with %d lines in it; ratio %.2f (target <= 1.2)\n",
                emptyRounds.microsecondsPerAppend(), fullRounds.microsecondsPerAppend(), full.document()->blockCount(),
                fullRounds.microsecondsPerAppend() / emptyRounds.microsecondsPerAppend());
    std::printf("  fresh memory pages touched per thousand appends: %.0f against %.0f\n",
                emptyRounds.pageFaultsPerThousand(), fullRounds.pageFaultsPerThousand());
    std::printf("  a hundred appends to a pass of the event loop: %.1f us against %.1f us; ratio %.2f\n",
                emptyInsertion.microsecondsPerAppend(), fullInsertion.microsecondsPerAppend(),
                fullInsertion.microsecondsPerAppend() / emptyInsertion.microsecondsPerAppend());
    return 0;
}
