#include "Runner.h"

#include "exceptions/Exceptions.h"
#include "exceptions/Guard.h"

#include <QAbstractEventDispatcher>

#include <ctime>

namespace runner {

namespace {

using namespace Qt::StringLiterals;

QString exceptionMessage(std::exception_ptr error)
{
    try {
        std::rethrow_exception(error);
    } catch (const exceptions::Exception &e) {
        return e.Message();
    } catch (const std::exception &e) {
        return QString::fromLocal8Bit(e.what());
    } catch (...) {
        return u"an unknown error"_s;
    }
}

double secondsBetween(qint64 fromNs, qint64 toNs)
{
    return double(toNs - fromNs) / 1e9;
}

void setUp(QTimer &timer, int interval)
{
    timer.setSingleShot(true);
    timer.setTimerType(Qt::PreciseTimer);
    timer.setInterval(interval);
}

} // namespace

qint64 nowNs()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return qint64(now.tv_sec) * 1000000000 + now.tv_nsec;
}

Runner::Runner(QList<Step> steps, RunOptions options, const gateway::Codec &codec, QObject *parent)
    : QObject(parent),
      m_options(std::move(options)),
      m_steps(m_options.follow ? StepList(m_options.scriptName)
                               : StepList(std::move(steps), m_options.repeat, m_options.scriptName)),
      m_codec(codec),
      m_decoder(m_codec.decoder()),
      m_socket(m_codec),
      m_record(m_steps, m_options, m_codec)
{
    setUp(m_advance, 0);
    setUp(m_quietTimer, quietMs);
    setUp(m_quietLimit, longestQuietWaitMs);
    setUp(m_closeTimer, 0);
    setUp(m_waitTimer, 0);
    setUp(m_expectLimit, 0);
    // Each entry's failure ends this run, as the socket's do; another run in the process goes on.
    exceptions::connectGuarded(&m_advance, &QTimer::timeout, this, [this] { entry([this] { runSteps(); }); });
    exceptions::connectGuarded(&m_waitTimer, &QTimer::timeout, this, [this] {
        entry([this] {
            m_current = -1;
            runSteps();
        });
    });
    exceptions::connectGuarded(&m_expectLimit, &QTimer::timeout, this, [this] { entry([this] { expectLimitReached(); }); });
    setUp(m_connectLimit, m_options.connectTimeoutMs);
    setUp(m_reconnectWait, 0);
    exceptions::connectGuarded(&m_reconnectWait, &QTimer::timeout, this, [this] { entry([this] { attemptConnect(); }); });
    exceptions::connectGuarded(&m_connectLimit, &QTimer::timeout, this, [this] { entry([this] { connectTimedOut(); }); });
    for (QTimer *timer : {&m_quietTimer, &m_quietLimit, &m_closeTimer})
        exceptions::connectGuarded(timer, &QTimer::timeout, this, [this] { entry([this] { closeNow(); }); });

    m_record.onOutputFailed = [this](const QString &text) { outputFailed(text); };
    // What the sinks gathered in this pass of the event loop (the events of a round trip) goes
    // out before the run waits for the gateway or its input.
    setUp(m_recordFlush, 0);
    exceptions::connectGuarded(&m_recordFlush, &QTimer::timeout, this, [this] { entry([this] { flushRecord(); }); });
    if (QAbstractEventDispatcher *dispatcher = QAbstractEventDispatcher::instance()) {
        exceptions::connectGuarded(dispatcher, &QAbstractEventDispatcher::aboutToBlock, this,
                                   [this] { entry([this] { flushRecord(); }); });
    }
    m_socket.OnConnect = [this] {
        m_connectLimit.stop();
        if (m_phase == Phase::Reconnecting) {
            m_phase = Phase::Running;
            m_current = -1; // the reconnect step is done: a step that comes now runs at once
            m_lastSendNs = nowNs();
            m_record.reconnected(m_lastSendNs);
            targetNextExpect();
            m_advance.start();
            return;
        }
        // An attempt that outlived the run's end.
        if (m_phase != Phase::Connecting) {
            m_socket.Close();
            return;
        }
        m_phase = Phase::Running;
        m_everConnected = true;
        m_lastSendNs = nowNs();
        m_record.connected(m_lastSendNs);
        emit connected();
        targetNextExpect();
        m_advance.start();
    };
    m_socket.OnRead = [this] { readReady(); };
    m_socket.OnDisconnect = [this] { disconnected(); };
    m_socket.OnUnsent = [this](qsizetype bytes) { unsent(bytes); };
    // The socket's errors come as the exceptions that follow its error notification.
    m_socket.OnException = [this](std::exception_ptr error) { failed(error); };

    if (m_options.follow) {
        m_input = std::make_unique<FollowInput>(m_options.inputFd, m_codec, m_options.scriptName);
        m_input->onStep = [this](Step step) { entry([&] { stepCame(std::move(step)); }); };
        m_input->onError = [this](std::optional<int> line, const QString &error) {
            entry([&] { inputEnded(line, error); });
        };
        m_input->onEnd = [this] { entry([this] { inputEnded(std::nullopt, {}); }); };
    }
}

void Runner::stepCame(Step step)
{
    m_steps.append(std::move(step));
    if (m_steps.total() - m_next >= followAhead)
        m_input->setPaused(true);
    if (!m_targeting)
        targetNextExpect();
    // Runs at once when the run was waiting for it; otherwise it waits its turn.
    if (m_phase == Phase::Running && m_current < 0 && !m_advance.isActive())
        runSteps();
}

void Runner::inputEnded(std::optional<int> line, const QString &error)
{
    m_inputEnded = true;
    m_inputErrorLine = line;
    m_inputError = error;
    if (m_phase == Phase::Running && m_current < 0 && !m_advance.isActive())
        runSteps();
}

// Each write wakes the harness that reads the events, which costs the run a third of a quick
// gateway's round trip; so in a burst the events go out together, at most this late. Shorter
// gaps cost as much again: every wait of the burst then has a deadline of a few milliseconds,
// which the kernel arms a clock for (1 ms: +22 % of a 10,000 round-trip run's CPU, 10 ms: +5 %).
// A harness that waits for the events to decide the next step never waits on the gap, and
// neither does a gateway at a person's pace.
constexpr qint64 recordGapNs = 10000000;

bool Runner::waitingOnInput() const
{
    return m_input && !m_inputEnded && m_current < 0 && m_next == m_steps.total() && !m_advance.isActive();
}

void Runner::flushRecord()
{
    if (!m_record.gathered())
        return;
    const qint64 now = nowNs();
    const qint64 due = m_lastFlushNs + recordGapNs;
    if (now >= due || waitingOnInput()) {
        m_recordFlush.stop();
        m_lastFlushNs = now;
        m_record.flush();
    } else if (!m_recordFlush.isActive()) {
        m_recordFlush.start(int((due - now + 999999) / 1000000));
    }
}

void Runner::stepsRanOut()
{
    if (m_steps.follows() && !m_inputEnded)
        return;
    if (!m_inputError.isEmpty()) {
        // Where the line that is no step came, after the steps before it.
        fail(UsageError, m_inputError, m_inputErrorLine);
        return;
    }
    beginQuiet();
}

void Runner::failed(std::exception_ptr error)
{
    const QString text = exceptionMessage(error);
    if (m_phase == Phase::Reconnecting) {
        attemptFailed(text);
        return;
    }
    if (m_phase == Phase::Running && reconnectAfterLoss(text))
        return;
    fail(ConnectionFailed, diagnostic(text));
}

template <typename F>
void Runner::entry(F &&work)
{
    try {
        work();
    } catch (...) {
        failed(std::current_exception());
    }
}

void Runner::start()
{
    m_phase = Phase::Connecting;
    // A sink that cannot even begin ends the run before anything connects.
    if (!m_record.begin(nowNs()))
        return;
    if (m_input)
        m_input->start();
    m_connectLimit.start();
    try {
        m_socket.SetHost(m_options.host);
        m_socket.SetPort(m_options.port);
        m_socket.Open();
    } catch (const exceptions::Exception &e) {
        fail(ConnectionFailed, diagnostic(e.Message()));
    }
}

void Runner::interrupt(int signalNumber)
{
    const QString text = m_record.interrupted(signalNumber);
    if (!text.isEmpty())
        endExpect(text);
    switch (m_phase) {
    case Phase::Idle:
    case Phase::Connecting:
    case Phase::Reconnecting:
        finish();
        break;
    case Phase::Running:
        stopTimers();
        beginQuiet();
        break;
    case Phase::Quiet:
        closeNow();
        break;
    case Phase::Lost:
    case Phase::Closing:
    case Phase::Done:
        break;
    }
}

void Runner::endExpect(const QString &text)
{
    if (!m_expecting)
        return;
    const qint64 index = *m_expecting;
    m_expecting.reset();
    m_record.expectEnded(index, secondsBetween(m_stepStartNs, nowNs()), text);
}

void Runner::targetNextExpect()
{
    // Within one round of the steps from the next one: the steps repeat.
    const qint64 end = qMin(m_steps.total(), m_next + m_steps.size());
    for (qint64 i = m_next; i < end; ++i) {
        if (const auto *expect = std::get_if<ExpectStep>(&m_steps.at(i).action)) {
            m_matcher.setTarget(expect->text);
            m_targeting = true;
            noteMatch();
            return;
        }
    }
    m_matcher.setTarget({});
    m_targeting = false;
}

void Runner::runSteps()
{
    // A long run of sends yields to the event loop now and then, so that replies are read and
    // a signal is heard.
    for (int budget = 64; m_phase == Phase::Running && m_next < m_steps.total(); --budget) {
        if (budget == 0) {
            m_advance.start();
            return;
        }
        m_current = m_next;
        if (m_input) {
            m_steps.forgetBefore(m_next);
            if (m_steps.total() - m_next < followAhead / 2)
                m_input->setPaused(false);
        }
        if (!runStep(m_next++))
            return;
        m_current = -1;
    }
    if (m_phase == Phase::Running && m_next == m_steps.total())
        stepsRanOut();
}

// False when the send failed and the run is ending.
bool Runner::send(QByteArrayView bytes)
{
    try {
        m_lastSendNs = nowNs();
        m_socket.SendBytes(bytes);
    } catch (const exceptions::Exception &e) {
        fail(ConnectionFailed, diagnostic(e.Message()));
    }
    return m_phase == Phase::Running;
}

// Returns false when the step goes on after this call (a wait, an expect not met yet) or
// the run cannot go on.
bool Runner::runStep(qint64 index)
{
    const Step &step = m_steps.at(index);
    if (const auto *command = std::get_if<CommandStep>(&step.action)) {
        commands::compose(command->command, m_seq, command->fields, m_commandText);
        m_codec.encode(m_commandText, m_commandBytes);
        if (!send(m_commandBytes))
            return false;
        m_record.sent(index, m_commandBytes, m_commandText);
        return m_phase == Phase::Running;
    }
    if (const auto *sendStep = std::get_if<SendStep>(&step.action)) {
        if (!send(sendStep->bytes))
            return false;
        m_record.sentBytes(index, sendStep->bytes);
        return m_phase == Phase::Running;
    }
    if (const auto *wait = std::get_if<WaitStep>(&step.action)) {
        m_waitTimer.start(wait->milliseconds);
        return false;
    }
    if (std::holds_alternative<ReconnectStep>(step.action)) {
        beginReconnect(index);
        return false;
    }
    const auto &expect = std::get<ExpectStep>(step.action);
    m_record.expectBegun(index);
    const qint64 startNs = nowNs();
    if (m_matcher.met()) {
        expectMet(index, startNs);
        return m_phase == Phase::Running;
    }
    m_expecting = index;
    m_stepStartNs = startNs;
    limitExpect(startNs + qint64(expect.withinMs) * 1000000);
    return false;
}

void Runner::limitExpect(qint64 deadlineNs)
{
    m_expectDeadlineNs = deadlineNs;
    if (!m_expectLimit.isActive() || deadlineNs < m_expectLimitDueNs)
        startExpectLimit(nowNs());
}

void Runner::startExpectLimit(qint64 fromNs)
{
    // Rounded up: the timer never fires before the deadline.
    const qint64 ms = qMax<qint64>(0, (m_expectDeadlineNs - fromNs + 999999) / 1000000);
    m_expectLimit.start(int(ms));
    m_expectLimitDueNs = fromNs + ms * 1000000;
}

// The timer may have been started for an expect met since: the one waiting now may have time left.
void Runner::expectLimitReached()
{
    if (!m_expecting)
        return;
    const qint64 now = nowNs();
    if (now < m_expectDeadlineNs)
        startExpectLimit(now);
    else
        expectTimedOut();
}

void Runner::readReady()
{
    const QByteArrayView bytes = m_socket.ReceiveBytes();
    if (bytes.isEmpty())
        return;
    m_lastReadNs = nowNs();
    m_sendBeforeLastReadNs = m_lastSendNs;
    m_decoder.decode(bytes, m_receivedText);
    m_record.received(bytes, m_receivedText);
    if (m_receivedText.isEmpty() || m_phase == Phase::Done)
        return;
    m_matcher.feed(m_receivedText);
    noteMatch();
    if (m_phase == Phase::Quiet)
        m_quietTimer.start();
    if (m_expecting && m_phase == Phase::Running && m_matcher.met()) {
        const qint64 index = *m_expecting;
        m_expecting.reset();
        m_current = -1;
        expectMet(index, m_stepStartNs);
        if (m_phase != Phase::Running)
            return;
        // After the last step the gateway may close at once: the script has ended by then.
        if (m_next == m_steps.total())
            stepsRanOut();
        else
            // Right away, not on the next pass of the event loop: the wait for the reply was
            // the pass.
            runSteps();
    }
}

// The match the matcher holds was completed by the last read, whenever the expect step comes.
void Runner::noteMatch()
{
    if (m_matcher.met() && m_matchReadNs < 0) {
        m_matchReadNs = m_lastReadNs;
        m_matchSendNs = m_sendBeforeLastReadNs;
    }
}

void Runner::expectMet(qint64 index, qint64 stepStartNs)
{
    // Text that came before the step began met it at once.
    m_record.expectMet(index, qMax<qint64>(0, m_matchReadNs - stepStartNs) / 1e9, m_matchReadNs - m_matchSendNs);
    m_matcher.consume();
    m_matchReadNs = -1;
    targetNextExpect();
}

void Runner::disconnected()
{
    switch (m_phase) {
    case Phase::Running:
        if (reconnectAfterLoss(u"the gateway closed the connection"_s))
            break;
        // An error that closed the connection is reported by the exception that follows;
        // a plain close by the gateway is reported from the event loop.
        m_gatewayClosed = true;
        m_phase = Phase::Lost;
        stopTimers();
        exceptions::postGuarded(this, [this] {
            entry([this] {
                if (m_phase == Phase::Lost)
                    fail(ConnectionFailed, diagnostic(u"the gateway closed the connection"));
            });
        });
        break;
    case Phase::Quiet:
        // The gateway closing after the last step is the normal end. Unsent bytes are only
        // known once the socket is released, after this notification.
        m_gatewayClosed = true;
        closeSoon();
        break;
    default:
        break;
    }
}

void Runner::expectTimedOut()
{
    const qint64 index = *m_expecting;
    m_expecting.reset();
    const QString text = m_record.expectTimedOut(index, secondsBetween(m_stepStartNs, nowNs()), m_matcher.receivedTail(),
                                                 m_matcher.receivedCount());
    if (!m_options.keepGoing) {
        fail(ExpectTimedOut, text);
        return;
    }
    m_record.setStatus(ExpectTimedOut);
    m_record.message(text);
    if (m_phase != Phase::Running)
        return;
    // What came so far is let go: the next expect covers what comes from now on.
    m_current = -1;
    m_matcher.discard();
    m_matchReadNs = -1;
    targetNextExpect();
    if (m_next == m_steps.total())
        stepsRanOut();
    else
        m_advance.start();
}

void Runner::beginQuiet()
{
    if (m_input)
        m_input->stop();
    m_phase = Phase::Quiet;
    emit scriptEnded();
    m_quietTimer.start();
    m_quietLimit.start();
}

void Runner::closeSoon()
{
    if (m_input)
        m_input->stop();
    m_phase = Phase::Closing;
    stopTimers();
    m_closeTimer.start();
}

void Runner::closeNow()
{
    if (m_phase == Phase::Done)
        return;
    m_phase = Phase::Closing;
    stopTimers();
    try {
        // Reads off what the gateway sent before the close; that is shown before the end.
        m_socket.Close();
    } catch (const exceptions::Exception &e) {
        m_record.setStatus(ConnectionFailed);
        m_record.message(diagnostic(e.Message()));
    }
    finish();
}

void Runner::stopTimers()
{
    for (QTimer *timer : {&m_advance, &m_waitTimer, &m_expectLimit, &m_quietTimer, &m_quietLimit, &m_closeTimer,
                          &m_connectLimit, &m_reconnectWait})
        timer->stop();
}

void Runner::finish()
{
    if (m_phase == Phase::Done)
        return;
    m_phase = Phase::Done;
    stopTimers();
    // A character cut off by the end of the connection still shows, as replacement marks.
    const QString incomplete = m_decoder.flush();
    if (!incomplete.isEmpty())
        m_record.received({}, incomplete);
    if (m_input)
        m_input->stop();
    if (m_everConnected)
        m_record.disconnected(m_gatewayClosed ? u"the gateway closed the connection"_s
                                              : u"the run closed the connection"_s);
    const int status = m_record.finish(m_steps.runsBefore(m_next), nowNs());
    // Queued: start() may end the run before the event loop that waits for it runs.
    exceptions::postGuarded(this, [this, status] { emit finished(status); });
}

void Runner::fail(int status, const QString &text, std::optional<int> line)
{
    if (m_phase == Phase::Done)
        return;
    const bool scriptDone = m_phase == Phase::Quiet || m_phase == Phase::Closing;
    m_record.failed(status, text, scriptDone, line);
    if (status == ConnectionFailed
        && (m_phase == Phase::Running || m_phase == Phase::Lost || m_phase == Phase::Reconnecting)) {
        const qint64 at = m_current >= 0 ? m_current : m_next;
        if (at < m_steps.total())
            m_record.message(u"%1 the script ended here: the connection was lost"_s.arg(m_steps.where(at)));
    }
    endExpect(text.isEmpty() ? diagnostic(u"the run ended: standard output went away") : text);
    if (m_phase == Phase::Idle || m_phase == Phase::Connecting)
        finish();
    else
        closeSoon();
}

void Runner::unsent(qsizetype bytes)
{
    m_record.setStatus(ConnectionFailed);
    const QString text = diagnostic(bytes == 1 ? u"1 byte was not sent: the connection closed"_s
                                               : u"%1 bytes were not sent: the connection closed"_s.arg(bytes));
    m_record.connectionLost(text);
    m_record.message(text);
    m_record.error(text);
}

void Runner::outputFailed(const QString &text)
{
    if (m_phase != Phase::Done) {
        // The run ends as after any other failure: the steps stop and the connection closes.
        fail(OutputFailed, text);
        return;
    }
    // While the run ends: its status is not decided yet.
    m_record.setStatus(OutputFailed);
    if (!text.isEmpty())
        m_record.message(text);
}

} // namespace runner
