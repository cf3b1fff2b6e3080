#include "RunCommandLine.h"
#include "Runner.h"
#include "Script.h"
#include "SignalRelay.h"

#include <QCoreApplication>
#include <QFile>

#include <cstdio>

using namespace Qt::StringLiterals;

namespace {

void write(std::FILE *stream, const QString &text)
{
    const QByteArray bytes = gateway::Codec::system().encode(text);
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stream);
    std::fflush(stream);
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication application(argc, argv);
    const runner::RunCommandLine commandLine = runner::parseRunCommandLine(QCoreApplication::arguments());
    if (commandLine.exitStatus) {
        write(stdout, commandLine.standardOutput);
        write(stderr, commandLine.standardError);
        return *commandLine.exitStatus;
    }

    // The whole script is read and checked before anything connects.
    const bool fromStandardInput = commandLine.script == u"-";
    QFile file;
    const bool opened = fromStandardInput ? file.open(stdin, QIODevice::ReadOnly)
                                          : (file.setFileName(commandLine.script), file.open(QIODevice::ReadOnly));
    const QByteArray source = opened ? file.readAll() : QByteArray();
    if (!opened || file.error() != QFileDevice::NoError) {
        write(stderr, u"qm271d-run: cannot read %1: %2\n"_s.arg(commandLine.script, file.errorString()));
        return runner::UsageError;
    }
    const QString scriptName = fromStandardInput ? u"<stdin>"_s : commandLine.script;
    runner::Script script = runner::parseScript(source, gateway::Codec::system(), scriptName);
    if (!script.error.isEmpty()) {
        write(stderr, script.error + u'\n');
        return runner::UsageError;
    }

    runner::RunOptions options;
    options.host = commandLine.host;
    options.port = commandLine.port;
    options.raw = commandLine.raw;
    options.scriptName = scriptName;
    runner::Runner run(std::move(script.steps), options);
    runner::SignalRelay signalRelay([&run](int signalNumber) { run.interrupt(signalNumber); });
    QObject::connect(&run, &runner::Runner::finished, &application, &QCoreApplication::exit);
    run.start();
    return QCoreApplication::exec();
}
