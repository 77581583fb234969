#include "net/echo_status.h"

#include <netinet/ip_icmp.h>
#include <cerrno>

namespace kx {

std::string EchoStatusText(std::uint32_t code) {
    switch (code) {
        case 0: return "No error";
        case 11001: return "Buffer too small";
        case 11002: return "Destination network unreachable";
        case 11003: return "Destination host unreachable";
        case 11004: return "Destination protocol unreachable";
        case 11005: return "Destination port unreachable";
        case 11006: return "No resources";
        case 11007: return "Bad option";
        case 11008: return "Hardware error";
        case 11009: return "Packet too big";
        case 11010: return "Request timed out";
        case 11011: return "Bad request";
        case 11012: return "Bad route";
        case 11013: return "TTL expired in transit";
        case 11014: return "TTL expired in reassembly";
        case 11015: return "Parameter problem";
        case 11016: return "Source quench";
        case 11017: return "Option too big";
        case 11018: return "Bad Destination";
        case 11019: return "Address deleted";
        case 11020: return "Specific MTU change";
        case 11021: return "MTU change";
        case 11050: return "General failure";
        case 11255: return "Pending";
        default: return "ICMP error #" + std::to_string(code);
    }
}

bool IsEchoFailure(std::uint8_t icmpType) { return icmpType != ICMP_REDIRECT; }

static std::uint32_t StatusForUnreachable(std::uint8_t icmpCode) {
    switch (icmpCode) {
        case ICMP_NET_UNREACH:
        case ICMP_NET_UNKNOWN:
        case ICMP_NET_ANO:
        case ICMP_NET_UNR_TOS: return EchoStatus::DestinationNetworkUnreachable;
        case ICMP_PROT_UNREACH: return EchoStatus::DestinationProtocolUnreachable;
        case ICMP_PORT_UNREACH: return EchoStatus::DestinationPortUnreachable;
        case ICMP_FRAG_NEEDED: return EchoStatus::PacketTooBig;
        case ICMP_SR_FAILED: return EchoStatus::BadRoute;
        default:  // host, host unknown, isolated, prohibited, filtered, precedence
            return EchoStatus::DestinationHostUnreachable;
    }
}

std::uint32_t EchoStatusForIcmpError(std::uint8_t icmpType, std::uint8_t icmpCode) {
    switch (icmpType) {
        case ICMP_DEST_UNREACH: return StatusForUnreachable(icmpCode);
        case ICMP_TIME_EXCEEDED:
            return icmpCode == ICMP_EXC_FRAGTIME ? EchoStatus::TtlExpiredInReassembly
                                                 : EchoStatus::TtlExpiredInTransit;
        case ICMP_PARAMETERPROB: return EchoStatus::ParameterProblem;
        case ICMP_SOURCE_QUENCH: return EchoStatus::SourceQuench;
        default: return EchoStatus::GeneralFailure;
    }
}

std::uint32_t EchoStatusForSendError(int error) {
    switch (error) {
        case EHOSTUNREACH: return EchoStatus::DestinationHostUnreachable;
        case ENETUNREACH: return EchoStatus::DestinationNetworkUnreachable;
        case ENOBUFS:
        case ENOMEM: return EchoStatus::NoResources;
        case EINVAL:
        case EACCES:  // a broadcast address, which an echo may not go to
            return EchoStatus::BadDestination;
        case EMSGSIZE: return EchoStatus::PacketTooBig;
        default: return EchoStatus::GeneralFailure;
    }
}

}  // namespace kx
