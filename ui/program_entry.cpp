#include "program_entry.h"

#include <QApplication>
#include <clocale>
#include <memory>

#include "KXNet_sniffer_main.h"

namespace kx {

int RunFinder(const char* programName, const ProgramHooks& hooks) {
    static char fallbackName[] = "KXNet_sniffer";
    int qtArgc = 1;
    char* qtArgv[] = {programName != nullptr ? const_cast<char*>(programName) : fallbackName,
                      nullptr};
    QApplication app(qtArgc, qtArgv);
    // Its menu entry: the desktop file is named by the id (packaging/).
    QGuiApplication::setDesktopFileName(QStringLiteral(KX_APPLICATION_ID));
    std::setlocale(LC_ALL, "");  // regional settings for times and numbers

    TApplication Application;
    Application.SetTitle(QStringLiteral("KX.NET quick finder"));

    std::unique_ptr<TForm1> Form1;
    try {
        Form1 = std::make_unique<TForm1>(Application);
    } catch (const std::exception& error) {
        TApplication::ShowStartupError(error);
        return 1;
    }
    if (hooks.windowBuilt) hooks.windowBuilt(*Form1);
    Form1->show();
    app.exec();
    const int exitCode = hooks.loopEnded ? hooks.loopEnded(*Form1) : 0;
    Form1.reset();
    return exitCode;
}

}  // namespace kx
