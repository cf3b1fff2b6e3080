#pragma once

#include "RecordSink.h"
#include "ReplyTimes.h"
#include "RunOptions.h"
#include "StepList.h"
#include "Transcript.h"

#include "link/Codec.h"

#include <QByteArrayView>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace runner {

// The run's record: what it tells (the sinks, and diagnostics on standard error), what it
// counts (expects met and timed out, reply times, the summary) and the status it ends with.
// The engine tells it what happens; it decides nothing about the steps, except that an output
// that fails asks the engine, through onOutputFailed, to end the run.
class RunRecord
{
public:
    RunRecord(const StepList &steps, const RunOptions &options, const gateway::Codec &codec);

    // The transcript (or --raw's bytes) and the report are made from the options; further
    // sinks come after them.
    void addSink(std::unique_ptr<RecordSink> sink);
    // Called with the message (empty for a reader that went away) when an output fails.
    std::function<void(const QString &message)> onOutputFailed;

    // Begins every sink; false when one could not, which has been handled as an output failure.
    bool begin(qint64 startNs);
    void connected(qint64 atNs);
    void sent(qint64 step, QByteArrayView bytes, QStringView text);
    // A send step's bytes: decoded for the sinks only when one shows them.
    void sentBytes(qint64 step, QByteArrayView bytes);
    void received(QByteArrayView bytes, QStringView text);
    void expectBegun(qint64 step);
    void expectMet(qint64 step, double seconds, qint64 replyNs);
    // Counts and reports the expect; returns the diagnostic for standard error.
    QString expectTimedOut(qint64 step, double seconds, QStringView receivedTail, qint64 receivedCount);
    void expectEnded(qint64 step, double seconds, const QString &message);
    void reconnecting(qint64 step, int attempt, int attempts);
    void reconnectFailed(int attempt, const QString &why);
    void reconnected(qint64 atNs);
    // A loss the run goes on after: counted, told, and the run's status is 1.
    void lost(qint64 step, const QString &message);

    // A failure with its status and message (empty: nothing to say). After the last step a
    // connection that ends, even by an error, has done its work: scriptDone leaves the status
    // and the connection's case alone for a ConnectionFailed. line: the script's, when a line
    // that is no step caused it.
    void failed(int status, const QString &message, bool scriptDone, std::optional<int> line = std::nullopt);
    // Tells the sinks of a failure that the diagnostics have told already.
    void error(const QString &message, std::optional<int> line = std::nullopt);
    // The connection has ended, for the reason given, or what ended it early.
    void disconnected(const QString &reason);
    // The first status decided is the run's.
    void setStatus(int status);
    // What ended the connection early: the first one is the connection case's error.
    void connectionLost(const QString &message);
    // A signal asks the run to end; returns the message it wrote.
    QString interrupted(int signalNumber);
    // Writes a line to standard error; a line that cannot be written makes the status 4.
    void message(const QString &text);

    // Has each sink write what it gathered, before the run waits for anything.
    void flush();
    // Whether any sink holds something for flush().
    bool gathered() const;
    // The summary, the sinks' end; returns the exit status.
    int finish(qint64 runs, qint64 nowNs);

private:
    struct Sink
    {
        std::unique_ptr<RecordSink> sink;
        bool failed = false;
    };
    template <typename Call>
    void tell(Call call);
    void sinkFailed(Sink &sink, WriteError error);
    double since(qint64 ns) const { return double(ns - m_startNs) / 1e9; }

    const StepList &m_steps;
    const RunOptions &m_options;
    gateway::Codec m_codec;
    gateway::Decoder m_sentDecoder; // shows sent bytes as text; each send starts afresh
    QString m_sentText;             // its text, kept between sends
    VisibleText m_shown;            // how diagnostics quote text
    Output m_errors;
    std::vector<Sink> m_sinks;
    bool m_traffic = false;         // a sink shows it
    bool m_begun = false;
    ReplyTimes m_replyTimes;
    qint64 m_met = 0;
    qint64 m_timedOut = 0;
    qint64 m_lost = 0;
    qint64 m_startNs = 0;
    std::optional<int> m_status;
    std::optional<int> m_signalStatus;
    QString m_connectionError;
};

// "2s", "1500ms": a duration as a script writes it.
QString durationText(int milliseconds);

// "SIGTERM" for SIGTERM, "SIGRTMIN+1" for a real-time signal; the number for one without a name.
QString signalName(int signalNumber);

} // namespace runner
