// The start-up probe of the session bus against a real dbus-daemon and
// against fake buses on sockets of the test's own that accept and then keep
// silent, hang up, or stop half-way.
#include "startup/session_bus_probe.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#include <utility>
#include <vector>

#include "net/owned_fd.h"
#include "tests/support/loopback.h"
#include "tests/support/requirements.h"
#include "tests/support/session_bus.h"

namespace kx {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string TempDir() {
    char dir[] = "/tmp/kxprobe.XXXXXX";
    if (::mkdtemp(dir) == nullptr) throw std::runtime_error("mkdtemp failed");
    return dir;
}

// A listening socket, at `path` or on a loopback TCP port of its own, that
// runs `behaviour` on each connection it accepts, on a thread of its own,
// until it is destroyed.
class FakeBus {
public:
    enum class Behaviour { Silent, HangUp, AuthThenSilent, Reject };

    FakeBus(const std::string& path, Behaviour behaviour) : behaviour_(behaviour) {
        listener_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        Listen(reinterpret_cast<sockaddr*>(&address), sizeof address);
        address_ = "unix:path=" + path;
    }
    explicit FakeBus(Behaviour behaviour) : behaviour_(behaviour) {
        std::uint16_t port = 0;
        listener_ = test::ListenOnLoopbackTcp(port);
        thread_ = std::thread([this] { Serve(); });
        address_ = "tcp:host=127.0.0.1,port=" + std::to_string(port);
    }
    ~FakeBus() {
        stop_ = true;
        thread_.join();
    }
    const std::string& Address() const { return address_; }

private:
    void Listen(const sockaddr* address, socklen_t length) {
        if (!listener_.valid() || ::bind(listener_.get(), address, length) != 0 ||
            ::listen(listener_.get(), 8) != 0)
            throw std::runtime_error("fake bus socket: " + std::string(std::strerror(errno)));
        thread_ = std::thread([this] { Serve(); });
    }

private:
    void Serve() {
        while (!stop_) {
            pollfd p{listener_.get(), POLLIN, 0};
            if (::poll(&p, 1, 20) != 1) continue;
            OwnedFd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (!connection.valid() || behaviour_ == Behaviour::HangUp) continue;
            const int fd = connection.get();
            connections_.push_back(std::move(connection));
            if (behaviour_ == Behaviour::Silent) continue;
            // Wait for the AUTH line, then answer it and say nothing more.
            char buffer[256];
            pollfd line{fd, POLLIN, 0};
            if (::poll(&line, 1, 1000) != 1 || ::recv(fd, buffer, sizeof buffer, 0) <= 0) continue;
            const std::string answer = behaviour_ == Behaviour::Reject
                                           ? "REJECTED DBUS_COOKIE_SHA1\r\n"
                                           : "OK 0123456789abcdef0123456789abcdef\r\n";
            (void)::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
        }
    }

    Behaviour behaviour_;
    std::string address_;
    OwnedFd listener_;
    std::vector<OwnedFd> connections_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

TEST(SessionBusProbe, TellsAnsweringSilentAndAbsentBusesApartWithinItsLimit) {
    KX_REQUIRE(test::Tools({"dbus-daemon", "dbus-send"}));
    test::SessionBus real;
    test::SessionBus tcp(test::SessionBus::Transport::Tcp);
    test::SessionBus nonceTcp(test::SessionBus::Transport::NonceTcp);
    const std::string dir = TempDir();
    using B = FakeBus::Behaviour;
    FakeBus silent(dir + "/silent", B::Silent);
    FakeBus hangUp(dir + "/hangup", B::HangUp);
    FakeBus authThenSilent(dir + "/auth", B::AuthThenSilent);
    FakeBus reject(dir + "/reject", B::Reject);
    FakeBus silentTcp(B::Silent);
    const std::size_t portAt = tcp.Address().find("port=");
    const std::string tcpPort =
        tcp.Address().substr(portAt, tcp.Address().find(',', portAt) - portAt);
    // The nonce bus with another nonce than its own: it hangs up.
    std::ofstream(dir + "/wrong-nonce") << "0123456789abcdef";
    std::string wrongNonce = nonceTcp.Address();
    const std::size_t file = wrongNonce.find("noncefile=") + 10;
    wrongNonce.replace(file, wrongNonce.find(',', file) - file, dir + "/wrong-nonce");

    const struct {
        std::string address;
        BusAnswer answer;
        std::string entry;  // what libdbus is handed when it answered
    } cases[] = {
        {real.Address(), BusAnswer::Answered, real.Address()},
        {real.Address() + ",guid=0123456789abcdef0123456789abcdef", BusAnswer::Answered,
         real.Address() + ",guid=0123456789abcdef0123456789abcdef"},
        {"unix:path=" + dir + "/none;" + real.Address(), BusAnswer::Answered,
         real.Address()},  // the next entry, alone
        {"unix:path=" + dir + "/reject", BusAnswer::Answered,
         "unix:path=" + dir + "/reject"},  // alive, other mechanisms
        {"unix:path=" + dir + "/silent", BusAnswer::Silent, ""},
        {"unix:path=" + dir + "/auth", BusAnswer::Silent, ""},  // authenticated, Hello unanswered
        // libdbus would wait on the first entry as well, never reaching the second.
        {"unix:path=" + dir + "/silent;" + real.Address(), BusAnswer::Silent, ""},
        {"unix:path=" + dir + "/hangup", BusAnswer::Absent, ""},
        {"unix:path=" + dir + "/none", BusAnswer::Absent, ""},
        {"unix:abstract=/kx/no/such/bus", BusAnswer::Absent, ""},
        {"unix:path=" + dir + "/%62ad%zz", BusAnswer::Absent, ""},  // a broken escape
        {"unix:tmpdir=/tmp", BusAnswer::Absent, ""},                // for servers only
        {"", BusAnswer::Absent, ""},
        // By TCP: the bus's own address, a name looked up and handed on by
        // its number, a nonce file, and what libdbus would fail on at once.
        {tcp.Address(), BusAnswer::Answered, tcp.Address()},
        {"tcp:host=localhost," + tcpPort, BusAnswer::Answered, "tcp:host=127.0.0.1," + tcpPort},
        {nonceTcp.Address(), BusAnswer::Answered, nonceTcp.Address()},
        {wrongNonce, BusAnswer::Absent, ""},
        {"nonce-tcp:host=127.0.0.1," + tcpPort, BusAnswer::Absent, ""},  // no nonce file
        {"tcp:host=127.0.0.1", BusAnswer::Absent, ""},                   // no port
        {"tcp:host=127.0.0.1,port=9,family=ipx", BusAnswer::Absent, ""},
        {"tcp:host=127.0.0.1,port=9", BusAnswer::Absent, ""},  // refused
        {silentTcp.Address(), BusAnswer::Silent, ""},
        {"unix:path=" + dir + "/silent;tcp:host=127.0.0.1,port=9", BusAnswer::Silent, ""},
        // Transports that start a program (or a bus), or are not a client's:
        // never handed on, but the next entry may be.
        {"unixexec:path=/bin/true", BusAnswer::Refused, ""},
        {"autolaunch:", BusAnswer::Refused, ""},
        {"launchd:env=DBUS_LAUNCHD_SESSION_BUS_SOCKET", BusAnswer::Refused, ""},
        {"autolaunch:;" + real.Address(), BusAnswer::Answered, real.Address()},
        {"autolaunch:;unix:path=" + dir + "/none", BusAnswer::Refused, ""},
    };
    constexpr auto kLimit = 300ms;
    for (const auto& c : cases) {
        const auto started = Clock::now();
        const BusProbe probe = ProbeBus(c.address, kLimit, ::getuid());
        EXPECT_EQ(probe.answer, c.answer) << c.address;
        EXPECT_EQ(probe.entry, c.entry) << c.address;
        EXPECT_LT(Clock::now() - started, kLimit + 200ms) << c.address;
    }
    std::filesystem::remove_all(dir);
}

TEST(SessionBusProbe, AddressIsTheEnvironmentsOrTheRuntimeFoldersBusOrNone) {
    const std::string withBus = TempDir();
    const std::string withFile = TempDir();
    const std::string odd = TempDir() + "/a b,c";
    std::filesystem::create_directory(odd);
    FakeBus bus(withBus + "/bus", FakeBus::Behaviour::Silent);
    FakeBus oddBus(odd + "/bus", FakeBus::Behaviour::Silent);
    std::ofstream(withFile + "/bus") << "not a socket";

    const struct {
        const char* env;
        std::string runtimeDir;
        std::optional<std::string> address;
    } cases[] = {
        {"unix:path=/run/user/7/bus", withBus, "unix:path=/run/user/7/bus"},
        {"", withBus, "unix:path=" + withBus + "/bus"},
        {nullptr, withBus, "unix:path=" + withBus + "/bus"},
        {nullptr, odd, "unix:path=" + odd.substr(0, odd.size() - 5) + "a%20b%2cc/bus"},
        {nullptr, withFile, std::nullopt},
        {nullptr, withBus + "/none", std::nullopt},
        {nullptr, "", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SessionBusAddress(c.env, c.runtimeDir.c_str()), c.address)
            << (c.env ? c.env : "(unset)") << " " << c.runtimeDir;
    EXPECT_EQ(SessionBusAddress(nullptr, nullptr), std::nullopt);
    // The escaped address leads to the same socket.
    EXPECT_EQ(ProbeBus(*SessionBusAddress(nullptr, odd.c_str()), 100ms, ::getuid()).answer,
              BusAnswer::Silent);

    for (const std::string& d : {withBus, withFile, odd.substr(0, odd.size() - 6)})
        std::filesystem::remove_all(d);
}

}  // namespace
}  // namespace kx
