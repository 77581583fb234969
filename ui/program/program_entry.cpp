#include "ui/program/program_entry.h"

#include <QApplication>
#include <chrono>
#include <clocale>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "net/startup_hint.h"
#include "startup/resource_limits.h"
#include "startup/session_bus_probe.h"
#include "ui/desktop/appearance_portal.h"
#include "ui/program/display_platform.h"
#include "ui/program/shutdown_signals.h"
#include "ui/toolkit/colour_schemes.h"
#include "ui/window/KXNet_sniffer_main.h"

namespace kx {

namespace {

// How long the session bus has to answer before this run goes without it.
constexpr std::chrono::milliseconds kBusProbeLimit{500};

}  // namespace

int RunFinder(const char* programName, const ProgramHooks& hooks) {
    // The handlers come first, before anything that may wait (the bus, the
    // display), and before building the window, which may show a message
    // box (the port is taken), during which a signal must not kill the program.
    std::unique_ptr<ShutdownSignals> shutdownSignals;
    try {
        shutdownSignals = std::make_unique<ShutdownSignals>();
    } catch (const std::exception& error) {
        std::cerr << "KXNet_sniffer: " << error.what() << std::endl;
        return 1;
    }
    // Without enough descriptors, address space or threads Qt and GLib would
    // abort or wait for ever; one line says which is missing instead.
    if (const std::string missing = SecureResources(FinderNeeds()); !missing.empty()) {
        std::cerr << "KXNet_sniffer: " << missing << std::endl;
        return 1;
    }
    // Qt connects to the session bus synchronously while the window is
    // built; a bus that does not answer is left out before it can.
    if (const std::string note = ChooseSessionBus(kBusProbeLimit); !note.empty())
        std::cerr << "KXNet_sniffer: " << note << std::endl;
    if (shutdownSignals->Requested()) return 0;

    const PlatformChoice platform = ChooseDisplayPlatform();
    if (!platform.failure.empty()) {
        std::cerr << "KXNet_sniffer: " << platform.failure << std::endl;
        return 1;
    }
    static char fallbackName[] = "KXNet_sniffer";
    static char platformOption[] = "-platform";
    std::string platforms = platform.platforms;
    std::vector<char*> qtArgv{programName != nullptr ? const_cast<char*>(programName)
                                                     : fallbackName};
    if (!platforms.empty()) qtArgv.insert(qtArgv.end(), {platformOption, platforms.data()});
    qtArgv.push_back(nullptr);
    int qtArgc = static_cast<int>(qtArgv.size()) - 1;
    QApplication app(qtArgc, qtArgv.data());
    shutdownSignals->Listen();
    // Its menu entry: the desktop file is named by the id (packaging/).
    QGuiApplication::setDesktopFileName(QStringLiteral(KX_APPLICATION_ID));
    std::setlocale(LC_ALL, "");  // regional settings for times and numbers

    // The desktop's dark or light preference, before the window is built
    // and whenever it changes; the answer comes while the loop runs.
    ApplicationColourScheme colourScheme;
    const AppearancePortal appearance(
        QDBusConnection::sessionBus(),
        [&colourScheme](const DesktopAppearance& now, const DesktopAppearance& atStart) {
            colourScheme.Follow(WishedScheme(now, atStart));
        });

    TApplication Application;
    Application.SetTitle(QStringLiteral("KX.NET quick finder"));

    std::unique_ptr<TForm1> Form1;
    try {
        FormServices services;
        // A kxnet-finder-watch --list of this user asks the window, which
        // holds the port (control_place.h).
        services.listPlace = UserControlPlace();
        Form1 = std::make_unique<TForm1>(Application, std::move(services));
        shutdownSignals->Watch(*Form1);
    } catch (const std::exception& error) {
        const std::string hint = StartupHint(error, RunningProgramPath(qtArgv[0]));
        if (!hint.empty()) std::cerr << hint << std::endl;
        TApplication::ShowStartupError(error);
        return 1;
    }
    if (hooks.windowBuilt) hooks.windowBuilt(*Form1);
    // A signal while the window was being built has closed it already.
    if (!shutdownSignals->Requested()) {
        Form1->show();
        app.exec();
    }
    shutdownSignals->CancelDeadline();
    const int exitCode = hooks.loopEnded ? hooks.loopEnded(*Form1) : 0;
    shutdownSignals.reset();
    Form1.reset();
    return exitCode;
}

}  // namespace kx
