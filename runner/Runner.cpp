#include "Runner.h"

#include "exceptions/Exceptions.h"
#include "exceptions/Guard.h"
#include "link/SocketErrors.h"

#include <csignal>
#include <cstring>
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

QString durationText(int milliseconds)
{
    if (milliseconds % 1000 == 0)
        return u"%1s"_s.arg(milliseconds / 1000);
    return u"%1ms"_s.arg(milliseconds);
}

qint64 nowNs()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return qint64(now.tv_sec) * 1000000000 + now.tv_nsec;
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

Runner::Runner(QList<Step> steps, RunOptions options, const gateway::Codec &codec, QObject *parent)
    : QObject(parent),
      m_steps(std::move(steps)),
      m_options(std::move(options)),
      m_codec(codec),
      m_decoder(m_codec.decoder()),
      m_sentDecoder(m_codec.decoder()),
      m_socket(m_codec),
      m_transcript(m_options.outputFd, m_codec),
      m_total(qint64(m_steps.size()) * qMax(1, m_options.repeat)),
      m_utf8(m_codec.charset() == "UTF-8"),
      m_transcribing(!m_options.raw && !m_options.quiet),
      m_shown(m_codec)
{
    setUp(m_advance, 0);
    setUp(m_quietTimer, quietMs);
    setUp(m_quietLimit, longestQuietWaitMs);
    setUp(m_closeTimer, 0);
    setUp(m_waitTimer, 0);
    setUp(m_expectLimit, 0);
    exceptions::connectGuarded(&m_advance, &QTimer::timeout, this, &Runner::runSteps);
    exceptions::connectGuarded(&m_waitTimer, &QTimer::timeout, this, [this] {
        m_current = -1;
        runSteps();
    });
    exceptions::connectGuarded(&m_expectLimit, &QTimer::timeout, this, &Runner::expectLimitReached);
    exceptions::connectGuarded(&m_quietTimer, &QTimer::timeout, this, &Runner::closeNow);
    exceptions::connectGuarded(&m_quietLimit, &QTimer::timeout, this, &Runner::closeNow);
    exceptions::connectGuarded(&m_closeTimer, &QTimer::timeout, this, &Runner::closeNow);

    m_socket.OnConnect = [this] {
        m_phase = Phase::Running;
        m_connectedNs = m_lastSendNs = nowNs();
        emit connected();
        targetNextExpect();
        m_advance.start();
    };
    m_socket.OnRead = [this] { readReady(); };
    m_socket.OnDisconnect = [this] { disconnected(); };
    m_socket.OnUnsent = [this](qsizetype bytes) { unsent(bytes); };
    // The socket's errors reach us as the exceptions that follow its error notification.
    exceptions::setExceptionHandler(
        [this](std::exception_ptr error) { fail(ConnectionFailed, diagnostic(exceptionMessage(error))); });
}

Runner::~Runner()
{
    exceptions::setExceptionHandler({});
}

void Runner::start()
{
    m_phase = Phase::Connecting;
    m_startNs = nowNs();
    if (!m_options.junitPath.isEmpty()) {
        // A report that cannot even begin ends the run before anything connects.
        if (const WriteError error = m_report.open(m_options.junitPath, m_options.scriptName)) {
            outputFailed(m_options.junitPath, error);
            return;
        }
    }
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
    if (!m_signalStatus) {
        m_signalStatus = 128 + signalNumber;
        const QString text = diagnostic(u"stopped by %1"_s.arg(signalNumber == SIGINT    ? u"SIGINT"_s
                                                               : signalNumber == SIGTERM ? u"SIGTERM"_s
                                                                                         : QString::number(signalNumber)));
        message(text);
        if (m_connectionError.isEmpty())
            m_connectionError = text;
        if (m_expecting && m_report.isOpen() && !m_reportFailed) {
            reported(m_report.error(caseName(*m_expecting), secondsBetween(m_stepStartNs, nowNs()), text));
            m_reportNext = *m_expecting + 1;
        }
    }
    switch (m_phase) {
    case Phase::Idle:
    case Phase::Connecting:
        finish();
        break;
    case Phase::Running:
        stopTimers();
        m_expecting.reset();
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

void Runner::targetNextExpect()
{
    // Within one round of the steps from the next one: the steps repeat.
    const qint64 end = qMin(m_total, m_next + m_steps.size());
    for (qint64 i = m_next; i < end; ++i) {
        if (const auto *expect = std::get_if<ExpectStep>(&stepAt(i).action)) {
            m_matcher.setTarget(expect->text);
            noteMatch();
            return;
        }
    }
    m_matcher.setTarget({});
}

void Runner::runSteps()
{
    // A long run of sends yields to the event loop now and then, so that replies are read and
    // a signal is heard.
    for (int budget = 64; m_phase == Phase::Running && m_next < m_total; --budget) {
        if (budget == 0) {
            m_advance.start();
            return;
        }
        m_current = m_next;
        if (!runStep(m_next++))
            return;
        m_current = -1;
    }
    if (m_phase == Phase::Running)
        beginQuiet();
}

bool Runner::send(QByteArrayView bytes)
{
    try {
        m_lastSendNs = nowNs();
        m_socket.SendBytes(bytes);
        return true;
    } catch (const exceptions::Exception &e) {
        fail(ConnectionFailed, diagnostic(e.Message()));
        return false;
    }
}

// Returns false when the step goes on after this call (a wait, an expect not met yet) or
// the run cannot go on.
bool Runner::runStep(qint64 index)
{
    const Step &step = stepAt(index);
    if (const auto *command = std::get_if<CommandStep>(&step.action)) {
        commands::compose(command->command, m_seq, command->fields, m_commandText);
        if (!send(commandBytes(m_commandText)))
            return false;
        if (m_transcribing)
            transcribe(m_transcript.sent(m_commandText));
        return m_phase == Phase::Running;
    }
    if (const auto *sendStep = std::get_if<SendStep>(&step.action)) {
        if (!send(sendStep->bytes))
            return false;
        if (m_transcribing)
            transcribe(m_transcript.sent(m_sentDecoder.decode(sendStep->bytes) + m_sentDecoder.flush()));
        return m_phase == Phase::Running;
    }
    if (const auto *wait = std::get_if<WaitStep>(&step.action)) {
        m_waitTimer.start(wait->milliseconds);
        return false;
    }
    const auto &expect = std::get<ExpectStep>(step.action);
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

QByteArrayView Runner::commandBytes(const QString &text)
{
    if (!m_utf8)
        return m_commandBytes = m_codec.encode(text);
    // A command is ASCII but for its fields, and ASCII is its own UTF-8: copied into a buffer
    // that the next command uses again. UTF-8 needs no converter of its own either: opening
    // one costs more than the rest of a press.
    char16_t all = 0;
    for (const QChar c : text)
        all |= c.unicode();
    if (all >= 0x80)
        return m_commandBytes = text.toUtf8();
    m_commandBytes.resize(text.size());
    char *out = m_commandBytes.data();
    for (const QChar c : text)
        *out++ = char(c.unicode());
    return m_commandBytes;
}

void Runner::readReady()
{
    const QByteArrayView bytes = m_socket.ReceiveBytes();
    if (bytes.isEmpty())
        return;
    m_lastReadNs = nowNs();
    m_sendBeforeLastReadNs = m_lastSendNs;
    if (m_options.raw && !m_outputFailed)
        transcribe(writeAll(m_options.outputFd, bytes));
    m_decoder.decode(bytes, m_receivedText);
    if (m_receivedText.isEmpty())
        return;
    if (m_transcribing)
        transcribe(m_transcript.received(m_receivedText));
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
        if (m_next == m_total)
            beginQuiet();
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
    ++m_met;
    m_replyTimes.add(m_matchReadNs - m_matchSendNs);
    if (m_report.isOpen() && !m_reportFailed) {
        // Text that came before the step began met it at once.
        reported(m_report.passed(caseName(index), qMax<qint64>(0, m_matchReadNs - stepStartNs) / 1e9));
        m_reportNext = index + 1;
    }
    m_matcher.consume();
    m_matchReadNs = -1;
    targetNextExpect();
}

void Runner::disconnected()
{
    switch (m_phase) {
    case Phase::Running:
        // An error that closed the connection is reported by the exception that follows;
        // a plain close by the gateway is reported from the event loop.
        m_phase = Phase::Lost;
        stopTimers();
        exceptions::postGuarded(this, [this] {
            if (m_phase == Phase::Lost)
                fail(ConnectionFailed, diagnostic(u"the gateway closed the connection"));
        });
        break;
    case Phase::Quiet:
        // The gateway closing after the last step is the normal end. Unsent bytes are only
        // known once the socket is released, after this notification.
        closeSoon();
        break;
    default:
        break;
    }
}

QString Runner::timedOutText(qint64 index, const VisibleText &shown) const
{
    const auto &expect = std::get<ExpectStep>(stepAt(index).action);
    const QStringView tail = m_matcher.receivedTail();
    QString received = shown.quoted(tail, tail.size());
    if (m_matcher.receivedCount() > tail.size())
        received = u"%1 characters, ending in %2"_s.arg(m_matcher.receivedCount()).arg(received);
    else if (tail.isEmpty())
        received = u"nothing"_s;
    return u"%1 expected %2 within %3; received since the previous expect: %4"_s.arg(
        where(index), shown.quoted(expect.text), durationText(expect.withinMs), received);
}

void Runner::expectTimedOut()
{
    const qint64 index = *m_expecting;
    m_expecting.reset();
    ++m_timedOut;
    const QString text = timedOutText(index, m_shown);
    if (m_report.isOpen() && !m_reportFailed) {
        // The report is UTF-8 whatever the locale: it quotes with the pictures.
        reported(m_report.failed(caseName(index), secondsBetween(m_stepStartNs, nowNs()),
                                 m_shown.escapes() ? timedOutText(index, VisibleText()) : text));
        m_reportNext = index + 1;
    }
    if (!m_options.keepGoing) {
        fail(ExpectTimedOut, text);
        return;
    }
    if (!m_status)
        m_status = ExpectTimedOut;
    message(text);
    if (m_phase != Phase::Running)
        return;
    // What came so far is let go: the next expect covers what comes from now on.
    m_current = -1;
    m_matcher.discard();
    m_matchReadNs = -1;
    targetNextExpect();
    if (m_next == m_total)
        beginQuiet();
    else
        m_advance.start();
}

void Runner::beginQuiet()
{
    m_phase = Phase::Quiet;
    emit scriptEnded();
    m_quietTimer.start();
    m_quietLimit.start();
}

void Runner::closeSoon()
{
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
        if (!m_status)
            m_status = ConnectionFailed;
        message(diagnostic(e.Message()));
    }
    finish();
}

void Runner::stopTimers()
{
    for (QTimer *timer : {&m_advance, &m_waitTimer, &m_expectLimit, &m_quietTimer, &m_quietLimit, &m_closeTimer})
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
    if (!incomplete.isEmpty() && m_transcribing)
        transcribe(m_transcript.received(incomplete));
    if (m_options.summary) {
        const qint64 runs = m_steps.isEmpty() ? 0 : (m_next + m_steps.size() - 1) / m_steps.size();
        message(diagnostic(u"runs %1, expects met %2, timed out %3; reply times in ms: %4"_s.arg(runs)
                               .arg(m_met)
                               .arg(m_timedOut)
                               .arg(m_replyTimes.summary())));
    }
    if (m_report.isOpen() && !m_reportFailed)
        reportSkippedAndConnection();
    const int status = m_signalStatus ? *m_signalStatus : m_status.value_or(Success);
    // Queued: start() may end the run before the event loop that waits for it runs.
    exceptions::postGuarded(this, [this, status] { emit finished(status); });
}

void Runner::reportSkippedAndConnection()
{
    for (qint64 i = m_reportNext; i < m_total && !m_reportFailed; ++i) {
        if (std::holds_alternative<ExpectStep>(stepAt(i).action))
            reported(m_report.skipped(caseName(i)));
    }
    if (m_reportFailed)
        return;
    if (m_connectionError.isEmpty())
        reported(m_report.passed(u"connection"_s, m_connectedNs < 0 ? 0 : secondsBetween(m_startNs, m_connectedNs)));
    else
        reported(m_report.error(u"connection"_s, 0, m_connectionError));
    if (!m_reportFailed)
        reported(m_report.finish(secondsBetween(m_startNs, nowNs())));
}

void Runner::fail(int status, const QString &text)
{
    if (m_phase == Phase::Done)
        return;
    // After the last step a connection that ends, even by an error, has done its work; bytes
    // that it never sent are reported on their own.
    const bool scriptDone = m_phase == Phase::Quiet || m_phase == Phase::Closing;
    if (!m_status && !(scriptDone && status == ConnectionFailed))
        m_status = status;
    if (!text.isEmpty())
        message(text);
    if (status == ConnectionFailed && !scriptDone && m_connectionError.isEmpty())
        m_connectionError = text;
    if (status == ConnectionFailed && (m_phase == Phase::Running || m_phase == Phase::Lost)) {
        const qint64 at = m_current >= 0 ? m_current : m_next;
        if (at < m_total)
            message(u"%1 the script ended here: the connection was lost"_s.arg(where(at)));
    }
    // The expect that was waiting ends with the run.
    if (m_expecting && m_report.isOpen() && !m_reportFailed) {
        const qint64 index = *m_expecting;
        m_reportNext = index + 1;
        reported(m_report.error(caseName(index), secondsBetween(m_stepStartNs, nowNs()),
                                text.isEmpty() ? diagnostic(u"the run ended: standard output went away") : text));
    }
    m_expecting.reset();
    if (m_phase == Phase::Idle || m_phase == Phase::Connecting)
        finish();
    else
        closeSoon();
}

void Runner::unsent(qsizetype bytes)
{
    if (!m_status)
        m_status = ConnectionFailed;
    const QString text = diagnostic(bytes == 1 ? u"1 byte was not sent: the connection closed"_s
                                               : u"%1 bytes were not sent: the connection closed"_s.arg(bytes));
    if (m_connectionError.isEmpty())
        m_connectionError = text;
    message(text);
}

void Runner::transcribe(WriteError written)
{
    if (written)
        outputFailed(QString(), written);
}

void Runner::reported(WriteError written)
{
    if (written && !m_reportFailed) {
        m_reportFailed = true;
        outputFailed(m_options.junitPath, written);
    }
}

// output: the report's path, or empty for standard output.
void Runner::outputFailed(const QString &output, WriteError error)
{
    QString text;
    if (output.isEmpty()) {
        if (m_outputFailed)
            return;
        m_outputFailed = true;
        m_transcribing = false;
        text = outputFailureMessage(error).value_or(QString());
    } else {
        text = diagnostic(u"%1: %2"_s.arg(output, gateway::systemErrorText(error.code)));
    }
    if (m_phase != Phase::Done) {
        // The run ends as after any other failure: the steps stop and the connection closes.
        fail(OutputFailed, text);
        return;
    }
    // While the run ends: its status is not decided yet.
    if (!m_status)
        m_status = OutputFailed;
    if (!text.isEmpty())
        message(text);
}

void Runner::message(const QString &text)
{
    // Nothing else can tell of a standard error that fails; the status can.
    if (writeAll(m_options.errorFd, m_codec.encode(QString(text + u'\n'))) && !m_status)
        m_status = OutputFailed;
}

QString Runner::where(qint64 index) const
{
    const QString line = u"%1:%2:"_s.arg(m_options.scriptName, QString::number(stepAt(index).line));
    if (m_options.repeat > 1)
        return line + u" run %1:"_s.arg(index / m_steps.size() + 1);
    return line;
}

QString Runner::caseName(qint64 index) const
{
    const QString name = u"%1: expect %2"_s.arg(QString::number(stepAt(index).line),
                                                std::get<ExpectStep>(stepAt(index).action).text);
    if (m_options.repeat > 1)
        return u"run %1, "_s.arg(index / m_steps.size() + 1) + name;
    return name;
}

} // namespace runner
