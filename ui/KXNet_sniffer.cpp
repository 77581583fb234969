// The program entry: builds the application and the main window, runs the
// message loop and ends with exit code 0 once the window is closed, or 1
// when the window can't be built.
#include <QApplication>
#include <clocale>
#include <memory>

#include "KXNet_sniffer_main.h"

int main(int argc, char* argv[]) {
    // The finder reads no command-line options, and neither may Qt (-style,
    // -platform, ...): it sees the program name alone.
    static char fallbackName[] = "KXNet_sniffer";
    int qtArgc = 1;
    char* qtArgv[] = {argc > 0 && argv[0] != nullptr ? argv[0] : fallbackName, nullptr};
    QApplication app(qtArgc, qtArgv);
    // Its menu entry: the desktop file is named by the id (packaging/).
    QGuiApplication::setDesktopFileName(QStringLiteral(KX_APPLICATION_ID));
    std::setlocale(LC_ALL, "");  // regional settings for times and numbers

    kx::TApplication Application;
    Application.SetTitle(QStringLiteral("KX.NET quick finder"));

    std::unique_ptr<kx::TForm1> Form1;
    try {
        Form1 = std::make_unique<kx::TForm1>(Application);
    } catch (const std::exception& error) {
        kx::TApplication::ShowStartupError(error);
        return 1;
    }
    Form1->show();
    app.exec();
    Form1.reset();
    return 0;
}
