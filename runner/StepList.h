#pragma once

#include "Script.h"

#include <QList>
#include <QString>

namespace runner {

// The steps of all the runs of a script: step i is steps[i % size] in run i / size + 1, so that
// a million runs copy nothing. Names a step for messages and the report.
class StepList
{
public:
    StepList(QList<Step> steps, int repeat, QString scriptName);

    const Step &at(qint64 i) const { return m_steps[qsizetype(i % m_steps.size())]; }
    // Every run's steps together.
    qint64 total() const { return m_total; }
    // One run's steps.
    qsizetype size() const { return m_steps.size(); }
    // The runs begun before step next.
    qint64 runsBefore(qint64 next) const { return m_steps.isEmpty() ? 0 : (next + m_steps.size() - 1) / m_steps.size(); }
    const QString &scriptName() const { return m_scriptName; }

    // "FILE:LINE:", then " run N:" when the steps repeat: where a message about step i begins.
    QString where(qint64 i) const;
    // "LINE: expect TEXT", after "run N, " when the steps repeat: an expect's case in a report.
    QString caseName(qint64 i) const;

private:
    QList<Step> m_steps;
    qint64 m_total;
    bool m_repeats;
    QString m_scriptName;
};

} // namespace runner
