#pragma once

#include "QueuedOutput.h"
#include "Rules.h"

#include "link/Codec.h"
#include "runner/Transcript.h"

#include <QObject>
#include <QSocketNotifier>
#include <QTimer>

#include <map>
#include <memory>
#include <optional>

namespace sim {

inline constexpr int quietMs = 500;
inline constexpr int defaultPort = 4196;

class Client;

// The stand-in: listens, takes every client that connects, and answers each by the rules, each
// client with its own state. Everything runs on the event loop and nothing blocks: the
// transcript and the notes wait in their queues for a reader that is slow to take them.
class Server : public QObject
{
public:
    struct Options
    {
        QString address = QStringLiteral("127.0.0.1");
        int port = defaultPort;
        bool quiet = false;
    };

    Server(Rules rules, Options options, const gateway::Codec &codec);
    ~Server() override;

    // Empty when it listens; otherwise what stops it, naming the address and the reason.
    QString listen();
    // "ADDRESS:PORT" it listens on.
    QString listening() const { return m_listening; }

    // Closes every client in order and stops listening; then the loop is told to end.
    void stop(int signalNumber);

    // Exit status so far: 0, or 4 when the transcript could not be written.
    int status() const { return m_status; }

    // For the clients.
    const Rules &rules() const { return m_rules; }
    const gateway::Codec &codec() const { return m_codec; }
    // Whether the transcript is written: without it nothing is decoded for it.
    bool recording() const { return m_transcript.has_value() && m_status == 0; }
    void transcript(QStringView tag, char16_t direction, QStringView text);
    void warn(QStringView what);
    void remove(int id);
    // Indices of the rules each kind of event looks at, in file order.
    const QList<int> &matchers() const { return m_matchers; }
    const QList<int> &connectRules() const { return m_connect; }
    const QList<int> &everyRules() const { return m_every; }
    // The rule that answers the n-th match (from 0) of the group that rule index heads.
    const Rule &memberFor(int head, int n) const;
    int otherwiseHead() const { return m_otherwise; }

private:
    void acceptSome();
    void transcriptFailed(const QString &why, int error);
    void closeListener();

    Rules m_rules;
    Options m_options;
    gateway::Codec m_codec;
    std::optional<runner::Transcript> m_transcript; // formats the lines that m_out writes
    QueuedOutput m_out;
    QueuedOutput m_err;
    int m_listenFd = -1;
    QSocketNotifier *m_acceptNotifier = nullptr;
    QTimer m_acceptPause; // after running out of descriptors
    QString m_listening;
    std::map<int, std::unique_ptr<Client>> m_clients; // by number, so that a stop closes in order
    int m_nextId = 1;
    int m_status = 0;
    bool m_stopping = false;
    QList<int> m_matchers;
    QList<int> m_connect;
    QList<int> m_every;
    int m_otherwise = -1;
    QHash<int, QList<int>> m_members; // group to rule indices
};

} // namespace sim
