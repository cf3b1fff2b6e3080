#pragma once

#include "ExpectMatcher.h"
#include "FollowInput.h"
#include "RunOptions.h"
#include "RunRecord.h"
#include "Script.h"
#include "StepList.h"

#include "commands/Commands.h"
#include "link/ClientSocket.h"

#include <QObject>
#include <QTimer>

#include <exception>
#include <memory>
#include <optional>

namespace runner {

// The step engine: runs a script over one connection, asynchronously on the event loop:
// connects, runs the steps in order (repeat times), waits until the gateway has been quiet for
// a moment, closes, and reports the exit status through finished(). What the run tells and the
// status it ends with are its record's (RunRecord); the engine tells the record what happens.
// Runners are independent of each other: several may run in one process.
class Runner : public QObject
{
    Q_OBJECT

public:
    static constexpr int quietMs = 200;
    static constexpr int longestQuietWaitMs = 2000;
    // Connecting again: this many attempts, the first at once, the others after waits that
    // double from half a second up to 8 s (31.5 s in all).
    static constexpr int reconnectAttempts = 8;
    static int reconnectWaitMs(int attemptsMade) { return qMin(8000, 500 << qMin(attemptsMade - 1, 4)); }

    Runner(QList<Step> steps, RunOptions options, const gateway::Codec &codec = gateway::Codec::system(),
           QObject *parent = nullptr);

    // Where further sinks join, before start().
    RunRecord &record() { return m_record; }

    void start();
    // Writes a line to standard error; a line that cannot be written is an output failure.
    void message(const QString &text) { m_record.message(text); }
    // A signal asks the run to end: it stops the steps and closes as after the last one; a
    // second request closes at once. The exit status is 128 + signalNumber.
    void interrupt(int signalNumber);

signals:
    void connected();
    // Every step has run; the quiet wait before the close begins.
    void scriptEnded();
    void finished(int status);

private:
    // Lost: the gateway closed the connection while steps were left. Reconnecting: a reconnect
    // step, or --reconnect after a loss, connects again.
    enum class Phase { Idle, Connecting, Running, Lost, Reconnecting, Quiet, Closing, Done };
    // Steps of standard input read ahead of the one running, at most (--follow).
    static constexpr qint64 followAhead = 256;

    // Runs one of the run's entries from the event loop: what it throws ends the run.
    template <typename F>
    void entry(F &&work);
    void failed(std::exception_ptr error);
    void runSteps();
    bool runStep(qint64 index);
    // Every step known has run: the script has ended, or (--follow) the next line is awaited.
    void stepsRanOut();
    void stepCame(Step step);
    void inputEnded(std::optional<int> line, const QString &error);
    bool send(QByteArrayView bytes);
    void readReady();
    void noteMatch();
    void expectMet(qint64 index, qint64 stepStartNs);
    void disconnected();
    void limitExpect(qint64 deadlineNs);
    void startExpectLimit(qint64 fromNs);
    void expectLimitReached();
    void expectTimedOut();
    void beginQuiet();
    void closeSoon();
    void closeNow();
    void stopTimers();
    void connectTimedOut();
    // step: the reconnect step, or -1 after a loss.
    void beginReconnect(qint64 step);
    // With --reconnect, a loss before the last run: counted, and the next run follows once
    // connected again. False when the run ends as without it.
    bool reconnectAfterLoss(const QString &message);
    // The rest of the run that step at belongs to is lost (why); connecting again for the run
    // that starts at next.
    void lostUntilRun(qint64 at, const QString &why, qint64 next);
    void attemptConnect();
    void attemptFailed(const QString &why);
    void finish();
    void fail(int status, const QString &message, std::optional<int> line = std::nullopt);
    void unsent(qsizetype bytes);
    void outputFailed(const QString &message);
    // The expect waiting, if any, ends with the run.
    void endExpect(const QString &message);
    void targetNextExpect();
    // Before the run waits: writes what the record gathered, or has it written once the gap
    // between writes is up.
    void flushRecord();
    // Nothing left to run but what standard input brings next (--follow).
    bool waitingOnInput() const;

    RunOptions m_options;
    StepList m_steps;
    gateway::Codec m_codec;
    gateway::Decoder m_decoder;
    gateway::TClientSocket m_socket;
    // The last command's text and bytes, whose storage the next command takes over.
    QString m_commandText;
    QByteArray m_commandBytes;
    QString m_receivedText; // the last read's, whose storage the next read takes over
    commands::PacketSeq m_seq;
    ExpectMatcher m_matcher;
    RunRecord m_record;

    Phase m_phase = Phase::Idle;
    qint64 m_next = 0;                  // the next step to run
    qint64 m_current = -1;              // the step under way, if any
    std::optional<qint64> m_expecting;  // the expect step waiting for its text
    bool m_targeting = false;           // the matcher looks for a coming expect's text
    bool m_everConnected = false;
    bool m_gatewayClosed = false;

    // --follow: the lines of standard input, and how they ended.
    std::unique_ptr<FollowInput> m_input;
    bool m_inputEnded = false;
    std::optional<int> m_inputErrorLine;
    QString m_inputError;

    // Monotonic nanoseconds.
    qint64 m_lastSendNs = 0;
    qint64 m_lastReadNs = 0;
    qint64 m_sendBeforeLastReadNs = 0;
    qint64 m_stepStartNs = 0;   // of the expect waiting
    qint64 m_expectDeadlineNs = 0;
    qint64 m_expectLimitDueNs = 0; // m_expectLimit fires no sooner
    qint64 m_matchReadNs = -1;  // the read that completed the match the matcher holds
    qint64 m_matchSendNs = 0;   // the last send before that read

    QTimer m_advance;     // runs the next steps from the event loop
    QTimer m_waitTimer;
    // The expects' limits: started again only for a limit earlier than it is due, and left
    // running when an expect is met, so that a round trip neither starts nor stops a timer.
    QTimer m_expectLimit;
    QTimer m_quietTimer;  // restarted by every read after the last step
    QTimer m_quietLimit;
    QTimer m_closeTimer;  // closes from the event loop, outside the socket's own calls
    QTimer m_connectLimit; // a connect that the kernel would wait on for minutes
    QTimer m_reconnectWait; // before the next attempt to connect again
    QTimer m_recordFlush;   // the gathered events of a burst, once the gap since the last write is up
    qint64 m_lastFlushNs = 0;
    qint64 m_reconnectStep = -1;
    int m_attempt = 0;
};

// Monotonic nanoseconds.
qint64 nowNs();

} // namespace runner
