#include "net/udp_exception_entry.h"

namespace kx {

std::string UdpExceptionEntry(const TIdSocketHandle& binding, const std::string& message) {
    return "UDP error! \r\n" + binding.PeerIP + "\r\n  " + message;
}

}  // namespace kx
