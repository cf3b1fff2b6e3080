#pragma once

#include "Rules.h"

#include "link/Codec.h"

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QSocketNotifier>
#include <QTimer>

#include <map>

namespace sim {

class Server;

// One client's connection and state: the bytes not yet matched, the answers due, what waits to
// be written, a flood under way.
class Client : public QObject
{
public:
    Client(Server &server, int fd, int id, const QString &peer);
    ~Client() override;

    int id() const { return m_id; }
    // The greeting and the every rules' clocks: once the server holds the client.
    void start();
    // An orderly close: what the client sent is read off first, so that it sees no reset.
    void closeInOrder(QStringView why);

private:
    // Something due at a time: bytes (or the next piece of them), a flood's start, a close, a
    // reset, or an every rule's turn.
    struct Due
    {
        enum Kind { Bytes, Flood, Close, Reset, Every } kind = Bytes;
        QByteArray bytes;
        int pieceBytes = 0;
        int pieceEveryMs = 0;
        qint64 floodCount = 0;
        bool floodLines = false;
        int rule = -1;
        int line = 0; // of the rule, for the transcript
    };

    void readSome();
    void match();
    bool tryRule(int index, const QString *decoded, qsizetype &taken, QStringList &groups) const;
    void setAside();
    void answer(const Rule &rule, const QStringList &groups);
    void schedule(qint64 dueUs, Due due);
    void rearm();
    void runDue();
    void queue(const QByteArray &bytes);
    void writeSome();
    void fillFlood();
    void finishClose();
    void drop(QStringView why, bool reset);
    void gone();
    void note(QStringView text);
    bool answersDue() const;
    void finishIfClientClosed();

    Server &m_server;
    int m_fd;
    int m_id;
    QString m_tag;
    QSocketNotifier m_reader;
    QSocketNotifier m_writer;
    QTimer m_quiet;
    QTimer m_timer;
    std::multimap<qint64, Due> m_due;
    QByteArray m_pending;
    QByteArray m_out;
    qsizetype m_outSent = 0;
    QHash<int, int> m_matched; // matches so far of each group
    gateway::Decoder m_fromClient;
    gateway::Decoder m_toClient;
    qint64 m_floodLeft = 0;
    qint64 m_floodNumber = 0;
    bool m_floodLines = false;
    qint64 m_floodBytes = 0;
    bool m_closeWhenWritten = false;
    bool m_clientClosed = false; // its side: it may still read
    bool m_gone = false;
};

} // namespace sim
