#include "RunCommandLine.h"

#include "Runner.h"

#include "commands/Commands.h"
#include "exceptions/Exceptions.h"
#include "link/StrToInt.h"

#include <QCommandLineParser>

namespace runner {

namespace {

using namespace Qt::StringLiterals;

RunCommandLine usageError(const QString &what)
{
    RunCommandLine result;
    result.exitStatus = UsageError;
    result.standardError = diagnostic(what) + u"\nUsage: qm271d-run --host HOST [--port PORT] [--raw] [SCRIPT | -]\n"
                                              "Try 'qm271d-run --help' for more.\n"_s;
    return result;
}

} // namespace

QString runHelpText()
{
    QString text = uR"(Usage: qm271d-run --host HOST [--port PORT] [--raw] [SCRIPT | -]
Runs a script of QM271-D gateway commands over one TCP connection and prints a
transcript: one line per send (>) and per read (<).

Options:
  --host HOST   the gateway's address (required)
  --port PORT   the gateway's port, %1 unless given
  --raw         write the received bytes alone, unchanged, and no transcript
  --help        show this help and exit
  --version     show the version and exit

The script (a file, or standard input when it is - or left out) has one step a
line; blank lines and lines starting with # are skipped:
  COMMAND ARG...              one of the commands below, with its field texts
  send TEXT                   TEXT as it is; \r \n \t \\ and \xHH (one byte)
  wait DURATION               200ms, 1.5s
  expect TEXT [within DURATION]
                              wait (2s unless given) until the text received
                              since the previous expect contains TEXT
An argument with blanks, or an empty one, goes in double quotes, with \" and
\\ inside.

Commands:
)"_s.arg(gateway::DefaultPort);
    for (const commands::Command command : commands::allCommands()) {
        text += u"  "_s + commands::commandName(command);
        for (const QString &field : commands::fieldNames(command))
            text += u' ' + field;
        text += u'\n';
    }
    text += uR"(
Exit status: 0 every step ran and every expect was met; 1 the connection failed
or was lost, or bytes stayed unsent; 2 a usage or script error; 3 an expect timed
out; 4 standard output could not be written (a full disk, a closed output, a
reader that went away); 130 and 143 after SIGINT and SIGTERM. See qm271d-run(1).
)"_s;
    return text;
}

RunCommandLine parseRunCommandLine(const QStringList &arguments)
{
    QCommandLineParser parser;
    const QCommandLineOption help(u"help"_s);
    const QCommandLineOption version(u"version"_s);
    const QCommandLineOption host(u"host"_s, QString(), u"HOST"_s);
    const QCommandLineOption port(u"port"_s, QString(), u"PORT"_s);
    const QCommandLineOption raw(u"raw"_s);
    parser.addOptions({help, version, host, port, raw});

    if (!parser.parse(arguments.isEmpty() ? QStringList{u"qm271d-run"_s} : arguments))
        return usageError(parser.errorText());
    if (parser.isSet(help)) {
        RunCommandLine result;
        result.exitStatus = Success;
        result.standardOutput = runHelpText();
        return result;
    }
    if (parser.isSet(version)) {
        RunCommandLine result;
        result.exitStatus = Success;
        result.standardOutput = u"qm271d-run %1\n"_s.arg(QStringLiteral(QM_VERSION));
        return result;
    }
    const QStringList positional = parser.positionalArguments();
    if (positional.size() > 1)
        return usageError(u"Unexpected argument '%1'."_s.arg(positional.at(1)));
    // Never the window's default address: a script run against the wrong gateway does harm.
    if (!parser.isSet(host))
        return usageError(u"--host is required."_s);

    RunCommandLine result;
    result.host = parser.values(host).constLast();
    if (parser.isSet(port)) {
        try {
            result.port = gateway::StrToInt(parser.values(port).constLast());
        } catch (const exceptions::EConvertError &e) {
            return usageError(e.Message());
        }
    }
    result.raw = parser.isSet(raw);
    result.script = positional.value(0, u"-"_s);
    return result;
}

} // namespace runner
