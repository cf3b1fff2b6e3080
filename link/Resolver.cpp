/*
 * Looks up a host name on a detached thread for each request and hands the answer to the caller's
 * callback on that thread. The resolver's return value reports only a thread that could not start;
 * a failed lookup travels inside the result.
 */
#include "Resolver.h"

#include "SocketErrors.h"

#include <QByteArray>

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <system_error>
#include <thread>

namespace gateway {

namespace {

LookupResult lookUp(const QByteArray &host)
{
    LookupResult result;
    // A NUL would end the name early and look up only its first part.
    if (host.contains('\0')) {
        result.error = EAI_NONAME;
        result.errorText = trimmedErrorText(QString::fromLocal8Bit(gai_strerror(EAI_NONAME)));
        return result;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *list = nullptr;
    const int error = getaddrinfo(host.constData(), nullptr, &hints, &list);
    if (error != 0) {
        result.error = error;
        // EAI_SYSTEM means the reason is in errno, so it is read before another call can change
        // it.
        result.errorText = error == EAI_SYSTEM ? systemErrorText(errno)
                                               : trimmedErrorText(QString::fromLocal8Bit(gai_strerror(error)));
        return result;
    }
    result.address = ntohl(reinterpret_cast<const sockaddr_in *>(list->ai_addr)->sin_addr.s_addr);
    freeaddrinfo(list);
    return result;
}

} // namespace

Resolver systemResolver()
{
    return [](const QString &host, LookupDone done) -> int {
        try {
            std::thread([name = host.toLocal8Bit(), done = std::move(done)] { done(lookUp(name)); }).detach();
        } catch (const std::system_error &e) {
            return e.code().value();
        }
        return 0;
    };
}

} // namespace gateway
