// The finder's program entry, shared by the program itself and by test
// builds that attach a probe to the window: builds the application and the
// main window, runs the message loop until the window is closed.
#pragma once

#include <functional>

namespace kx {

class TForm1;

struct ProgramHooks {
    // Called once the window is built, before it is shown.
    std::function<void(TForm1&)> windowBuilt;
    // Called after the window has closed and the loop has ended, while the
    // window still exists; its result becomes the exit code.
    std::function<int(TForm1&)> loopEnded;
};

// Exit code 0 once the window is closed, by its close button or a shutdown
// signal (or what loopEnded returns), 1 when the window can't be built or no
// display can be reached. Qt sees `programName` alone and the platform chosen
// for it (display_platform.h).
int RunFinder(const char* programName, const ProgramHooks& hooks = {});

}  // namespace kx
