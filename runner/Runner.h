#pragma once

#include "ExpectMatcher.h"
#include "JunitReport.h"
#include "ReplyTimes.h"
#include "Script.h"
#include "Transcript.h"

#include "commands/Commands.h"
#include "link/ClientSocket.h"

#include <QObject>
#include <QTimer>

#include <optional>

namespace runner {

// Exit statuses, as the manual page lists them.
enum Status : int {
    Success = 0,
    ConnectionFailed = 1, // failed, lost before the script ended, or bytes left unsent
    UsageError = 2,
    ExpectTimedOut = 3,
    OutputFailed = 4, // standard output or the report could not be written
};

struct RunOptions
{
    QString host;
    qint32 port = gateway::DefaultPort;
    bool raw = false;
    bool quiet = false;  // no transcript
    int repeat = 1;      // the steps run this many times over the one connection
    bool keepGoing = false; // an expect that times out is counted, and the run goes on
    bool summary = false;   // the reply times' summary on standard error at the end
    QString junitPath;      // a JUnit report, when not empty
    QString scriptName; // for messages: "FILE:LINE: ..."
    int outputFd = 1;
    int errorFd = 2;
};

// Runs a script over one connection, asynchronously on the event loop: connects, runs the
// steps in order (repeat times), waits until the gateway has been quiet for a moment, closes,
// and reports the exit status through finished(). Only one runner may exist at a time:
// exceptions that reach the event loop from the socket come to it.
class Runner : public QObject
{
    Q_OBJECT

public:
    static constexpr int quietMs = 200;
    static constexpr int longestQuietWaitMs = 2000;

    Runner(QList<Step> steps, RunOptions options, const gateway::Codec &codec = gateway::Codec::system(),
           QObject *parent = nullptr);
    ~Runner() override;

    void start();
    // Writes a line to standard error; a line that cannot be written is an output failure.
    void message(const QString &text);
    // A signal asks the run to end: it stops the steps and closes as after the last one; a
    // second request closes at once. The exit status is 128 + signalNumber.
    void interrupt(int signalNumber);

signals:
    void connected();
    // Every step has run; the quiet wait before the close begins.
    void scriptEnded();
    void finished(int status);

private:
    // Lost: the gateway closed the connection while steps were left.
    enum class Phase { Idle, Connecting, Running, Lost, Quiet, Closing, Done };

    // Steps are counted across the runs: step i is m_steps[i % size] in run i / size + 1.
    const Step &stepAt(qint64 i) const { return m_steps[qsizetype(i % m_steps.size())]; }
    void runSteps();
    bool runStep(qint64 index);
    QByteArrayView commandBytes(const QString &text);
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
    void finish();
    void fail(int status, const QString &message);
    void unsent(qsizetype bytes);
    void outputFailed(const QString &output, WriteError error);
    void transcribe(WriteError written);
    void reported(WriteError written);
    void reportSkippedAndConnection();
    void targetNextExpect();
    QString where(qint64 index) const;
    QString caseName(qint64 index) const;
    QString timedOutText(qint64 index, const VisibleText &shown) const;

    QList<Step> m_steps;
    RunOptions m_options;
    gateway::Codec m_codec;
    gateway::Decoder m_decoder;
    gateway::Decoder m_sentDecoder; // shows sent bytes as text; each send starts afresh
    gateway::TClientSocket m_socket;
    // The last command's text and bytes, whose storage the next command takes over.
    QString m_commandText;
    QByteArray m_commandBytes;
    QString m_receivedText; // the last read's, whose storage the next read takes over
    commands::PacketSeq m_seq;
    Transcript m_transcript;
    ExpectMatcher m_matcher;
    ReplyTimes m_replyTimes;
    JunitReport m_report;

    Phase m_phase = Phase::Idle;
    qint64 m_total = 0;                 // steps in all the runs
    qint64 m_next = 0;                  // the next step to run
    qint64 m_current = -1;              // the step under way, if any
    std::optional<qint64> m_expecting;  // the expect step waiting for its text
    std::optional<int> m_status;
    std::optional<int> m_signalStatus;
    bool m_utf8;
    bool m_transcribing;         // neither --raw nor --quiet, and standard output works so far
    bool m_outputFailed = false; // nothing more goes to standard output
    VisibleText m_shown;         // how diagnostics quote text

    // Monotonic nanoseconds.
    qint64 m_startNs = 0;
    qint64 m_connectedNs = -1;
    qint64 m_lastSendNs = 0;
    qint64 m_lastReadNs = 0;
    qint64 m_sendBeforeLastReadNs = 0;
    qint64 m_stepStartNs = 0;   // of the expect waiting
    qint64 m_expectDeadlineNs = 0;
    qint64 m_expectLimitDueNs = 0; // m_expectLimit fires no sooner
    qint64 m_matchReadNs = -1;  // the read that completed the match the matcher holds
    qint64 m_matchSendNs = 0;   // the last send before that read
    qint64 m_met = 0;
    qint64 m_timedOut = 0;
    qint64 m_reportNext = 0;    // the first step whose expect the report has not had
    bool m_reportFailed = false;
    QString m_connectionError;  // what ended the connection early, for the report

    QTimer m_advance;     // runs the next steps from the event loop
    QTimer m_waitTimer;
    // The expects' limits: started again only for a limit earlier than it is due, and left
    // running when an expect is met, so that a round trip neither starts nor stops a timer.
    QTimer m_expectLimit;
    QTimer m_quietTimer;  // restarted by every read after the last step
    QTimer m_quietLimit;
    QTimer m_closeTimer;  // closes from the event loop, outside the socket's own calls
};

} // namespace runner
