#include "TranscriptSink.h"

namespace runner {

WriteError TranscriptSink::sent(qint64, QByteArrayView, QStringView text)
{
    if (m_raw)
        return {};
    return m_transcript.sent(text);
}

WriteError TranscriptSink::received(QByteArrayView bytes, QStringView text)
{
    if (m_raw)
        return bytes.isEmpty() ? WriteError{} : writeAll(m_fd, bytes);
    return text.isEmpty() ? WriteError{} : m_transcript.received(text);
}

} // namespace runner
