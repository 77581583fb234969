// The log-pane entry of the listener's error handler IdUDPServer1UDPException.
#pragma once

#include <string>

#include "net/udp_server.h"

namespace kx {

// "UDP error! " CR LF sender address CR LF "  " message: three lines on the
// pane, or more when the message holds line breaks (a socket error does).
std::string UdpExceptionEntry(const TIdSocketHandle& binding, const std::string& message);

}  // namespace kx
