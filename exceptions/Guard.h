#pragma once

#include <QMetaObject>
#include <QObject>

#include <exception>
#include <functional>
#include <type_traits>
#include <utility>

namespace exceptions {

// Where an exception goes that reaches one of our entries from Qt. The application layer
// installs its error box here; until then the exception is only logged.
using ExceptionHandler = std::function<void(std::exception_ptr)>;
void setExceptionHandler(ExceptionHandler handler);
void handleException(std::exception_ptr error) noexcept;

// Runs one entry from Qt into our code. Qt's frames are built without exception support,
// so nothing may unwind through them: every exception stops here.
template <typename F>
void guarded(F &&entry) noexcept
{
    try {
        std::forward<F>(entry)();
    } catch (...) {
        handleException(std::current_exception());
    }
}

// Runs one entry from Qt that answers with a value (a virtual of Qt's that we override): the
// entry's answer, or fallback when it throws.
template <typename R, typename F>
R guardedOr(R fallback, F &&entry) noexcept
{
    try {
        return std::forward<F>(entry)();
    } catch (...) {
        handleException(std::current_exception());
    }
    return fallback;
}

// The one way our handlers are connected to Qt's signals: the handler runs inside guarded().
// It takes the signal's arguments, or none.
template <typename Sender, typename Signal, typename Handler>
QMetaObject::Connection connectGuarded(const Sender *sender, Signal signal, const QObject *context, Handler handler,
                                       Qt::ConnectionType type = Qt::AutoConnection)
{
    return QObject::connect(
        sender, signal, context,
        [handler = std::move(handler)](const auto &...arguments) mutable {
            if constexpr (std::is_invocable_v<Handler &, decltype(arguments)...>)
                guarded([&] { handler(arguments...); });
            else
                guarded(handler);
        },
        type);
}

// A member function of receiver as the handler.
template <typename Sender, typename Signal, typename Receiver>
QMetaObject::Connection connectGuarded(const Sender *sender, Signal signal, Receiver *receiver,
                                       void (Receiver::*handler)(), Qt::ConnectionType type = Qt::AutoConnection)
{
    return connectGuarded(sender, signal, receiver, [receiver, handler] { (receiver->*handler)(); }, type);
}

// Runs handler later on context's thread, inside guarded(); dropped if context is gone by then.
template <typename Handler>
void postGuarded(QObject *context, Handler handler)
{
    QMetaObject::invokeMethod(
        context, [handler = std::move(handler)]() mutable { guarded(handler); }, Qt::QueuedConnection);
}

} // namespace exceptions
