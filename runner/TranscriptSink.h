#pragma once

#include "RecordSink.h"
#include "Transcript.h"

namespace runner {

// Standard output's share of the record: the transcript's lines, or with --raw the received
// bytes as they came.
class TranscriptSink : public RecordSink
{
public:
    TranscriptSink(Output output, const gateway::Codec &codec, bool raw) : m_raw(raw), m_transcript(output, codec) {}

    QString output() const override { return {}; }
    bool showsTraffic() const override { return true; }
    std::optional<QString> failureText(WriteError error) const override;
    WriteError sent(qint64 step, QByteArrayView bytes, QStringView text) override;
    WriteError received(QByteArrayView bytes, QStringView text) override;
    WriteError reconnecting(qint64 step, int attempt, int attempts) override;
    WriteError reconnectFailed(int attempt, const QString &why) override;
    WriteError reconnected(double seconds) override;
    void ending() override { m_transcript.output().stopWaiting(); }

private:
    bool m_raw;
    Transcript m_transcript;
};

} // namespace runner
