// The window's command line: it has no options but the two every program
// answers, --help and --version, which print their text and end the program
// before anything reaches for a display. Any other argument is left unread,
// as before. No Qt here.
#pragma once

#include <optional>

namespace kx {

// The exit code when the command line asks for text instead of the window:
// 0 once it is written, 1 (with a line on standard error) when standard
// output can't take it. Nothing when the window is to open.
std::optional<int> AnswerCommandLine(int argc, char* argv[]);

}  // namespace kx
