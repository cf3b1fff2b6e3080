#pragma once

#include "ScriptText.h"
#include "commands/Commands.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>
#include <variant>

namespace gateway {
class Codec;
}

namespace runner {

// One of the gateway's commands with its field texts.
struct CommandStep
{
    commands::Command command;
    QStringList fields;
};

// Bytes to send as they are: text in the connection's character set, escapes as raw bytes.
struct SendStep
{
    QByteArray bytes;
};

struct WaitStep
{
    int milliseconds;
};

// Waits until the text received since the previous expect contains text.
struct ExpectStep
{
    QString text;
    int withinMs;
};

// Closes the connection in order, connects again to the same host and port, and waits until
// connected.
struct ReconnectStep
{
};

struct Step
{
    int line; // from 1, for messages
    std::variant<CommandStep, SendStep, WaitStep, ExpectStep, ReconnectStep> action;
};

struct Script
{
    QList<Step> steps;
    // "FILE:LINE: what is wrong" when the script cannot run; then steps is empty.
    QString error;
};

inline constexpr int defaultExpectMs = 2000;
// With maxSourceBytes (ScriptText.h) the bound of a script: --repeat runs steps again.
inline constexpr int maxScriptSteps = 1'000'000;

// Reads a whole script, decoding it with the connection's character set, so that an expect
// compares text with text and a send's text goes out as the gateway's commands do. Nothing
// runs unless every line is right: the first wrong line is the error; a script above the
// bounds, or without a step, is an error too.
Script parseScript(QByteArrayView source, const gateway::Codec &codec, const QString &fileName);

// One line of a script that comes a line at a time (--follow), numbered from 1: its step,
// nothing for a blank line or a comment, or the error as parseScript words it.
struct ScriptLine
{
    std::optional<Step> step;
    QString error;
};
ScriptLine parseScriptLine(QByteArrayView line, const gateway::Codec &codec, const QString &fileName, int lineNumber);

} // namespace runner
