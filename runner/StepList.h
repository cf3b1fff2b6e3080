#pragma once

#include "Script.h"

#include <QList>
#include <QString>

#include <deque>

namespace runner {

// The steps of all the runs of a script: step i is steps[i % size] in run i / size + 1, so that
// a million runs copy nothing. Names a step for messages and the report.
//
// Or, made without steps, the steps of standard input as they come (--follow): each is
// appended, and the steps the run is done with are forgotten, so that a run of a million
// steps holds only those not run yet.
class StepList
{
public:
    StepList(QList<Step> steps, int repeat, QString scriptName);
    explicit StepList(QString scriptName);

    const Step &at(qint64 i) const
    {
        return m_follows ? m_coming[std::size_t(i - m_forgotten)] : m_steps[qsizetype(i % m_steps.size())];
    }
    bool follows() const { return m_follows; }
    void append(Step step);
    // Steps before i are done with: at() no longer has them.
    void forgetBefore(qint64 i);
    // The first step at() still has.
    qint64 firstKept() const { return m_forgotten; }
    // Every run's steps together (so far, when they come as the run goes).
    qint64 total() const { return m_total; }
    // One run's steps (those not forgotten, when they come as the run goes).
    qsizetype size() const { return m_follows ? qsizetype(m_coming.size()) : m_steps.size(); }
    // The runs begun before step next.
    qint64 runsBefore(qint64 next) const
    {
        if (m_follows)
            return next > 0 ? 1 : 0;
        return m_steps.isEmpty() ? 0 : (next + m_steps.size() - 1) / m_steps.size();
    }
    const QString &scriptName() const { return m_scriptName; }

    // "FILE:LINE:", then " run N:" when the steps repeat: where a message about step i begins.
    QString where(qint64 i) const;
    // "LINE: expect TEXT", after "run N, " when the steps repeat: an expect's case in a report.
    QString caseName(qint64 i) const;
    // "run N, connection lost" for a loss while step i ran, or "LINE: reconnect" (after "run N, "
    // when the steps repeat) for a reconnect step that failed: a loss's case in a report.
    QString lossName(qint64 i) const;
    // The first step of the run after step i's.
    // Steps that come as the run goes make one run.
    qint64 nextRunStart(qint64 i) const
    {
        return m_follows ? m_total : (i / m_steps.size() + 1) * m_steps.size();
    }
    qint64 runOf(qint64 i) const { return m_follows ? 1 : i / m_steps.size() + 1; }
    qint64 runs() const { return m_steps.isEmpty() ? 0 : m_total / m_steps.size(); }

private:
    QList<Step> m_steps;
    std::deque<Step> m_coming; // when the steps come as the run goes, from step m_forgotten on
    qint64 m_forgotten = 0;
    bool m_follows = false;
    qint64 m_total;
    bool m_repeats;
    QString m_scriptName;
};

} // namespace runner
