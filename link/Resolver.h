#pragma once

#include <QString>

#include <functional>

namespace gateway {

struct LookupResult
{
    int error = 0;           // 0, or the resolver's code (an EAI_* value)
    QString errorText;       // the resolver's text for error
    quint32 address = 0;     // IPv4 address in host byte order, when error is 0
};

// Called once with the result, on any thread.
using LookupDone = std::function<void(LookupResult)>;

// Begins looking up host as an IPv4 name or address. Returns 0 once the lookup is under way,
// or an errno value when it cannot even begin. The socket component takes any Resolver, so
// tests can stand in for the system's.
using Resolver = std::function<int(const QString &host, LookupDone done)>;

// getaddrinfo on a thread of its own: a lookup can take as long as the DNS server makes it.
Resolver systemResolver();

} // namespace gateway
