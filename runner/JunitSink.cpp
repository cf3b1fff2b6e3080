/*
 * Turns the run's events into test cases of the report. Each decided expect is written at once and
 * moves m_next past its step, so that lost() and ended() can mark the expects still open as
 * skipped without reporting one twice. ended() writes the connection's case last and then finishes
 * the report.
 */
#include "JunitSink.h"

namespace runner {

using namespace Qt::StringLiterals;

WriteError JunitSink::connected(double seconds)
{
    // Only kept here: whether the connection's case passes is known in ended().
    m_connectedSeconds = seconds;
    return {};
}

WriteError JunitSink::expectMet(qint64 step, double seconds, double)
{
    m_next = step + 1;
    return m_report.passed(m_steps.caseName(step), seconds);
}

WriteError JunitSink::expectTimedOut(qint64 step, double seconds, const QString &message)
{
    m_next = step + 1;
    return m_report.failed(m_steps.caseName(step), seconds, message);
}

WriteError JunitSink::expectEnded(qint64 step, double seconds, const QString &message)
{
    m_next = step + 1;
    return m_report.error(m_steps.caseName(step), seconds, message);
}

// A case of its own, an error, so that a CI system shows it; the expects of that run's rest
// are skipped.
WriteError JunitSink::lost(qint64 step, const QString &message)
{
    // With m_next at 4 and the next run starting at 9, the expects among steps 4 to 8 are skipped
    // and m_next becomes 9.
    const qint64 end = qMin(m_steps.total(), m_steps.nextRunStart(step));
    for (qint64 i = m_next; i < end; ++i) {
        if (std::holds_alternative<ExpectStep>(m_steps.at(i).action)) {
            if (const WriteError error = m_report.skipped(m_steps.caseName(i)))
                return error;
        }
    }
    // Never moved back, or expects already reported would be written again.
    m_next = qMax(m_next, end);
    return m_report.error(m_steps.lossName(step), 0, message);
}

WriteError JunitSink::ended(const RunEnd &end)
{
    // Starts no earlier than the first step the list still keeps.
    for (qint64 i = qMax(m_next, m_steps.firstKept()); i < m_steps.total(); ++i) {
        if (std::holds_alternative<ExpectStep>(m_steps.at(i).action)) {
            if (const WriteError error = m_report.skipped(m_steps.caseName(i)))
                return error;
        }
    }
    const WriteError connection = end.connectionError.isEmpty()
                                      ? m_report.passed(u"connection"_s, m_connectedSeconds)
                                      : m_report.error(u"connection"_s, 0, end.connectionError);
    if (connection)
        return connection;
    return m_report.finish(end.seconds);
}

} // namespace runner
