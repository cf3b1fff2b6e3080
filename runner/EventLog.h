#pragma once

#include "Transcript.h"

#include <QByteArray>
#include <QString>

#include <array>
#include <optional>

namespace runner {

// The run's events for a program that drives the runner: one JSON object a line, UTF-8
// whatever the locale, each with "event" (its kind), "t" (seconds since the run began) and,
// where a step caused it, "line". Text shows as the transcript shows it, with the control
// pictures; the bytes go along in "hex". What the gateway sends cannot break a line or the JSON.
//
// Events are gathered and written in one go by flush(), which the run calls before it waits
// for anything: the events of one read (what came, the expect it met, the next step's send)
// cost one write. A reader that takes nothing for writeLimitMs (the expects' limit) is an output
// failure (ETIMEDOUT), so that a harness that stopped reading cannot hold the run for ever.
class EventLog
{
public:
    // startNs: the run's start on the monotonic clock.
    EventLog(int fd, qint64 startNs);
    EventLog(const EventLog &) = delete;
    EventLog &operator=(const EventLog &) = delete;
    void setOutput(int fd);
    void setStart(qint64 startNs) { m_startNs = startNs; }

    void setWriteLimit(int milliseconds) { m_writeLimitMs = milliseconds; }
    // The run is ending: a write that would wait gives up at once (EAGAIN).
    void stopWaiting() { m_wait = false; }
    int writeLimit() const { return m_writeLimitMs; }

    void start(QStringView version, QStringView host, int port, QStringView script);
    void connected(std::optional<int> line);
    // line: the reconnect step's, if one asked; attempt from 1, of attempts at most.
    void reconnecting(std::optional<int> line, int attempt, int attempts);
    void sent(int line, QStringView text, QByteArrayView bytes);
    void received(QStringView text, QByteArrayView bytes);
    void expectMet(int line, QStringView text, qint64 replyNs);
    // message: the diagnostic, with what had arrived.
    void expectTimedOut(int line, QStringView text, int withinMs, QStringView message);
    void disconnected(QStringView reason, std::optional<int> line = std::nullopt);
    void error(std::optional<int> line, QStringView message);
    struct Counts
    {
        qint64 runs = 0;
        qint64 met = 0;
        qint64 timedOut = 0;
        qint64 lost = 0; // connections lost and made again
    };
    // replyMs: min, median, p90, p99 and max, when any expect was met.
    void end(int status, const Counts &counts, const std::optional<std::array<double, 5>> &replyMs);

    // Writes what was gathered; the first failure is the answer from then on, and nothing more
    // is written.
    WriteError flush();
    // Bytes gathered and not written yet.
    qsizetype pending() const { return m_used; }
    bool failed() const { return m_failed.code != 0; }

private:
    // Makes room for that many more bytes after what is gathered.
    void room(qsizetype bytes);
    template <std::size_t N>
    void literal(const char (&text)[N]);
    void begin(const char *kind, std::optional<int> line = std::nullopt);
    void finishEvent();
    void text(const char *name, QStringView value);
    void shown(const char *name, QStringView value); // with the control pictures
    void hex(QByteArrayView bytes);
    void key(const char *name, bool first = false); // the first of an object has no comma
    void milliseconds(const char *name, qint64 nanoseconds);
    void integer(const char *name, qint64 value);

    LimitedOutput m_out;
    qint64 m_startNs;
    int m_writeLimitMs = 2000;
    bool m_wait = true;
    QByteArray m_buffer; // the gathered events, then room: its size is the room's end
    qsizetype m_used = 0;
    QString m_shown; // kept between events: a flood would otherwise allocate for each
    WriteError m_failed;
};

} // namespace runner
