/*
 * Keeps reply times as whole microseconds in one vector, which is sorted in place when a
 * percentile is asked for, so the order of arrival is lost.
 */
#include "ReplyTimes.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace runner {

void ReplyTimes::add(qint64 nanoseconds)
{
    // A reply slower than 71 minutes counts as that long.
    const qint64 micros = qBound<qint64>(0, (nanoseconds + 500) / 1000, std::numeric_limits<quint32>::max());
    m_micros.push_back(quint32(micros));
    m_sorted = false;
}

double ReplyTimes::percentileMs(double fraction)
{
    if (m_micros.empty())
        return 0;
    if (!m_sorted) {
        std::sort(m_micros.begin(), m_micros.end());
        m_sorted = true;
    }
    // Ranks count from 1: with 5 times, 0.5 gives 2.5, rank 3, index 2. Fraction 0 gives rank 0,
    // which the bound lifts to 1, the minimum.
    const auto rank = qsizetype(std::ceil(fraction * double(m_micros.size())));
    return m_micros[std::size_t(qBound<qsizetype>(1, rank, count()) - 1)] / 1000.0;
}

QString ReplyTimes::summary()
{
    if (m_micros.empty())
        return QStringLiteral("none");
    auto ms = [this](double fraction) { return QString::number(percentileMs(fraction), 'f', 3); };
    return QStringLiteral("min %1, median %2, p90 %3, p99 %4, max %5")
        .arg(ms(0), ms(0.5), ms(0.9), ms(0.99), ms(1));
}

} // namespace runner
