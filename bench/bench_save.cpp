// Saving a log of a million lines, against writing the same bytes with a bare QFile.
#include "BenchUtil.h"
#include "LogSave.h"

#include <QApplication>
#include <QPlainTextEdit>
#include <QTemporaryDir>

#include <cstdio>
#include <unistd.h>

namespace {

double seconds(const QElapsedTimer &clock)
{
    return double(clock.nsecsElapsed()) / 1e9;
}

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    constexpr int lines = 1000000;

    QPlainTextEdit log;
    showAsReceiveLog(log);
    fillWithLines(log, lines);
    QCoreApplication::processEvents();

    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("log.txt"));
    const QString barePath = dir.filePath(QStringLiteral("bare.txt"));

    // Interleaved rounds: the whole save (text out of the log, UTF-8, temporary file, flush to
    // disk, rename) against a plain write and flush of text already in UTF-8.
    std::vector<double> textTimes, saveTimes, bareTimes;
    qsizetype bytes = 0;
    for (int round = 0; round < 5; ++round) {
        QElapsedTimer clock;
        clock.start();
        const QByteArray contents = app::logFileContents(log);
        textTimes.push_back(seconds(clock));
        app::saveFile(path, contents);
        saveTimes.push_back(seconds(clock));
        bytes = contents.size();

        clock.restart();
        QFile bare(barePath);
        if (!bare.open(QIODevice::WriteOnly | QIODevice::Truncate) || bare.write(contents) != contents.size())
            return 1;
        bare.flush();
        if (::fsync(bare.handle()) != 0)
            return 1;
        bare.close();
        bareTimes.push_back(seconds(clock));
    }
    const double save = median(saveTimes);
    const double bare = median(bareTimes);
    std::printf("save: %d lines (%.1f MiB) in %.0f ms, of which %.0f ms taking the text out of the log; "
                "a bare QFile write and fsync of the same bytes %.0f ms; ratio %.2f (target: well under a second)\n",
                log.document()->blockCount() - 1, double(bytes) / (1 << 20), save * 1e3, median(textTimes) * 1e3,
                bare * 1e3, save / bare);
    return 0;
}
