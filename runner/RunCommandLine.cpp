/*
 * Turns the runner's arguments into a RunCommandLine, or into an exit status with the texts to
 * print in place of a run. Checks go in a fixed order and the first one that fails returns through
 * usageError(), so a user sees one complaint at a time. Nothing is printed, opened or connected
 * here: the caller looks at exitStatus first and reads the other fields only when it is unset. The
 * help text is put together from the usage lines that errors show too, fixed prose and the list of
 * commands.
 */
#include "RunCommandLine.h"

#include "Runner.h"
#include "ScriptText.h"

#include "commands/Commands.h"
#include "exceptions/Exceptions.h"
#include "link/StrToInt.h"

#include <QCommandLineParser>
#include <QFileInfo>

namespace runner {

namespace {

using namespace Qt::StringLiterals;

// Shown at the head of the help and after each usage error; both rely on its closing newline,
// since they append straight to it.
constexpr QLatin1StringView usage(
    "Usage: qm271d-run --host HOST [--port PORT] [--raw | --quiet] [--repeat N] [--keep-going]\n"
    "                  [--stats] [--junit FILE] [--connect-timeout DURATION] [--reconnect]\n"
    "                  [--events FILE | -] [--follow] [SCRIPT | -]\n");

// Setting exitStatus is what stops the run. The text goes to standardError and standardOutput
// stays empty, so a program that reads the runner's output finds no usage lines in it.
RunCommandLine usageError(const QString &what)
{
    RunCommandLine result;
    result.exitStatus = UsageError;
    result.standardError = diagnostic(what) + u'\n' + usage + u"Try 'qm271d-run --help' for more.\n"_s;
    return result;
}

} // namespace

QString runHelpText()
{
    // The arg() belongs to the raw literal alone, not to the sum with usage: it replaces each %1
    // in this literal with the default port. Backslashes in a raw literal stand as typed, so \r
    // and \xHH reach the reader unchanged.
    QString text = QString(usage) + uR"(Runs a script of QM271-D gateway commands over one TCP connection and prints a
transcript: one line per send (>) and per read (<).

Options:
  --host HOST   the gateway's address (required)
  --port PORT   the gateway's port, %1 unless given
  --raw         write the received bytes alone, unchanged, and no transcript
  --quiet       no transcript: diagnostics alone
  --repeat N    run the script's steps N times over the one connection, stopping
                at the first failure
  --keep-going  after an expect that timed out, count it and go on
  --stats       print a summary of the reply times at the end (--repeat does)
  --junit FILE  write a JUnit XML report to FILE when the run ends
  --connect-timeout DURATION
                give up a connection not made within DURATION (10s unless given)
  --reconnect   with --repeat, when the gateway drops the connection, connect
                again (8 attempts over about 30 s), count the loss and go on
                with the next run
  --events FILE write each event as it happens, one JSON object a line, to
                FILE, or to standard output for - (the transcript then goes to
                standard error)
  --follow      run each line of standard input as soon as it comes (the
                script is -), for a program that decides the next step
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
  reconnect                   close in order, connect again, wait until connected
An argument with blanks, or an empty one, goes in double quotes, with \" and
\\ inside.

Commands:
)"_s.arg(gateway::DefaultPort);
    // Built from the commands' own table, so a command added there appears here without an edit:
    // two blanks, its name, then a blank and the name of each field.
    for (const commands::Command command : commands::allCommands()) {
        text += u"  "_s + commands::commandName(command);
        for (const QString &field : commands::fieldNames(command))
            text += u' ' + field;
        text += u'\n';
    }
    // Appended after the substitution above and never passed through arg(), so a percent sign in
    // this part would print as it is.
    text += uR"(
A reply time runs from the last send to the read that completed an expect's
match. The summary, on standard error: runs, expects met and timed out, and the
reply times' minimum, median, 90th and 99th percentiles and maximum in ms.

Examples:
  a nightly check that CI reads:
    qm271d-run --host 127.0.0.1 --junit report.xml check.txt
  a thousand presses of a button, with their reply times:
    printf 'light-row1-on 56354\nexpect OK within 1s\n' |
      qm271d-run --host 127.0.0.1 --repeat 1000 --quiet -

Exit status: 0 every step ran and every expect was met; 1 the connection failed
or was lost, or bytes stayed unsent; 2 a usage or script error; 3 an expect timed
out; 4 standard output or the report could not be written (a full disk, a closed
output, a reader that went away); 128 + the signal after a signal (130 SIGINT, 143
SIGTERM). See qm271d-run(1).
)"_s;
    return text;
}

// The order matters: --help and --version are answered before anything is required, and checks on
// pairs of options come after both values are stored. Each return before the last one has
// exitStatus set.
RunCommandLine parseRunCommandLine(const QStringList &arguments)
{
    QCommandLineParser parser;
    // An option given a value name, such as HOST, takes a value; one without is a plain switch.
    // The descriptions are left empty because runHelpText() writes the help, not the parser.
    const QCommandLineOption help(u"help"_s);
    const QCommandLineOption version(u"version"_s);
    const QCommandLineOption host(u"host"_s, QString(), u"HOST"_s);
    const QCommandLineOption port(u"port"_s, QString(), u"PORT"_s);
    const QCommandLineOption raw(u"raw"_s);
    const QCommandLineOption quiet(u"quiet"_s);
    const QCommandLineOption repeat(u"repeat"_s, QString(), u"N"_s);
    const QCommandLineOption keepGoing(u"keep-going"_s);
    const QCommandLineOption stats(u"stats"_s);
    const QCommandLineOption junit(u"junit"_s, QString(), u"FILE"_s);
    const QCommandLineOption connectTimeout(u"connect-timeout"_s, QString(), u"DURATION"_s);
    const QCommandLineOption reconnect(u"reconnect"_s);
    const QCommandLineOption events(u"events"_s, QString(), u"FILE"_s);
    const QCommandLineOption follow(u"follow"_s);
    parser.addOptions({help, version, host, port, raw, quiet, repeat, keepGoing, stats, junit, connectTimeout, reconnect,
                       events, follow});

    // parse() only reports a failure, where process() would print and exit by itself. It takes the
    // first argument as the program's name and wants at least that one, so an empty list gets a
    // name and then fails below for want of --host.
    if (!parser.parse(arguments.isEmpty() ? QStringList{u"qm271d-run"_s} : arguments))
        return usageError(parser.errorText());
    // Comes after the syntax check, so an unknown option beside --help is still an error; with
    // both --help and --version, the help wins.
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
    // An option given twice counts with its last value: --host a --host b connects to b. The list
    // cannot be empty here, as the option is set and the parser refuses one without its value.
    result.host = parser.values(host).constLast();
    if (parser.isSet(port)) {
        // StrToInt() throws on text that is no number; its message becomes the usage error, so the
        // exception does not leave this function.
        try {
            result.port = gateway::StrToInt(parser.values(port).constLast());
        } catch (const exceptions::EConvertError &e) {
            return usageError(e.Message());
        }
    }
    result.raw = parser.isSet(raw);
    result.quiet = parser.isSet(quiet);
    if (result.raw && result.quiet)
        return usageError(u"--raw and --quiet do not go together: --raw writes the received bytes, --quiet nothing"_s);
    if (parser.isSet(repeat)) {
        const QString text = parser.values(repeat).constLast();
        bool number = false;
        result.repeat = text.toInt(&number);
        // The order keeps front() off an empty text, which toInt() has already refused. toInt()
        // would take +5 and a leading blank, hence the last two tests; 0 fails the second, and
        // 3000000000 overflows an int and fails the first.
        if (!number || result.repeat < 1 || text.front() == u'+' || text.front() == u' ')
            return usageError(u"--repeat takes a number of runs, 1 or more, not '%1'"_s.arg(text));
        // Tells --repeat 1 from no --repeat at all, which the number alone cannot; the --follow
        // check below needs it.
        result.repeatGiven = true;
    }
    result.keepGoing = parser.isSet(keepGoing);
    result.stats = parser.isSet(stats);
    if (parser.isSet(junit)) {
        result.junit = parser.values(junit).constLast();
        // An empty path means no report in RunCommandLine, so letting --junit "" through would
        // drop the report without a word.
        if (result.junit.isEmpty())
            return usageError(u"--junit takes the report's file name"_s);
    }
    if (parser.isSet(connectTimeout)) {
        const QString text = parser.values(connectTimeout).constLast();
        result.connectTimeoutMs = parseDuration(text);
        if (result.connectTimeoutMs <= 0)
            return usageError(u"--connect-timeout takes a duration above 0 and at most a day, as in 500ms or 3s, not '%1'"_s.arg(text));
    }
    result.reconnect = parser.isSet(reconnect);
    if (parser.isSet(events)) {
        result.events = parser.values(events).constLast();
        if (result.events.isEmpty())
            return usageError(u"--events takes the file name, or - for standard output"_s);
        if (result.events == u"-" && result.raw)
            return usageError(u"--raw and --events - do not go together: both would write to standard output"_s);
        if (!result.junit.isEmpty() && result.events != u"-"
            && QFileInfo(result.events).absoluteFilePath() == QFileInfo(result.junit).absoluteFilePath())
            return usageError(u"--events and --junit name the same file, '%1'"_s.arg(result.events));
    }
    // No argument and - mean the same from here on, so the check below has one spelling to
    // compare.
    result.script = positional.value(0, u"-"_s);
    result.follow = parser.isSet(follow);
    if (result.follow && result.script != u"-")
        return usageError(u"--follow runs the steps of standard input as they come: the script must be -, not '%1'"_s.arg(
            result.script));
    // Asks whether --repeat was given, not whether it is above 1: --follow --repeat 1 is refused
    // too.
    if (result.follow && result.repeatGiven)
        return usageError(u"--follow and --repeat do not go together: each step of standard input runs once"_s);
    return result;
}

} // namespace runner
