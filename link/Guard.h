#pragma once

#include <exception>
#include <functional>
#include <utility>

namespace gateway {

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

} // namespace gateway
