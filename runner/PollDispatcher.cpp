#include "PollDispatcher.h"

#include "exceptions/Guard.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QVarLengthArray>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <sys/eventfd.h>
#include <unistd.h>

namespace runner {

namespace {

constexpr qint64 nsPerMs = 1000000;

qint64 nowNs()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return qint64(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// As Qt's own dispatcher reads poll's answer: a hang-up or an error wakes every kind, so that
// the handler meets it in its own call.
short activatingResults(QSocketNotifier::Type type)
{
    switch (type) {
    case QSocketNotifier::Read:
        return POLLIN | POLLHUP | POLLERR;
    case QSocketNotifier::Write:
        return POLLOUT | POLLHUP | POLLERR;
    case QSocketNotifier::Exception:
        return POLLPRI | POLLHUP | POLLERR;
    }
    return 0;
}

short pollEvents(QSocketNotifier::Type type)
{
    switch (type) {
    case QSocketNotifier::Read:
        return POLLIN;
    case QSocketNotifier::Write:
        return POLLOUT;
    case QSocketNotifier::Exception:
        return POLLPRI;
    }
    return 0;
}

const char *typeName(QSocketNotifier::Type type)
{
    switch (type) {
    case QSocketNotifier::Read:
        return "Read";
    case QSocketNotifier::Write:
        return "Write";
    case QSocketNotifier::Exception:
        return "Exception";
    }
    return "";
}

} // namespace

PollDispatcher::PollDispatcher(QObject *parent) : QAbstractEventDispatcher(parent)
{
    m_wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // Qt's own dispatcher gives up too: a loop that no other thread can wake loses their posts.
    if (m_wakeFd < 0)
        qFatal("PollDispatcher: cannot make the eventfd that wakes the loop: %s", strerror(errno));
    m_pollfds.push_back({m_wakeFd, POLLIN, 0});
}

PollDispatcher::~PollDispatcher()
{
    // The application deletes its dispatcher with its children.
    exceptions::guarded([&] { ::close(m_wakeFd); });
}

bool PollDispatcher::processEvents(QEventLoop::ProcessEventsFlags flags)
{
    return exceptions::guardedOr(false, [&] { return pass(flags); });
}

bool PollDispatcher::pass(QEventLoop::ProcessEventsFlags flags)
{
    // Timers registered from here on wait for the next pass, also zero timers.
    const quint64 firstSerial = m_nextSerial;
    emit awake();
    QCoreApplication::sendPostedEvents();
    if (m_interrupted.exchange(false))
        return false;

    const bool timers = !flags.testFlag(QEventLoop::X11ExcludeTimers);
    const bool notifiers = !flags.testFlag(QEventLoop::ExcludeSocketNotifiers);
    // A pending wake-up means an event was posted after the posted events were sent.
    const bool mayWait = flags.testFlag(QEventLoop::WaitForMoreEvents) && !m_wakePending.load();
    timespec timeout{0, 0};
    const timespec *limit = &timeout;
    if (mayWait) {
        const qint64 dueNs = timers ? nextDueNs() : -1;
        qint64 leftNs = 1;
        if (dueNs < 0) {
            limit = nullptr;
        } else {
            leftNs = std::max<qint64>(0, dueNs - nowNs());
            timeout = {time_t(leftNs / 1000000000), long(leftNs % 1000000000)};
        }
        if (leftNs > 0)
            emit aboutToBlock();
    }

    if (notifiers && m_pollfdsStale)
        preparePoll();
    pollfd *const wake = &m_pollfds.back();
    pollfd *const first = notifiers ? m_pollfds.data() : wake;
    const int ready = ::ppoll(first, nfds_t(wake - first + 1), limit, nullptr);
    if (ready < 0 && errno != EINTR)
        qErrnoWarning("PollDispatcher: poll");

    int done = 0;
    if (ready > 0) {
        if (wake->revents & POLLIN) {
            eventfd_t count;
            ::eventfd_read(m_wakeFd, &count);
            // After the read: a wake-up from now on writes again.
            m_wakePending.store(false);
            ++done;
        }
        if (notifiers)
            done += activateNotifiers();
    }
    if (timers)
        done += fireTimers(firstSerial);
    // This pass returns now: an interrupt that came during it has done its work.
    m_interrupted.store(false);
    return done > 0;
}

void PollDispatcher::preparePoll()
{
    m_pollfds.resize(m_notifiers.size() + 1);
    for (std::size_t i = 0; i < m_notifiers.size(); ++i) {
        const QSocketNotifier *notifier = m_notifiers[i].notifier;
        m_pollfds[i] = {int(notifier->socket()), pollEvents(notifier->type()), 0};
    }
    m_pollfds.back() = {m_wakeFd, POLLIN, 0};
    m_pollfdsStale = false;
}

int PollDispatcher::activateNotifiers()
{
    // Collected first: the handlers change the notifiers, and a nested loop polls again.
    QVarLengthArray<Notifier, 8> ready;
    QVarLengthArray<QSocketNotifier *, 4> invalid;
    for (std::size_t i = 0; i < m_notifiers.size(); ++i) {
        const short results = m_pollfds[i].revents;
        if (results & POLLNVAL)
            invalid.append(m_notifiers[i].notifier);
        else if (results & m_notifiers[i].activates)
            ready.append(m_notifiers[i]);
    }
    // A closed descriptor would answer every poll at once.
    for (QSocketNotifier *notifier : invalid) {
        qWarning("QSocketNotifier: Invalid socket %d with type %s, disabling...", int(notifier->socket()),
                 typeName(notifier->type()));
        notifier->setEnabled(false);
    }
    int activated = 0;
    for (const Notifier &entry : ready) {
        // An earlier handler may have disabled or deleted it, or made another at its address.
        const bool registered = std::any_of(m_notifiers.begin(), m_notifiers.end(), [&](const Notifier &n) {
            return n.notifier == entry.notifier && n.serial == entry.serial;
        });
        if (!registered)
            continue;
        QEvent event(QEvent::SockAct);
        QCoreApplication::sendEvent(entry.notifier, &event);
        ++activated;
    }
    return activated;
}

qint64 PollDispatcher::nextDueNs() const
{
    qint64 due = -1;
    for (const Timer &timer : m_timers) {
        if (!timer.firing && (due < 0 || timer.dueNs < due))
            due = timer.dueNs;
    }
    return due;
}

PollDispatcher::Timer *PollDispatcher::timerWithSerial(quint64 serial)
{
    const auto found =
        std::find_if(m_timers.begin(), m_timers.end(), [serial](const Timer &timer) { return timer.serial == serial; });
    return found == m_timers.end() ? nullptr : &*found;
}

int PollDispatcher::fireTimers(quint64 firstSerial)
{
    if (m_timers.empty())
        return 0;
    const qint64 now = nowNs();
    QVarLengthArray<quint64, 8> due;
    for (const Timer &timer : m_timers) {
        if (!timer.firing && timer.serial < firstSerial && timer.dueNs <= now)
            due.append(timer.serial);
    }
    int fired = 0;
    for (const quint64 serial : due) {
        // An earlier handler may have stopped it, or a nested loop in it fired it already.
        Timer *timer = timerWithSerial(serial);
        if (!timer || timer->dueNs > now)
            continue;
        // Every timer repeats here: a single-shot QTimer stops its own.
        timer->dueNs += timer->intervalMs * nsPerMs;
        if (timer->dueNs < now)
            timer->dueNs = now + timer->intervalMs * nsPerMs;
        timer->firing = true;
        QTimerEvent event(timer->id);
        QCoreApplication::sendEvent(timer->object, &event);
        ++fired;
        // The list may have moved, and the timer gone, while the handler ran.
        if (Timer *after = timerWithSerial(serial))
            after->firing = false;
    }
    return fired;
}

void PollDispatcher::registerSocketNotifier(QSocketNotifier *notifier)
{
    exceptions::guarded([&] {
        m_notifiers.push_back({notifier, m_nextSerial++, activatingResults(notifier->type())});
        m_pollfdsStale = true;
    });
}

void PollDispatcher::unregisterSocketNotifier(QSocketNotifier *notifier)
{
    exceptions::guarded([&] {
        const auto gone = std::remove_if(m_notifiers.begin(), m_notifiers.end(),
                                         [notifier](const Notifier &entry) { return entry.notifier == notifier; });
        if (gone == m_notifiers.end())
            return;
        m_notifiers.erase(gone, m_notifiers.end());
        m_pollfdsStale = true;
    });
}

void PollDispatcher::registerTimer(int timerId, qint64 interval, Qt::TimerType timerType, QObject *object)
{
    // Coarse timers are kept precisely: the run has only a few, and none fires often.
    exceptions::guarded([&] {
        m_timers.push_back({timerId, timerType, interval, nowNs() + interval * nsPerMs, object, m_nextSerial++, false});
    });
}

bool PollDispatcher::unregisterTimer(int timerId)
{
    return exceptions::guardedOr(false, [&] {
        const auto found = std::find_if(m_timers.begin(), m_timers.end(),
                                        [timerId](const Timer &timer) { return timer.id == timerId; });
        if (found == m_timers.end())
            return false;
        m_timers.erase(found);
        return true;
    });
}

bool PollDispatcher::unregisterTimers(QObject *object)
{
    return exceptions::guardedOr(false, [&] {
        const auto gone =
            std::remove_if(m_timers.begin(), m_timers.end(), [object](const Timer &timer) { return timer.object == object; });
        const bool any = gone != m_timers.end();
        m_timers.erase(gone, m_timers.end());
        return any;
    });
}

QList<QAbstractEventDispatcher::TimerInfo> PollDispatcher::registeredTimers(QObject *object) const
{
    return exceptions::guardedOr(QList<TimerInfo>(), [&] {
        QList<TimerInfo> timers;
        for (const Timer &timer : m_timers) {
            if (timer.object == object)
                timers.append(TimerInfo(timer.id, int(timer.intervalMs), timer.type));
        }
        return timers;
    });
}

int PollDispatcher::remainingTime(int timerId)
{
    return exceptions::guardedOr(-1, [&] {
        const auto found = std::find_if(m_timers.begin(), m_timers.end(),
                                        [timerId](const Timer &timer) { return timer.id == timerId; });
        if (found == m_timers.end())
            return -1;
        // Rounded up, as Qt's own dispatcher does: a wait of what it says is never too short.
        const qint64 leftNs = std::max<qint64>(0, found->dueNs - nowNs());
        return int((leftNs + nsPerMs - 1) / nsPerMs);
    });
}

void PollDispatcher::wakeUp()
{
    exceptions::guarded([&] {
        // One write until the loop has read it: posting a burst costs one system call.
        if (!m_wakePending.exchange(true))
            ::eventfd_write(m_wakeFd, 1);
    });
}

void PollDispatcher::interrupt()
{
    exceptions::guarded([&] {
        m_interrupted.store(true);
        wakeUp();
    });
}

} // namespace runner
