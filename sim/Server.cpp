#include "Server.h"

#include "Client.h"

#include "exceptions/Guard.h"
#include "link/SocketErrors.h"

#include <QCoreApplication>

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace sim {

using namespace Qt::StringLiterals;

namespace {

// A socket address from a numeric IPv4 or IPv6 address: no name is looked up.
bool socketAddress(const QString &address, int port, sockaddr_storage &out, socklen_t &length)
{
    std::memset(&out, 0, sizeof out);
    const QByteArray text = (address == u"localhost" ? u"127.0.0.1"_s : address).toLatin1();
    auto *v4 = reinterpret_cast<sockaddr_in *>(&out);
    if (::inet_pton(AF_INET, text.constData(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(quint16(port));
        length = sizeof *v4;
        return true;
    }
    auto *v6 = reinterpret_cast<sockaddr_in6 *>(&out);
    if (::inet_pton(AF_INET6, text.constData(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(quint16(port));
        length = sizeof *v6;
        return true;
    }
    return false;
}

QString shownAddress(const sockaddr_storage &address)
{
    char text[INET6_ADDRSTRLEN] = {};
    if (address.ss_family == AF_INET6) {
        const auto &v6 = reinterpret_cast<const sockaddr_in6 &>(address);
        ::inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
        return u"[%1]:%2"_s.arg(QString::fromLatin1(text), QString::number(ntohs(v6.sin6_port)));
    }
    const auto &v4 = reinterpret_cast<const sockaddr_in &>(address);
    ::inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
    return u"%1:%2"_s.arg(QString::fromLatin1(text), QString::number(ntohs(v4.sin_port)));
}

} // namespace

Server::Server(Rules rules, Options options, const gateway::Codec &codec)
    : m_rules(std::move(rules)), m_options(std::move(options)), m_codec(codec),
      m_out(STDOUT_FILENO, [this](const QString &why, int error) { transcriptFailed(why, error); }),
      m_err(STDERR_FILENO, [this](const QString &, int) { m_status = 4; })
{
    if (!m_options.quiet)
        m_transcript.emplace(runner::Output(STDOUT_FILENO), m_codec);
    m_acceptPause.setSingleShot(true);
    exceptions::connectGuarded(&m_acceptPause, &QTimer::timeout, this, [this] {
        if (m_acceptNotifier)
            m_acceptNotifier->setEnabled(true);
    });
    for (qsizetype i = 0; i < m_rules.rules.size(); ++i) {
        const Rule &rule = m_rules.rules[i];
        if (rule.kind == Rule::Connect)
            m_connect << int(i);
        else if (rule.kind == Rule::Every)
            m_every << int(i);
        if (rule.group < 0)
            continue;
        QList<int> &members = m_members[rule.group];
        if (members.isEmpty()) {
            if (rule.kind == Rule::Otherwise)
                m_otherwise = int(i);
            else
                m_matchers << int(i);
        }
        members << int(i);
    }
}

Server::~Server()
{
    exceptions::guarded([&] {
        m_clients.clear();
        closeListener();
    });
}

const Rule &Server::memberFor(int head, int n) const
{
    const QList<int> &members = m_members[m_rules.rules[head].group];
    return m_rules.rules[members[std::min<qsizetype>(n, members.size() - 1)]];
}

QString Server::listen()
{
    sockaddr_storage address{};
    socklen_t length = 0;
    const QString where = u"%1:%2"_s.arg(m_options.address, QString::number(m_options.port));
    if (!socketAddress(m_options.address, m_options.port, address, length))
        return u"cannot listen on %1: not a numeric IPv4 or IPv6 address"_s.arg(where);
    m_listenFd = ::socket(address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    auto fail = [&](int error) {
        closeListener();
        return u"cannot listen on %1: %2"_s.arg(where, gateway::systemErrorText(error));
    };
    if (m_listenFd < 0)
        return fail(errno);
    // A stand-in started again at once finds its port still in TIME_WAIT otherwise.
    const int on = 1;
    ::setsockopt(m_listenFd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(m_listenFd, reinterpret_cast<sockaddr *>(&address), length) != 0 || ::listen(m_listenFd, SOMAXCONN) != 0)
        return fail(errno);
    sockaddr_storage bound{};
    socklen_t boundLength = sizeof bound;
    ::getsockname(m_listenFd, reinterpret_cast<sockaddr *>(&bound), &boundLength);
    m_listening = shownAddress(bound);
    m_acceptNotifier = new QSocketNotifier(m_listenFd, QSocketNotifier::Read, this);
    exceptions::connectGuarded(m_acceptNotifier, &QSocketNotifier::activated, this, &Server::acceptSome);
    return {};
}

void Server::acceptSome()
{
    // A few at a time, so that a storm of connects leaves room for the clients' replies.
    for (int i = 0; i < 64 && !m_stopping; ++i) {
        sockaddr_storage peer{};
        socklen_t length = sizeof peer;
        const int fd = ::accept4(m_listenFd, reinterpret_cast<sockaddr *>(&peer), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                warn(u"cannot take a client: "_s + gateway::systemErrorText(errno));
                // The connection waits in the backlog; trying again at once would only spin.
                m_acceptNotifier->setEnabled(false);
                m_acceptPause.start(100);
            }
            return;
        }
        // Each reply and each piece leaves when it is due, not when the last one is acknowledged.
        const int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        const int id = m_nextId++;
        auto client = std::make_unique<Client>(*this, fd, id, shownAddress(peer));
        Client *started = client.get();
        m_clients.emplace(id, std::move(client));
        started->start();
    }
}

void Server::transcript(QStringView tag, char16_t direction, QStringView text)
{
    if (!m_transcript || m_status != 0)
        return;
    m_out.write(m_transcript->format(tag, direction, text));
}

void Server::transcriptFailed(const QString &why, int error)
{
    m_status = 4;
    // A reader that went away knows it.
    if (error != EPIPE)
        warn(u"standard output: "_s + why);
    // Nothing more is reported falsely: the stand-in ends as after a signal.
    exceptions::postGuarded(this, [this] { stop(0); });
}

void Server::warn(QStringView what)
{
    m_err.write(m_codec.encode(u"qm271d-sim: "_s + what.toString() + u'\n'));
}

void Server::remove(int id)
{
    // Not at once: the client may be deep in its own handler.
    exceptions::postGuarded(this, [this, id] { m_clients.erase(id); });
}

void Server::closeListener()
{
    delete m_acceptNotifier;
    m_acceptNotifier = nullptr;
    if (m_listenFd >= 0)
        ::close(m_listenFd);
    m_listenFd = -1;
}

void Server::stop(int signalNumber)
{
    if (m_stopping)
        return;
    m_stopping = true;
    closeListener();
    const QString why = signalNumber > 0
                            ? u"closed by the stand-in on SIG"_s + QString::fromLatin1(sigabbrev_np(signalNumber))
                            : u"closed by the stand-in"_s;
    for (auto &[id, client] : m_clients)
        client->closeInOrder(why);
    exceptions::postGuarded(this, [this] {
        // What waits goes out now, but a reader that takes nothing does not hold the end up.
        if (!m_out.drain(std::chrono::seconds(1)) && !m_out.failed()) {
            m_status = 4;
            warn(u"standard output: %1 bytes of the transcript not written: the reader did not take them within 1 s"_s.arg(
                m_out.pending()));
        }
        if (!m_err.drain(std::chrono::milliseconds(500)))
            m_status = 4;
        QCoreApplication::exit(m_status);
    });
}

} // namespace sim
