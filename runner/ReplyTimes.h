#pragma once

#include <QString>

#include <array>
#include <optional>
#include <vector>

namespace runner {

// The reply times of a run, for its summary: four bytes each, whole microseconds, so that a
// million expects cost 4 MB.
class ReplyTimes
{
public:
    void add(qint64 nanoseconds);
    qsizetype count() const { return qsizetype(m_micros.size()); }
    // "min 2.051, median 2.112, p90 2.180, p99 2.402, max 3.117" in milliseconds, each the time
    // that fraction of the replies took at most (nearest rank), or "none". Reorders the times.
    QString summary();
    // The same figures as numbers, or nothing when there are no times.
    std::optional<std::array<double, 5>> percentilesMs();

private:
    std::vector<quint32> m_micros;
};

} // namespace runner
