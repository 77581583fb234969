// The start-up check of descriptors and address space, each case in a child
// process of its own whose limits it sets first.
#include "startup/resource_limits.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "tests/support/pipe.h"
#include "tests/support/requirements.h"

namespace kx {
namespace {

// The shift is done in rlim_t, so products such as 2048 * kMB are computed in that type and not in
// int.
constexpr rlim_t kMB = rlim_t{1} << 20;
constexpr ResourceNeeds kNeeds{64, 1536 * kMB};

struct Outcome {
    std::string line;
    rlim_t softDescriptors = 0;
    rlim_t softAddress = 0;
    rlim_t softProcesses = 0;
};

// SecureResources(needs) run in a child whose limits of `resource` are soft,
// hard, and which runs as `user` when one is given (root's processes are
// not counted against RLIMIT_NPROC).
Outcome CheckedWith(int resource, rlim_t soft, rlim_t hard, const ResourceNeeds& needs = kNeeds,
                    std::optional<uid_t> user = std::nullopt) {
    test::Pipe ends = test::OpenPipe(0);
    const pid_t child = fork();
    if (child < 0) throw std::runtime_error("fork failed");
    if (child == 0) {
        ends.read.reset();
        const rlimit limit{soft, hard};
        if (setrlimit(resource, &limit) != 0) _exit(2);
        if (user && (setgroups(0, nullptr) != 0 || setresgid(*user, *user, *user) != 0 ||
                     setresuid(*user, *user, *user) != 0))
            _exit(4);
        const std::string line = SecureResources(needs);
        rlimit files{}, address{}, processes{};
        getrlimit(RLIMIT_NOFILE, &files);
        getrlimit(RLIMIT_AS, &address);
        getrlimit(RLIMIT_NPROC, &processes);
        const std::string report = std::to_string(files.rlim_cur) + " " +
                                   std::to_string(address.rlim_cur) + " " +
                                   std::to_string(processes.rlim_cur) + " " + line;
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
    std::size_t first = report.find(' '), second = report.find(' ', first + 1),
                third = report.find(' ', second + 1);
    outcome.softDescriptors = std::stoull(report.substr(0, first));
    outcome.softAddress = std::stoull(report.substr(first + 1, second - first - 1));
    outcome.softProcesses = std::stoull(report.substr(second + 1, third - second - 1));
    outcome.line = report.substr(third + 1);
    return outcome;
}

TEST(ResourceLimits, RaisesWhatItMayAndNamesWhatIsStillTooLittle) {
    rlimit files{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &files), 0);
    ASSERT_GE(files.rlim_max, 4096u) << "the cases need a hard limit of 4096 descriptors";
    // With 8 / 63 the soft limit is first raised to 63, and the line names that figure, one short
    // of 64. 200000 * 1024 bytes are 195.3 MB, given as 195. Descriptors go up to the hard limit
    // in each case, address space only when the soft limit is below 1536 MB, so 1600 MB stays.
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
        // Each case changes one resource; the other keeps whatever limit the test process has,
        // which can't be known here.
        if (c.softDescriptors != 0) {
            EXPECT_EQ(outcome.softDescriptors, c.softDescriptors);
        }
        if (c.softAddress != 0) {
            EXPECT_EQ(outcome.softAddress, c.softAddress);
        }
    }
}

// Threads count against the user's process limit: a user with no other
// process (an id of the test's own) and a limit of 1, 2 or 4 can't start the
// finder's, which says so; a soft limit below a hard one that suffices is
// raised.
TEST(ResourceLimits, ThreadsThatCantStartNameTheProcessLimit) {
    KX_REQUIRE(test::Root("running as another user, whose processes are counted"));
    const uid_t user = 3000000 + static_cast<uid_t>(getpid() % 100000);
    constexpr ResourceNeeds kThreads{64, 1536 * kMB, 12};
    const struct {
        rlim_t soft, hard;
        std::string line;
        rlim_t softProcesses;
    } cases[] = {
        {1, 1,
         "only 1 process or thread may run at once as this user (ulimit -u), and the finder "
         "needs 12 threads beside what else the user runs",
         1},
        {2, 2,
         "only 2 processes and threads may run at once as this user (ulimit -u), and the finder "
         "needs 12 threads beside what else the user runs",
         2},
        {4, 11,
         "only 11 processes and threads may run at once as this user (ulimit -u), and the finder "
         "needs 12 threads beside what else the user runs",
         11},
        {4, 64, "", 64},  // the hard limit is enough: raised
        {12, 12, "", 12},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.soft) + " / " + std::to_string(c.hard));
        const Outcome outcome = CheckedWith(RLIMIT_NPROC, c.soft, c.hard, kThreads, user);
        EXPECT_EQ(outcome.line, c.line);
        EXPECT_EQ(outcome.softProcesses, c.softProcesses);
    }
}

}  // namespace
}  // namespace kx
