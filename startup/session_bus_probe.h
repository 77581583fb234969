// Whether the session bus answers, asked before Qt connects to it: Qt's
// accessibility bridge and the launcher badge connect synchronously while
// the window is built, so a bus that accepts and never answers (a wedged
// dbus-daemon) would hold start-up for as long as libdbus waits. The probe
// connects on a plain socket (unix:, tcp:, nonce-tcp:), authenticates (SASL
// EXTERNAL) and says Hello, all within one time limit, and hands libdbus the
// one entry that answered. No Qt here.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace kx {

enum class BusAnswer {
    Answered,  // it authenticated us (or said which mechanisms it takes) and replied to Hello
    Absent,    // nothing there: no socket, refused, closed on us, or not a bus
    Silent,    // connected but no answer within the limit (or no connection, nor a name looked up)
    Refused,   // only entries the finder does not use: unixexec:, autolaunch:, launchd:, ...
};

struct BusProbe {
    BusAnswer answer = BusAnswer::Absent;
    // Answered: the entry that answered, as libdbus is to connect it (a TCP
    // host by its number, so that nothing is looked up again).
    std::string entry;
};

// The address of the session bus for this run: `envAddress`
// (DBUS_SESSION_BUS_ADDRESS) when set and not empty, else
// unix:path=<runtimeDir>/bus when that socket exists, else nothing, so that
// nothing is ever launched for it.
std::optional<std::string> SessionBusAddress(const char* envAddress, const char* runtimeDir);

// Tries the entries of `address` in order (unix: by path= or abstract=,
// tcp: and nonce-tcp: by host, port and family) until one answers, and stops
// at a silent one, as libdbus would wait on it; the whole probe takes at most
// `limit`.
BusProbe ProbeBus(std::string_view address, std::chrono::milliseconds limit, uid_t uid);

// The value of DBUS_SESSION_BUS_ADDRESS that makes libdbus fail at once,
// without connecting or launching anything: this run has no bus.
inline constexpr const char* kNoBusAddress = "disabled:";

// Sets DBUS_SESSION_BUS_ADDRESS for Qt from the probe's outcome: the entry
// that answered, or kNoBusAddress. Returns the line to write on standard
// error (without its end), empty when there is nothing to say.
std::string ChooseSessionBus(std::chrono::milliseconds limit);

}  // namespace kx
