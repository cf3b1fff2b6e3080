// The step engine's reconnecting phase: a reconnect step, or --reconnect after a loss, closes
// in order and makes bounded attempts to connect again; and the connect's own limit.
#include "Runner.h"

#include "exceptions/Exceptions.h"

namespace runner {

using namespace Qt::StringLiterals;

void Runner::beginReconnect(qint64 step)
{
    m_phase = Phase::Reconnecting;
    stopTimers();
    m_reconnectStep = step;
    m_attempt = 0;
    // The close too, from the event loop: this step may run from the socket's own notification.
    m_reconnectWait.start(0);
}

bool Runner::reconnectAfterLoss(const QString &text)
{
    if (!m_options.reconnect)
        return false;
    const qint64 at = m_current >= 0 ? m_current : qMax<qint64>(0, m_next - 1);
    const qint64 next = m_steps.nextRunStart(at);
    // A loss in the last run ends it as it would without --reconnect.
    if (next >= m_steps.total())
        return false;
    stopTimers();
    m_phase = Phase::Reconnecting;
    endExpect(diagnostic(text));
    lostUntilRun(at, text, next);
    return true;
}

void Runner::lostUntilRun(qint64 at, const QString &why, qint64 next)
{
    m_record.lost(at, u"%1 %2; connecting again for run %3"_s.arg(m_steps.where(at), why).arg(m_steps.runOf(next)));
    m_next = next;
    m_current = -1;
    m_matcher.discard();
    m_matchReadNs = -1;
    m_reconnectStep = -1;
    m_attempt = 0;
    m_reconnectWait.start(0);
}

void Runner::attemptConnect()
{
    if (m_phase != Phase::Reconnecting)
        return;
    if (m_socket.Active()) {
        // In order: what the gateway sent before the close is read off and shown. A connection
        // an error left open is closed too: Open does nothing while it is.
        try {
            m_socket.Close();
        } catch (const exceptions::Exception &e) {
            m_record.message(diagnostic(e.Message()));
        }
        const QString incomplete = m_decoder.flush();
        if (!incomplete.isEmpty())
            m_record.received({}, incomplete);
        if (m_phase != Phase::Reconnecting)
            return;
    }
    ++m_attempt;
    m_record.reconnecting(m_reconnectStep, m_attempt, reconnectAttempts);
    if (m_phase != Phase::Reconnecting)
        return;
    m_connectLimit.start();
    try {
        m_socket.Open();
    } catch (const exceptions::Exception &e) {
        attemptFailed(e.Message());
    }
}

void Runner::attemptFailed(const QString &why)
{
    if (m_phase != Phase::Reconnecting)
        return;
    m_connectLimit.stop();
    m_record.reconnectFailed(m_attempt, why);
    if (m_phase != Phase::Reconnecting)
        return;
    if (m_attempt < reconnectAttempts) {
        m_reconnectWait.start(reconnectWaitMs(m_attempt));
        return;
    }
    const qint64 step = m_reconnectStep;
    const QString given = u"no connection after %1 attempts: %2"_s.arg(reconnectAttempts).arg(why);
    if (step >= 0 && m_options.keepGoing && m_steps.nextRunStart(step) < m_steps.total()) {
        // Counted, and the next run connects anew.
        lostUntilRun(step, given, m_steps.nextRunStart(step));
        return;
    }
    fail(ConnectionFailed, step >= 0 ? u"%1 %2"_s.arg(m_steps.where(step), given) : diagnostic(given));
}

void Runner::connectTimedOut()
{
    const QString text = u"%1:%2: not connected within %3 (--connect-timeout)"_s.arg(
        m_options.host, QString::number(m_options.port), durationText(m_options.connectTimeoutMs));
    if (m_phase == Phase::Reconnecting)
        attemptFailed(text);
    else if (m_phase == Phase::Connecting)
        fail(ConnectionFailed, diagnostic(text));
}

} // namespace runner
