// Echo status codes: the IP status numbers the finder reports for an echo,
// their texts, and how Linux's reports of a failed echo map onto them.
#pragma once

#include <cstdint>
#include <string>

namespace kx {

namespace EchoStatus {
inline constexpr std::uint32_t Success = 0;
inline constexpr std::uint32_t BufferTooSmall = 11001;
inline constexpr std::uint32_t DestinationNetworkUnreachable = 11002;
inline constexpr std::uint32_t DestinationHostUnreachable = 11003;
inline constexpr std::uint32_t DestinationProtocolUnreachable = 11004;
inline constexpr std::uint32_t DestinationPortUnreachable = 11005;
inline constexpr std::uint32_t NoResources = 11006;
inline constexpr std::uint32_t BadOption = 11007;
inline constexpr std::uint32_t HardwareError = 11008;
inline constexpr std::uint32_t PacketTooBig = 11009;
inline constexpr std::uint32_t RequestTimedOut = 11010;
inline constexpr std::uint32_t BadRequest = 11011;
inline constexpr std::uint32_t BadRoute = 11012;
inline constexpr std::uint32_t TtlExpiredInTransit = 11013;
inline constexpr std::uint32_t TtlExpiredInReassembly = 11014;
inline constexpr std::uint32_t ParameterProblem = 11015;
inline constexpr std::uint32_t SourceQuench = 11016;
inline constexpr std::uint32_t OptionTooBig = 11017;
inline constexpr std::uint32_t BadDestination = 11018;
inline constexpr std::uint32_t GeneralFailure = 11050;
}  // namespace EchoStatus

// The text shown for a status code; codes without a text of their own read
// "ICMP error #" and the code.
std::string EchoStatusText(std::uint32_t code);

// The status for an ICMP error message (type, code) that answered our echo.
// Redirects are not failures: for them the echo goes on waiting, which
// IsEchoFailure tells.
bool IsEchoFailure(std::uint8_t icmpType);
std::uint32_t EchoStatusForIcmpError(std::uint8_t icmpType, std::uint8_t icmpCode);

// The status for an errno from sending an echo, or from a local error that
// the socket reports for it (such as a message too big for the path).
std::uint32_t EchoStatusForSendError(int error);

}  // namespace kx
