// The watch's JSON of events and of the --list table, from plain values.
#include "watch/event_json.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "core/json_line.h"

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

// The line of `event`; empty when it has none.
std::string Line(const FinderEvent& event, const DeviceTable& table, const DeviceNames& names = {},
                 const timespec& at = {1798203909, 0}) {
    const DeviceFactsTable facts;
    EventTimeText times;
    std::string line;
    const bool written = AppendEventJson(line, event, {table, facts, names}, at, times);
    EXPECT_EQ(written, !line.empty());
    return line;
}

Json Parsed(const FinderEvent& event, const DeviceTable& table, const DeviceNames& names = {}) {
    const std::string line = Line(event, table, names);
    if (line.empty()) return Json();
    return Json::parse(line);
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

// Every kind of event, byte for byte as the watch has always written it
// (the landed renderer's own lines): the order of the keys, null for what
// is not known, the escaping of names and messages, the exact decimals.
TEST(EventJson, EachKindsLineIsExactlyItsKnownText) {
    const DeviceTable table = TwoDevices();
    const NamesParse parse = ParseNames("517 Boiler room \xE2\x84\x96 2\n198.18.0.12 Door \"B\"\n");
    ASSERT_TRUE(parse.errors.empty());
    static constexpr std::uint8_t kBeacon[] = {0x01, 0,    0,    0,    0x4B, 0x58,
                                               0x4E, 0x45, 0x54, 0x53, 0x49, 0x4D};
    static constexpr std::uint8_t kOther[] = {0x0A, 0xFF, 0x00};
    const std::string boiler = R"("name":"Boiler room )"
                               "\xE2\x84\x96"
                               R"( 2"})";
    const std::string door = R"("name":"Door \"B\""})";
    struct Case {
        FinderEvent event;
        std::string expected;  // after the time
    };
    std::vector<Case> cases;
    const auto add = [&](FinderEventKind kind, unsigned slot, std::string_view address,
                         std::string expected) -> FinderEvent& {
        cases.push_back({EventOf(kind, slot, address), std::move(expected)});
        return cases.back().event;
    };
    using K = FinderEventKind;
    add(K::Discovered, 1, "198.18.0.11",
        R"("event":"discovered","address":"198.18.0.11","serial":517,"slot":1,)" + boiler);
    add(K::Back, 2, "198.18.0.12",
        R"("event":"back","address":"198.18.0.12","serial":null,"slot":2,)" + door);
    add(K::Lost, 1, "198.18.0.11",
        R"("event":"lost","address":"198.18.0.11","serial":517,"slot":1,)" + boiler);
    add(K::Discovered, 3, "198.18.0.13",
        R"("event":"discovered","address":"198.18.0.13","serial":null,"slot":3,"name":null})");
    add(K::NotTracked, 0, "198.18.0.99", R"("event":"not-tracked","address":"198.18.0.99"})");
    add(K::WrongLength, 0, "10.79.0.10",
        R"("event":"wrong-length","address":"10.79.0.10","length":13})")
        .length = 13;
    add(K::WrongLength, 0, "10.79.0.10",
        R"("event":"wrong-length","address":"10.79.0.10","length":0})");
    add(K::BeaconLogged, 1, "198.18.0.11",
        R"("event":"beacon","address":"198.18.0.11","bytes":"01 00 00 00 4B 58 4E 45 54 53 49 4D"})")
        .bytes = kBeacon;
    FinderEvent& other =
        add(K::OtherLogged, 0, "10.79.0.10",
            R"("event":"other","address":"10.79.0.10","port":5000,"length":3,"bytes":"0A FF 00"})");
    other.port = 5000;
    other.bytes = kOther;
    add(K::OtherLogged, 0, "10.79.0.10",
        R"("event":"other","address":"10.79.0.10","port":65535,"length":0,"bytes":""})")
        .port = 65535;
    add(K::Overlong, 0, "10.79.0.10", R"("event":"overlong","address":"10.79.0.10"})");
    add(K::ReceiveError, 0, "",
        R"("event":"error","address":"","message":"quote \" backslash \\ nl \n cr \r tab \t )"
        R"(\u0001 \u007f bad )"
        "\xEF\xBF\xBD"
        "( ok \xC3\xA9 cut \xEF\xBF\xBD\xEF\xBF\xBD"
        R"("})")
        .message =
        "quote \" backslash \\ nl \n cr \r tab \t \x01 \x7F bad \xC3\x28 ok \xC3\xA9 "
        "cut \xE2\x84";
    for (const auto& [us, ms] : std::vector<std::pair<std::int64_t, std::string>>{
             {84, "0.084"}, {1234567, "1234.567"}, {0, "0.000"}, {-5, "-0.005"}}) {
        FinderEvent& ping = add(K::PingResult, 2, "198.18.0.12",
                                R"("event":"ping","address":"198.18.0.12","slot":2,"status":"OK",)"
                                R"("ms":)" +
                                    ms + R"(,"us":)" + std::to_string(us) + "," + door);
        ping.replied = true;
        ping.roundTripUs = us;
    }
    add(K::PingResult, 1, "198.18.0.11",
        R"("event":"ping","address":"198.18.0.11","slot":1,"status":"Request timed out",)"
        R"("ms":null,"us":null,)" +
            boiler)
        .status = "Request timed out";
    FinderEvent& maker = add(K::HardwareAddress, 1, "198.18.0.11",
                             R"("event":"hardware-address","address":"198.18.0.11","slot":1,)"
                             R"("mac":"00:16:42:01:02:05","serial":517,)" +
                                 boiler);
    maker.mac = {0x00, 0x16, 0x42, 0x01, 0x02, 0x05};
    maker.serial = 517;
    FinderEvent& another = add(K::HardwareAddress, 2, "198.18.0.12",
                               R"("event":"hardware-address","address":"198.18.0.12","slot":2,)"
                               R"("mac":"02:00:00:00:00:AB","serial":null,)" +
                                   door);
    another.mac = {0x02, 0, 0, 0, 0, 0xAB};
    another.serial = 171;
    add(K::HardwareAddress, 2, "198.18.0.12",
        R"("event":"hardware-address","address":"198.18.0.12","slot":2,"mac":null,)"
        R"("serial":null,)" +
            door);

    const timespec at{1798203909, 7000000};
    std::string time = R"({"time":")";
    time += Rfc3339LocalTime(at);
    time += R"(",)";
    for (const Case& c : cases)
        EXPECT_EQ(Line(c.event, table, parse.names, at), time + c.expected);
    for (const FinderEventKind pacing : {K::SweepStarted, K::PingSent})
        EXPECT_EQ(Line(EventOf(pacing, 1, "198.18.0.11"), table, parse.names, at), "");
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
