#pragma once

#include "JunitReport.h"
#include "RecordSink.h"
#include "StepList.h"

namespace runner {

// The JUnit report's share of the record: a case for each expect as it is decided, the expects
// never reached as skipped, and the connection's case at the end.
class JunitSink : public RecordSink
{
public:
    JunitSink(const StepList &steps, QString path) : m_steps(steps), m_path(std::move(path)) {}

    QString output() const override { return m_path; }
    WriteError begin() override { return m_report.open(m_path, m_steps.scriptName()); }
    WriteError connected(double seconds) override;
    WriteError expectMet(qint64 step, double seconds, double replyMs) override;
    WriteError expectTimedOut(qint64 step, double seconds, const QString &message) override;
    WriteError expectEnded(qint64 step, double seconds, const QString &message) override;
    WriteError lost(qint64 step, const QString &message) override;
    WriteError ended(const RunEnd &end) override;

private:
    const StepList &m_steps;
    QString m_path;
    JunitReport m_report;
    qint64 m_next = 0; // the first step whose expect the report has not had
    double m_connectedSeconds = 0;
};

} // namespace runner
