// The program entry: answers --help and --version, or runs the finder (see
// program_entry.h) and ends with exit code 0 once the window is closed, or 1
// when the window can't be built.
#include "startup/standard_descriptors.h"
#include "ui/program/command_line.h"
#include "ui/program/program_entry.h"

int main(int argc, char* argv[]) {
    // Before Qt, the display connection or the listener open a descriptor
    // that would take the number of a closed standard one.
    if (!kx::EnsureStandardDescriptors("KXNet_sniffer")) return 1;
    // --help and --version are answered without a display.
    if (const std::optional<int> answered = kx::AnswerCommandLine(argc, argv)) return *answered;
    // The finder reads no other command-line options, and neither may Qt
    // (-style, ...): it sees the program name alone, and the platform
    // RunFinder picks.
    return kx::RunFinder(argc > 0 ? argv[0] : nullptr);
}
