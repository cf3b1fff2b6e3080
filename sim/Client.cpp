/*
 * Plays the server's side of one connection by the rules the Server holds. Bytes read collect in
 * m_pending until match finds a rule; answer turns its steps into timed entries in m_due, runDue
 * carries out those whose time has come, and queue and writeSome move the bytes through m_out to
 * the socket. One timer wakes runDue for the earliest entry, another has setAside clear bytes that
 * matched nothing. Many of these calls can end the connection through gone, so code that goes on
 * after one tests m_gone first.
 */
#include "Client.h"

#include "Server.h"

#include "exceptions/Guard.h"
#include "link/SocketErrors.h"
#include "runner/Transcript.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <sys/socket.h>
#include <unistd.h>

namespace sim {

using namespace Qt::StringLiterals;

namespace {

constexpr qsizetype readChunk = 64 * 1024;
constexpr qsizetype floodChunk = 64 * 1024;

qint64 nowUs()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

QString quoted(QStringView text)
{
    return runner::quotedForMessage(text, 200);
}

} // namespace

// The two decoders last as long as the connection and serve the transcript, so that a character
// split over two reads can be joined; matching uses fresh ones.
Client::Client(Server &server, int fd, int id, const QString &peer)
    : m_server(server), m_fd(fd), m_id(id), m_tag(u"#"_s + QString::number(id)),
      m_reader(fd, QSocketNotifier::Read), m_writer(fd, QSocketNotifier::Write),
      m_fromClient(server.codec().decoder()), m_toClient(server.codec().decoder())
{
    // A socket with room is writable all the time, so this notifier would fire without end;
    // writeSome turns it on only after EAGAIN.
    m_writer.setEnabled(false);
    m_quiet.setSingleShot(true);
    m_quiet.setTimerType(Qt::PreciseTimer);
    m_timer.setSingleShot(true);
    m_timer.setTimerType(Qt::PreciseTimer);
    exceptions::connectGuarded(&m_reader, &QSocketNotifier::activated, this, &Client::readSome);
    exceptions::connectGuarded(&m_writer, &QSocketNotifier::activated, this, &Client::writeSome);
    exceptions::connectGuarded(&m_quiet, &QTimer::timeout, this, &Client::setAside);
    exceptions::connectGuarded(&m_timer, &QTimer::timeout, this, &Client::runDue);
    note(u"connected from "_s + peer);
}

Client::~Client()
{
    exceptions::guarded([&] {
        m_reader.setEnabled(false);
        m_writer.setEnabled(false);
        if (m_fd >= 0)
            ::close(m_fd);
    });
}

void Client::start()
{
    const Rules &rules = m_server.rules();
    for (const int index : m_server.connectRules()) {
        answer(rules.rules[index], {});
        // answer runs undelayed steps at once, so a connect rule may already have closed the
        // connection.
        if (m_gone)
            return;
    }
    const qint64 now = nowUs();
    for (const int index : m_server.everyRules()) {
        Due due;
        due.kind = Due::Every;
        due.rule = index;
        // The first turn comes one full period after the start: everyMs 500 is due at now + 500000
        // microseconds.
        schedule(now + qint64(rules.rules[index].everyMs) * 1000, due);
    }
    runDue();
}

void Client::note(QStringView text)
{
    m_server.transcript(m_tag, u'*', text);
}

void Client::readSome()
{
    char chunk[readChunk];
    const ssize_t n = ::recv(m_fd, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n == 0) {
        // A client may close its side and still read (printf ... | nc -N): what is due for it,
        // and what it sent that waits for the quiet time, is answered first.
        m_reader.setEnabled(false);
        // From here finishIfClientClosed does the closing, once nothing is due any more. The
        // reader is off because end of file would keep it firing.
        m_clientClosed = true;
        if (answersDue()) {
            note(u"closed by the client: the answers due go out first"_s);
            return;
        }
        note(u"closed by the client"_s);
        gone();
        return;
    }
    if (n < 0) {
        if (errno == EAGAIN || errno == EINTR)
            return;
        const int error = errno;
        note(u"lost: "_s + gateway::systemErrorText(error));
        gone();
        return;
    }
    const QByteArrayView bytes(chunk, n);
    if (m_server.recording())
        m_server.transcript(m_tag, u'>', m_fromClient.decode(bytes));
    m_pending += bytes;
    match();
    if (m_gone)
        return;
    if (m_pending.size() > maxClientBacklog) {
        drop(u"it sent more than %1 bytes that no rule matched"_s.arg(maxClientBacklog), true);
        return;
    }
    // Each read that leaves bytes over starts the quiet time again, so setAside runs only after
    // quietMs with nothing new.
    if (m_pending.isEmpty())
        m_quiet.stop();
    else
        m_quiet.start(quietMs);
}

// A match takes the whole of m_pending, even for Prefix, whose text need only begin it. Only
// Pattern reads decoded and fills groups, where entry 0 is the whole match.
bool Client::tryRule(int index, const QString *decoded, qsizetype &taken, QStringList &groups) const
{
    const Rule &rule = m_server.rules().rules[index];
    switch (rule.kind) {
    case Rule::Exact:
        if (m_pending != rule.text)
            return false;
        taken = m_pending.size();
        return true;
    case Rule::Prefix:
        if (!m_pending.startsWith(rule.text))
            return false;
        taken = m_pending.size();
        return true;
    case Rule::Pattern: {
        const QRegularExpressionMatch found = rule.regex.match(*decoded);
        if (!found.hasMatch())
            return false;
        groups = found.capturedTexts();
        taken = m_pending.size();
        return true;
    }
    default:
        return false;
    }
}

// Each round removes at least one byte or returns, so the loop ends. With just the exact rules
// "on;" and "off;", the bytes "on;off;" equal neither; the longest text they start with, "on;", is
// taken first, and the next round matches the rest.
void Client::match()
{
    const Rules &rules = m_server.rules();
    while (!m_pending.isEmpty()) {
        // What the client sent since the last match, whole, against each rule in file order.
        QString decoded;
        bool haveDecoded = false;
        int head = -1;
        qsizetype taken = 0;
        QStringList groups;
        for (const int index : m_server.matchers()) {
            if (rules.rules[index].kind == Rule::Pattern && !haveDecoded) {
                // Decoded at most once a round and only if a pattern needs it, with a decoder of
                // its own so that no half character carries over from bytes already taken.
                gateway::Decoder decoder = m_server.codec().decoder();
                decoded = decoder.decode(m_pending) + decoder.flush();
                haveDecoded = true;
            }
            if (tryRule(index, &decoded, taken, groups)) {
                head = index;
                break;
            }
        }
        // Commands that came together: the longest text the bytes start with, then the rest.
        if (head < 0) {
            for (const int index : m_server.matchers()) {
                const Rule &rule = rules.rules[index];
                // taken starts at 0 and grows with each longer hit, so the order of the rules
                // matters only between equal texts, where the first stays.
                if (rule.kind == Rule::Exact && rule.text.size() > taken && m_pending.startsWith(rule.text)) {
                    head = index;
                    taken = rule.text.size();
                }
            }
        }
        if (head < 0)
            return;
        m_pending.remove(0, taken);
        // n counts the group's earlier matches, so its first match asks memberFor with 0 and the
        // next with 1.
        const int n = m_matched.value(rules.rules[head].group);
        m_matched.insert(rules.rules[head].group, n + 1);
        answer(m_server.memberFor(head, n), groups);
        if (m_gone)
            return;
    }
}

void Client::setAside()
{
    if (m_pending.isEmpty())
        return;
    gateway::Decoder decoder = m_server.codec().decoder();
    note(u"set aside after %1ms of quiet, matching no rule: %2"_s.arg(
        QString::number(quietMs), quoted(decoder.decode(m_pending) + decoder.flush())));
    m_pending.clear();
    const int head = m_server.otherwiseHead();
    if (head < 0) {
        finishIfClientClosed();
        return;
    }
    const Rule &rule = m_server.rules().rules[head];
    const int n = m_matched.value(rule.group);
    m_matched.insert(rule.group, n + 1);
    answer(m_server.memberFor(head, n), {});
    // The quiet timer is one of the things answersDue waits for; now that it has run out, a client
    // that closed its side may be finished.
    finishIfClientClosed();
}

bool Client::answersDue() const
{
    // Every rules' turns do not count: they would keep a closed client forever.
    const bool stepsDue = std::any_of(m_due.cbegin(), m_due.cend(), [](const auto &due) { return due.second.kind != Due::Every; });
    return stepsDue || m_quiet.isActive() || m_outSent < m_out.size() || m_floodLeft > 0;
}

void Client::finishIfClientClosed()
{
    if (m_clientClosed && !m_gone && !answersDue())
        closeInOrder(u"closed by the stand-in"_s);
}

void Client::answer(const Rule &rule, const QStringList &groups)
{
    if (rule.silent) {
        note(u"silent (line %1)"_s.arg(rule.line));
        return;
    }
    qint64 at = nowUs();
    for (const Step &step : rule.steps) {
        // Delays add up from step to step: a reply after 100 ms and then a close after 50 are due
        // at 100 and 150 ms.
        at += qint64(step.afterMs) * 1000;
        Due due;
        due.line = rule.line;
        switch (step.kind) {
        case Step::Reply:
            due.kind = Due::Bytes;
            for (const auto &part : step.text.parts) {
                if (const auto *bytes = std::get_if<QByteArray>(&part))
                    due.bytes += *bytes;
                else
                    due.bytes += m_server.codec().encode(groups.value(std::get<int>(part)));
            }
            due.pieceBytes = step.pieceBytes;
            due.pieceEveryMs = step.pieceEveryMs;
            if (step.pieceBytes > 0 && due.bytes.size() > step.pieceBytes) {
                // Rounded up: 10 bytes in pieces of 4 make 3. The last goes two intervals after
                // the first, and at moves there so that the next step's delay counts from it.
                const qint64 pieces = (due.bytes.size() + step.pieceBytes - 1) / step.pieceBytes;
                schedule(at, due);
                at += (pieces - 1) * step.pieceEveryMs * 1000;
                continue;
            }
            break;
        case Step::Flood:
            due.kind = Due::Flood;
            due.floodCount = step.floodCount;
            due.floodLines = step.floodLines;
            break;
        case Step::Close:
            due.kind = Due::Close;
            break;
        case Step::Reset:
            due.kind = Due::Reset;
            break;
        }
        schedule(at, due);
    }
    runDue();
}

// Leaves the timer alone: the caller has to reach runDue or rearm afterwards, or nothing wakes up
// for the new entry.
void Client::schedule(qint64 dueUs, Due due)
{
    m_due.emplace(dueUs, std::move(due));
}

void Client::rearm()
{
    if (m_gone)
        return;
    if (m_due.empty()) {
        m_timer.stop();
        return;
    }
    const qint64 wait = m_due.begin()->first - nowUs();
    // Rounded up to whole milliseconds, 1500 microseconds to 2 ms, so that the timer is not set to
    // wake before the entry is due; an overdue one gets 0.
    m_timer.start(int(std::max<qint64>(0, (wait + 999) / 1000)));
}

void Client::runDue()
{
    const qint64 now = nowUs();
    while (!m_gone && !m_due.empty() && m_due.begin()->first <= now) {
        const qint64 at = m_due.begin()->first;
        // Taken out of m_due before it is acted on, since the action may add entries or, through
        // gone, clear them all.
        Due due = std::move(m_due.begin()->second);
        m_due.erase(m_due.begin());
        switch (due.kind) {
        case Due::Bytes:
            if (due.pieceBytes > 0 && due.bytes.size() > due.pieceBytes) {
                const QByteArray piece = due.bytes.first(due.pieceBytes);
                due.bytes.remove(0, due.pieceBytes);
                // Counted from the due time, not from now, so late wake-ups do not add up.
                const qint64 next = at + qint64(due.pieceEveryMs) * 1000;
                // Scheduled before queue: writing the piece may reach finishIfClientClosed, which
                // would close the connection of a client that closed its side if the remaining
                // pieces were not in m_due.
                schedule(next, std::move(due));
                queue(piece);
            } else {
                queue(due.bytes);
            }
            break;
        case Due::Flood:
            note(u"flood of %1 %2 (line %3)"_s.arg(QString::number(due.floodCount),
                                                    due.floodLines ? u"lines" : u"bytes", QString::number(due.line)));
            if (m_floodLeft == 0)
                m_floodNumber = 0;
            m_floodLeft += due.floodCount;
            m_floodLines = due.floodLines;
            writeSome();
            break;
        case Due::Close:
            m_closeWhenWritten = true;
            if (m_outSent == m_out.size() && m_floodLeft == 0)
                finishClose();
            break;
        case Due::Reset:
            note(u"reset (line %1)"_s.arg(due.line));
            drop({}, true);
            break;
        case Due::Every: {
            const Rule &rule = m_server.rules().rules[due.rule];
            // Booked before answer, whose own runDue arms the timer and must see this entry.
            schedule(at + qint64(rule.everyMs) * 1000, due);
            answer(rule, {});
            return; // answer ran what is due and armed the timer
        }
        }
    }
    rearm();
    finishIfClientClosed();
}

void Client::queue(const QByteArray &bytes)
{
    // Measures what already waits, not the new bytes, so one reply larger than the bound is still
    // accepted.
    if (m_out.size() - m_outSent > maxClientBacklog) {
        drop(u"it does not read: more than %1 bytes wait to be sent"_s.arg(maxClientBacklog), true);
        return;
    }
    if (m_server.recording())
        m_server.transcript(m_tag, u'<', m_toClient.decode(bytes));
    m_out += bytes;
    writeSome();
}

// writeSome calls this with m_out empty, which the count in m_floodBytes relies on. Only about
// floodChunk bytes are made at a time. m_floodNumber runs on between calls: after 65536 bytes the
// 62-character pattern goes on at 65536 % 62 = 2.
void Client::fillFlood()
{
    static constexpr char pattern[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    constexpr qsizetype patternLength = sizeof pattern - 1;
    while (m_floodLeft > 0 && m_out.size() < floodChunk) {
        if (m_floodLines) {
            m_out += "FLOOD ";
            m_out += QByteArray::number(++m_floodNumber);
            m_out += "\r\n";
            --m_floodLeft;
        } else {
            const qsizetype take = std::min<qint64>(m_floodLeft, floodChunk - m_out.size());
            for (qsizetype i = 0; i < take; ++i)
                m_out += pattern[(m_floodNumber++) % patternLength];
            m_floodLeft -= take;
        }
    }
    m_floodBytes += m_out.size();
}

void Client::writeSome()
{
    while (!m_gone) {
        if (m_outSent == m_out.size()) {
            m_out.clear();
            m_outSent = 0;
            if (m_floodLeft == 0 && m_floodBytes > 0) {
                // Told once the socket has taken the last of it, not when it was made.
                note(u"flood written: %1 bytes"_s.arg(m_floodBytes));
                m_floodBytes = 0;
            }
            if (m_floodLeft > 0)
                fillFlood();
            if (m_out.isEmpty())
                break;
        }
        const ssize_t n = ::send(m_fd, m_out.constData() + m_outSent, size_t(m_out.size() - m_outSent),
                                 MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            m_outSent += n;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN) {
            // Let go of what has gone out, so that a slow reader does not hold all of it.
            if (m_outSent > readChunk) {
                m_out.remove(0, m_outSent);
                m_outSent = 0;
            }
            m_writer.setEnabled(true);
            return;
        }
        const int error = n < 0 ? errno : EPIPE;
        note(u"lost: "_s + gateway::systemErrorText(error));
        gone();
        return;
    }
    if (m_gone)
        return;
    // Everything is out, so the notifier goes off again, and a close held back until now can
    // happen.
    m_writer.setEnabled(false);
    if (m_closeWhenWritten)
        finishClose();
    else
        finishIfClientClosed();
}

void Client::finishClose()
{
    closeInOrder(u"closed by the stand-in"_s);
}

void Client::closeInOrder(QStringView why)
{
    if (m_gone)
        return;
    // What the client sent and nobody read would make the close a reset: read it off, within
    // the bound.
    char chunk[readChunk];
    qsizetype drained = 0;
    ssize_t n;
    // The bound is tested before each read, so at most one chunk more than it is read.
    while (drained <= maxClientBacklog && (n = ::recv(m_fd, chunk, sizeof chunk, MSG_DONTWAIT)) > 0) {
        if (m_server.recording())
            m_server.transcript(m_tag, u'>', m_fromClient.decode(QByteArrayView(chunk, n)));
        drained += n;
    }
    // What still waits goes out as far as the socket takes it now.
    if (m_outSent < m_out.size()) {
        const ssize_t sent = ::send(m_fd, m_out.constData() + m_outSent, size_t(m_out.size() - m_outSent),
                                    MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent > 0)
            m_outSent += sent;
    }
    const qsizetype unsent = m_out.size() - m_outSent;
    ::shutdown(m_fd, SHUT_WR);
    note(unsent > 0 ? why.toString() + u": %1 bytes unsent"_s.arg(unsent) : why.toString());
    gone();
}

void Client::drop(QStringView why, bool reset)
{
    if (m_gone)
        return;
    if (!why.isEmpty()) {
        note(u"dropped: "_s + why.toString());
        m_server.warn(m_tag + u" dropped: "_s + why.toString());
    }
    if (reset) {
        // Lingering for 0 seconds makes close send a reset and discard unsent bytes.
        const linger abort{1, 0};
        ::setsockopt(m_fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    }
    gone();
}

// The notifiers go off before the descriptor is closed and its number can be reused; the -1 keeps
// the destructor from closing it again. Callers still read m_gone after this returns, so remove
// must not destroy the object on the spot.
void Client::gone()
{
    m_gone = true;
    m_reader.setEnabled(false);
    m_writer.setEnabled(false);
    m_quiet.stop();
    m_timer.stop();
    m_due.clear();
    ::close(m_fd);
    m_fd = -1;
    m_server.remove(m_id);
}

} // namespace sim
