#pragma once

#include "link/Codec.h"

#include <QByteArray>
#include <QHash>
#include <QString>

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

// Standard output or error, which may stay full (a FIFO nobody reads): when it is no file, a
// write waits for room only until a signal asks the run to end (stopFd turns readable, EINTR),
// and once the run is ending not at all (EAGAIN).
class Output
{
public:
    explicit Output(int fd, int stopFd = -1);
    int fd() const { return m_fd; }
    WriteError write(QByteArrayView bytes);
    void stopWaiting() { m_wait = false; }
    // Whether error is one of those: the output was given up, not at fault.
    static bool givenUp(WriteError error);

private:
    int m_fd;
    int m_stopFd;
    bool m_mayStayFull;
    bool m_wait = true;
};

// Every diagnostic of the runner's own, as against a script's "FILE:LINE: ...": "qm271d-run: what".
QString diagnostic(QStringView what);

// What the runner says when standard output fails: nothing when the reader went away (EPIPE),
// as when piped into head, which is no news to whoever did it.
std::optional<QString> outputFailureMessage(WriteError error);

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

    WriteError sent(QStringView text) { return line(u'>', text); }
    WriteError received(QStringView text) { return line(u'<', text); }
    // What became of the connection: "HH:MM:SS.mmm * text".
    WriteError noted(QStringView text) { return line(u'*', text); }
    Output &output() { return m_output; }

private:
    WriteError line(char16_t direction, QStringView text);

    Output m_output;
    gateway::Codec m_codec;
    VisibleText m_shown;
    bool m_utf8;
    QString m_line; // kept between lines: a flood would otherwise allocate for each
};

} // namespace runner
