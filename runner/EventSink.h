#pragma once

#include "EventLog.h"
#include "RecordSink.h"
#include "StepList.h"

namespace runner {

// The events' share of the record (--events), for a harness that reads them as the run goes:
// gathered as they happen and written before the run waits for anything (flush()), so that
// the events of a round trip cost one write. "-" is standard output.
class EventSink : public RecordSink
{
public:
    // fd: standard output's, for "-". "t" counts from begin(), the run's start.
    EventSink(const StepList &steps, const RunOptions &options, QString path, int fd);
    ~EventSink() override;

    QString output() const override { return m_path == u"-" ? QString() : m_path; }
    bool showsTraffic() const override { return true; }
    std::optional<QString> failureText(WriteError error) const override;
    // A signal ends the run: a reader that does not take the last events is not waited for.
    void ending() override { m_log.stopWaiting(); }
    // How long a reader may take nothing: the longest expect's limit so far.
    int writeLimit() const { return m_log.writeLimit(); }

    WriteError begin() override;
    WriteError connected(double seconds) override;
    WriteError sent(qint64 step, QByteArrayView bytes, QStringView text) override;
    WriteError received(QByteArrayView bytes, QStringView text) override;
    void expectBegun(qint64 step) override { noteLimit(step); }
    WriteError expectMet(qint64 step, double seconds, double replyMs) override;
    WriteError expectTimedOut(qint64 step, double seconds, const QString &message) override;
    WriteError error(std::optional<int> line, const QString &message) override;
    WriteError reconnecting(qint64 step, int attempt, int attempts) override;
    WriteError reconnectFailed(int attempt, const QString &why) override;
    WriteError reconnected(double seconds) override;
    WriteError lost(qint64 step, const QString &message) override;
    WriteError disconnected(const QString &reason) override;
    WriteError ended(const RunEnd &end) override;
    WriteError flush() override { return m_log.flush(); }
    bool gathered() const override { return m_log.pending() > 0; }

private:
    // What an event call answers: the events wait for flush(), unless they have piled up.
    WriteError written();
    // The limit of the longest expect so far: a reader that takes nothing for that long has
    // stopped.
    void noteLimit(qint64 step);
    const QString &expectText(qint64 step) const;

    const StepList &m_steps;
    const RunOptions &m_options;
    QString m_path;
    int m_fd;
    bool m_ownsFd;
    std::optional<int> m_reconnectLine; // the reconnect step's, while it connects again
    EventLog m_log;
};

} // namespace runner
