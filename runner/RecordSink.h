#pragma once

#include "RunOptions.h"
#include "Transcript.h"

#include <QByteArrayView>
#include <QString>

#include <array>
#include <optional>

namespace runner {

// How a run ended, for the sinks' last word.
struct RunEnd
{
    int status = Success; // as decided so far: a sink that fails after this one can still change it
    qint64 runs = 0;      // begun
    qint64 met = 0;
    qint64 timedOut = 0;
    qint64 lost = 0;          // connections lost that the run went on after
    double seconds = 0;       // from the start
    QString connectionError;  // what ended the connection early; empty when it ended in order
    QString replyTimes;       // the summary's "min ..., median ..." or "none"
    std::optional<std::array<double, 5>> replyMs; // the same figures, when any expect was met
};

// One output of the run's record: the transcript, the JUnit report, each another. The engine's
// news reaches every sink in order; steps are indexes into the run's StepList, times are
// seconds. Each call says whether it could write: a sink that fails is told nothing more, and
// the run ends as after any output failure (exit 4).
class RecordSink
{
public:
    virtual ~RecordSink() = default;

    // What the sink writes, for the message when it fails: a path; empty for standard output.
    virtual QString output() const = 0;
    // Whether it shows the traffic (sent and received): only then are sent bytes decoded.
    virtual bool showsTraffic() const { return false; }
    // Its own words for a failure of its output, in place of the system's reason.
    virtual std::optional<QString> failureText(WriteError /*error*/) const { return std::nullopt; }

    // A signal ends the run: an output that may stay full is given up rather than waited for.
    virtual void ending() {}

    // Before anything connects: a sink that cannot begin ends the run there.
    virtual WriteError begin() { return {}; }
    virtual WriteError connected(double /*seconds*/) { return {}; }
    // A step's bytes went out; text is how they read in the connection's character set.
    virtual WriteError sent(qint64 /*step*/, QByteArrayView /*bytes*/, QStringView /*text*/) { return {}; }
    // A read, as bytes and as text; bytes are empty for a character cut off by the end.
    virtual WriteError received(QByteArrayView /*bytes*/, QStringView /*text*/) { return {}; }
    // An expect step begins to wait (or finds its text there already).
    virtual void expectBegun(qint64 /*step*/) {}
    virtual WriteError expectMet(qint64 /*step*/, double /*seconds*/, double /*replyMs*/) { return {}; }
    // message: the diagnostic with the control pictures, for outputs that are UTF-8 whatever
    // the locale.
    virtual WriteError expectTimedOut(qint64 /*step*/, double /*seconds*/, const QString & /*message*/) { return {}; }
    // The run ended while the expect waited: a failure, a signal.
    virtual WriteError expectEnded(qint64 /*step*/, double /*seconds*/, const QString & /*message*/) { return {}; }
    // A connection is attempted again (a reconnect step, or --reconnect after a loss); step is
    // the reconnect step, or -1.
    virtual WriteError reconnecting(qint64 /*step*/, int /*attempt*/, int /*attempts*/) { return {}; }
    virtual WriteError reconnectFailed(int /*attempt*/, const QString & /*why*/) { return {}; }
    virtual WriteError reconnected(double /*seconds*/) { return {}; }
    // The connection was lost, or could not be made again, and the run goes on without the
    // rest of that run: counted as a loss. step is where it happened.
    virtual WriteError lost(qint64 /*step*/, const QString & /*message*/) { return {}; }
    // A diagnostic the run wrote to standard error.
    virtual WriteError told(const QString & /*message*/) { return {}; }
    // A failure that ends the run or the connection (not an expect's time running out), with
    // the script's line when one caused it.
    virtual WriteError error(std::optional<int> /*line*/, const QString & /*message*/) { return {}; }
    // The connection has ended, and why.
    virtual WriteError disconnected(const QString & /*reason*/) { return {}; }
    virtual WriteError ended(const RunEnd & /*end*/) { return {}; }
    // Writes what the sink gathered: the run calls it before it waits for anything.
    virtual WriteError flush() { return {}; }
    // Whether anything waits for flush().
    virtual bool gathered() const { return false; }
};

} // namespace runner
