#include "Runner.h"

#include "exceptions/Exceptions.h"
#include "exceptions/Guard.h"

#include <csignal>
#include <cstring>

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
      m_shown(m_codec)
{
    setUp(m_advance, 0);
    setUp(m_quietTimer, quietMs);
    setUp(m_quietLimit, longestQuietWaitMs);
    setUp(m_closeTimer, 0);
    m_stepTimer.setSingleShot(true);
    m_stepTimer.setTimerType(Qt::PreciseTimer);
    exceptions::connectGuarded(&m_advance, &QTimer::timeout, this, &Runner::runSteps);
    exceptions::connectGuarded(&m_stepTimer, &QTimer::timeout, this, [this] {
        if (m_expecting) {
            expectTimedOut();
        } else {
            m_current = -1;
            runSteps();
        }
    });
    exceptions::connectGuarded(&m_quietTimer, &QTimer::timeout, this, &Runner::closeNow);
    exceptions::connectGuarded(&m_quietLimit, &QTimer::timeout, this, &Runner::closeNow);
    exceptions::connectGuarded(&m_closeTimer, &QTimer::timeout, this, &Runner::closeNow);

    m_socket.OnConnect = [this] {
        m_phase = Phase::Running;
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
        message(diagnostic(u"stopped by %1"_s.arg(signalNumber == SIGINT    ? u"SIGINT"_s
                                                  : signalNumber == SIGTERM ? u"SIGTERM"_s
                                                                            : QString::number(signalNumber))));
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
    for (qsizetype i = m_next; i < m_steps.size(); ++i) {
        if (const auto *expect = std::get_if<ExpectStep>(&m_steps[i].action)) {
            m_matcher.setTarget(expect->text);
            return;
        }
    }
    m_matcher.setTarget({});
}

void Runner::runSteps()
{
    // A long run of sends yields to the event loop now and then, so that replies are read and
    // a signal is heard.
    for (int budget = 64; m_phase == Phase::Running && m_next < m_steps.size(); --budget) {
        if (budget == 0) {
            m_advance.start();
            return;
        }
        m_current = m_next;
        if (!runStep(m_steps[m_next++]))
            return;
        m_current = -1;
    }
    if (m_phase == Phase::Running)
        beginQuiet();
}

// Returns false when the step goes on after this call (a wait, an expect not met yet) or
// the run cannot go on.
bool Runner::runStep(const Step &step)
{
    auto send = [this](QByteArrayView bytes) {
        try {
            m_socket.SendBytes(bytes);
            return true;
        } catch (const exceptions::Exception &e) {
            fail(ConnectionFailed, diagnostic(e.Message()));
            return false;
        }
    };
    if (const auto *command = std::get_if<CommandStep>(&step.action)) {
        const QString text = commands::compose(command->command, m_seq, command->fields);
        if (!send(m_codec.encode(text)))
            return false;
        if (!m_options.raw && !m_outputFailed)
            transcribe(m_transcript.sent(text));
        return m_phase == Phase::Running;
    }
    if (const auto *sendStep = std::get_if<SendStep>(&step.action)) {
        if (!send(sendStep->bytes))
            return false;
        if (!m_options.raw && !m_outputFailed)
            transcribe(m_transcript.sent(m_sentDecoder.decode(sendStep->bytes) + m_sentDecoder.flush()));
        return m_phase == Phase::Running;
    }
    if (const auto *wait = std::get_if<WaitStep>(&step.action)) {
        m_stepTimer.start(wait->milliseconds);
        return false;
    }
    const auto &expect = std::get<ExpectStep>(step.action);
    if (m_matcher.met()) {
        m_matcher.consume();
        targetNextExpect();
        return true;
    }
    m_expecting = m_next - 1;
    m_stepTimer.start(expect.withinMs);
    return false;
}

void Runner::readReady()
{
    const QByteArrayView bytes = m_socket.ReceiveBytes();
    if (bytes.isEmpty())
        return;
    if (m_options.raw && !m_outputFailed)
        transcribe(writeAll(m_options.outputFd, bytes));
    const QString text = m_decoder.decode(bytes);
    if (text.isEmpty())
        return;
    if (!m_options.raw && !m_outputFailed)
        transcribe(m_transcript.received(text));
    m_matcher.feed(text);
    if (m_phase == Phase::Quiet)
        m_quietTimer.start();
    if (m_expecting && m_phase == Phase::Running && m_matcher.met()) {
        m_matcher.consume();
        m_expecting.reset();
        m_current = -1;
        m_stepTimer.stop();
        targetNextExpect();
        // After the last step the gateway may close at once: the script has ended by then.
        if (m_next == m_steps.size())
            beginQuiet();
        else
            m_advance.start();
    }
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

void Runner::expectTimedOut()
{
    const Step &step = m_steps[*m_expecting];
    const auto &expect = std::get<ExpectStep>(step.action);
    m_expecting.reset();
    const QStringView tail = m_matcher.receivedTail();
    QString received = m_shown.quoted(tail, tail.size());
    if (m_matcher.receivedCount() > tail.size())
        received = u"%1 characters, ending in %2"_s.arg(m_matcher.receivedCount()).arg(received);
    else if (tail.isEmpty())
        received = u"nothing"_s;
    fail(ExpectTimedOut, u"%1 expected %2 within %3; received since the previous expect: %4"_s.arg(
                             lineRef(step.line), m_shown.quoted(expect.text), durationText(expect.withinMs), received));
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

void Runner::finish()
{
    if (m_phase == Phase::Done)
        return;
    m_phase = Phase::Done;
    stopTimers();
    // A character cut off by the end of the connection still shows, as replacement marks.
    const QString incomplete = m_decoder.flush();
    if (!incomplete.isEmpty() && !m_options.raw && !m_outputFailed)
        transcribe(m_transcript.received(incomplete));
    const int status = m_signalStatus ? *m_signalStatus : m_status.value_or(Success);
    // Queued: start() may end the run before the event loop that waits for it runs.
    exceptions::postGuarded(this, [this, status] { emit finished(status); });
}

void Runner::stopTimers()
{
    for (QTimer *timer : {&m_advance, &m_stepTimer, &m_quietTimer, &m_quietLimit, &m_closeTimer})
        timer->stop();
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
    if (status == ConnectionFailed && (m_phase == Phase::Running || m_phase == Phase::Lost)) {
        const qsizetype at = m_current >= 0 ? m_current : m_next;
        if (at < m_steps.size())
            message(u"%1 the script ended here: the connection was lost"_s.arg(lineRef(m_steps[at].line)));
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
    message(diagnostic(bytes == 1 ? u"1 byte was not sent: the connection closed"_s
                                  : u"%1 bytes were not sent: the connection closed"_s.arg(bytes)));
}

void Runner::transcribe(WriteError written)
{
    if (written)
        outputFailed(written);
}

void Runner::outputFailed(WriteError error)
{
    if (m_outputFailed)
        return;
    m_outputFailed = true;
    const QString text = outputFailureMessage(error).value_or(QString());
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

QString Runner::lineRef(int line) const
{
    return u"%1:%2:"_s.arg(m_options.scriptName, QString::number(line));
}

} // namespace runner
