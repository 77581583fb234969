// A server on a free loopback port whose handlers record, in order, every
// datagram and every error entry they are given. The test thread is the
// window thread.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "core/event_text.h"
#include "net/dispatcher.h"
#include "net/udp_server.h"
#include "tests/support/loopback.h"

namespace kx::test {

// An error entry as the log pane shows it.
inline std::string ErrorEntryText(const TIdSocketHandle& binding, const std::string& message) {
    FinderEvent event;
    event.kind = FinderEventKind::ReceiveError;
    event.address = binding.PeerIP;
    event.message = message;
    return EventLine(event);
}

// Counts how often the window thread is woken, that is how many calls were posted.
class WakeCountingDispatcher : public Dispatcher {
public:
    std::atomic<int> wakes{0};

protected:
    void Wake() override { wakes.fetch_add(1); }
};

// Waits up to 5 s, without running any posted call, for the window thread
// to have been woken `count` times; true when it was.
inline bool WaitForWakes(const WakeCountingDispatcher& dispatcher, int count) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (dispatcher.wakes.load() < count) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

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
            received.push_back({true, {}, ErrorEntryText(binding, message), binding});
        };
    }

    bool ServeUntilReceived(std::size_t count) {
        return ServeUntil(dispatcher, [&] { return received.size() >= count; });
    }

    // Both outlive the server, which deactivates on destruction and then
    // still hands what is queued to the handlers.
    Dispatcher dispatcher;
    std::vector<Notification> received;
    TIdUDPServer server{dispatcher};
};

inline std::vector<std::uint8_t> Bytes(std::size_t count, std::uint8_t seed = 0) {
    std::vector<std::uint8_t> bytes(count);
    for (std::size_t i = 0; i < count; ++i)
        bytes[i] = static_cast<std::uint8_t>(seed + i * 7);
    return bytes;
}

// Numbered datagrams, for order: four bytes holding the number.
inline void SendSequenceNumber(LoopbackSender& sender, std::uint16_t port, std::uint32_t n) {
    sender.SendTo(port, {reinterpret_cast<const std::uint8_t*>(&n), sizeof n});
}
inline std::uint32_t SequenceNumber(std::span<const std::uint8_t> data) {
    std::uint32_t number = 0;
    if (data.size() == sizeof number) std::memcpy(&number, data.data(), sizeof number);
    return number;
}

}  // namespace kx::test
