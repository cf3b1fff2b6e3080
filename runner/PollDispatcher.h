#pragma once

#include <QAbstractEventDispatcher>

#include <atomic>
#include <poll.h>
#include <vector>

namespace runner {

// The runner's event loop: one poll() a pass over the socket notifiers and an eventfd that
// wakes it, timers kept in a short list. The run waits on one socket, one pipe and two or
// three timers, for which Qt's own dispatchers spend about four times as much on a pass.
// One thread; only wakeUp() and interrupt() may be called from others.
class PollDispatcher : public QAbstractEventDispatcher
{
    Q_OBJECT

public:
    explicit PollDispatcher(QObject *parent = nullptr);
    ~PollDispatcher() override;

    bool processEvents(QEventLoop::ProcessEventsFlags flags) override;

    void registerSocketNotifier(QSocketNotifier *notifier) override;
    void unregisterSocketNotifier(QSocketNotifier *notifier) override;

    using QAbstractEventDispatcher::registerTimer;
    void registerTimer(int timerId, qint64 interval, Qt::TimerType timerType, QObject *object) override;
    bool unregisterTimer(int timerId) override;
    bool unregisterTimers(QObject *object) override;
    QList<TimerInfo> registeredTimers(QObject *object) const override;
    int remainingTime(int timerId) override;

    void wakeUp() override;
    void interrupt() override;

private:
    struct Notifier
    {
        QSocketNotifier *notifier;
        quint64 serial;  // tells a notifier from a later one at the same address
        short activates; // the poll results that activate it
    };
    struct Timer
    {
        int id;
        Qt::TimerType type;
        qint64 intervalMs;
        qint64 dueNs;
        QObject *object;
        quint64 serial; // registered before a pass began, when less than its first serial
        bool firing;    // its handler runs, perhaps a nested event loop
    };

    bool pass(QEventLoop::ProcessEventsFlags flags);
    void preparePoll();
    int activateNotifiers();
    int fireTimers(quint64 firstSerial);
    qint64 nextDueNs() const;
    Timer *timerWithSerial(quint64 serial);

    std::vector<Notifier> m_notifiers;
    std::vector<pollfd> m_pollfds; // one a notifier, in the same order, then the wake-up's
    bool m_pollfdsStale = false;
    std::vector<Timer> m_timers;
    quint64 m_nextSerial = 1;
    int m_wakeFd = -1;
    std::atomic<bool> m_wakePending{false}; // the eventfd has been or is being written
    std::atomic<bool> m_interrupted{false};
};

} // namespace runner
