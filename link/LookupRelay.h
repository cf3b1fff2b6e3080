#pragma once

#include "Resolver.h"

#include <QObject>

#include <functional>
#include <memory>

namespace gateway {

// Hands name lookups to a resolver and brings each answer back to the owner's thread. A lookup
// can take as long as the DNS server makes it and cannot be stopped, so however often the user
// presses Connect, at most maxInFlight lookups run: a request made while that many run waits
// for one of them to answer. Answers to abandoned requests are dropped. More than one may run
// so that a new request (a corrected address, say) need not wait for a slow one abandoned.
class LookupRelay
{
public:
    using Answer = std::function<void(const LookupResult &result)>;
    using CannotBegin = std::function<void(int error)>;

    // answer gets the current request's result, on context's thread; cannotBegin gets the errno
    // value of a waiting request whose lookup could not begin once its turn came. Both run
    // inside guarded().
    LookupRelay(QObject *context, Answer answer, CannotBegin cannotBegin);
    // Answers still to come are dropped.
    ~LookupRelay();
    LookupRelay(const LookupRelay &) = delete;
    LookupRelay &operator=(const LookupRelay &) = delete;

    void setResolver(Resolver resolver) { m_resolver = std::move(resolver); }

    // Asks for host, in place of any request not answered yet. Returns 0, or the errno value
    // when the lookup cannot begin at once.
    int request(const QString &host);
    // The current request will not be answered.
    void cancel();

    static constexpr int maxInFlight = 4;

private:
    struct Mailbox;

    int start();
    void finished(quint64 id, const LookupResult &result);

    Answer m_answer;
    CannotBegin m_cannotBegin;
    Resolver m_resolver = systemResolver();
    std::shared_ptr<Mailbox> m_mailbox;
    QString m_host;
    quint64 m_id = 0;
    bool m_pending = false; // the current request waits for its answer
    bool m_started = false; // the current request's lookup was handed to the resolver
    int m_inFlight = 0;     // lookups not answered yet, the current one's and abandoned ones
};

} // namespace gateway
