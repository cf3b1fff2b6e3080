#pragma once

#include "Script.h"

#include "link/Codec.h"

#include <QByteArray>
#include <QObject>
#include <QSocketNotifier>

#include <functional>

namespace runner {

// Standard input's lines as they come (--follow): each is read as a script line and handed on
// at once. The run pauses the reading while it has steps enough waiting, so that input faster
// than the gateway costs no more memory than those.
class FollowInput : public QObject
{
public:
    FollowInput(int fd, const gateway::Codec &codec, QString scriptName);

    std::function<void(Step step)> onStep;
    // A line that is no step, or input that cannot be read (line empty): nothing more is read.
    std::function<void(std::optional<int> line, const QString &message)> onError;
    // The end of the input, after its last line.
    std::function<void()> onEnd;

    void start();
    void setPaused(bool paused);
    // Reads nothing more.
    void stop();

private:
    void readSome();
    void takeLine(QByteArrayView line);
    void updateNotifier();

    int m_fd;
    gateway::Codec m_codec;
    QString m_scriptName;
    QSocketNotifier m_notifier;
    QByteArray m_partial; // the start of a line whose end has not come yet
    int m_line = 0;
    bool m_started = false;
    bool m_paused = false;
    bool m_done = false;
};

} // namespace runner
