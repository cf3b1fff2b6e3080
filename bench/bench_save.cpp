// Saving a log of a million lines, against writing the same bytes with a bare QFile.
#include "BenchUtil.h"
#include "LogSave.h"
#include "LogView.h"

#include <QApplication>
#include <QPlainTextEdit>
#include <QTemporaryDir>

#include <cstdio>
#include <unistd.h>

namespace {

double seconds(const QElapsedTimer &clock)
{
    // The nanosecond count is divided as a double, so parts of a millisecond survive: 1,500,000 ns
    // gives 0.0015.
    return double(clock.nsecsElapsed()) / 1e9;
}

} // namespace

int main(int argc, char **argv)
{
    // Comes before the QApplication is constructed, because Qt settles its platform plugin in that
    // constructor.
    choosePlatform();
    QApplication application(argc, argv);
    constexpr int lines = 1000000;

    app::LogView log;
    showAsReceiveLog(log);
    fillWithLines(log, lines);
    // Events still queued after the fill are handled here, so that their cost does not fall into
    // the first timed round.
    QCoreApplication::processEvents();

    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("log.txt"));
    const QString barePath = dir.filePath(QStringLiteral("bare.txt"));

    // Interleaved rounds: the whole save (text out of the log, UTF-8, temporary file, flush to
    // disk, rename) against a plain write and flush of text already in UTF-8.
    std::vector<double> textTimes, saveTimes, bareTimes;
    // Set again in each round; the log does not change between rounds, so the last value stands
    // for all of them.
    qsizetype bytes = 0;
    const int rounds = roundsOr(5);
    for (int round = 0; round < rounds; ++round) {
        QElapsedTimer clock;
        clock.start();
        const QByteArray contents = log.fileContents();
        textTimes.push_back(seconds(clock));
        app::saveFile(path, contents);
        // The clock is not restarted after the text is taken, so this time includes that one: 300
        // ms of text and 400 ms of writing are stored as 300 and 700.
        saveTimes.push_back(seconds(clock));
        bytes = contents.size();

        clock.restart();
        QFile bare(barePath);
        if (!bare.open(QIODevice::WriteOnly | QIODevice::Truncate) || bare.write(contents) != contents.size())
            return 1;
        // fsync() reaches only what the kernel already holds, so QFile's own buffer has to be
        // emptied first.
        bare.flush();
        if (::fsync(bare.handle()) != 0)
            return 1;
        bare.close();
        bareTimes.push_back(seconds(clock));
    }
    const double save = median(saveTimes);
    const double bare = median(bareTimes);
    FigureTable table("Save",
                      QStringLiteral("A log of a million command-long lines saved whole: its text taken out of the "
                                     "log, converted to UTF-8, written to a temporary file, flushed to disk and "
                                     "renamed; against a bare `QFile` write and `fsync` of the same bytes; medians "
                                     "of %1 rounds.")
                          .arg(rounds));
    // A text that ends in a line break has an empty last block, so a million such lines make
    // 1,000,001 blocks; hence the minus one. Only the median save time is held against the limit;
    // the ratio is just printed.
    table.row(QStringLiteral("Save a log of %1 lines (%2 MiB), against a bare write of the same bytes")
                  .arg(log.document()->blockCount() - 1)
                  .arg(double(bytes) / (1 << 20), 0, 'f', 1),
              QString::asprintf("%.0f ms (%.0f ms of it taking the text out of the log) against %.0f ms: ratio %.2f",
                                save * 1e3, median(textTimes) * 1e3, bare * 1e3, save / bare),
              QStringLiteral("< 1 s"), save < 1.0);
    return benchStatus();
}
