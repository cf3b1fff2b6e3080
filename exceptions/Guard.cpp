/*
 * Hands exceptions stopped at the border with Qt to one installed handler, or logs them when none
 * is set or the handler itself throws.
 */
#include "Guard.h"

#include <QtGlobal>

namespace exceptions {

namespace {
ExceptionHandler &installedHandler()
{
    static ExceptionHandler handler;
    return handler;
}
} // namespace

void setExceptionHandler(ExceptionHandler handler)
{
    installedHandler() = std::move(handler);
}

void handleException(std::exception_ptr error) noexcept
{
    try {
        if (const auto &handler = installedHandler()) {
            handler(error);
            return;
        }
        // Rethrown so that the clauses below can sort it by type.
        std::rethrow_exception(error);
    } catch (const std::exception &e) {
        qWarning("Unhandled exception: %s", e.what());
    } catch (...) {
        qWarning("Unhandled exception");
    }
}

} // namespace exceptions
