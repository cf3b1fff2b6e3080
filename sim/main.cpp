#include "FromTranscript.h"
#include "Rules.h"
#include "Server.h"

#include "link/Codec.h"
#include "link/SignalRelay.h"
#include "link/SocketErrors.h"
#include "runner/ScriptText.h"
#include "runner/Transcript.h"

#include <QCommandLineParser>
#include <QCoreApplication>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <optional>
#include <cstdlib>
#include <unistd.h>

using namespace Qt::StringLiterals;

namespace {

constexpr QLatin1StringView usage("Usage: qm271d-sim [--listen ADDRESS] [--port N] [--quiet] RULES | -\n"
                                  "       qm271d-sim --from TRANSCRIPT\n");

const QString helpText = uR"(Answers as a QM271-D gateway would, from rules: a stand-in to develop and test
a client against, on this machine.

Options:
  --listen ADDRESS  the local address to listen on, 127.0.0.1 unless given
  --port N          the port, 4196 unless given; 0 takes a free one
  --quiet           no transcript on standard output
  --from TRANSCRIPT print rules that answer as in qm271d-run's transcript
  --help            show this help and exit
  --version         show the version and exit

Once it listens it prints "qm271d-sim: listening on ADDRESS:PORT" on standard
error. The transcript has one line per client event: HH:MM:SS.mmm #N, then > and
what the client sent, < and what went to it, or * and a note.

Rules (a file, or standard input for -), one a line, # for comments:
  on TEXT ANSWER            when what the client sent since the last match is TEXT
  on prefix TEXT ANSWER     ... starts with TEXT
  on /PATTERN/ ANSWER       ... matches the regular expression whole; $1.. in replies
  on connect ANSWER         when a client connects
  every DURATION ANSWER     over and over while a client is connected
  otherwise ANSWER          bytes that matched no rule for 500ms
ANSWER is silent, or steps joined by then:
  reply TEXT [after DURATION] [in N-byte pieces every DURATION]
  flood N lines | flood N bytes      close      reset      (each [after DURATION])
TEXT is a word or "in double quotes", with \r \n \t \\ \" and \xHH (one byte).

Example:
  on HOST-TEST-START reply "OK\r\n" after 30ms
  on /ZIGBEE_LIGHT-READ-(\d+),(\w+)/ reply "LIGHT $2 ON\r\n"

Exit status: 0 after SIGINT or SIGTERM; 1 it cannot listen; 2 a usage or rules
error; 4 standard output could not be written. See qm271d-sim(1).
)"_s;

QString diagnostic(QStringView what)
{
    return u"qm271d-sim: "_s + what.toString();
}

int say(int fd, const QString &text)
{
    return runner::writeAll(fd, gateway::Codec::system().encode(text)) ? 4 : 0;
}

int usageError(const QString &what)
{
    say(STDERR_FILENO, diagnostic(what) + u'\n' + usage + u"Try 'qm271d-sim --help' for more.\n"_s);
    return 2;
}

bool isOpen(int fd)
{
    return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF;
}

// Before anything opens a descriptor: a closed standard output or error would be taken by the
// listening socket or a client's, and the transcript would go to a client. A closed standard
// input reads as empty.
std::optional<int> checkStandardDescriptors()
{
    if (!isOpen(STDERR_FILENO))
        return 4;
    if (!isOpen(STDIN_FILENO))
        ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (!isOpen(STDOUT_FILENO)) {
        // Kept taken; the transcript's first line then says that it cannot be written.
        if (::open("/dev/null", O_RDONLY | O_CLOEXEC) != STDOUT_FILENO)
            return 4;
    }
    return std::nullopt;
}

} // namespace

int main(int argc, char *argv[])
{
    if (const std::optional<int> status = checkStandardDescriptors())
        return *status;
    std::signal(SIGPIPE, SIG_IGN);
    // Qt's own loop without GLib: the stand-in waits on sockets and timers only.
    if (!qEnvironmentVariableIsSet("QT_NO_GLIB"))
        qputenv("QT_NO_GLIB", "1");
    QCoreApplication application(argc, argv);

    QCommandLineParser parser;
    const QCommandLineOption help(u"help"_s);
    const QCommandLineOption version(u"version"_s);
    const QCommandLineOption listenOn(u"listen"_s, QString(), u"ADDRESS"_s);
    const QCommandLineOption port(u"port"_s, QString(), u"N"_s);
    const QCommandLineOption quiet(u"quiet"_s);
    const QCommandLineOption from(u"from"_s, QString(), u"TRANSCRIPT"_s);
    parser.addOptions({help, version, listenOn, port, quiet, from});
    if (!parser.parse(QCoreApplication::arguments()))
        return usageError(parser.errorText());
    if (parser.isSet(help))
        return say(STDOUT_FILENO, QString(usage) + u'\n' + helpText);
    if (parser.isSet(version))
        return say(STDOUT_FILENO, u"qm271d-sim %1\n"_s.arg(QStringLiteral(QM_VERSION)));
    const QStringList positional = parser.positionalArguments();
    const gateway::Codec &codec = gateway::Codec::system();

    if (parser.isSet(from)) {
        if (!positional.isEmpty() || parser.isSet(listenOn) || parser.isSet(port) || parser.isSet(quiet))
            return usageError(u"--from takes a transcript alone: it prints rules and listens nowhere"_s);
        const QString path = parser.values(from).constLast();
        const runner::SourceRead source = runner::readSource(path, u"transcript");
        if (!source.error.isEmpty())
            return say(STDERR_FILENO, (source.cannotRead ? diagnostic(source.error) : source.error) + u'\n') ? 4 : 2;
        const sim::Converted converted = sim::rulesFromTranscript(source.bytes, codec, runner::sourceName(path));
        if (!converted.error.isEmpty())
            return say(STDERR_FILENO, converted.error + u'\n') ? 4 : 2;
        if (const runner::WriteError error = runner::writeAll(STDOUT_FILENO, codec.encode(converted.rules))) {
            if (error.code != EPIPE)
                say(STDERR_FILENO, diagnostic(u"standard output: "_s + gateway::systemErrorText(error.code)) + u'\n');
            return 4;
        }
        return 0;
    }

    if (positional.isEmpty())
        return usageError(u"a rules file is required (- for standard input)"_s);
    if (positional.size() > 1)
        return usageError(u"Unexpected argument '%1'."_s.arg(positional.at(1)));
    sim::Server::Options options;
    if (parser.isSet(listenOn))
        options.address = parser.values(listenOn).constLast();
    if (parser.isSet(port)) {
        const QString text = parser.values(port).constLast();
        bool number = false;
        options.port = text.toInt(&number);
        if (!number || options.port < 0 || options.port > 65535 || text.front() == u'+' || text.front() == u'-'
            || text.front() == u' ')
            return usageError(u"--port takes a port number from 0 to 65535, not '%1'"_s.arg(text));
    }
    options.quiet = parser.isSet(quiet);

    // The rules are read and checked whole before anything listens.
    const QString path = positional.front();
    const runner::SourceRead source = runner::readSource(path, u"rules file");
    if (!source.error.isEmpty())
        return say(STDERR_FILENO, (source.cannotRead ? diagnostic(source.error) : source.error) + u'\n') ? 4 : 2;
    sim::Rules rules = sim::parseRules(source.bytes, codec, runner::sourceName(path));
    if (!rules.error.isEmpty())
        return say(STDERR_FILENO, rules.error + u'\n') ? 4 : 2;

    sim::Server server(std::move(rules), options, codec);
    if (const QString error = server.listen(); !error.isEmpty()) {
        say(STDERR_FILENO, diagnostic(error) + u'\n');
        return 1;
    }
    gateway::SignalRelay signalRelay([&server](int signalNumber) { server.stop(signalNumber); });
    if (const int error = signalRelay.error()) {
        say(STDERR_FILENO, diagnostic(u"SIGINT and SIGTERM will end the stand-in without an orderly close: "
                                      "cannot make the pipe that relays them: "_s
                                      + gateway::systemErrorText(error))
                               + u'\n');
    }
    if (say(STDERR_FILENO, diagnostic(u"listening on "_s + server.listening()) + u'\n'))
        return 4;
    return QCoreApplication::exec();
}
