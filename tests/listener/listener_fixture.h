// A server on a free loopback port whose handlers record, in order, every
// datagram and every error entry they are given. The test thread is the
// window thread.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "dispatcher.h"
#include "loopback.h"
#include "udp_exception_entry.h"
#include "udp_server.h"

namespace kx::test {

struct Notification {
    bool isError = false;
    std::vector<std::uint8_t> data;  // OnUDPRead
    std::string entry;               // OnUDPException, as the log pane gets it
    TIdSocketHandle binding;
};

class ListenerTest : public ::testing::Test {
protected:
    void SetUp() override {
        server.DefaultPort = FreeUdpPort();
        server.OnUDPRead = [this](TIdUDPServer&, std::span<const std::uint8_t> data,
                                  const TIdSocketHandle& binding) {
            received.push_back({false, {data.begin(), data.end()}, {}, binding});
        };
        server.OnUDPException = [this](TIdUDPServer&, const TIdSocketHandle& binding,
                                       const std::string& message) {
            received.push_back({true, {}, UdpExceptionEntry(binding, message), binding});
        };
    }

    bool ServeUntilReceived(std::size_t count) {
        return ServeUntil(dispatcher, [&] { return received.size() >= count; });
    }

    Dispatcher dispatcher;  // outlives the server, which deactivates on destruction
    TIdUDPServer server{dispatcher};
    std::vector<Notification> received;
};

inline std::vector<std::uint8_t> Bytes(std::size_t count, std::uint8_t seed = 0) {
    std::vector<std::uint8_t> bytes(count);
    for (std::size_t i = 0; i < count; ++i)
        bytes[i] = static_cast<std::uint8_t>(seed + i * 7);
    return bytes;
}

}  // namespace kx::test
