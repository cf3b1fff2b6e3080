/*
 * Turns a run's sends, reads and reconnect events into timestamped Transcript lines. In raw mode
 * only the received bytes go out, straight through the transcript's Output, and the other events
 * report success without writing.
 */
#include "TranscriptSink.h"

#include <cerrno>
#include <unistd.h>

namespace runner {

std::optional<QString> TranscriptSink::failureText(WriteError error) const
{
    // Limited as the events are where it goes to standard error beside them.
    const Output &output = m_transcript.output();
    if (error.code != ETIMEDOUT)
        return std::nullopt;
    return nothingReadMessage(output.fd() == STDERR_FILENO ? u"standard error" : u"standard output", u"the transcript",
                              output.limit());
}

WriteError TranscriptSink::sent(qint64, QByteArrayView, QStringView text)
{
    if (m_raw)
        return {};
    return m_transcript.sent(text);
}

WriteError TranscriptSink::received(QByteArrayView bytes, QStringView text)
{
    // Past the transcript's formatting and codec, so the bytes leave unchanged and without a
    // timestamp.
    if (m_raw)
        return bytes.isEmpty() ? WriteError{} : m_transcript.output().write(bytes);
    // An empty text gets no line; the transcript would otherwise write a bare timestamp and '<'.
    return text.isEmpty() ? WriteError{} : m_transcript.received(text);
}

WriteError TranscriptSink::reconnecting(qint64, int attempt, int attempts)
{
    if (m_raw)
        return {};
    return m_transcript.noted(QStringLiteral("connecting again, attempt %1 of %2").arg(attempt).arg(attempts));
}

WriteError TranscriptSink::reconnectFailed(int attempt, const QString &why)
{
    if (m_raw)
        return {};
    return m_transcript.noted(QStringLiteral("attempt %1 failed: %2").arg(attempt).arg(why));
}

WriteError TranscriptSink::reconnected(double)
{
    if (m_raw)
        return {};
    return m_transcript.noted(u"connected");
}

} // namespace runner
