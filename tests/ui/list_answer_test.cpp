// The window answers kxnet-finder-watch --list of its user: the table "Copy
// device list" copies, names included, on the socket of its place, while a
// silent client waits beside; a place another finder holds is left to it and
// said in one line; a window that hears nothing answers nobody.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <QApplication>
#include <QClipboard>
#include <QMessageBox>
#include <QTest>
#include <QTimer>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>

#include "session/control_place.h"
#include "tests/support/temp_folder.h"
#include "tests/support/window_services.h"
#include "watch/list_client.h"

namespace kx {
namespace {

using namespace std::chrono_literals;

// Asks at `path` from another thread, as a --list of another process would,
// while this thread runs the window's loop; bounded by the client's limit.
watch::ListAnswer AskWhileTheLoopRuns(const std::string& path, bool json) {
    std::future<watch::ListAnswer> answer =
        std::async(std::launch::async, [path, json] { return watch::AskForList(path, json, 5s); });
    for (int i = 0; i < 800 && answer.wait_for(0s) != std::future_status::ready; ++i)
        QTest::qWait(10);
    return answer.get();
}

// A client that connects and never asks.
OwnedFd SilentClient(const std::string& path) {
    OwnedFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    EXPECT_EQ(::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0)
        << std::strerror(errno);
    return fd;
}

class ListAnswerTest : public ::testing::Test {
protected:
    FormServices Services() {
        FormServices services = TestFormServices(test::FreeUdpPort(), clock);
        services.namesPath = folder.Path() + "/names";
        services.listPlace = place;
        return services;
    }

    test::TempFolder folder;
    ControlPlace place{folder.Path(), PeerRule::OwnerAndRoot};
    TApplication application;
    FakeClock* clock = nullptr;
};

TEST_F(ListAnswerTest, AWindowAnswersWithTheTableOfCopyDeviceListAndItsNames) {
    std::ofstream(folder.Path() + "/names") << "10.0.0.7 Boiler room\n";
    testing::internal::CaptureStderr();
    auto form = std::make_unique<TForm1>(application, Services());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "a normal start says nothing";
    clock->now = 1000;
    HandBeacon(*form, "10.0.0.7", 5);
    HandBeacon(*form, "10.0.0.9", 6);
    form->RefreshTimerTimer();
    clock->now = 3500;

    const OwnedFd silent = SilentClient(place.SocketPath());
    const watch::ListAnswer text = AskWhileTheLoopRuns(place.SocketPath(), false);
    ASSERT_EQ(text.status, watch::ListAnswer::Status::Answered) << text.problem;
    form->Menus().CopyDeviceList();
    EXPECT_EQ(text.text, QGuiApplication::clipboard()->text().toStdString());
    EXPECT_NE(text.text.find("10.0.0.7\t\t\tlive\t2\t\tBoiler room\n"), std::string::npos)
        << text.text;

    const watch::ListAnswer json = AskWhileTheLoopRuns(place.SocketPath(), true);
    ASSERT_EQ(json.status, watch::ListAnswer::Status::Answered) << json.problem;
    const nlohmann::json list = nlohmann::json::parse(json.text, nullptr, false);
    ASSERT_TRUE(list.is_array() && list.size() == 2) << json.text;
    EXPECT_EQ(list[0].at("address"), "10.0.0.7");
    EXPECT_EQ(list[0].at("name"), "Boiler room");
    EXPECT_EQ(list[1].at("address"), "10.0.0.9");
    EXPECT_TRUE(list[1].at("name").is_null());

    // The clear command empties the answer as it empties the window.
    form->Button1Click();
    EXPECT_EQ(AskWhileTheLoopRuns(place.SocketPath(), true).text, "[]\n");

    form.reset();
    EXPECT_FALSE(std::filesystem::exists(place.SocketPath())) << "the socket goes with the window";
}

TEST_F(ListAnswerTest, APlaceAnotherFinderHoldsIsLeftToItAndSaidInOneLine) {
    ControlTaking first = TakeControlPlace(place);  // as a running watch holds it
    ASSERT_TRUE(first.listener) << first.problem;
    testing::internal::CaptureStderr();
    TForm1 form(application, Services());
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "KXNet_sniffer: kxnet-finder-watch --list can't ask this window: another finder (a "
              "kxnet-finder-watch or a KXNet_sniffer window) answers at " +
                  place.SocketPath() + "\n");
    EXPECT_TRUE(std::filesystem::exists(place.SocketPath())) << "the first one's socket stays";
}

TEST_F(ListAnswerTest, AWindowWhosePortIsTakenAnswersNobody) {
    auto [holder, takenPort] = BindFreePort(INADDR_ANY);
    FormServices services = Services();
    services.listenerPort = takenPort;
    QTimer boxes;  // the start-up's report of the taken port
    QObject::connect(&boxes, &QTimer::timeout, [] {
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget()))
            box->accept();
    });
    boxes.start(20);
    TForm1 form(application, services);
    boxes.stop();
    EXPECT_FALSE(std::filesystem::exists(place.SocketPath()));
    EXPECT_EQ(watch::AskForList(place.SocketPath(), false, 1s).status,
              watch::ListAnswer::Status::NoWatch);
}

}  // namespace
}  // namespace kx
