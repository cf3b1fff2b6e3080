#pragma once

#include "link/Codec.h"

#include <QByteArray>
#include <QHash>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace runner {

// Text shown on one line where a person reads it: the transcript, and diagnostics that quote a
// script's or a gateway's text.
class VisibleText
{
public:
    // The console's way, for any set that has the control pictures: gateway::appendShown with
    // CR and LF as pictures, so that a read stays on one line.
    VisibleText() = default;
    // For an output in codec's set: the pictures when the set has them; otherwise the script's
    // own escapes (\r \n \t \xHH \\) and \u{HHHH} for any other character the set lacks (C1
    // controls, U+FFFD for bytes that formed no character), so that a '?' always means a '?'
    // and the ASCII part of a line pasted into a send step means the same bytes.
    explicit VisibleText(const gateway::Codec &codec);

    bool escapes() const { return m_escapesFor.has_value(); }
    void append(QString &out, QStringView text) const;
    QString operator()(QStringView text) const;
    // Between double quotes, cut to its first limit characters with "…" and the full count
    // when longer: for quoting text inside a message.
    QString quoted(QStringView text, qsizetype limit = 200) const;

private:
    bool setHas(char32_t code, QStringView character) const;

    std::optional<gateway::Codec> m_escapesFor;
    mutable QHash<char32_t, bool> m_setHas; // characters asked about so far
};

// With the pictures, for text whose output's set is not known.
QString visibleText(QStringView text);
QString quotedForMessage(QStringView text, qsizetype limit = 200);

// Why a write failed: the errno of the call that failed, 0 when every byte went out.
struct [[nodiscard]] WriteError
{
    int code = 0;
    explicit operator bool() const { return code != 0; }
};

// Writes all of bytes to a file descriptor, waiting while it is full.
WriteError writeAll(int fd, QByteArrayView bytes);

// An output whose reader may stop taking it (a harness's pipe), written so that no write
// blocks past a limit: a pipe through a description of its own opened again O_NONBLOCK through
// /proc (so that the flag does not reach whoever shares the pipe), a socket with MSG_DONTWAIT,
// anything else but a file after poll says there is room, PIPE_BUF bytes at a time. A write
// that takes nothing for the limit gives up (ETIMEDOUT), and a signal that asks the run to end
// stops it at once (EINTR). The first failure that is not such a stop is the answer from then
// on, and nothing more is written.
class LimitedOutput
{
public:
    enum class Kind {
        File,        // a regular file or a block device: never full for long
        NonBlocking, // a pipe, through the description of our own
        Socket,
        PollFirst,   // anything else (a terminal), or a pipe that could not be opened again
    };

    explicit LimitedOutput(int fd = -1);
    ~LimitedOutput();
    LimitedOutput(const LimitedOutput &) = delete;
    LimitedOutput &operator=(const LimitedOutput &) = delete;
    void setFd(int fd);

    // limitMs: how long it may take nothing; 0: what it takes now, and no waiting (EAGAIN).
    WriteError write(QByteArrayView bytes, int limitMs);
    bool failed() const { return m_failed.code != 0; }

private:
    void closeOwn();

    int m_fd = -1;
    int m_ownFd = -1;
    Kind m_kind = Kind::PollFirst;
    WriteError m_failed;
};

// Writes bytes to fd, waiting while it is full, but ETIMEDOUT once it has taken nothing for
// limitMs, and EINTR as soon as a signal asks the run to end (gateway::SignalRelay's pending
// pipe turns readable); kind says how to write without blocking. limitMs 0: no waiting at all
// (EAGAIN).
WriteError writeWithin(int fd, QByteArrayView bytes, int limitMs, LimitedOutput::Kind kind);

// Standard output or error, which may stay full (a FIFO nobody reads): when it is no file, a
// write waits for room only until a signal asks the run to end (stopFd turns readable, EINTR),
// and once the run is ending not at all (EAGAIN). Limited (limitBy), it also gives up once it
// has taken nothing for the limit (ETIMEDOUT), as the events do.
class Output
{
public:
    explicit Output(int fd, int stopFd = -1);
    int fd() const { return m_fd; }
    WriteError write(QByteArrayView bytes);
    void stopWaiting() { m_wait = false; }
    // Every Output given the same LimitedOutput (those of one descriptor) is given up with it:
    // once one has waited out the limit, the others answer EAGAIN at once (given up, and told
    // already) rather than wait again.
    void limitBy(std::shared_ptr<LimitedOutput> output, std::function<int()> limitMs);
    // The limit now, in milliseconds: 0 when there is none.
    int limit() const { return m_limitMs ? m_limitMs() : 0; }
    // Whether error is one of those: the output was given up, not at fault.
    static bool givenUp(WriteError error);

private:
    int m_fd;
    int m_stopFd;
    bool m_mayStayFull;
    bool m_wait = true;
    std::shared_ptr<LimitedOutput> m_limited;
    std::function<int()> m_limitMs;
};

// Every diagnostic of the runner's own, as against a script's "FILE:LINE: ...": "qm271d-run: what".
QString diagnostic(QStringView what);

// What the runner says when standard output fails: nothing when the reader went away (EPIPE),
// as when piped into head, which is no news to whoever did it.
std::optional<QString> outputFailureMessage(WriteError error);
// What the runner says of an output that nothing read for limitMs, the longest expect's limit:
// output names it ("standard error"), what says what it held ("the events").
QString nothingReadMessage(QStringView output, QStringView what, int limitMs);

// The run's record on an output: one line per send ("HH:MM:SS.mmm > text") and per read
// ("HH:MM:SS.mmm < text"), and one for each attempt to connect again ("HH:MM:SS.mmm * text"),
// in the locale's character set.
class Transcript
{
public:
    Transcript(Output output, const gateway::Codec &codec)
        : m_output(output), m_codec(codec), m_shown(codec), m_utf8(codec.charset() == "UTF-8")
    {
    }

    WriteError sent(QStringView text) { return line({}, u'>', text); }
    WriteError received(QStringView text) { return line({}, u'<', text); }
    // What became of the connection: "HH:MM:SS.mmm * text".
    WriteError noted(QStringView text) { return line({}, u'*', text); }
    // "HH:MM:SS.mmm TAG D text", or without the tag when it is empty: a record of several
    // connections tags each line with its connection.
    WriteError line(QStringView tag, char16_t direction, QStringView text) { return m_output.write(format(tag, direction, text)); }
    // The same line's bytes, for an output that queues them itself.
    QByteArray format(QStringView tag, char16_t direction, QStringView text);
    Output &output() { return m_output; }
    const Output &output() const { return m_output; }

private:

    Output m_output;
    gateway::Codec m_codec;
    VisibleText m_shown;
    bool m_utf8;
    QString m_line; // kept between lines: a flood would otherwise allocate for each
};

} // namespace runner
