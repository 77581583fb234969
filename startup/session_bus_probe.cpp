#include "startup/session_bus_probe.h"

#include <fcntl.h>
#include <netdb.h>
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

// The keys and values of one entry ("unix:path=/run/user/7/bus,guid=..."),
// unescaped; nothing when an escape is broken or a value empty.
struct AddressEntry {
    std::string transport;
    std::vector<std::pair<std::string, std::string>> keys;

    const std::string* Value(std::string_view key) const {
        for (const auto& [k, v] : keys)
            if (k == key) return &v;
        return nullptr;
    }
};

std::optional<AddressEntry> ParseEntry(std::string_view entry) {
    const std::size_t colon = entry.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    AddressEntry parsed;
    parsed.transport = std::string(entry.substr(0, colon));
    entry.remove_prefix(colon + 1);
    while (!entry.empty()) {
        const std::size_t comma = entry.find(',');
        const std::string_view pair = entry.substr(0, comma);
        entry = comma == std::string_view::npos ? std::string_view{} : entry.substr(comma + 1);
        const std::size_t equals = pair.find('=');
        if (equals == std::string_view::npos) continue;
        const std::optional<std::string> value = UnescapeAddressValue(pair.substr(equals + 1));
        if (!value || value->empty()) return std::nullopt;
        parsed.keys.emplace_back(std::string(pair.substr(0, equals)), *value);
    }
    return parsed;
}

// The socket address of one "unix:" entry (path= or abstract=).
struct UnixEndpoint {
    std::string name;
    bool abstract = false;
};

std::optional<UnixEndpoint> UnixEndpointOf(const AddressEntry& entry) {
    if (const std::string* path = entry.Value("path")) return UnixEndpoint{*path, false};
    if (const std::string* name = entry.Value("abstract")) return UnixEndpoint{*name, true};
    return std::nullopt;  // dir=, tmpdir= and runtime= are for servers only
}

// A "tcp:" or "nonce-tcp:" entry as libdbus connects it: the host (by
// default localhost), the port, the family if one is named, the nonce file.
struct TcpEndpoint {
    std::string host = "localhost";
    std::string port;
    int family = AF_UNSPEC;
    std::optional<std::string> nonceFile;
    std::optional<std::string> guid;
};

std::optional<TcpEndpoint> TcpEndpointOf(const AddressEntry& entry) {
    TcpEndpoint endpoint;
    if (const std::string* host = entry.Value("host")) endpoint.host = *host;
    const std::string* port = entry.Value("port");
    if (port == nullptr) return std::nullopt;
    endpoint.port = *port;
    if (const std::string* family = entry.Value("family")) {
        if (*family == "ipv4")
            endpoint.family = AF_INET;
        else if (*family == "ipv6")
            endpoint.family = AF_INET6;
        else
            return std::nullopt;
    }
    if (entry.transport == "nonce-tcp") {
        const std::string* file = entry.Value("noncefile");
        if (file == nullptr) return std::nullopt;
        endpoint.nonceFile = *file;
    }
    if (const std::string* guid = entry.Value("guid")) endpoint.guid = *guid;
    return endpoint;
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

// Where an address's host is looked up: numeric hosts at once, names by
// getaddrinfo_a, waited for no longer than the deadline (a resolver that
// does not answer would hold libdbus as a silent bus does).
struct Resolved {
    addrinfo* list = nullptr;
    bool timedOut = false;
    Resolved() = default;
    Resolved(const Resolved&) = delete;
    Resolved& operator=(const Resolved&) = delete;
    ~Resolved() {
        if (list != nullptr) freeaddrinfo(list);
    }
};

void Resolve(const TcpEndpoint& endpoint, Clock::time_point deadline, Resolved& resolved) {
    addrinfo hints{};
    hints.ai_family = endpoint.family;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_ADDRCONFIG | AI_NUMERICHOST;  // as libdbus asks, numeric first
    if (getaddrinfo(endpoint.host.c_str(), endpoint.port.c_str(), &hints, &resolved.list) == 0)
        return;
    resolved.list = nullptr;
    hints.ai_flags = AI_ADDRCONFIG;
    // The request outlives this call when the lookup neither ends nor can be
    // cancelled in time: its thread still writes into it, so it is left to
    // that thread (one small block, once per run at most).
    struct Request {
        std::string host, port;
        addrinfo hints{};
        gaicb block{};
    };
    auto* request = new Request{endpoint.host, endpoint.port, hints, {}};
    request->block.ar_name = request->host.c_str();
    request->block.ar_service = request->port.c_str();
    request->block.ar_request = &request->hints;
    gaicb* list[] = {&request->block};
    if (getaddrinfo_a(GAI_NOWAIT, list, 1, nullptr) != 0) {
        delete request;
        return;
    }
    for (;;) {
        const int left = MillisLeft(deadline);
        const timespec wait{left / 1000, (left % 1000) * 1000000L};
        const int waited = gai_suspend(list, 1, &wait);
        if (waited == EAI_INTR) continue;
        if (waited == 0 || gai_error(&request->block) != EAI_INPROGRESS) break;
        if (MillisLeft(deadline) > 0) continue;
        resolved.timedOut = true;
        if (gai_cancel(&request->block) == EAI_CANCELED) delete request;
        return;
    }
    if (gai_error(&request->block) == 0) resolved.list = request->block.ar_result;
    delete request;
}

// The first of `candidates` that takes the connection, within the deadline.
OwnedFd ConnectTcp(const addrinfo* candidates, Clock::time_point deadline, BusAnswer& failed) {
    failed = BusAnswer::Absent;
    for (const addrinfo* a = candidates; a != nullptr; a = a->ai_next) {
        OwnedFd fd(socket(a->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        if (!fd.valid()) continue;
        int result = connect(fd.get(), a->ai_addr, a->ai_addrlen);
        if (result != 0 && errno == EINPROGRESS) {
            const Step step = WaitFor(fd.get(), POLLOUT, deadline);
            if (step == Step::TimedOut) {
                failed = BusAnswer::Silent;  // no answer to the handshake: a dropped SYN
                return {};
            }
            int error = 0;
            socklen_t length = sizeof error;
            result = getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0
                         ? 0
                         : -1;
        }
        if (result == 0) return fd;
    }
    return {};
}

// The 16 bytes of a nonce file, which a nonce-tcp: client sends first.
std::optional<std::string> ReadNonce(const std::string& path) {
    const OwnedFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    struct stat status {};
    if (!fd.valid() || fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode))
        return std::nullopt;
    char nonce[16];
    std::size_t got = 0;
    while (got < sizeof nonce) {
        const ssize_t n = read(fd.get(), nonce + got, sizeof nonce - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt;
        got += static_cast<std::size_t>(n);
    }
    return std::string(nonce, sizeof nonce);
}

// The entry libdbus is handed for a TCP bus that answered: the address that
// took the connection, by number, so that it is not looked up again; the
// rest as it was given.
std::string TcpEntry(const TcpEndpoint& endpoint, int fd) {
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    char host[NI_MAXHOST], port[NI_MAXSERV];
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0 ||
        getnameinfo(reinterpret_cast<sockaddr*>(&peer), length, host, sizeof host, port,
                    sizeof port, NI_NUMERICHOST | NI_NUMERICSERV) != 0)
        return {};
    std::string entry = endpoint.nonceFile ? "nonce-tcp:" : "tcp:";
    entry += "host=" + EscapeAddressValue(host) + ",port=" + port;
    if (endpoint.family != AF_UNSPEC)
        entry += endpoint.family == AF_INET6 ? ",family=ipv6" : ",family=ipv4";
    if (endpoint.nonceFile) entry += ",noncefile=" + EscapeAddressValue(*endpoint.nonceFile);
    if (endpoint.guid) entry += ",guid=" + EscapeAddressValue(*endpoint.guid);
    return entry;
}

// Authenticates on a connected socket (after `prelude`, the nonce of a
// nonce-tcp: bus) and says Hello.
BusAnswer Converse(int fd, std::string_view prelude, Clock::time_point deadline, uid_t uid) {
    const auto outcome = [](Step step) {
        return step == Step::TimedOut ? BusAnswer::Silent : BusAnswer::Absent;
    };

    // The leading NUL byte carries our credentials; EXTERNAL names the uid
    // in hexadecimal digits of its decimal text.
    std::string auth(prelude);
    auth += std::string("\0AUTH EXTERNAL ", 15);
    static constexpr char kHex[] = "0123456789abcdef";
    for (const char digit : std::to_string(uid)) {
        auth += kHex[static_cast<unsigned char>(digit) >> 4];
        auth += kHex[static_cast<unsigned char>(digit) & 0xF];
    }
    auth += "\r\n";
    if (const Step s = SendAll(fd, auth, deadline); s != Step::Done) return outcome(s);
    std::string reply;
    const auto lineEnds = [](const std::string& text) {
        return text.find("\r\n") != std::string::npos;
    };
    if (const Step s = ReceiveUntil(fd, reply, lineEnds, deadline); s != Step::Done)
        return outcome(s);
    // A bus that takes other mechanisms is alive; libdbus will find one.
    if (reply.rfind("REJECTED", 0) == 0) return BusAnswer::Answered;
    if (reply.rfind("OK ", 0) != 0) return BusAnswer::Absent;

    if (const Step s = SendAll(fd, "BEGIN\r\n" + HelloMessage(), deadline); s != Step::Done)
        return outcome(s);
    // Whatever follows the authentication line is the start of a message.
    std::string message = reply.substr(reply.find("\r\n") + 2);
    const auto headerRead = [](const std::string& text) { return text.size() >= 16; };
    if (const Step s = ReceiveUntil(fd, message, headerRead, deadline); s != Step::Done)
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

BusProbe ProbeBus(std::string_view address, std::chrono::milliseconds limit, uid_t uid) {
    const Clock::time_point deadline = Clock::now() + limit;
    bool silent = false;
    bool refused = false;
    while (!address.empty()) {
        const std::size_t semicolon = address.find(';');
        const std::string_view text = address.substr(0, semicolon);
        address = semicolon == std::string_view::npos ? std::string_view{}
                                                      : address.substr(semicolon + 1);
        if (text.empty()) continue;
        const std::optional<AddressEntry> entry = ParseEntry(text);
        if (!entry) continue;  // libdbus refuses a broken entry at once, and so may we
        BusAnswer tried = BusAnswer::Absent;
        std::string handedOn;
        if (entry->transport == "unix") {
            if (const std::optional<UnixEndpoint> endpoint = UnixEndpointOf(*entry)) {
                const OwnedFd fd = ConnectUnix(*endpoint, deadline, tried);
                if (fd.valid()) tried = Converse(fd.get(), {}, deadline, uid);
                handedOn = std::string(text);
            }
        } else if (entry->transport == "tcp" || entry->transport == "nonce-tcp") {
            const std::optional<TcpEndpoint> endpoint = TcpEndpointOf(*entry);
            std::optional<std::string> nonce;
            if (endpoint && endpoint->nonceFile) nonce = ReadNonce(*endpoint->nonceFile);
            if (endpoint && (!endpoint->nonceFile || nonce)) {
                Resolved resolved;
                Resolve(*endpoint, deadline, resolved);
                tried = resolved.timedOut ? BusAnswer::Silent : BusAnswer::Absent;
                if (resolved.list != nullptr) {
                    const OwnedFd fd = ConnectTcp(resolved.list, deadline, tried);
                    if (fd.valid()) {
                        tried = Converse(fd.get(), nonce.value_or(""), deadline, uid);
                        handedOn = TcpEntry(*endpoint, fd.get());
                    }
                }
            }
        } else {
            // unixexec: and autolaunch: start a program for the bus (and
            // autolaunch: may start a bus), launchd: and systemd: are not
            // for a client here: none of them is handed to libdbus.
            refused = true;
            continue;
        }
        if (tried == BusAnswer::Answered && !handedOn.empty()) return {tried, handedOn};
        // libdbus tries the entries in order too, and would wait on a silent one.
        if (tried == BusAnswer::Silent) silent = true;
        if (silent || MillisLeft(deadline) == 0) break;
    }
    if (silent) return {BusAnswer::Silent, {}};
    return {refused ? BusAnswer::Refused : BusAnswer::Absent, {}};
}

std::string ChooseSessionBus(std::chrono::milliseconds limit) {
    const std::optional<std::string> address =
        SessionBusAddress(std::getenv("DBUS_SESSION_BUS_ADDRESS"), std::getenv("XDG_RUNTIME_DIR"));
    BusProbe probe;
    if (address) probe = ProbeBus(*address, limit, getuid());
    std::string note;
    constexpr const char* kWithout =
        ": going on without it (no launcher badge, no screen-reader bridge)";
    if (probe.answer == BusAnswer::Silent)
        note = "the session bus at " + *address + " does not answer within " +
               std::to_string(limit.count()) + " ms" + kWithout;
    if (probe.answer == BusAnswer::Refused)
        note = "the session bus at " + *address +
               " is not reached over unix:, tcp: or nonce-tcp:, the only ways the finder "
               "takes (it starts no program for a bus)" +
               kWithout;
    // Only the entry that answered goes on, so that libdbus never tries one
    // the probe did not (one listed after it, or one it refused).
    const bool usable = probe.answer == BusAnswer::Answered;
    // setenv fails only without memory; the program could not start then anyway.
    (void)setenv("DBUS_SESSION_BUS_ADDRESS", usable ? probe.entry.c_str() : kNoBusAddress, 1);
    return note;
}

}  // namespace kx
