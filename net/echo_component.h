// What the "Ping all" sweep needs of an echo component. TPing is the real
// one over Linux ICMP sockets; tests drive the sweep with their own.
#pragma once

#include <cstdint>
#include <string>

namespace kx {

class EchoComponent {
public:
    virtual ~EchoComponent() = default;
    // Sets the target. A different text drops the resolved address; the same
    // text again keeps it.
    virtual void SetAddress(const std::string& address) = 0;
    virtual std::string Address() const = 0;
    // Sends one echo request and blocks until the reply or the timeout.
    // Returns the number of replies, 0 when there is none.
    virtual std::int32_t SendEcho() = 0;
    // The text for the status code of the last SendEcho.
    virtual std::string ErrorText() const = 0;
};

}  // namespace kx
