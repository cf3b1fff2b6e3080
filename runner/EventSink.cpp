/*
 * Turns the run's callbacks into events of an EventLog, looking up the script line and the
 * expected text by step number. begin comes first: it opens the file, if there is one, and starts
 * the clock. Later events gather in the log and go out when the run calls flush, when they pile
 * up, or at the end. The write limit follows the longest expect, so that a slow reader gets at
 * least as long as the script itself may wait.
 */
#include "EventSink.h"

#include "Runner.h"

#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace runner {

using namespace Qt::StringLiterals;

// The members are set in the order the header declares them: m_path is moved into place before
// m_fd and m_ownsFd compare it, and m_fd before m_log takes it. A file's descriptor stays -1 until
// begin.
EventSink::EventSink(const StepList &steps, const RunOptions &options, QString path, int fd)
    : m_steps(steps),
      m_options(options),
      m_path(std::move(path)),
      m_fd(m_path == u"-" ? fd : -1),
      m_ownsFd(m_path != u"-"),
      m_log(m_fd, 0)
{
    m_log.setWriteLimit(defaultExpectMs);
}

EventSink::~EventSink()
{
    // Standard output belongs to the caller and stays open.
    if (m_ownsFd && m_fd >= 0)
        ::close(m_fd);
}

std::optional<QString> EventSink::failureText(WriteError error) const
{
    // Only the timeout has a text of its own here; for other errors the caller gets no text.
    if (error.code != ETIMEDOUT)
        return std::nullopt;
    return nothingReadMessage(m_path == u"-" ? u"standard output"_s : m_path, u"the events", m_log.writeLimit());
}

WriteError EventSink::begin()
{
    if (m_ownsFd) {
        // Written in place as the run goes, so that a harness can follow the file (or a FIFO).
        m_fd = ::open(QFile::encodeName(m_path).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (m_fd < 0)
            return {errno};
        m_log.setOutput(m_fd);
    }
    // Taken after the open, which for a FIFO blocks until a reader comes: that wait does not count
    // in "t".
    m_log.setStart(nowNs());
    // Steps known from the start: the longest of their limits.
    for (qint64 i = 0; !m_steps.follows() && i < m_steps.size(); ++i)
        noteLimit(i);
    m_log.start(QStringLiteral(QM_VERSION), m_options.host, m_options.port, m_options.scriptName);
    return m_log.flush();
}

void EventSink::noteLimit(qint64 step)
{
    // The limit only grows: from 2000, an expect of 5000 ms raises it to 5000 and a later one of
    // 1000 leaves it there. Other kinds of step are passed over.
    if (const auto *expect = std::get_if<ExpectStep>(&m_steps.at(step).action))
        m_log.setWriteLimit(qMax(m_log.writeLimit(), expect->withinMs));
}

const QString &EventSink::expectText(qint64 step) const
{
    return std::get<ExpectStep>(m_steps.at(step).action).text;
}

WriteError EventSink::connected(double)
{
    m_log.connected(std::nullopt);
    return written();
}

WriteError EventSink::sent(qint64 step, QByteArrayView bytes, QStringView text)
{
    m_log.sent(m_steps.at(step).line, text, bytes);
    return written();
}

WriteError EventSink::received(QByteArrayView bytes, QStringView text)
{
    m_log.received(text, bytes);
    return written();
}

WriteError EventSink::expectMet(qint64 step, double, double replyMs)
{
    // Milliseconds to nanoseconds, the log's unit: 1.5 becomes 1500000.
    m_log.expectMet(m_steps.at(step).line, expectText(step), qint64(replyMs * 1e6));
    return written();
}

WriteError EventSink::expectTimedOut(qint64 step, double, const QString &message)
{
    m_log.expectTimedOut(m_steps.at(step).line, expectText(step),
                         std::get<ExpectStep>(m_steps.at(step).action).withinMs, message);
    return written();
}

WriteError EventSink::error(std::optional<int> line, const QString &message)
{
    m_log.error(line, message);
    return written();
}

WriteError EventSink::reconnecting(qint64 step, int attempt, int attempts)
{
    // A negative step means that no step asked for the reconnection. The line is kept because
    // reconnectFailed and reconnected are not given the step.
    m_reconnectLine = step >= 0 ? std::optional<int>(m_steps.at(step).line) : std::nullopt;
    m_log.reconnecting(m_reconnectLine, attempt, attempts);
    return written();
}

WriteError EventSink::reconnectFailed(int, const QString &why)
{
    m_log.error(m_reconnectLine, why);
    return written();
}

WriteError EventSink::reconnected(double)
{
    m_log.connected(m_reconnectLine);
    // Cleared only after the event has used it; a failed attempt leaves it in place.
    m_reconnectLine.reset();
    return written();
}

WriteError EventSink::lost(qint64 step, const QString &message)
{
    m_log.disconnected(message, m_steps.at(step).line);
    return written();
}

WriteError EventSink::disconnected(const QString &reason)
{
    m_log.disconnected(reason);
    return written();
}

WriteError EventSink::ended(const RunEnd &end)
{
    m_log.end(end.status, {end.runs, end.met, end.timedOut, 0}, end.replyMs);
    // Flushed whatever the amount, so that the closing event does not wait for a later call.
    return m_log.flush();
}


WriteError EventSink::written()
{
    // A pass of the event loop that does not end (a long run of sends) still writes as it goes.
    return m_log.pending() >= 65536 ? m_log.flush() : WriteError{};
}

} // namespace runner
