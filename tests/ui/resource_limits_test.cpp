// The start-up check of descriptors and address space, each case in a child
// process of its own whose limits it sets first.
#include "startup/resource_limits.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "tests/support/pipe.h"

namespace kx {
namespace {

constexpr rlim_t kMB = rlim_t{1} << 20;
constexpr ResourceNeeds kNeeds{64, 1536 * kMB};

struct Outcome {
    std::string line;
    rlim_t softDescriptors = 0;
    rlim_t softAddress = 0;
};

// SecureResources run in a child whose limits of `resource` are soft, hard.
Outcome CheckedWith(int resource, rlim_t soft, rlim_t hard) {
    test::Pipe ends = test::OpenPipe(0);
    const pid_t child = fork();
    if (child < 0) throw std::runtime_error("fork failed");
    if (child == 0) {
        ends.read.reset();
        const rlimit limit{soft, hard};
        if (setrlimit(resource, &limit) != 0) _exit(2);
        const std::string line = SecureResources(kNeeds);
        rlimit files{}, address{};
        getrlimit(RLIMIT_NOFILE, &files);
        getrlimit(RLIMIT_AS, &address);
        const std::string report =
            std::to_string(files.rlim_cur) + " " + std::to_string(address.rlim_cur) + " " + line;
        _exit(write(ends.write.get(), report.data(), report.size()) ==
                      static_cast<ssize_t>(report.size())
                  ? 0
                  : 3);
    }
    ends.write.reset();
    std::string report;
    char buffer[512];
    for (ssize_t got; (got = read(ends.read.get(), buffer, sizeof buffer)) > 0;)
        report.append(buffer, static_cast<std::size_t>(got));
    ends.read.reset();
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    Outcome outcome;
    std::size_t first = report.find(' '), second = report.find(' ', first + 1);
    outcome.softDescriptors = std::stoull(report.substr(0, first));
    outcome.softAddress = std::stoull(report.substr(first + 1, second - first - 1));
    outcome.line = report.substr(second + 1);
    return outcome;
}

TEST(ResourceLimits, RaisesWhatItMayAndNamesWhatIsStillTooLittle) {
    rlimit files{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &files), 0);
    ASSERT_GE(files.rlim_max, 4096u) << "the cases need a hard limit of 4096 descriptors";
    const struct {
        int resource;
        rlim_t soft, hard;
        std::string line;
        rlim_t softDescriptors, softAddress;  // 0: not checked
    } cases[] = {
        {RLIMIT_NOFILE, 12, 12,
         "only 12 files may be open at once (ulimit -n), and the finder needs 64", 12, 0},
        {RLIMIT_NOFILE, 8, 63,
         "only 63 files may be open at once (ulimit -n), and the finder needs 64", 63, 0},
        {RLIMIT_NOFILE, 12, 4096, "", 4096, 0},  // raised to the hard limit
        {RLIMIT_NOFILE, 64, 64, "", 64, 0},
        {RLIMIT_NOFILE, 1024, 4096, "", 4096, 0},  // raised even when enough
        {RLIMIT_AS, 200000 * 1024, 200000 * 1024,
         "the address space is limited to 195 MB (ulimit -v), and the finder needs 1536 MB", 0,
         200000 * 1024},
        {RLIMIT_AS, 200 * kMB, RLIM_INFINITY, "", 0, RLIM_INFINITY},
        {RLIMIT_AS, 200 * kMB, 2048 * kMB, "", 0, 2048 * kMB},
        {RLIMIT_AS, 1600 * kMB, 2048 * kMB, "", 0, 1600 * kMB},  // enough: left as it is
        {RLIMIT_AS, RLIM_INFINITY, RLIM_INFINITY, "", 0, RLIM_INFINITY},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.soft) + " / " + std::to_string(c.hard));
        const Outcome outcome = CheckedWith(c.resource, c.soft, c.hard);
        EXPECT_EQ(outcome.line, c.line);
        if (c.softDescriptors != 0) {
            EXPECT_EQ(outcome.softDescriptors, c.softDescriptors);
        }
        if (c.softAddress != 0) {
            EXPECT_EQ(outcome.softAddress, c.softAddress);
        }
    }
}

}  // namespace
}  // namespace kx
