#include "startup/standard_descriptors.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kx {

std::string OpenStandardDescriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) >= 0) continue;
        if (errno != EBADF) return "descriptor " + std::to_string(fd) + ": " + std::strerror(errno);
        // The lowest free number is taken: the lower ones are open by now.
        int opened;
        do {
            opened = ::open("/dev/null", O_RDWR);
        } while (opened < 0 && errno == EINTR);
        if (opened < 0)
            return "descriptor " + std::to_string(fd) + " is closed and /dev/null could not be " +
                   "opened on it: " + std::strerror(errno);
        if (opened != fd) {
            // Another thread opened one in between; nothing of ours may run
            // on a descriptor that is not where it should be.
            (void)::close(opened);
            return "descriptor " + std::to_string(fd) + " is closed and /dev/null opened as " +
                   std::to_string(opened) + " instead";
        }
    }
    return {};
}

bool EnsureStandardDescriptors(const char* programName) {
    const std::string why = OpenStandardDescriptors();
    if (why.empty()) return true;
    // Plain write(2): no stream is set up yet, and standard error may be
    // the closed one (the write then fails, and there is no one to tell).
    const std::string line = std::string(programName) + ": " + why + "\n";
    std::size_t done = 0;
    while (done < line.size()) {
        const ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    return false;
}

}  // namespace kx
