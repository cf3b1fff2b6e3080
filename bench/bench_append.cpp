// Appending to a log holding a million lines costs what appending to an empty log costs.
#include "BenchUtil.h"
#include "LogAppend.h"

#include <QApplication>
#include <QPlainTextEdit>

#include <cstdio>

namespace {

// Seconds for count appends, each followed by one pass of the event loop (layout, paint).
double timeAppends(QPlainTextEdit &log, int count)
{
    QElapsedTimer clock;
    clock.start();
    for (int i = 0; i < count; ++i) {
        app::appendLine(log, QStringLiteral("ZIGBEE_LIGHT-SEND-%1,56354,1,1").arg(i));
        QCoreApplication::processEvents();
    }
    return double(clock.nsecsElapsed()) / 1e9;
}

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    constexpr int lines = 1000000;
    constexpr int appends = 5000;

    QPlainTextEdit empty;
    QPlainTextEdit full;
    showAsReceiveLog(empty);
    showAsReceiveLog(full);
    fillWithLines(full, lines);
    QCoreApplication::processEvents();

    // Interleaved rounds, so that neither log gets the warmer caches.
    std::vector<double> emptyTimes;
    std::vector<double> fullTimes;
    for (int round = 0; round < 5; ++round) {
        emptyTimes.push_back(timeAppends(empty, appends / 5));
        fullTimes.push_back(timeAppends(full, appends / 5));
    }
    const double emptyUs = median(emptyTimes) / (appends / 5) * 1e6;
    const double fullUs = median(fullTimes) / (appends / 5) * 1e6;
    std::printf("append: %.1f us per line into an empty log, %.1f us with %d lines in it; ratio %.2f (target <= 1.2)\n",
                emptyUs, fullUs, full.document()->blockCount(), fullUs / emptyUs);
    return 0;
}
