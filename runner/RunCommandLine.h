#pragma once

#include "link/ClientSocket.h"

#include <QString>
#include <QStringList>

#include <optional>

namespace runner {

// What the runner's command line asks for, read before anything connects.
struct RunCommandLine
{
    // Set when the runner is not to run: it prints the two texts and ends with this status.
    std::optional<int> exitStatus;
    QString standardOutput;
    QString standardError;

    QString host;
    qint32 port = gateway::DefaultPort;
    bool raw = false;
    bool quiet = false;
    int repeat = 1;
    bool repeatGiven = false;
    bool keepGoing = false;
    bool stats = false;
    QString junit; // the report's path, empty for none
    QString events; // the events' path, "-" for standard output, empty for none
    bool follow = false; // each line of standard input runs as it comes
    int connectTimeoutMs = 10000;
    bool reconnect = false;
    QString script; // a file, or "-" for standard input
};

// arguments[0] is the executable's path, as in argv.
RunCommandLine parseRunCommandLine(const QStringList &arguments);

QString runHelpText();

} // namespace runner
