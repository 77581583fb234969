// Socket errors as the finder reports them: "Socket Error # <number>" CR LF
// "<description>", numbered the Windows Sockets way (10000 + the BSD error
// number) so that the texts read the same on every system the finder runs on.
#pragma once

#include <stdexcept>
#include <string>

namespace kx {

inline constexpr int kMessageTooLong = 10040;

// Raised by the listener when its socket can't be opened, bound or set up, or
// its receive thread can't be started; on the receive thread, a failed poll or
// recvmmsg, which is queued as an error entry in its place.
class SocketError : public std::runtime_error {
public:
    explicit SocketError(const std::string& message) : std::runtime_error(message) {}
};

// The message for every failure to bind the listener's port, whatever the cause.
inline constexpr const char* kCouldNotBindMessage =
    "Could not bind socket. Address and port are already in use.";

// The Windows Sockets number for a Linux errno value; a value with no
// equivalent keeps its own number.
int WinsockErrorNumber(int errnoValue);

// "Socket Error # <number>\r\n<description>" for a Windows Sockets number.
// 10040 reads "Message too long."; the others use the system's description
// of the matching errno value, ending in a full stop.
std::string SocketErrorText(int winsockNumber);

// The text for a failed system call, from its errno value.
std::string SocketErrorTextFromErrno(int errnoValue);

}  // namespace kx
