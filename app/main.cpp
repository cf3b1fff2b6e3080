#include "Application.h"
#include "CommandLine.h"
#include "Unit1.h"

int main(int argc, char *argv[])
{
    // Before the application object, which would need a display.
    const app::CommandLine commandLine = app::parseCommandLine(app::commandLineArguments(argc, argv));
    if (commandLine.exitStatus)
        return app::finishCommandLine(commandLine);

    // Qt sees no argument but the executable: a field's text must never be read as one of its
    // own options, and nothing else got past the parser.
    int qtArgc = 1;
    return app::Run(qtArgc, argv, [&commandLine] {
        auto form = std::make_unique<TForm1>();
        Form1 = form.get();
        form->ReplaceStartTexts(commandLine.host, commandLine.port);
        return form;
    });
}
