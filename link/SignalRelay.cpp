/*
 * Carries signals out of the handler, where few calls are allowed, into ordinary code: relaySignal
 * writes one byte to a pipe, and a QSocketNotifier at the other end has the event loop run
 * readSignals, which passes each number to the callback. The pipe has to exist before a handler is
 * installed and to stay open until the old actions are back.
 */
#include "SignalRelay.h"

#include "exceptions/Guard.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace gateway {

namespace {

int signalPipe[2] = {-1, -1};

extern "C" void relaySignal(int signalNumber)
{
    // The code the signal interrupted may be about to read errno, which write can change.
    const int savedErrno = errno;
    const unsigned char number = static_cast<unsigned char>(signalNumber);
    // A full pipe drops the signal: one already waiting there ends the run just as well.
    [[maybe_unused]] const ssize_t written = ::write(signalPipe[1], &number, 1);
    errno = savedErrno;
}

} // namespace

int SignalRelay::pendingFd()
{
    return signalPipe[0];
}

SignalRelay::SignalRelay(std::function<void(int)> onSignal, std::vector<int> always, std::vector<int> ifDefault,
                         QObject *parent)
    : QObject(parent), m_onSignal(std::move(onSignal))
{
    // Non-blocking at both ends: a full pipe cannot stall the handler, and readSignals can read
    // until nothing is left.
    if (::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        m_error = errno;
        signalPipe[0] = signalPipe[1] = -1;
        return;
    }
    m_notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, this);
    exceptions::connectGuarded(m_notifier, &QSocketNotifier::activated, this, &SignalRelay::readSignals);
    struct sigaction action{};
    action.sa_handler = relaySignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    auto relay = [&](int number, bool onlyIfDefault) {
        struct sigaction previous{};
        if (sigaction(number, nullptr, &previous) != 0 || (onlyIfDefault && previous.sa_handler != SIG_DFL))
            return;
        if (sigaction(number, &action, nullptr) == 0) {
            m_relayed.push_back(number);
            m_previous.push_back(previous);
        }
    };
    for (const int number : always)
        relay(number, false);
    // A number already relayed from always is skipped here, since its action is now relaySignal
    // and not SIG_DFL.
    for (const int number : ifDefault)
        relay(number, true);
}

SignalRelay::~SignalRelay()
{
    // The window's relay is deleted with the window, by Qt.
    exceptions::guarded([&] {
        // The old actions come back before the pipe closes, so that the handler does not write to
        // a closed descriptor.
        for (std::size_t i = 0; i < m_relayed.size(); ++i)
            sigaction(m_relayed[i], &m_previous[i], nullptr);
        delete m_notifier;
        for (int &fd : signalPipe) {
            if (fd >= 0)
                ::close(fd);
            fd = -1;
        }
    });
}

void SignalRelay::readSignals()
{
    unsigned char numbers[16];
    ssize_t count;
    while ((count = ::read(signalPipe[0], numbers, sizeof numbers)) > 0) {
        for (ssize_t i = 0; i < count; ++i)
            m_onSignal(numbers[i]);
    }
}

} // namespace gateway
