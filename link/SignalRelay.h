#pragma once

#include <QObject>
#include <QSocketNotifier>

#include <functional>

namespace gateway {

// Turns SIGINT and SIGTERM into calls on the event loop: the handler only writes the signal's
// number to a pipe, which the loop reads. One per process.
class SignalRelay : public QObject
{
public:
    explicit SignalRelay(std::function<void(int signalNumber)> onSignal, QObject *parent = nullptr);
    ~SignalRelay() override;

    // The errno of the pipe that could not be made, 0 when the signals are relayed. Without the
    // pipe they keep their default action: they end the process at once.
    int error() const { return m_error; }

private:
    void readSignals();

    std::function<void(int)> m_onSignal;
    QSocketNotifier *m_notifier = nullptr;
    int m_error = 0;
};

} // namespace gateway
