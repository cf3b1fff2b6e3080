#pragma once

#include <QByteArray>
#include <QObject>
#include <QSocketNotifier>

#include <chrono>
#include <functional>

namespace sim {

// Standard output or error for a server that must not stop for its reader (a pipe nobody reads,
// a terminal on hold): what the descriptor does not take at once waits, in order, and goes out
// as it drains, while the clients are answered. Past pendingLimit waiting, or on a write error,
// the output has failed: onFailed hears why, once, and nothing more is written.
class QueuedOutput : public QObject
{
public:
    static constexpr qsizetype pendingLimit = 16 << 20;

    QueuedOutput(int fd, std::function<void(const QString &why, int error)> onFailed);
    ~QueuedOutput() override;
    QueuedOutput(const QueuedOutput &) = delete;
    QueuedOutput &operator=(const QueuedOutput &) = delete;

    void write(QByteArrayView bytes);
    qsizetype pending() const { return m_pending.size() - m_taken; }
    bool failed() const { return m_failed; }
    // At the end: waits up to limit for what is still waiting; whether all of it went out.
    bool drain(std::chrono::milliseconds limit);

private:
    void flush();
    void fail(const QString &why, int error);

    int m_fd;
    bool m_own = false;    // a description of our own, opened non-blocking
    bool m_socket = false; // written with send(MSG_DONTWAIT)
    QByteArray m_pending;
    qsizetype m_taken = 0; // of m_pending, already written
    QSocketNotifier *m_notifier = nullptr;
    bool m_failed = false;
    std::function<void(const QString &, int)> m_onFailed;
};

} // namespace sim
