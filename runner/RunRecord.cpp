/*
 * Takes the engine's news of a run, keeps its counts, reply times and exit status, and passes each
 * event to the sinks in the order they were added. tell() is the common path: a sink whose call
 * returns an error goes to sinkFailed(), is marked and hears nothing more through it. Diagnostics
 * go through message() to standard error and then to the sinks. The first failure status stays,
 * and a signal's status outranks it. begin() comes before any other news, since times count from
 * its start; finish() comes last and returns the status.
 */
#include "RunRecord.h"

#include "EventSink.h"
#include "JunitSink.h"
#include "TranscriptSink.h"

#include "link/SocketErrors.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>

namespace runner {

using namespace Qt::StringLiterals;

// Whole seconds read as seconds, anything else as milliseconds: 2000 gives 2s, 1500 gives 1500ms
// and 0 gives 0s.
QString durationText(int milliseconds)
{
    if (milliseconds % 1000 == 0)
        return u"%1s"_s.arg(milliseconds / 1000);
    return u"%1ms"_s.arg(milliseconds);
}

namespace {

// tail is the end of the received text and count the length of all of it. With 5000 received and
// 200 kept, the message says 5000 characters, ending in the tail; when count equals the tail's
// size, the tail is the whole and stands alone. index must name an expect step, or std::get
// throws.
QString timedOutText(const StepList &steps, qint64 index, QStringView tail, qint64 count, const VisibleText &shown)
{
    const auto &expect = std::get<ExpectStep>(steps.at(index).action);
    QString received = shown.quoted(tail, tail.size());
    if (count > tail.size())
        received = u"%1 characters, ending in %2"_s.arg(count).arg(received);
    else if (tail.isEmpty())
        received = u"nothing"_s;
    // One arg() call with all four texts, not a chain: a %1 inside the script's or the gateway's
    // text is then left alone and not taken for a marker.
    return u"%1 expected %2 within %3; received since the previous expect: %4"_s.arg(
        steps.where(index), shown.quoted(expect.text), durationText(expect.withinMs), received);
}

} // namespace

QString signalName(int signalNumber)
{
    // glibc gives the name without its prefix, TERM for 15, and null for a number it has no name
    // for, real-time signals among them; those are then named by their distance from SIGRTMIN.
    if (const char *abbreviation = sigabbrev_np(signalNumber))
        return u"SIG"_s + QString::fromLatin1(abbreviation);
    if (signalNumber >= SIGRTMIN && signalNumber <= SIGRTMAX)
        return u"SIGRTMIN+%1"_s.arg(signalNumber - SIGRTMIN);
    return QString::number(signalNumber);
}

RunRecord::RunRecord(const StepList &steps, const RunOptions &options, const gateway::Codec &codec)
    : m_steps(steps),
      m_options(options),
      m_codec(codec),
      m_sentDecoder(m_codec.decoder()),
      m_shown(m_codec),
      m_errors(m_options.errorFd, m_options.stopFd)
{
    // Created first, because the outputs below take their limit from it, but added last, so it
    // hears each event after the transcript and the report.
    std::unique_ptr<EventSink> events;
    if (!m_options.eventsPath.isEmpty())
        events = std::make_unique<EventSink>(m_steps, m_options, m_options.eventsPath, m_options.eventsFd);
    Output transcript(m_options.outputFd, m_options.stopFd);
    if (events && m_options.eventsPath == u"-") {
        // A harness that reads the events on standard output may stop reading standard error
        // as well: the transcript and the diagnostics there are given up at the events' limit
        // (exit 4, said in the events), not waited for until a signal.
        auto standardError = std::make_shared<LimitedOutput>(m_options.errorFd);
        // Holds a plain pointer to the sink. It stays good when the unique_ptr moves into m_sinks,
        // and a sink that fails is only marked there, not removed; erasing one would leave
        // m_errors with a dangling pointer.
        auto limit = [sink = events.get()] { return sink->writeLimit(); };
        m_errors.limitBy(standardError, limit);
        if (m_options.outputFd == m_options.errorFd)
            transcript.limitBy(standardError, limit);
    }
    if (m_options.raw || !m_options.quiet)
        addSink(std::make_unique<TranscriptSink>(transcript, m_codec, m_options.raw));
    if (!m_options.junitPath.isEmpty())
        addSink(std::make_unique<JunitSink>(m_steps, m_options.junitPath));
    if (events)
        addSink(std::move(events));
}

void RunRecord::addSink(std::unique_ptr<RecordSink> sink)
{
    // Read before the move below empties the pointer. Once one sink shows traffic, m_traffic stays
    // set and sent and received bytes are passed on.
    m_traffic = m_traffic || sink->showsTraffic();
    m_sinks.push_back({std::move(sink)});
}

template <typename Call>
void RunRecord::tell(Call call)
{
    // By index: a sink that fails ends the run, whose end tells the sinks again.
    for (std::size_t i = 0; i < m_sinks.size(); ++i) {
        Sink &sink = m_sinks[i];
        if (sink.failed)
            continue;
        // sinkFailed() can write a diagnostic, which calls tell() again from inside this loop: the
        // sinks after this one may then hear of the failure before they hear the event itself.
        if (const WriteError error = call(*sink.sink))
            sinkFailed(sink, error);
    }
}

void RunRecord::sinkFailed(Sink &sink, WriteError error)
{
    // Must come first: the diagnostic below goes to all sinks through tell(), and this one would
    // otherwise be called again, fail again and recurse without end. As a sink fails only once,
    // the nesting ends with the number of sinks.
    sink.failed = true;
    // A full output given up for a signal, once the run has begun: the signal tells why the
    // run ends.
    if (m_begun && Output::givenUp(error))
        return;
    const QString output = sink.sink->output();
    const std::optional<QString> own = sink.sink->failureText(error);
    // The sink's own words come first; standard output, which has an empty name, gets a message
    // that may be empty; a file gets its path and the system's reason.
    const QString text = own            ? *own
                         : output.isEmpty() ? outputFailureMessage(error).value_or(QString())
                                            : diagnostic(u"%1: %2"_s.arg(output, gateway::systemErrorText(error.code)));
    // With a handler set, the status is left to it, and it is called even when the text is empty.
    if (onOutputFailed) {
        onOutputFailed(text);
        return;
    }
    setStatus(OutputFailed);
    if (!text.isEmpty())
        message(text);
}

bool RunRecord::begin(qint64 startNs)
{
    m_startNs = startNs;
    bool begun = true;
    // Does not use tell(): the first sink that cannot begin stops the loop, so the ones after it
    // are not begun. m_begun is still false meanwhile, so even an output given up for a signal is
    // reported.
    for (Sink &sink : m_sinks) {
        if (const WriteError error = sink.sink->begin()) {
            begun = false;
            sinkFailed(sink, error);
            break;
        }
    }
    m_begun = begun;
    return begun;
}

void RunRecord::connected(qint64 atNs)
{
    tell([&](RecordSink &sink) { return sink.connected(since(atNs)); });
}

void RunRecord::sent(qint64 step, QByteArrayView bytes, QStringView text)
{
    if (m_traffic)
        tell([&](RecordSink &sink) { return sink.sent(step, bytes, text); });
}

// The text handed to the sinks is a view of m_sentText, which the next send overwrites: a sink
// that needs it later has to copy it. The flush ends each send by itself, so a character cut off
// at its end does not run into the next one.
void RunRecord::sentBytes(qint64 step, QByteArrayView bytes)
{
    if (!m_traffic)
        return;
    // Over the text of the send before: a send of ASCII then costs no allocation.
    m_sentDecoder.decode(bytes, m_sentText);
    if (const QString rest = m_sentDecoder.flush(); !rest.isEmpty())
        m_sentText += rest;
    sent(step, bytes, m_sentText);
}

void RunRecord::received(QByteArrayView bytes, QStringView text)
{
    if (m_traffic)
        tell([&](RecordSink &sink) { return sink.received(bytes, text); });
}

// This call returns nothing that could fail, so it cannot go through tell() and skips failed sinks
// itself.
void RunRecord::expectBegun(qint64 step)
{
    for (Sink &sink : m_sinks) {
        if (!sink.failed)
            sink.sink->expectBegun(step);
    }
}

void RunRecord::expectMet(qint64 step, double seconds, qint64 replyNs)
{
    // Counted before the sinks are told: should one fail and end the run from inside tell(), the
    // totals already include this expect. The sinks get milliseconds, 2112000 ns as 2.112.
    ++m_met;
    m_replyTimes.add(replyNs);
    tell([&](RecordSink &sink) { return sink.expectMet(step, seconds, double(replyNs) / 1e6); });
}

QString RunRecord::expectTimedOut(qint64 step, double seconds, QStringView receivedTail, qint64 receivedCount)
{
    ++m_timedOut;
    const QString text = timedOutText(m_steps, step, receivedTail, receivedCount, m_shown);
    // Two wordings of one message: the returned one suits the connection's character set, the
    // sinks' one uses the control pictures. The second is built only when the first had to escape
    // them.
    const QString pictures =
        m_shown.escapes() ? timedOutText(m_steps, step, receivedTail, receivedCount, VisibleText()) : text;
    tell([&](RecordSink &sink) { return sink.expectTimedOut(step, seconds, pictures); });
    return text;
}

void RunRecord::expectEnded(qint64 step, double seconds, const QString &message)
{
    tell([&](RecordSink &sink) { return sink.expectEnded(step, seconds, message); });
}

void RunRecord::reconnecting(qint64 step, int attempt, int attempts)
{
    tell([&](RecordSink &sink) { return sink.reconnecting(step, attempt, attempts); });
}

void RunRecord::reconnectFailed(int attempt, const QString &why)
{
    tell([&](RecordSink &sink) { return sink.reconnectFailed(attempt, why); });
}

void RunRecord::reconnected(qint64 atNs)
{
    tell([&](RecordSink &sink) { return sink.reconnected(since(atNs)); });
}

void RunRecord::lost(qint64 step, const QString &text)
{
    // The run goes on after a loss, yet its status becomes 1 unless another was set before.
    // m_connectionError stays empty, as the connection did not end the run.
    ++m_lost;
    setStatus(ConnectionFailed);
    message(text);
    tell([&](RecordSink &sink) { return sink.lost(step, text); });
}

void RunRecord::failed(int status, const QString &text, bool scriptDone, std::optional<int> line)
{
    // A connection that fails once the script is done leaves the status and m_connectionError
    // alone, though its text is still reported. The status is set before message(), so that a
    // standard error that fails cannot put its 4 in place of the real cause.
    if (!(scriptDone && status == ConnectionFailed))
        setStatus(status);
    if (!text.isEmpty()) {
        message(text);
        // An expect's time running out is the expect's own news.
        if (status != ExpectTimedOut)
            error(text, line);
    }
    if (status == ConnectionFailed && !scriptDone)
        connectionLost(text);
}

void RunRecord::error(const QString &text, std::optional<int> line)
{
    tell([&](RecordSink &sink) { return sink.error(line, text); });
}

void RunRecord::disconnected(const QString &reason)
{
    const QString why = m_connectionError.isEmpty() ? reason : m_connectionError;
    tell([&](RecordSink &sink) { return sink.disconnected(why); });
}

void RunRecord::setStatus(int status)
{
    // The first status stays: after 3 for an expect that timed out, a later 1 changes nothing.
    if (!m_status)
        m_status = status;
}

void RunRecord::connectionLost(const QString &text)
{
    if (m_connectionError.isEmpty())
        m_connectionError = text;
}

QString RunRecord::interrupted(int signalNumber)
{
    // Only the first signal counts; a later one gets an empty text and changes nothing.
    if (m_signalStatus)
        return {};
    m_signalStatus = 128 + signalNumber;
    // Waiting is given up on standard error and in the sinks before the message below is written;
    // the other way round, a full output could hold up the run's end.
    m_errors.stopWaiting();
    for (Sink &sink : m_sinks)
        sink.sink->ending();
    const QString text = diagnostic(u"stopped by "_s + signalName(signalNumber));
    message(text);
    error(text);
    connectionLost(text);
    return text;
}

void RunRecord::message(const QString &text)
{
    // Nothing else can tell of a standard error that fails; the status can, and where it was
    // given up for nothing reading it, the run ends and the events say why.
    if (const WriteError error = m_errors.write(m_codec.encode(QString(text + u'\n'))); error && !Output::givenUp(error)) {
        // Reached when the write ran into its time limit: the handler ends the run with the
        // reason. Without a handler, or for another error, only the status tells of it.
        if (error.code == ETIMEDOUT && onOutputFailed)
            onOutputFailed(nothingReadMessage(u"standard error", u"the diagnostics", m_errors.limit()));
        else
            setStatus(OutputFailed);
    }
    tell([&](RecordSink &sink) { return sink.told(text); });
}

void RunRecord::flush()
{
    tell([](RecordSink &sink) { return sink.flush(); });
}

bool RunRecord::gathered() const
{
    return std::any_of(m_sinks.begin(), m_sinks.end(), [](const Sink &sink) { return sink.sink->gathered(); });
}

int RunRecord::finish(qint64 runs, qint64 nowNs)
{
    RunEnd end;
    end.runs = runs;
    end.met = m_met;
    end.timedOut = m_timedOut;
    end.lost = m_lost;
    end.seconds = since(nowNs);
    end.connectionError = m_connectionError;
    end.replyTimes = m_replyTimes.summary();
    end.replyMs = m_replyTimes.percentilesMs();
    // Written before the sinks get their last word, so a standard error that fails here still
    // shows in the status they are given.
    if (m_options.summary) {
        // The losses are counted where a run can go on after one.
        const QString losses = m_options.reconnect || m_lost > 0 ? u", connections lost %1"_s.arg(m_lost) : QString();
        message(diagnostic(u"runs %1, expects met %2, timed out %3%4; reply times in ms: %5"_s.arg(runs)
                               .arg(m_met)
                               .arg(m_timedOut)
                               .arg(losses, end.replyTimes)));
    }
    // A signal outranks a failure: SIGINT gives 130 even after an expect timed out.
    auto status = [this] { return m_signalStatus ? *m_signalStatus : m_status.value_or(Success); };
    tell([&](RecordSink &sink) {
        // Worked out again for each sink, since one that fails in this very loop can raise the
        // status from 0 to 4 for those after it. The return below reads it once more, for a
        // failure of the last sink.
        end.status = status();
        return sink.ended(end);
    });
    return status();
}

} // namespace runner
