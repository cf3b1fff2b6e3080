#pragma once

#include <QString>
#include <QStringList>

#include <optional>

namespace app {

// What the command line asks for. The console reads it before anything needs a display, so
// that --help and --version work without one.
struct CommandLine
{
    // Set when the console is not to start: it prints the two texts and ends with this status.
    std::optional<int> exitStatus;
    QString standardOutput;
    QString standardError;

    // Start texts for the host and port fields, when given.
    std::optional<QString> host;
    std::optional<QString> port;
};

// arguments[0] is the executable's path, as in argv.
CommandLine parseCommandLine(const QStringList &arguments);
QStringList commandLineArguments(int argc, char **argv);

// Writes the texts of a command line that ends the console; returns its exit status.
int finishCommandLine(const CommandLine &commandLine);

} // namespace app
