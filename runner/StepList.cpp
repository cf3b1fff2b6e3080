/*
 * Keeps steps either as one fixed list that all runs share or as a queue that grows and shrinks
 * while the run goes. Callers use one running step number from 0 in both cases, and the names for
 * messages are worked out from it.
 */
#include "StepList.h"

namespace runner {

using namespace Qt::StringLiterals;

// Three steps with repeat 2 make a total of 6, and step 4 is the second step of run 2.
StepList::StepList(QList<Step> steps, int repeat, QString scriptName)
    : m_steps(std::move(steps)),
      m_total(qint64(m_steps.size()) * qMax(1, repeat)),
      m_repeats(repeat > 1),
      m_scriptName(std::move(scriptName))
{
}

StepList::StepList(QString scriptName) : m_follows(true), m_total(0), m_repeats(false), m_scriptName(std::move(scriptName))
{
}

void StepList::append(Step step)
{
    m_coming.push_back(std::move(step));
    ++m_total;
}

void StepList::forgetBefore(qint64 i)
{
    // Raised with each step dropped, so the numbers of the remaining steps stay valid.
    while (m_forgotten < i && !m_coming.empty()) {
        m_coming.pop_front();
        ++m_forgotten;
    }
}

QString StepList::where(qint64 i) const
{
    const QString line = u"%1:%2:"_s.arg(m_scriptName, QString::number(at(i).line));
    if (m_repeats)
        return line + u" run %1:"_s.arg(i / m_steps.size() + 1);
    return line;
}

QString StepList::caseName(qint64 i) const
{
    // Step i must be an expect, or std::get throws.
    const QString name = u"%1: expect %2"_s.arg(QString::number(at(i).line), std::get<ExpectStep>(at(i).action).text);
    if (m_repeats)
        return u"run %1, "_s.arg(i / m_steps.size() + 1) + name;
    return name;
}

QString StepList::lossName(qint64 i) const
{
    if (std::holds_alternative<ReconnectStep>(at(i).action)) {
        const QString name = u"%1: reconnect"_s.arg(at(i).line);
        return m_repeats ? u"run %1, "_s.arg(runOf(i)) + name : name;
    }
    return u"run %1, connection lost"_s.arg(runOf(i));
}

} // namespace runner
