#include "watch/stream_panes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kx::watch {
namespace {

// The calls the ping sweep makes for two devices: a line goes out once it
// is final, the progress lines never.
TEST(SweepPane, APingOutcomeReplacesItsProgressLineAndGoesOutAtOnce) {
    std::vector<std::string> out;
    SweepPane pane(true, [&](const std::string& text) { out.push_back(text); });
    pane.Add("-----");
    pane.Add("Pinging 10.0.0.7 ...");
    pane.RepaintNow();
    EXPECT_EQ(out, (std::vector<std::string>{"-----"}));  // the progress line is held
    pane.ReplaceLast("Ping 10.0.0.7 ... OK (0 ms)");
    pane.RepaintNow();
    EXPECT_EQ(out.back(), "Ping 10.0.0.7 ... OK (0 ms)");  // out before the next echo
    pane.Add("Pinging 10.0.0.9 ...");
    pane.RepaintNow();
    pane.ReplaceLast("Ping 10.0.0.9 ... Request timed out");
    pane.RepaintNow();
    pane.Finish();
    EXPECT_EQ(out, (std::vector<std::string>{"-----", "Ping 10.0.0.7 ... OK (0 ms)",
                                             "Ping 10.0.0.9 ... Request timed out"}));
}

TEST(SweepPane, AProgressLineLeftByAnEndedSweepStillGoesOut) {
    std::vector<std::string> out;
    SweepPane pane(true, [&](const std::string& text) { out.push_back(text); });
    pane.Add("Pinging 10.0.0.7 ...");
    pane.RepaintNow();
    pane.Finish();
    pane.Finish();
    EXPECT_EQ(out, (std::vector<std::string>{"Pinging 10.0.0.7 ..."}));
}

TEST(SweepPane, WithoutHoldingEachLineGoesOutAsItComes) {
    std::vector<std::string> out;
    SweepPane pane(false, [&](const std::string& text) { out.push_back(text); });
    pane.Add("10.0.0.7 >> 00:16:42:01:02:05  (KX.NET)");
    EXPECT_EQ(out.size(), 1u);
    pane.ReplaceLast("again");  // a stream can't rewrite: it follows as a line of its own
    pane.Finish();
    EXPECT_EQ(out, (std::vector<std::string>{"10.0.0.7 >> 00:16:42:01:02:05  (KX.NET)", "again"}));
}

}  // namespace
}  // namespace kx::watch
