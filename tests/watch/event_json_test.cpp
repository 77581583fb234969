// The watch's JSON of events and of the --list table, from plain values.
#include "watch/event_json.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "session/device_list.h"

namespace kx::watch {
namespace {

using Json = nlohmann::json;

DeviceTable TwoDevices() {
    DeviceTable table;
    table.Devices[1].IP = "198.18.0.11";
    table.Devices[1].Serial = 517;
    table.Devices[1].LastSeen = 1000;
    table.Devices[1].Connected = true;
    table.Devices[2].IP = "198.18.0.12";
    table.Devices[2].LastSeen = 2000;
    table.DeviceCount = 2;
    return table;
}

FinderEvent EventOf(FinderEventKind kind, unsigned slot, std::string_view address) {
    FinderEvent event;
    event.kind = kind;
    event.slot = slot;
    event.address = address;
    return event;
}

Json Parsed(const FinderEvent& event, const DeviceTable& table, const DeviceNames& names = {}) {
    const DeviceFactsTable facts;
    const auto line = EventJson(event, {table, facts, names}, timespec{1798203909, 0});
    if (!line) return Json();
    return Json::parse(line->Text());
}

// None is written as null, never as a zero that could be a value.
TEST(EventJson, WhatIsNotKnownIsNullAndRoundTripsKeepTheirMicroseconds) {
    const DeviceTable table = TwoDevices();
    FinderEvent ping = EventOf(FinderEventKind::PingResult, 1, "198.18.0.11");
    ping.replied = true;
    ping.elapsedMs = 0;
    ping.roundTripUs = 84;
    const Json fast = Parsed(ping, table);
    EXPECT_DOUBLE_EQ(fast.at("ms").get<double>(), 0.084) << fast.dump();
    EXPECT_EQ(fast.at("us"), 84);
    ping.roundTripUs = 1234567;
    EXPECT_DOUBLE_EQ(Parsed(ping, table).at("ms").get<double>(), 1234.567);
    ping.replied = false;
    ping.status = "Request timed out";
    const Json failed = Parsed(ping, table);
    EXPECT_TRUE(failed.at("ms").is_null() && failed.at("us").is_null()) << failed.dump();

    struct Case {
        const char* name;
        MacAddress mac;
        std::uint32_t serial;
        Json expectedMac, expectedSerial;
    };
    const Case cases[] = {
        {"the maker's", {0x00, 0x16, 0x42, 0x01, 0x02, 0x05}, 517, "00:16:42:01:02:05", 517},
        {"the maker's, serial 0",
         {0x00, 0x16, 0x42, 0x01, 0x00, 0x00},
         0,
         "00:16:42:01:00:00",
         nullptr},
        {"another maker's", {0x02, 0, 0, 0, 0, 0x02}, 2, "02:00:00:00:00:02", nullptr},
        {"none found", {}, 0, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        FinderEvent found = EventOf(FinderEventKind::HardwareAddress, 2, "198.18.0.12");
        found.mac = c.mac;
        found.serial = c.serial;
        const Json event = Parsed(found, table);
        EXPECT_EQ(event.at("mac"), c.expectedMac) << c.name << ": " << event.dump();
        EXPECT_EQ(event.at("serial"), c.expectedSerial) << c.name << ": " << event.dump();
    }

    const FinderEvent lost = EventOf(FinderEventKind::Lost, 2, "198.18.0.12");
    EXPECT_TRUE(Parsed(lost, table).at("serial").is_null());
    EXPECT_TRUE(Parsed(lost, table).at("name").is_null());
    const FinderEvent back = EventOf(FinderEventKind::Back, 1, "198.18.0.11");
    EXPECT_EQ(Parsed(back, table).at("serial"), 517);
}

TEST(EventJson, ADevicesEventsCarryItsName) {
    const DeviceTable table = TwoDevices();
    const NamesParse parse = ParseNames("517 Boiler room \xE2\x84\x96 2\n198.18.0.12 Door\n");
    ASSERT_TRUE(parse.errors.empty());
    const std::string boiler = "Boiler room \xE2\x84\x96 2";
    const FinderEventKind kinds[] = {FinderEventKind::Discovered, FinderEventKind::Lost,
                                     FinderEventKind::Back, FinderEventKind::PingResult,
                                     FinderEventKind::HardwareAddress};
    for (const FinderEventKind kind : kinds) {
        const Json first = Parsed(EventOf(kind, 1, "198.18.0.11"), table, parse.names);
        EXPECT_EQ(first.at("name"), boiler) << first.dump();
        const Json second = Parsed(EventOf(kind, 2, "198.18.0.12"), table, parse.names);
        EXPECT_EQ(second.at("name"), "Door") << second.dump();
    }
    // Events of no device have no name.
    const Json wrong =
        Parsed(EventOf(FinderEventKind::WrongLength, 0, "198.18.0.12"), table, parse.names);
    EXPECT_FALSE(wrong.contains("name")) << wrong.dump();
}

TEST(DeviceListJson, OneObjectPerDeviceWithNullForWhatIsNotKnown) {
    const DeviceTable table = TwoDevices();
    DeviceFactsTable facts;
    for (unsigned k = 1; k <= 2; ++k)
        facts.Observe(table, EventOf(FinderEventKind::Discovered, k, table.Devices[k].IP));
    facts.HeardOn(table, "198.18.0.11", 7);
    FinderEvent mac = EventOf(FinderEventKind::HardwareAddress, 1, "198.18.0.11");
    mac.mac = {0x00, 0x16, 0x42, 0x01, 0x02, 0x05};
    facts.Observe(table, mac);
    const auto interfaces = [](unsigned index) {
        return InterfaceView{index == 7 ? "enp3s0" : "", {}};
    };
    const NamesParse parse = ParseNames("00:16:42:01:02:05 Boiler\n");
    const Json list = Json::parse(DeviceListJson(table, facts, 6500, interfaces, parse.names));
    const Json expected = Json::parse(R"([
        {"slot":1,"address":"198.18.0.11","serial":517,"mac":"00:16:42:01:02:05",
         "state":"live","seconds":5,"interface":"enp3s0","name":"Boiler"},
        {"slot":2,"address":"198.18.0.12","serial":null,"mac":null,
         "state":"lost","seconds":4,"interface":null,"name":null}])");
    EXPECT_EQ(list, expected) << list.dump();
    EXPECT_EQ(DeviceListJson(DeviceTable{}, facts, 0, interfaces, {}), "[]\n");
}

}  // namespace
}  // namespace kx::watch
