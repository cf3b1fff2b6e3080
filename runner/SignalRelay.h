#pragma once

#include <QObject>
#include <QSocketNotifier>

#include <functional>

namespace runner {

// Turns SIGINT and SIGTERM into calls on the event loop: the handler only writes the signal's
// number to a pipe, which the loop reads. One per process.
class SignalRelay : public QObject
{
public:
    explicit SignalRelay(std::function<void(int signalNumber)> onSignal, QObject *parent = nullptr);
    ~SignalRelay() override;

private:
    void readSignals();

    std::function<void(int)> m_onSignal;
    QSocketNotifier *m_notifier = nullptr;
};

} // namespace runner
