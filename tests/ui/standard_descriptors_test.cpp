// The standard descriptors made valid at start-up, each case in a child
// process of its own that closes some of them first.
#include "startup/standard_descriptors.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <initializer_list>
#include <string>

#include "tests/support/pipe.h"

namespace kx {
namespace {

// What descriptor `fd` is in the child: "null rw", "pipe", "closed", ...
std::string Describe(int fd, const struct stat& null) {
    const int flags = ::fcntl(fd, F_GETFL);
    struct stat info {};
    if (flags < 0 || ::fstat(fd, &info) != 0) return "closed";
    if (S_ISFIFO(info.st_mode)) return "pipe";
    const bool isNull = S_ISCHR(info.st_mode) && info.st_rdev == null.st_rdev;
    const int mode = flags & O_ACCMODE;
    return std::string(isNull ? "null" : "other") + (mode == O_RDWR     ? " rw"
                                                     : mode == O_WRONLY ? " w"
                                                                        : " r");
}

// In a child whose descriptors 0-2 are the report pipe, but for `closed`
// (and whose descriptor limit is `fileLimit` when not 0): the description
// of 0, 1 and 2 after OpenStandardDescriptors, then its line.
std::string RunWithClosed(std::initializer_list<int> closed, rlim_t fileLimit = 0) {
    test::Pipe ends = test::OpenPipe(O_CLOEXEC);
    const pid_t child = ::fork();
    if (child < 0) throw std::runtime_error("fork failed");
    if (child == 0) {
        const int report = ends.write.get();
        struct stat null {};
        if (::stat("/dev/null", &null) != 0) _exit(2);
        for (int fd = 0; fd <= 2; ++fd)
            if (::dup2(report, fd) < 0) _exit(2);
        for (const int fd : closed)
            ::close(fd);
        if (fileLimit != 0) {
            const rlimit limit{fileLimit, fileLimit};
            if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(2);
        }
        const std::string line = OpenStandardDescriptors();
        std::string text;
        for (int fd = 0; fd <= 2; ++fd)
            text += Describe(fd, null) + ", ";
        text += line;
        _exit(::write(report, text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0
                                                                                             : 3);
    }
    ends.write.reset();
    std::string text;
    char buffer[512];
    for (ssize_t got; (got = ::read(ends.read.get(), buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<std::size_t>(got));
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    return text;
}

TEST(StandardDescriptors, OpensDevNullOnEachClosedOneAndLeavesTheOthers) {
    const struct {
        std::initializer_list<int> closed;
        std::string after;
    } cases[] = {
        {{}, "pipe, pipe, pipe, "},
        {{1}, "pipe, null rw, pipe, "},
        {{0, 2}, "null rw, pipe, null rw, "},
        {{0, 1, 2}, "null rw, null rw, null rw, "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.after);
        EXPECT_EQ(RunWithClosed(c.closed), c.after);
    }
}

TEST(StandardDescriptors, SaysWhyWhenDevNullCannotBeOpened) {
    // With one descriptor allowed, 0 is all there may be.
    EXPECT_EQ(RunWithClosed({1, 2}, 1),
              "pipe, closed, closed, descriptor 1 is closed and /dev/null could not be opened on "
              "it: Too many open files");
}

}  // namespace
}  // namespace kx
