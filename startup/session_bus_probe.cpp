#include "startup/session_bus_probe.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "net/owned_fd.h"

namespace kx {

namespace {

using Clock = std::chrono::steady_clock;

// Bytes an address value may hold unescaped; every other byte is %XX.
bool IsAddressSafe(char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
           std::strchr("-_/.\\*", c) != nullptr;
}

std::string EscapeAddressValue(std::string_view value) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (const char c : value) {
        if (IsAddressSafe(c)) {
            out += c;
            continue;
        }
        const auto byte = static_cast<unsigned char>(c);
        out += '%';
        out += kHex[byte >> 4];
        out += kHex[byte & 0xF];
    }
    return out;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::optional<std::string> UnescapeAddressValue(std::string_view value) {
    std::string out;
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] != '%') {
            out += value[i];
            continue;
        }
        if (i + 2 >= value.size()) return std::nullopt;
        const int high = HexDigit(value[i + 1]);
        const int low = HexDigit(value[i + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        out += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return out;
}

// The socket address of one "unix:" entry (path= or abstract=).
struct UnixEndpoint {
    std::string name;
    bool abstract = false;
};

std::optional<UnixEndpoint> ParseUnixEntry(std::string_view entry) {
    constexpr std::string_view kUnix = "unix:";
    if (entry.substr(0, kUnix.size()) != kUnix) return std::nullopt;
    entry.remove_prefix(kUnix.size());
    while (!entry.empty()) {
        const std::size_t comma = entry.find(',');
        const std::string_view pair = entry.substr(0, comma);
        entry = comma == std::string_view::npos ? std::string_view{} : entry.substr(comma + 1);
        const std::size_t equals = pair.find('=');
        if (equals == std::string_view::npos) continue;
        const std::string_view key = pair.substr(0, equals);
        if (key != "path" && key != "abstract") continue;
        const std::optional<std::string> value = UnescapeAddressValue(pair.substr(equals + 1));
        if (!value || value->empty()) return std::nullopt;
        return UnixEndpoint{*value, key == "abstract"};
    }
    return std::nullopt;
}

int MillisLeft(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

enum class Step { Done, Closed, TimedOut };

// Waits for `events` on `fd` until the deadline.
Step WaitFor(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        pollfd p{fd, events, 0};
        const int left = MillisLeft(deadline);
        const int ready = poll(&p, 1, left);
        if (ready > 0) return (p.revents & events) != 0 ? Step::Done : Step::Closed;
        if (ready == 0) return Step::TimedOut;
        if (errno != EINTR) return Step::Closed;
    }
}

Step SendAll(int fd, std::string_view bytes, Clock::time_point deadline) {
    while (!bytes.empty()) {
        const ssize_t sent = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(sent));
            continue;
        }
        if (sent < 0 && errno == EINTR) continue;
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (const Step s = WaitFor(fd, POLLOUT, deadline); s != Step::Done) return s;
            continue;
        }
        return Step::Closed;
    }
    return Step::Done;
}

// Reads until `enough` says the bytes so far suffice.
template <typename Enough>
Step ReceiveUntil(int fd, std::string& into, Enough enough, Clock::time_point deadline) {
    while (!enough(into)) {
        if (const Step s = WaitFor(fd, POLLIN, deadline); s != Step::Done) return s;
        char buffer[512];
        const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
        if (got > 0) {
            into.append(buffer, static_cast<std::size_t>(got));
            if (into.size() > 4096) return Step::Closed;  // no bus talks like this
        } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
            return Step::Closed;
        }
    }
    return Step::Done;
}

void Align(std::string& message, std::size_t boundary) {
    while (message.size() % boundary != 0)
        message += '\0';
}

void PutUint32(std::string& message, std::uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8)
        message += static_cast<char>((value >> shift) & 0xFF);
}

void PutHeaderField(std::string& message, char code, char type, std::string_view value) {
    Align(message, 8);
    message += code;
    message += '\1';  // the signature's length: one type
    message += type;
    message += '\0';
    PutUint32(message, static_cast<std::uint32_t>(value.size()));
    message += value;
    message += '\0';
}

// org.freedesktop.DBus.Hello, the first call every client makes, in
// little-endian wire form with serial 1 and no body.
std::string HelloMessage() {
    std::string message = {'l', '\1', '\0', '\1'};  // order, method call, no flags, version 1
    PutUint32(message, 0);                          // body length
    PutUint32(message, 1);                          // serial
    PutUint32(message, 0);                          // header fields' length, set below
    const std::size_t fieldsStart = message.size();
    PutHeaderField(message, '\1', 'o', "/org/freedesktop/DBus");
    PutHeaderField(message, '\6', 's', "org.freedesktop.DBus");
    PutHeaderField(message, '\2', 's', "org.freedesktop.DBus");
    PutHeaderField(message, '\3', 's', "Hello");
    std::string length;
    PutUint32(length, static_cast<std::uint32_t>(message.size() - fieldsStart));
    message.replace(12, 4, length);
    Align(message, 8);
    return message;
}

OwnedFd ConnectUnix(const UnixEndpoint& endpoint, Clock::time_point deadline, BusAnswer& failed) {
    failed = BusAnswer::Absent;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::size_t offset = endpoint.abstract ? 1 : 0;
    if (endpoint.name.size() + offset >= sizeof address.sun_path) return {};
    std::memcpy(address.sun_path + offset, endpoint.name.data(), endpoint.name.size());
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset +
                                               endpoint.name.size() + (endpoint.abstract ? 0 : 1));
    OwnedFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd.valid()) return {};
    // A listener whose backlog is full refuses a non-blocking connect with
    // EAGAIN for as long as it does not accept: that too is a silent bus.
    for (;;) {
        if (connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), length) == 0) return fd;
        if (errno == EINTR) continue;
        if (errno != EAGAIN) return {};
        if (MillisLeft(deadline) == 0) {
            failed = BusAnswer::Silent;
            return {};
        }
        std::this_thread::sleep_for(std::chrono::milliseconds{5});
    }
}

BusAnswer ProbeEndpoint(const UnixEndpoint& endpoint, Clock::time_point deadline, uid_t uid) {
    BusAnswer failed = BusAnswer::Absent;
    const OwnedFd fd = ConnectUnix(endpoint, deadline, failed);
    if (!fd.valid()) return failed;
    const auto outcome = [](Step step) {
        return step == Step::TimedOut ? BusAnswer::Silent : BusAnswer::Absent;
    };

    // The leading NUL byte carries our credentials; EXTERNAL names the uid
    // in hexadecimal digits of its decimal text.
    std::string auth("\0AUTH EXTERNAL ", 15);
    static constexpr char kHex[] = "0123456789abcdef";
    for (const char digit : std::to_string(uid)) {
        auth += kHex[static_cast<unsigned char>(digit) >> 4];
        auth += kHex[static_cast<unsigned char>(digit) & 0xF];
    }
    auth += "\r\n";
    if (const Step s = SendAll(fd.get(), auth, deadline); s != Step::Done) return outcome(s);
    std::string reply;
    const auto lineEnds = [](const std::string& text) {
        return text.find("\r\n") != std::string::npos;
    };
    if (const Step s = ReceiveUntil(fd.get(), reply, lineEnds, deadline); s != Step::Done)
        return outcome(s);
    // A bus that takes other mechanisms is alive; libdbus will find one.
    if (reply.rfind("REJECTED", 0) == 0) return BusAnswer::Answered;
    if (reply.rfind("OK ", 0) != 0) return BusAnswer::Absent;

    if (const Step s = SendAll(fd.get(), "BEGIN\r\n" + HelloMessage(), deadline); s != Step::Done)
        return outcome(s);
    // Whatever follows the authentication line is the start of a message.
    std::string message = reply.substr(reply.find("\r\n") + 2);
    const auto headerRead = [](const std::string& text) { return text.size() >= 16; };
    if (const Step s = ReceiveUntil(fd.get(), message, headerRead, deadline); s != Step::Done)
        return outcome(s);
    const bool validOrder = message[0] == 'l' || message[0] == 'B';
    const bool isReply = message[1] == '\2' || message[1] == '\3';  // method return, error
    return validOrder && isReply ? BusAnswer::Answered : BusAnswer::Absent;
}

}  // namespace

std::optional<std::string> SessionBusAddress(const char* envAddress, const char* runtimeDir) {
    if (envAddress != nullptr && *envAddress != '\0') return std::string(envAddress);
    if (runtimeDir == nullptr || *runtimeDir == '\0') return std::nullopt;
    const std::string socketPath = std::string(runtimeDir) + "/bus";
    struct stat status {};
    if (stat(socketPath.c_str(), &status) != 0 || !S_ISSOCK(status.st_mode)) return std::nullopt;
    return "unix:path=" + EscapeAddressValue(socketPath);
}

BusAnswer ProbeBus(std::string_view address, std::chrono::milliseconds limit, uid_t uid) {
    const Clock::time_point deadline = Clock::now() + limit;
    bool silent = false;
    bool otherTransport = false;
    while (!address.empty()) {
        const std::size_t semicolon = address.find(';');
        const std::string_view entry = address.substr(0, semicolon);
        address = semicolon == std::string_view::npos ? std::string_view{}
                                                      : address.substr(semicolon + 1);
        if (entry.empty()) continue;
        const std::optional<UnixEndpoint> endpoint = ParseUnixEntry(entry);
        if (!endpoint) {
            otherTransport = otherTransport || entry.substr(0, 5) != "unix:";
            continue;
        }
        const BusAnswer tried = ProbeEndpoint(*endpoint, deadline, uid);
        if (tried == BusAnswer::Answered) return tried;
        silent = silent || tried == BusAnswer::Silent;
        if (MillisLeft(deadline) == 0) break;
    }
    // libdbus tries the entries in order too, and would wait on a silent one.
    if (silent) return BusAnswer::Silent;
    return otherTransport ? BusAnswer::Unprobed : BusAnswer::Absent;
}

std::string ChooseSessionBus(std::chrono::milliseconds limit) {
    const std::optional<std::string> address =
        SessionBusAddress(std::getenv("DBUS_SESSION_BUS_ADDRESS"), std::getenv("XDG_RUNTIME_DIR"));
    BusAnswer answer = BusAnswer::Absent;
    if (address) answer = ProbeBus(*address, limit, getuid());
    std::string note;
    if (answer == BusAnswer::Silent)
        note = "the session bus at " + *address + " does not answer within " +
               std::to_string(limit.count()) +
               " ms: going on without it (no launcher badge, no screen-reader bridge)";
    const bool usable = answer == BusAnswer::Answered || answer == BusAnswer::Unprobed;
    // setenv fails only without memory; the program could not start then anyway.
    (void)setenv("DBUS_SESSION_BUS_ADDRESS", usable ? address->c_str() : kNoBusAddress, 1);
    return note;
}

}  // namespace kx
