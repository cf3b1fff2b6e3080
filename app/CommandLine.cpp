/*
 * Decides from the arguments alone whether the console starts or prints something and ends.
 * commandLineArguments decodes argv, parseCommandLine turns the list into a CommandLine without
 * printing or exiting, and finishCommandLine writes the texts of one that carries an exit status.
 * No application object is needed along the way.
 */
#include "CommandLine.h"

#include "Version.h"

#include <QCommandLineParser>
#include <QFileInfo>

#include <cstdio>

namespace app {

namespace {

// What command-line tools return for a usage error.
constexpr int usageError = 2;

QString helpText(const QCommandLineParser &parser, const QString &executable)
{
    // The parser names the executable only once an application object exists, which the
    // console has not made yet.
    const QString text = parser.helpText();
    // Drops the parser's own usage line and keeps the rest from its line break on, so the new
    // first line needs none. Without a line break only the new line remains.
    const qsizetype firstLineEnd = text.indexOf(u'\n');
    return QStringLiteral("Usage: %1 [options]").arg(QFileInfo(executable).fileName())
         + (firstLineEnd < 0 ? QString() : text.mid(firstLineEnd));
}

// As command-line tools report a usage error: the tool's name, what is wrong, then the usage.
QString usageErrorText(const QCommandLineParser &parser, const QString &executable, const QString &error)
{
    return QFileInfo(executable).fileName() + QStringLiteral(": ") + error + u'\n' + helpText(parser, executable);
}

void write(std::FILE *stream, const QString &text)
{
    // The count passed on must be that of the encoded bytes, which can differ from the number of
    // characters. An empty text writes nothing, so callers need not test for it.
    const QByteArray bytes = text.toLocal8Bit();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stream);
    std::fflush(stream);
}

} // namespace

CommandLine parseCommandLine(const QStringList &arguments)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("QM271-D gateway test console"));
    const QCommandLineOption help(QStringLiteral("help"), QStringLiteral("Show this help and exit."));
    const QCommandLineOption version(QStringLiteral("version"), QStringLiteral("Show the version and exit."));
    const QCommandLineOption host(QStringLiteral("host"), QStringLiteral("Start with TEXT in the host field."),
                                  QStringLiteral("TEXT"));
    const QCommandLineOption port(QStringLiteral("port"), QStringLiteral("Start with TEXT in the port field."),
                                  QStringLiteral("TEXT"));
    parser.addOptions({help, version, host, port});

    const QString executable = arguments.value(0, QStringLiteral("qm271d-test"));
    CommandLine result;
    // The parser skips the first entry as the program's name, so an empty list is given one.
    // parse() reports errors back, where process() would print and exit by itself.
    if (!parser.parse(arguments.isEmpty() ? QStringList{executable} : arguments)) {
        result.exitStatus = usageError;
        result.standardError = usageErrorText(parser, executable, parser.errorText());
        return result;
    }
    // Errors come before the requests below: "--help extra" ends with status 2 and the usage
    // error. With both --help and --version, help wins.
    if (!parser.positionalArguments().isEmpty()) {
        result.exitStatus = usageError;
        result.standardError = usageErrorText(
            parser, executable, QStringLiteral("Unexpected argument '%1'.").arg(parser.positionalArguments().constFirst()));
        return result;
    }
    if (parser.isSet(help)) {
        result.exitStatus = 0;
        result.standardOutput = helpText(parser, executable);
        return result;
    }
    if (parser.isSet(version)) {
        result.exitStatus = 0;
        result.standardOutput = QStringLiteral("QM271-D-Test " QM_VERSION "\n");
        return result;
    }
    // Given twice, the last one counts, as with most tools.
    if (parser.isSet(host))
        result.host = parser.values(host).constLast();
    // The text is taken as given, with no check that it is a number; without the option the field
    // stays unset.
    if (parser.isSet(port))
        result.port = parser.values(port).constLast();
    return result;
}

QStringList commandLineArguments(int argc, char **argv)
{
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    return arguments;
}

int finishCommandLine(const CommandLine &commandLine)
{
    write(stdout, commandLine.standardOutput);
    write(stderr, commandLine.standardError);
    // An unset status means the console should start, so this is meant for a CommandLine that has
    // one; 0 is only the fallback.
    return commandLine.exitStatus.value_or(0);
}

} // namespace app
