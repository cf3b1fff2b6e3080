#pragma once

#include "ExpectMatcher.h"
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
    QString scriptName; // for messages: "FILE:LINE: ..."
    int outputFd = 1;
    int errorFd = 2;
};

// Runs one script over one connection, asynchronously on the event loop: connects, runs the
// steps in order, waits until the gateway has been quiet for a moment, closes, and reports the
// exit status through finished(). Only one runner may exist at a time: exceptions that reach
// the event loop from the socket come to it.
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

    void runSteps();
    bool runStep(const Step &step);
    void readReady();
    void disconnected();
    void expectTimedOut();
    void beginQuiet();
    void closeSoon();
    void closeNow();
    void stopTimers();
    void finish();
    void fail(int status, const QString &message);
    void unsent(qsizetype bytes);
    void outputFailed(WriteError error);
    void transcribe(WriteError written);
    void targetNextExpect();
    QString lineRef(int line) const;

    QList<Step> m_steps;
    RunOptions m_options;
    gateway::Codec m_codec;
    gateway::Decoder m_decoder;
    gateway::Decoder m_sentDecoder; // shows sent bytes as text; each send starts afresh
    gateway::TClientSocket m_socket;
    commands::PacketSeq m_seq;
    Transcript m_transcript;
    ExpectMatcher m_matcher;

    Phase m_phase = Phase::Idle;
    qsizetype m_next = 0;                // the next step to run
    qsizetype m_current = -1;            // the step under way, if any
    std::optional<qsizetype> m_expecting; // the expect step waiting for its text
    std::optional<int> m_status;
    std::optional<int> m_signalStatus;
    bool m_outputFailed = false; // nothing more goes to standard output
    VisibleText m_shown;         // how diagnostics quote text

    QTimer m_advance;     // runs the next steps from the event loop
    QTimer m_stepTimer;   // a wait, or an expect's limit
    QTimer m_quietTimer;  // restarted by every read after the last step
    QTimer m_quietLimit;
    QTimer m_closeTimer;  // closes from the event loop, outside the socket's own calls
};

} // namespace runner
