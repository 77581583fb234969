// The "Ping all" sweep against an echo component, clock and log pane that
// the test scripts and watches.
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "net/echo_status.h"
#include "net/ping_sweep.h"
#include "tests/support/fakes.h"

namespace kx {
namespace {

const std::string kSeparator(47, '-');

// Everything the sweep does, in order, as one list of events.
struct Journal {
    std::vector<std::string> events;
};

using test::FakeCheckBox;
using test::RecordingLog;

class ScriptedClock : public TickSource {
public:
    ScriptedClock(Journal& journal, std::deque<std::uint32_t> ticks)
        : journal_(journal), ticks_(std::move(ticks)) {}
    std::uint32_t TickCount() override {
        journal_.events.push_back("tick");
        if (ticks_.empty()) return 0;
        const std::uint32_t t = ticks_.front();
        ticks_.pop_front();
        return t;
    }

private:
    Journal& journal_;
    std::deque<std::uint32_t> ticks_;
};

struct EchoOutcome {
    std::int32_t replies;
    std::uint32_t status;
};

// Answers each SendEcho from a script; the status text comes from the real
// status table. Notes the pane's last line at the moment each echo waits.
class ScriptedEcho : public EchoComponent {
public:
    ScriptedEcho(Journal& journal, const RecordingLog& log, std::deque<EchoOutcome> outcomes)
        : journal_(journal), log_(log), outcomes_(std::move(outcomes)) {}
    void SetAddress(const std::string& address) override {
        address_ = address;
        journal_.events.push_back("address " + address);
    }
    std::string Address() const override { return address_; }
    std::int32_t SendEcho() override {
        journal_.events.push_back("echo " + address_);
        lastLineWhileWaiting.push_back(log_.lines.empty() ? "" : log_.lines.back());
        if (onEcho) onEcho();
        if (outcomes_.empty()) return status_ = EchoStatus::RequestTimedOut, 0;
        const EchoOutcome o = outcomes_.front();
        outcomes_.pop_front();
        status_ = o.status;
        return o.replies;
    }
    std::string ErrorText() const override { return EchoStatusText(status_); }

    std::vector<std::string> lastLineWhileWaiting;
    std::function<void()> onEcho;

private:
    Journal& journal_;
    const RecordingLog& log_;
    std::deque<EchoOutcome> outcomes_;
    std::string address_;
    std::uint32_t status_ = 0;
};

DeviceTable TableOf(const std::vector<std::string>& addresses) {
    DeviceTable table;
    for (unsigned i = 0; i < addresses.size(); ++i)
        table.Devices[i + 1].IP = addresses[i];
    table.DeviceCount = static_cast<std::uint8_t>(addresses.size());
    return table;
}

TEST(PingSweep, NoDevicesDoesNothingAtAll) {
    Journal journal;
    RecordingLog log(journal.events);
    log.lines = {"earlier line"};
    ScriptedClock clock(journal, {});
    ScriptedEcho echo(journal, log, {});
    FakeCheckBox logPackets(true);
    DeviceTable table = TableOf({});
    table.Devices[1].IP = "10.0.0.1";  // a stale slot beyond DeviceCount stays unseen

    PingAllDevices(table, echo, clock, log, logPackets);

    EXPECT_TRUE(journal.events.empty());
    EXPECT_EQ(log.lines, std::vector<std::string>{"earlier line"});
    EXPECT_TRUE(logPackets.Checked());
    EXPECT_EQ(logPackets.writes, 0);
}

TEST(PingSweep, OneDeviceStepsInOrder) {
    Journal journal;
    RecordingLog log(journal.events);
    ScriptedClock clock(journal, {1000, 1003});
    ScriptedEcho echo(journal, log, {{1, 0}});
    FakeCheckBox logPackets(true);
    DeviceTable table = TableOf({"10.0.0.7"});

    PingAllDevices(table, echo, clock, log, logPackets);

    const std::vector<std::string> expected = {"address 10.0.0.7",
                                               "add Pinging 10.0.0.7 ...",
                                               "repaint",
                                               "tick",
                                               "echo 10.0.0.7",
                                               "tick",
                                               "replace Ping 10.0.0.7 ... OK (3 ms)",
                                               "repaint"};
    EXPECT_EQ(journal.events, expected);
    EXPECT_EQ(log.lines, std::vector<std::string>{"Ping 10.0.0.7 ... OK (3 ms)"});
    EXPECT_EQ(echo.lastLineWhileWaiting, std::vector<std::string>{"Pinging 10.0.0.7 ..."});
    EXPECT_FALSE(logPackets.Checked());
}

struct OutcomeCase {
    const char* name;
    EchoOutcome outcome;
    std::uint32_t before;
    std::uint32_t after;
    std::string line;
};

void PrintTo(const OutcomeCase& c, std::ostream* os) { *os << c.name; }

class PingSweepOutcome : public testing::TestWithParam<OutcomeCase> {};

TEST_P(PingSweepOutcome, WritesTheOutcomeLine) {
    const OutcomeCase& c = GetParam();
    Journal journal;
    RecordingLog log(journal.events);
    ScriptedClock clock(journal, {c.before, c.after});
    ScriptedEcho echo(journal, log, {c.outcome});
    FakeCheckBox logPackets(false);
    DeviceTable table = TableOf({"192.168.1.20"});

    PingAllDevices(table, echo, clock, log, logPackets);

    EXPECT_EQ(log.lines, std::vector<std::string>{c.line});
}

INSTANTIATE_TEST_SUITE_P(
    Lines, PingSweepOutcome,
    testing::Values(
        OutcomeCase{"ReplyWithinOneTick", {1, 0}, 500, 500, "Ping 192.168.1.20 ... OK (0 ms)"},
        OutcomeCase{
            "TickWrapsDuringEcho", {1, 0}, 4294967290u, 5, "Ping 192.168.1.20 ... OK (11 ms)"},
        OutcomeCase{"RepliesDecideNotStatus",
                    {2, EchoStatus::RequestTimedOut},
                    0,
                    7,
                    "Ping 192.168.1.20 ... OK (7 ms)"},
        OutcomeCase{"TimedOut",
                    {0, EchoStatus::RequestTimedOut},
                    0,
                    1000,
                    "Ping 192.168.1.20 ... Request timed out"},
        OutcomeCase{"HostUnreachable",
                    {0, EchoStatus::DestinationHostUnreachable},
                    0,
                    3,
                    "Ping 192.168.1.20 ... Destination host unreachable"},
        OutcomeCase{"CodeWithoutText", {0, 87}, 0, 0, "Ping 192.168.1.20 ... ICMP error #87"},
        OutcomeCase{"NoReplyAndNoError", {0, 0}, 0, 0, "Ping 192.168.1.20 ... No error"}),
    [](const testing::TestParamInfo<OutcomeCase>& info) { return info.param.name; });

TEST(PingSweep, SeveralDevicesGetSeparatorAndOneLineEachInSlotOrder) {
    Journal journal;
    RecordingLog log(journal.events);
    log.lines = {"before the sweep"};
    ScriptedClock clock(journal, {10, 10, 20, 1020, 1020, 1022});
    ScriptedEcho echo(journal, log, {{1, 0}, {0, EchoStatus::RequestTimedOut}, {1, 0}});
    FakeCheckBox logPackets(false);
    DeviceTable table = TableOf({"10.0.0.7", "10.0.0.9", "10.0.0.7"});

    PingAllDevices(table, echo, clock, log, logPackets);

    const std::vector<std::string> expected = {
        "before the sweep", kSeparator, "Ping 10.0.0.7 ... OK (0 ms)",
        "Ping 10.0.0.9 ... Request timed out", "Ping 10.0.0.7 ... OK (2 ms)"};
    EXPECT_EQ(log.lines, expected);
    const std::vector<std::string> waiting = {"Pinging 10.0.0.7 ...", "Pinging 10.0.0.9 ...",
                                              "Pinging 10.0.0.7 ..."};
    EXPECT_EQ(echo.lastLineWhileWaiting, waiting);
    EXPECT_FALSE(logPackets.Checked());
}

TEST(PingSweep, DeviceCountIsReadOnceBeforeTheFirstEcho) {
    Journal journal;
    RecordingLog log(journal.events);
    ScriptedClock clock(journal, {});
    ScriptedEcho echo(journal, log, {});
    FakeCheckBox logPackets(false);
    DeviceTable table = TableOf({"10.0.0.1", "10.0.0.2", "10.0.0.3"});
    echo.onEcho = [&table] { table.DeviceCount = 1; };

    PingAllDevices(table, echo, clock, log, logPackets);

    EXPECT_EQ(echo.lastLineWhileWaiting.size(), 3u);
    ASSERT_EQ(log.lines.size(), 4u);
    EXPECT_EQ(log.lines.back(), "Ping 10.0.0.3 ... Request timed out");
}

}  // namespace
}  // namespace kx
