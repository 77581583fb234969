// scripts/screenshot.sh against this build tree: the README's picture is the
// finder's client area with its devices in it, and the script leaves nothing
// behind, neither when it is done nor when it is interrupted half-way.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <QImage>
#include <QString>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/support/finder_layout.h"
#include "tests/support/process.h"
#include "tests/support/requirements.h"
#include "tests/support/screenshot.h"

namespace kx::test {
namespace {

namespace fs = std::filesystem;

// A folder of the test's own, given to the script as its TMPDIR.
class ScratchFolder {
public:
    ScratchFolder() {
        char pattern[] = "/tmp/kxshottest.XXXXXX";
        if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~ScratchFolder() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    const std::string& Path() const { return path_; }

private:
    std::string path_;
};

std::optional<Screenshot> LoadPicture(const std::string& path) {
    QImage image;
    if (!image.load(QString::fromStdString(path), "PNG")) return std::nullopt;
    image = image.convertToFormat(QImage::Format_RGB888);
    Screenshot shot;
    shot.width = image.width();
    shot.height = image.height();
    for (int y = 0; y < image.height(); ++y) {
        const auto* line = image.constScanLine(y);
        shot.rgb.insert(shot.rgb.end(), line, line + 3 * image.width());
    }
    return shot;
}

// The namespaces in `ip netns` whose names carry `pid` as the script names
// its own ("kxshot-PID-START-ROLE").
std::vector<std::string> NamespacesOf(pid_t pid) {
    std::vector<std::string> found;
    std::error_code error;
    const std::string mark = "kxshot-" + std::to_string(pid) + "-";
    for (const auto& entry : fs::directory_iterator("/run/netns", error)) {
        const std::string name = entry.path().filename();
        if (name.starts_with(mark)) found.push_back(name);
    }
    return found;
}

// Processes whose environment names `folder`: everything the script starts
// inherits its TMPDIR or gets a runtime folder below it.
std::vector<std::string> ProcessesUsing(const std::string& folder) {
    std::vector<std::string> found;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc", error)) {
        const std::string pid = entry.path().filename();
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        if (pid == std::to_string(::getpid())) continue;
        std::ifstream environ(entry.path() / "environ", std::ios::binary);
        std::stringstream text;
        text << environ.rdbuf();
        if (text.str().find(folder) == std::string::npos) continue;
        found.push_back(pid + " " + FileText(entry.path() / "comm"));
    }
    return found;
}

std::string Joined(const std::vector<std::string>& words) {
    std::string text;
    for (const std::string& w : words)
        text += w + "\n";
    return text;
}

class ScreenshotScript : public ::testing::Test {
protected:
    void SetUp() override {
        KX_REQUIRE(FinderDesktop());
        KX_REQUIRE(Tools({"identify"}));
        picture_ = scratch_.Path() + "/window.png";
    }

    Process Start() {
        return Process({KX_SCREENSHOT_SCRIPT, KX_BUILD_TREE, picture_},
                       {.env = {"TMPDIR=" + scratch_.Path()}, .logPath = scratch_.Path() + "/log"});
    }

    // Nothing of the run is left: namespaces, processes, the temporary folder.
    void ExpectNothingLeft(pid_t script) {
        EXPECT_EQ(Joined(NamespacesOf(script)), "");
        EXPECT_EQ(Joined(ProcessesUsing(scratch_.Path())), "");
        std::vector<std::string> left;
        for (const auto& entry : fs::directory_iterator(scratch_.Path()))
            if (entry.path().filename().string().starts_with("kxscreenshot."))
                left.push_back(entry.path());
        EXPECT_EQ(Joined(left), "");
    }

    ScratchFolder scratch_;
    std::string picture_;
};

TEST_F(ScreenshotScript, PicturesTheWindowWithLiveDevicesAndALostOne) {
    Process script = Start();
    const auto status = script.WaitForExit(Millis{60000});
    ASSERT_EQ(status, 0) << FileText(scratch_.Path() + "/log");

    const auto shot = LoadPicture(picture_);
    ASSERT_TRUE(shot) << "no PNG at " << picture_;
    EXPECT_EQ(shot->width, kClientWidth);
    EXPECT_EQ(shot->height, kClientHeight);
    // Devices 1, 2 and 4 live, device 3 lost, the other rows unused.
    const std::uint32_t expected[] = {kLime, kLime, kRed,  kLime, kGrey,
                                      kGrey, kGrey, kGrey, kGrey, kGrey};
    for (int row = 1; row <= 10; ++row) {
        EXPECT_EQ(LampColour(*shot, row), expected[row - 1]) << "row " << row;
        if (row <= 4)
            EXPECT_GT(BandWidth(*shot, row), 0) << "row " << row << " shows no text";
        else
            EXPECT_EQ(BandWidth(*shot, row), 0) << "row " << row;
    }
    ExpectNothingLeft(script.Pid());
}

TEST_F(ScreenshotScript, AnInterruptedRunLeavesNothingBehind) {
    Process script = Start();
    // Interrupted once everything runs: display, test network, finder and
    // a first device.
    const auto simulating = [&] {
        for (const std::string& process : ProcessesUsing(scratch_.Path()))
            if (process.find("beacon_simul") != std::string::npos) return true;
        return false;
    };
    const bool running =
        WaitUntil([&] { return simulating() || !script.Running(); }, Millis{30000});
    ASSERT_TRUE(running && script.Running()) << FileText(scratch_.Path() + "/log");
    EXPECT_EQ(NamespacesOf(script.Pid()).size(), 5u);
    ::kill(script.Pid(), SIGTERM);
    const auto status = script.WaitForExit(Millis{15000});
    EXPECT_EQ(status, 143) << FileText(scratch_.Path() + "/log");
    EXPECT_FALSE(fs::exists(picture_));
    ExpectNothingLeft(script.Pid());
}

}  // namespace
}  // namespace kx::test
