#pragma once

#include <QObject>
#include <QSocketNotifier>

#include <csignal>
#include <functional>
#include <vector>

namespace gateway {

// Turns signals (SIGINT and SIGTERM unless told others) into calls on the event loop: the
// handler only writes the signal's number to a pipe, which the loop reads. One per process.
class SignalRelay : public QObject
{
public:
    explicit SignalRelay(std::function<void(int signalNumber)> onSignal, QObject *parent = nullptr)
        : SignalRelay(std::move(onSignal), {SIGINT, SIGTERM}, {}, parent)
    {
    }
    // always: relayed whatever their disposition; ifDefault: only those whose action is still
    // the default one, so that a signal the caller ignores (nohup's SIGHUP) stays ignored.
    SignalRelay(std::function<void(int signalNumber)> onSignal, std::vector<int> always, std::vector<int> ifDefault,
                QObject *parent = nullptr);
    ~SignalRelay() override;

    // The errno of the pipe that could not be made, 0 when the signals are relayed. Without the
    // pipe they keep their default action: they end the process at once.
    int error() const { return m_error; }
    // The pipe's end that turns readable when a signal has come and the loop has not read it
    // yet, -1 without the pipe: a write that would wait for a full output can stop on it.
    static int pendingFd();

private:
    void readSignals();

    std::function<void(int)> m_onSignal;
    QSocketNotifier *m_notifier = nullptr;
    std::vector<int> m_relayed;
    std::vector<struct sigaction> m_previous;
    int m_error = 0;
};

} // namespace gateway
