// The answering socket of a running watch and the --list side that asks it,
// on real local sockets in a folder of the test's own: who may ask, what a
// request gets, what a slow, silent or greedy peer gets, and where the
// socket lives.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "net/owned_fd.h"
#include "session/control_place.h"
#include "session/control_server.h"
#include "tests/support/temp_folder.h"
#include "watch/list_client.h"

namespace kx::watch {
namespace {

using namespace std::chrono_literals;
using test::TempFolder;

// Sets one environment variable (or unsets it, for nullptr) for a scope.
class EnvVar {
public:
    EnvVar(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    ~EnvVar() {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

// The server's host: a thread that polls its one descriptor, as the watch's
// loop does, until the scope ends (at most 20 s).
class ServingLoop {
public:
    explicit ServingLoop(ControlServer& server)
        : thread_([this, &server] {
              const auto end = std::chrono::steady_clock::now() + 20s;
              while (!stop_ && std::chrono::steady_clock::now() < end) {
                  pollfd fd{server.Fd(), POLLIN, 0};
                  if (::poll(&fd, 1, 20) > 0) server.OnReadable();
              }
          }) {}
    ~ServingLoop() {
        stop_ = true;
        thread_.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

OwnedFd Connect(const std::string& path) {
    OwnedFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) < 0)
        return {};
    return fd;
}

// Everything the server writes until it closes, waiting at most `limit`.
std::string ReadToEnd(int fd, std::chrono::milliseconds limit) {
    std::string text;
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        char buffer[4096];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) return text;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    return text + "<still open>";
}

void Send(int fd, const std::string& text) {
    ASSERT_EQ(::send(fd, text.data(), text.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(text.size()));
}

struct Taken {
    ControlListener listener;
    std::string path;
};

Taken TakeIn(const TempFolder& folder, PeerRule rule) {
    ControlTaking taking = TakeControlPlace(ControlPlace{folder.Path(), rule});
    if (!taking.listener) throw std::runtime_error(taking.problem);
    const std::string path = taking.listener->Path();
    return Taken{std::move(*taking.listener), path};
}

std::string Echo(std::string_view request) { return "ok\n<" + std::string(request) + ">\n"; }

TEST(ControlServer, AnswersEachRequestOnceAndSaysNoToWhatItCantAnswer) {
    TempFolder folder;
    Taken taken = TakeIn(folder, PeerRule::OwnerAndRoot);
    ControlServer server(taken.listener.TakeSocket(), PeerRule::OwnerAndRoot, Echo);
    ServingLoop loop(server);

    struct Case {
        const char* name;
        std::string sent;
        std::string answer;
    };
    std::string tooLong(300, 'x');
    tooLong.push_back('\n');
    const std::string unended(ControlServer::kMaxRequestBytes + 1, 'x');
    const Case cases[] = {
        {"one line", "list text\n", "ok\n<list text>\n"},
        {"in two pieces", "list json\n", "ok\n<list json>\n"},
        {"what follows the line is not read", "list text\nlist json\n", "ok\n<list text>\n"},
        {"a line longer than a request may be", tooLong, "error request too long\n"},
        {"no line end within the bound", unended, "error request too long\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const OwnedFd fd = Connect(taken.path);
        ASSERT_TRUE(fd.valid());
        if (std::string(c.name) == "in two pieces") {
            Send(fd.get(), "list ");
            std::this_thread::sleep_for(50ms);
            Send(fd.get(), "json\n");
        } else {
            Send(fd.get(), c.sent);
        }
        EXPECT_EQ(ReadToEnd(fd.get(), 5s), c.answer);
    }

    // Through the asking side, as --list asks.
    const ListAnswer answer = AskForList(taken.path, true, 5s);
    EXPECT_EQ(answer.status, ListAnswer::Status::Answered) << answer.problem;
    EXPECT_EQ(answer.text, "<list json>\n");
}

TEST(ControlServer, APeerThatStaysSilentOrNeverReadsIsDroppedAndHoldsUpNoOne) {
    TempFolder folder;
    Taken taken = TakeIn(folder, PeerRule::OwnerAndRoot);
    // An answer far larger than a socket's buffer, so that a peer that does
    // not read leaves the server with bytes it can't write.
    const std::string large = "ok\n" + std::string(8 << 20, 'x') + "\n";
    ControlServer server(
        taken.listener.TakeSocket(), PeerRule::OwnerAndRoot,
        [&](std::string_view request) { return request == "large" ? large : Echo(request); });
    ServingLoop loop(server);

    const OwnedFd silent = Connect(taken.path);
    const OwnedFd greedy = Connect(taken.path);
    ASSERT_TRUE(silent.valid() && greedy.valid());
    Send(greedy.get(), "large\n");
    // Meanwhile another peer is answered at once.
    const auto asked = std::chrono::steady_clock::now();
    const ListAnswer answer = AskForList(taken.path, false, 5s);
    EXPECT_EQ(answer.status, ListAnswer::Status::Answered) << answer.problem;
    EXPECT_LT(std::chrono::steady_clock::now() - asked, ControlServer::kConnectionLimit);

    // Both are closed once their time is up: the silent one without a word,
    // the greedy one with its answer cut short.
    EXPECT_EQ(ReadToEnd(silent.get(), 10s), "");
    std::this_thread::sleep_for(ControlServer::kConnectionLimit);
    const std::string got = ReadToEnd(greedy.get(), 10s);
    EXPECT_LT(got.size(), large.size());
    EXPECT_TRUE(got.starts_with("ok\n"));
}

// Out of descriptors, a waiting peer can't be taken: the server leaves it
// waiting without spinning on the socket that stays readable, and takes it
// once there are descriptors again.
TEST(ControlServer, OutOfDescriptorsItWaitsWithoutSpinningAndAnswersAfter) {
    TempFolder folder;
    Taken taken = TakeIn(folder, PeerRule::OwnerAndRoot);
    ControlServer server(taken.listener.TakeSocket(), PeerRule::OwnerAndRoot, Echo);
    OwnedFd peer(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(peer.valid());
    rlimit original{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &original), 0);
    // The lowest descriptor free now is as many as are open: none is left.
    const OwnedFd probe(::dup(0));
    ASSERT_TRUE(probe.valid());
    rlimit none = original;
    none.rlim_cur = static_cast<rlim_t>(probe.get());
    struct Restore {
        rlimit limit;
        ~Restore() { ::setrlimit(RLIMIT_NOFILE, &limit); }
    } restore{original};
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none), 0);

    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, taken.path.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::connect(peer.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address),
              0);
    Send(peer.get(), "list text\n");
    rusage before{};
    ::getrusage(RUSAGE_SELF, &before);
    const auto until = std::chrono::steady_clock::now() + 500ms;
    int wakeUps = 0;
    while (std::chrono::steady_clock::now() < until) {
        pollfd fd{server.Fd(), POLLIN, 0};
        if (::poll(&fd, 1, 20) > 0) {
            server.OnReadable();
            ++wakeUps;
        }
    }
    // Woken by its pause's timer, some five times in 500 ms; a spin would be
    // woken thousands of times.
    EXPECT_LT(wakeUps, 50);
    EXPECT_EQ(server.Connections(), 0u);

    ::setrlimit(RLIMIT_NOFILE, &original);
    ServingLoop loop(server);
    EXPECT_EQ(ReadToEnd(peer.get(), 5s), "ok\n<list text>\n");
}

TEST(ControlServer, PeerRules) {
    struct Case {
        PeerRule rule;
        uid_t owner, peer;
        bool allowed;
    };
    const Case cases[] = {
        {PeerRule::OwnerAndRoot, 1000, 1000, true},  {PeerRule::OwnerAndRoot, 1000, 0, true},
        {PeerRule::OwnerAndRoot, 1000, 1001, false}, {PeerRule::OwnerAndRoot, 0, 65534, false},
        {PeerRule::AnyLocalUser, 0, 65534, true},    {PeerRule::AnyLocalUser, 61234, 1000, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(PeerAllowed(c.rule, c.owner, c.peer), c.allowed)
            << "owner " << c.owner << ", peer " << c.peer;
}

mode_t Mode(const std::string& path) {
    struct stat s {};
    return ::stat(path.c_str(), &s) == 0 ? (s.st_mode & 07777) : 0;
}

TEST(ControlPlace, OneWatchAnswersAtAPlaceAndALeftSocketFileIsReplaced) {
    TempFolder folder;
    {
        Taken first = TakeIn(folder, PeerRule::OwnerAndRoot);
        EXPECT_EQ(first.path, folder.Path() + "/kxnet-finder-watch.sock");
        EXPECT_EQ(Mode(first.path), 0600u);
        // A second watch finds the place held and leaves the first's socket.
        const ControlTaking second = TakeControlPlace({folder.Path(), PeerRule::OwnerAndRoot});
        EXPECT_FALSE(second.listener);
        EXPECT_EQ(second.problem,
                  "another finder (a kxnet-finder-watch or a KXNet_sniffer window) answers at " +
                      first.path);
        EXPECT_NE(Mode(first.path), 0u);
        ControlServer server(first.listener.TakeSocket(), PeerRule::OwnerAndRoot, Echo);
        ServingLoop loop(server);
        EXPECT_EQ(AskForList(first.path, false, 5s).status, ListAnswer::Status::Answered);
    }
    // Gone with its watch.
    EXPECT_EQ(Mode(folder.Path() + "/kxnet-finder-watch.sock"), 0u);
    EXPECT_EQ(AskForList(folder.Path() + "/kxnet-finder-watch.sock", false, 1s).status,
              ListAnswer::Status::NoWatch);

    // A socket file whose watch died without removing it: nobody listens.
    const std::string path = folder.Path() + "/kxnet-finder-watch.sock";
    {
        const OwnedFd dead(::socket(AF_UNIX, SOCK_STREAM, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        ASSERT_EQ(::bind(dead.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address),
                  0);
    }
    EXPECT_EQ(AskForList(path, false, 1s).status, ListAnswer::Status::NoWatch);
    Taken service = TakeIn(folder, PeerRule::AnyLocalUser);
    EXPECT_EQ(Mode(service.path), 0666u) << "any local user may connect to the service";
    ControlServer server(service.listener.TakeSocket(), PeerRule::AnyLocalUser, Echo);
    ServingLoop loop(server);
    EXPECT_EQ(AskForList(path, false, 5s).status, ListAnswer::Status::Answered);
}

TEST(ControlPlace, TheEnvironmentSaysWhereAndAPathTooLongIsSaidSo) {
    {
        EnvVar service("RUNTIME_DIRECTORY", "/run/kxnet-finder-watch:/run/other");
        EnvVar user("XDG_RUNTIME_DIR", "/run/user/1000");
        const auto place = OwnControlPlace();
        ASSERT_TRUE(place);
        EXPECT_EQ(place->SocketPath(), "/run/kxnet-finder-watch/kxnet-finder-watch.sock");
        EXPECT_EQ(place->rule, PeerRule::AnyLocalUser);
        // The window is never the service: its place is the user's folder.
        ASSERT_TRUE(UserControlPlace());
        EXPECT_EQ(UserControlPlace()->SocketPath(), "/run/user/1000/kxnet-finder-watch.sock");
        EXPECT_EQ(UserControlPlace()->rule, PeerRule::OwnerAndRoot);
        EXPECT_EQ(ControlSocketsToAsk(),
                  (std::vector<std::string>{"/run/kxnet-finder-watch/kxnet-finder-watch.sock",
                                            "/run/user/1000/kxnet-finder-watch.sock"}));
    }
    {
        EnvVar service("RUNTIME_DIRECTORY", nullptr);
        EnvVar user("XDG_RUNTIME_DIR", "/run/user/1000");
        ASSERT_TRUE(OwnControlPlace());
        EXPECT_EQ(OwnControlPlace()->rule, PeerRule::OwnerAndRoot);
        EXPECT_EQ(ControlSocketsToAsk(),
                  (std::vector<std::string>{"/run/user/1000/kxnet-finder-watch.sock",
                                            "/run/kxnet-finder-watch/kxnet-finder-watch.sock"}));
    }
    {
        EnvVar service("RUNTIME_DIRECTORY", "");
        EnvVar user("XDG_RUNTIME_DIR", nullptr);
        EXPECT_FALSE(OwnControlPlace());
        EXPECT_FALSE(UserControlPlace());
        EXPECT_EQ(ControlSocketsToAsk(),
                  std::vector<std::string>{"/run/kxnet-finder-watch/kxnet-finder-watch.sock"});
    }
    const ControlTaking tooLong = TakeControlPlace({"/tmp/" + std::string(120, 'd')});
    EXPECT_FALSE(tooLong.listener);
    EXPECT_NE(tooLong.problem.find("longer than a local socket's 107 bytes"), std::string::npos)
        << tooLong.problem;
}

}  // namespace
}  // namespace kx::watch
