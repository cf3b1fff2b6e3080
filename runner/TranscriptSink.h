#pragma once

#include "RecordSink.h"
#include "Transcript.h"

namespace runner {

// Standard output's share of the record: the transcript's lines, or with --raw the received
// bytes as they came.
class TranscriptSink : public RecordSink
{
public:
    TranscriptSink(int fd, const gateway::Codec &codec, bool raw) : m_fd(fd), m_raw(raw), m_transcript(fd, codec) {}

    QString output() const override { return {}; }
    bool showsTraffic() const override { return true; }
    WriteError sent(qint64 step, QByteArrayView bytes, QStringView text) override;
    WriteError received(QByteArrayView bytes, QStringView text) override;

private:
    int m_fd;
    bool m_raw;
    Transcript m_transcript;
};

} // namespace runner
