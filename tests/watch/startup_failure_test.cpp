// What the watch says when --ping's ICMP socket can't be had.
#include "watch/startup_failure.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace kx::watch {
namespace {

TEST(EchoFailureText, NamesTheCauseOrHowToPermitIt) {
    struct Case {
        int openErrno;
        std::string expected;  // the whole line, or its start for the hint
    };
    const Case cases[] = {
        {EMFILE, "Unable to get ping handle: Too many open files"},
        {ENFILE, "Unable to get ping handle: Too many open files in system"},
        {ENOMEM, "Unable to get ping handle: Cannot allocate memory"},
        {0, "Unable to get ping handle"},  // opened, but could not be set up
        {EPERM, "Unable to get ping handle: this user may not send ICMP echo requests."},
        {EACCES, "Unable to get ping handle: this user may not send ICMP echo requests."},
    };
    for (const Case& c : cases) {
        const std::string text =
            EchoFailureText(EchoServiceError("Unable to get ping handle", c.openErrno),
                            "/usr/bin/kxnet-finder-watch");
        if (c.openErrno == EPERM || c.openErrno == EACCES) {
            EXPECT_TRUE(text.starts_with(c.expected)) << text;
            EXPECT_NE(text.find("setcap cap_net_raw+ep /usr/bin/kxnet-finder-watch"),
                      std::string::npos)
                << text;
        } else {
            EXPECT_EQ(text, c.expected);
        }
    }
}

}  // namespace
}  // namespace kx::watch
