// Appending to a log holding a million lines, against the toolkit's own floor: the same lines
// appended to a bare text document of the same size with the same plain-text layout and no
// view. Beside it, as information, the same log against an empty one.
#include "Application.h"
#include "BenchUtil.h"
#include "Unit1.h"

#include <QApplication>
#include <QPlainTextDocumentLayout>
#include <QPlainTextEdit>
#include <QTextCursor>
#include <QTextDocument>

#include <malloc.h>
#include <sys/resource.h>

#include <cstdio>
#include <functional>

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

QString line(int i)
{
    return QStringLiteral("ZIGBEE_LIGHT-SEND-%1,56354,1,1").arg(i);
}

// The least a line appended to a text document costs: one insertion of the line and its break
// at the end, in an edit block so that placing the cursor lays nothing out.
void appendToDocument(QTextDocument &document, const QString &text)
{
    QTextCursor end(&document);
    end.beginEditBlock();
    end.setPosition(document.characterCount() - 1);
    end.insertText(text + u'\n', QTextCharFormat());
    end.endEditBlock();
}

// Makes count appends with append, with one pass of the event loop (layout, paint) after every
// appendsPerPass of them.
template <typename Append>
void timeAppends(Append append, int count, int appendsPerPass, Rounds &rounds)
{
    const long faultsBefore = minorPageFaults();
    QElapsedTimer clock;
    clock.start();
    for (int i = 0; i < count; ++i) {
        append(line(i));
        if ((i + 1) % appendsPerPass == 0)
            QCoreApplication::processEvents();
    }
    rounds.seconds.push_back(double(clock.nsecsElapsed()) / 1e9);
    rounds.pageFaults += minorPageFaults() - faultsBefore;
    rounds.appends += count;
}

// The same appends, counted in instructions under callgrind: a round is a frame's appends
// and the one view update (layout, scroll, paint) the log makes for them. Under callgrind the
// program runs tens of times slower than the clock the log's frames follow, so the log would
// take many more of its appends for the first of a frame and show them at once; here the log's
// frame timer is left running through the round (nothing turns the event loop), and the round
// ends with the update its timer would have made. The logs are built with counting off.
int countAppends(int appendsPerRound, int rounds)
{
    constexpr int lines = 1000000;
    ConsoleLog empty;
    ConsoleLog full;
    showAsReceiveLog(empty);
    showAsReceiveLog(full);
    fillWithLines(full, lines);
    QTextDocument document;
    document.setDocumentLayout(new QPlainTextDocumentLayout(&document));
    document.setUndoRedoEnabled(false);
    document.setDefaultFont(full.font());
    document.setPlainText(linesOfCommands(lines));
    waitUntilExposed(full);
    int next = 0;
    bool framesHeld = true;
    // Appends uncounted until one is held for the log's next frame (the bar does not move): its
    // frame timer then runs, and the round's appends are all held too.
    const auto holdFrame = [&](ConsoleLog &log) {
        log.showAppends();
        QCoreApplication::sendPostedEvents();
        for (int tries = 0; tries < 100; ++tries) {
            const int maximum = log.verticalScrollBar()->maximum();
            appendToLog(log, line(next++));
            if (log.verticalScrollBar()->maximum() == maximum)
                return;
        }
        framesHeld = false;
    };
    const auto logRound = [&](ConsoleLog &log, const char *name) {
        holdFrame(log);
        callgrind::skip();
        for (int i = 0; i < appendsPerRound; ++i)
            appendToLog(log, line(next++));
        log.showAppends();
        QCoreApplication::sendPostedEvents();
        callgrind::mark(name);
    };
    const auto documentRound = [&](const char *name) {
        callgrind::skip();
        for (int i = 0; i < appendsPerRound; ++i)
            appendToDocument(document, line(next++));
        callgrind::mark(name);
    };
    callgrind::start();
    for (int r = 0; r < rounds + 1; ++r) {
        // The first round is not counted, as in the timed rounds.
        logRound(empty, r == 0 ? "warm" : "empty");
        logRound(full, r == 0 ? "warm" : "full");
        documentRound(r == 0 ? "warm" : "document");
    }
    callgrind::stop();
    if (!framesHeld)
        std::fprintf(stderr, "FAILED: the log showed every append at once\n");
    const bool shown = showsLastLine(full, "the million-line log, counted") && showsLastLine(empty, "the empty log, counted");
    printFigures({{"appends", double(appendsPerRound) * rounds}});
    return shown && framesHeld ? 0 : 1;
}

size_t heapInUse()
{
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

constexpr int replyLines = 1000000;

// A reply of 20 bytes, as a gateway answers a command.
QByteArray reply(int i)
{
    return QByteArray("DIMMER-READ-") + QByteArray::number(i).rightJustified(8, '0');
}

// The heap a received line holds: a million 20-byte replies taken as the receive log takes a read
// (its text, its reply time and, unless without, its bytes), or appended to a bare document, in
// a process of its own so that nothing else's heap is counted.
int heapPerReply(const QByteArray &side, int replies)
{
    if (side == "document") {
        QTextDocument document;
        document.setDocumentLayout(new QPlainTextDocumentLayout(&document));
        document.setUndoRedoEnabled(false);
        const size_t before = heapInUse();
        for (int i = 0; i < replies; ++i)
            appendToDocument(document, QString::fromLatin1(reply(i)));
        printFigures({{"heap", (double(heapInUse()) - double(before)) / replies}});
        return 0;
    }
    TForm1 form;
    form.show();
    waitUntilExposed(form);
    auto &log = *form.findChild<app::LogView *>(QStringLiteral("Memo2"));
    const bool withBytes = side == "with";
    const size_t before = heapInUse();
    for (int i = 0; i < replies; ++i) {
        const QByteArray bytes = reply(i);
        form.AppendReceiveLog(QString::fromLatin1(bytes), 1000000 + i, withBytes ? QByteArrayView(bytes) : QByteArrayView());
        if ((i + 1) % 1000 == 0)
            QCoreApplication::processEvents();
    }
    settleFrames();
    const size_t after = heapInUse();
    const bool shown = showsLastLine(log, "the receive log of a million replies");
    printFigures({{"heap", (double(after) - double(before)) / replies}});
    return shown ? 0 : 1;
}

} // namespace

int main(int argc, char **argv)
{
    choosePlatform();
    app::setPlatformDefaults();
    if (argc == 2 && qstrcmp(argv[1], "--count") == 0) {
        QApplication application(argc, argv);
        return countAppends(1000, 2);
    }
    if (argc == 3 && qstrcmp(argv[1], "--heap") == 0) {
        QApplication application(argc, argv);
        return heapPerReply(argv[2], replyLines);
    }
    QApplication application(argc, argv);
    // The cores differ in speed: every side runs on the same one.
    stayOnThisCore();
    constexpr int lines = 1000000;
    constexpr int appendsPerRound = 1000;
    const int rounds = roundsOr(5);

    ConsoleLog empty;
    ConsoleLog emptyForInsertion;
    ConsoleLog full;
    showAsReceiveLog(empty);
    showAsReceiveLog(emptyForInsertion);
    showAsReceiveLog(full);
    fillWithLines(full, lines);
    // What the log's document is, with nothing to show it.
    QTextDocument document;
    document.setDocumentLayout(new QPlainTextDocumentLayout(&document));
    document.setUndoRedoEnabled(false);
    document.setDefaultFont(full.font());
    document.setPlainText(linesOfCommands(lines));
    waitUntilExposed(full);

    const auto toLog = [](ConsoleLog &log) { return [&log](const QString &text) { appendToLog(log, text); }; };
    const auto toDocument = [&document](const QString &text) { appendToDocument(document, text); };
    // A first round unmeasured: the log's first update after it was filled at once does once
    // what its appends then do a frame at a time.
    Rounds warmUp;
    timeAppends(toLog(empty), appendsPerRound, 1, warmUp);
    timeAppends(toLog(full), appendsPerRound, 1, warmUp);
    timeAppends(toDocument, appendsPerRound, 1, warmUp);
    // Interleaved rounds, so that no side gets the warmer caches.
    Rounds emptyRounds;
    Rounds fullRounds;
    Rounds documentRounds;
    for (int round = 0; round < rounds; ++round) {
        timeAppends(toLog(empty), appendsPerRound, 1, emptyRounds);
        timeAppends(toLog(full), appendsPerRound, 1, fullRounds);
        timeAppends(toDocument, appendsPerRound, 1, documentRounds);
    }
    // The same appends a hundred to a pass of the event loop: what the text document's own
    // insertion costs, with the view's work out of the way.
    Rounds emptyInsertion;
    Rounds fullInsertion;
    Rounds documentInsertion;
    for (int round = 0; round < rounds; ++round) {
        timeAppends(toLog(emptyForInsertion), appendsPerRound, 100, emptyInsertion);
        timeAppends(toLog(full), appendsPerRound, 100, fullInsertion);
        timeAppends(toDocument, appendsPerRound, 100, documentInsertion);
    }
    showsLastLine(empty, "the empty log");
    showsLastLine(emptyForInsertion, "the second empty log");
    showsLastLine(full, "the million-line log");

    // The same appends counted in instructions, in a child under callgrind.
    const callgrind::Counts counts = callgrind::runCounted({QStringLiteral("--count")});
    const double counted = parseFigures(counts.output).count("appends") ? parseFigures(counts.output).at("appends") : 0;
    if (!counts.ok || counted <= 0 || counts["document"] <= 0)
        benchFailed() = true;
    const auto perAppend = [&](const char *side) { return counted > 0 ? counts[side] / counted : 0.0; };

    FigureTable table("Append",
                      QStringLiteral("%1 rounds of %2 appends of a command-long line, each followed by a pass of the "
                                     "event loop (layout, paint), the sides interleaved, after one unmeasured round; the "
                                     "median round. The bare "
                                     "document: a `QTextDocument` with `QPlainTextDocumentLayout`, no undo, no view, "
                                     "as many lines, each append one insertion of the line and its break.")
                          .arg(rounds)
                          .arg(appendsPerRound));
    // Each round's ratio is of two runs next to each other, which the machine's drift touches least.
    std::vector<double> ratios;
    for (std::size_t round = 0; round < fullRounds.seconds.size(); ++round)
        ratios.push_back(fullRounds.seconds[round] / documentRounds.seconds[round]);
    const double countRatio = perAppend("document") > 0 ? perAppend("full") / perAppend("document") : 0.0;
    table.row(QStringLiteral("Append one line to a log of a million lines, against a bare document as large: "
                             "instructions (callgrind; %1 rounds of %2 appends and the one view update of their frame)")
                  .arg(2)
                  .arg(appendsPerRound),
              QString::asprintf("%.1f k against %.1f k instructions: ratio %.3f (empty log %.1f k)",
                                perAppend("full") / 1e3, perAppend("document") / 1e3, countRatio,
                                perAppend("empty") / 1e3),
              QStringLiteral("≤ 1.1"), counts.ok && countRatio > 0 && countRatio <= 1.1);
    table.row(QStringLiteral("The same in time (median of the rounds' ratios)"),
              QString::asprintf("%.1f µs against %.1f µs (%d lines): ratio ", fullRounds.microsecondsPerAppend(),
                                documentRounds.microsecondsPerAppend(), full.document()->blockCount())
                  + medianOfRounds(ratios));
    table.row(QStringLiteral("Same log against an empty log"),
              QString::asprintf("%.1f µs against %.1f µs: ratio %.2f", fullRounds.microsecondsPerAppend(),
                                emptyRounds.microsecondsPerAppend(),
                                fullRounds.microsecondsPerAppend() / emptyRounds.microsecondsPerAppend()));
    table.row(QStringLiteral("Fresh memory pages touched per thousand appends: empty log, million-line log, bare "
                             "document"),
              QString::asprintf("%.0f, %.0f, %.0f", emptyRounds.pageFaultsPerThousand(),
                                fullRounds.pageFaultsPerThousand(), documentRounds.pageFaultsPerThousand()));
    table.row(QStringLiteral("A hundred appends to a pass of the event loop: empty log, million-line log, bare "
                             "document"),
              QString::asprintf("%.1f µs, %.1f µs, %.1f µs; million-line log against the empty one %.2f, against "
                                "the document %.2f",
                                emptyInsertion.microsecondsPerAppend(), fullInsertion.microsecondsPerAppend(),
                                documentInsertion.microsecondsPerAppend(),
                                fullInsertion.microsecondsPerAppend() / emptyInsertion.microsecondsPerAppend(),
                                fullInsertion.microsecondsPerAppend() / documentInsertion.microsecondsPerAppend()));

    // The heap a line holds, each side in a child of its own.
    const auto heapOf = [](const char *side) {
        const std::map<QByteArray, double> figures = parseFigures(runChild({QStringLiteral("--heap"), QString::fromLatin1(side)}));
        return figures.count("heap") ? figures.at("heap") : -1.0;
    };
    const double withBytes = heapOf("with");
    const double withoutBytes = heapOf("without");
    const double bareDocument = heapOf("document");
    if (withBytes < 0 || withoutBytes < 0 || bareDocument < 0)
        benchFailed() = true;
    FigureTable heap("Heap per line",
                     QStringLiteral("%1 replies of 20 bytes taken by the window's receive log as it takes a read (its "
                                    "text, a reply time, the read's bytes), a pass of the event loop every 1,000; the heap "
                                    "in use (`mallinfo2`) after them against before, in a child process of its own. The "
                                    "bare document: the same lines appended to a `QTextDocument` with "
                                    "`QPlainTextDocumentLayout`, no undo, no view.")
                         .arg(replyLines));
    heap.row(QStringLiteral("Heap per line with the bytes kept"),
             QString::asprintf("%.1f bytes (without the bytes %.1f; the bare document %.1f)", withBytes, withoutBytes,
                               bareDocument),
             QStringLiteral("≤ 200"), withBytes > 0 && withBytes <= 200);
    return benchStatus();
}
