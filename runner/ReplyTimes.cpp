#include "ReplyTimes.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>

namespace runner {

void ReplyTimes::add(qint64 nanoseconds)
{
    // A reply slower than 71 minutes counts as that long.
    const qint64 micros = qBound<qint64>(0, (nanoseconds + 500) / 1000, std::numeric_limits<quint32>::max());
    m_micros.push_back(quint32(micros));
}

std::optional<std::array<double, 5>> ReplyTimes::percentilesMs()
{
    if (m_micros.empty())
        return std::nullopt;
    // Each rank is looked for only among the times above the one before, in linear time: a
    // sort of all the times cost more than their adds did.
    constexpr double fractions[] = {0, 0.5, 0.9, 0.99, 1};
    std::array<double, 5> figures{};
    auto from = m_micros.begin();
    for (std::size_t i = 0; i < std::size(fractions); ++i) {
        const auto rank = qsizetype(std::ceil(fractions[i] * double(m_micros.size())));
        const auto at = m_micros.begin() + (qBound<qsizetype>(1, rank, count()) - 1);
        std::nth_element(from, at, m_micros.end());
        figures[i] = *at / 1000.0;
        from = at;
    }
    return figures;
}

QString ReplyTimes::summary()
{
    const std::optional<std::array<double, 5>> figures = percentilesMs();
    if (!figures)
        return QStringLiteral("none");
    auto shown = [](double ms) { return QString::number(ms, 'f', 3); };
    return QStringLiteral("min %1, median %2, p90 %3, p99 %4, max %5")
        .arg(shown((*figures)[0]), shown((*figures)[1]), shown((*figures)[2]), shown((*figures)[3]), shown((*figures)[4]));
}

} // namespace runner
