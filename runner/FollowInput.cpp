/*
 * Turns a file descriptor's bytes into script steps, driven by the event loop. Each readiness
 * signal leads to one read, whose bytes are cut at line breaks, parsed and handed on through the
 * callbacks, while an unfinished line waits in m_partial. Three flags decide together whether the
 * notifier listens, and once m_done is set nothing turns it on again.
 */
#include "FollowInput.h"

#include "Transcript.h"

#include "exceptions/Guard.h"
#include "link/SocketErrors.h"

#include <cerrno>
#include <unistd.h>

namespace runner {

using namespace Qt::StringLiterals;

FollowInput::FollowInput(int fd, const gateway::Codec &codec, QString scriptName)
    : m_fd(fd), m_codec(codec), m_scriptName(std::move(scriptName)), m_notifier(fd, QSocketNotifier::Read)
{
    m_notifier.setEnabled(false);
    exceptions::connectGuarded(&m_notifier, &QSocketNotifier::activated, this, [this] { readSome(); });
}

void FollowInput::start()
{
    m_started = true;
    updateNotifier();
}

void FollowInput::setPaused(bool paused)
{
    m_paused = paused;
    updateNotifier();
}

void FollowInput::stop()
{
    m_done = true;
    updateNotifier();
}

void FollowInput::updateNotifier()
{
    m_notifier.setEnabled(m_started && !m_paused && !m_done);
}

void FollowInput::readSome()
{
    char chunk[65536];
    const ssize_t n = ::read(m_fd, chunk, sizeof chunk);
    if (n < 0) {
        // Nothing to read just now: the notifier stays on and signals again.
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)
            return;
        stop();
        if (onError)
            onError(std::nullopt, diagnostic(u"cannot read %1: %2"_s.arg(m_scriptName, gateway::systemErrorText(errno))));
        return;
    }
    if (n == 0) {
        // A last line without its line break is a line too.
        if (!m_partial.isEmpty()) {
            const QByteArray last = std::move(m_partial);
            m_partial.clear();
            takeLine(last);
        }
        // The last line may have been refused; onError has told of it then, and onEnd must not
        // follow.
        if (m_done)
            return;
        stop();
        if (onEnd)
            onEnd();
        return;
    }
    // After "ab", a chunk "c\nd" completes the line "abc" and leaves "d". m_done is checked before
    // each line, as a handler may call stop(); a pause only holds back the next read.
    QByteArrayView rest(chunk, n);
    for (qsizetype end; !m_done && (end = rest.indexOf('\n')) >= 0; rest = rest.sliced(end + 1)) {
        if (m_partial.isEmpty()) {
            takeLine(rest.first(end));
        } else {
            m_partial += rest.first(end);
            const QByteArray line = std::move(m_partial);
            m_partial.clear();
            takeLine(line);
        }
    }
    if (!m_done)
        m_partial += rest;
}

void FollowInput::takeLine(QByteArrayView line)
{
    // Lines that give no step count too, so that an error names the right line.
    ScriptLine result = parseScriptLine(line, m_codec, m_scriptName, ++m_line);
    if (!result.error.isEmpty()) {
        stop();
        if (onError)
            onError(m_line, result.error);
        return;
    }
    if (result.step && onStep)
        onStep(std::move(*result.step));
}

} // namespace runner
