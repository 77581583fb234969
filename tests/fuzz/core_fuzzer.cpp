// Feeds the device tracking core a sequence of datagrams, refreshes and clear
// commands read from the fuzzer's input, and aborts as soon as the table, the
// counters or a log line is not what the finder promises.
//
// Input: a header byte (counters start near their limit or at 0), then
// operations, each an opcode byte followed by its operands:
//   datagram: address index, port selector, length, payload bytes, flags
//   refresh:  clock step (two bytes, scaled by the opcode)
//   clear
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/device_table.h"
#include "core/intake.h"
#include "core/refresh.h"
#include "core/seams.h"
#include "tests/support/fakes.h"

namespace {

using namespace kx;

constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();
// The fake time of day always shows this text, so expected log lines can be compared letter for
// letter.
const char* const kTime = "14:05:09";

// Six addresses times the four payload patterns in Datagram give 24 identities, enough to fill the
// ten slots. Some addresses are prefixes of others, so a comparison by prefix would mix devices
// up.
const std::vector<std::string> kAddresses = {
    "10.0.0.1", "10.0.0.2", "10.0.0.10", "192.168.1.20", "172.16.0.254", "10.0.0.100",
};

// abort makes the fuzzer keep the input as a crash; the message goes out first to name the broken
// rule.
[[noreturn]] void Fail(const std::string& what) {
    std::fprintf(stderr, "core invariant broken: %s\n", what.c_str());
    std::abort();
}

class Reader {
public:
    Reader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    bool empty() const { return pos_ >= size_; }
    // Past the end of the input this yields 0, so an operation cut short still runs with zero
    // operands.
    std::uint8_t Byte() { return pos_ < size_ ? data_[pos_++] : 0; }
    std::uint16_t Word() { return static_cast<std::uint16_t>(Byte() | Byte() << 8); }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
};

// Each byte is followed by a space, the last one too: 0A and FF give "[0A FF ]".
std::string HexList(const std::vector<std::uint8_t>& bytes) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string text = "[";
    for (std::uint8_t b : bytes)
        text += {kHex[b >> 4], kHex[b & 15], ' '};
    return text + "]";
}

using Identity = std::tuple<std::string, std::uint32_t, std::uint32_t, std::uint32_t>;

Identity IdentityOf(const TKarta& slot) { return {slot.IP, slot.IdHigh, slot.IdMid, slot.IdLow}; }

// Drives the real core next to a small model of it. Each operation works out from the model and
// the table's earlier state what must happen, lets the core act, and compares lines, counters and
// slots. The model lives in vendor_, other_ and fullReported_, and must change in step with the
// operations.
class Session {
public:
    explicit Session(std::uint8_t header) {
        time_.text = kTime;
        // Start the counters near their limit now and then, to reach the trap.
        if (header & 1) table_.VendorPackets = kMax - (header >> 4);
        // The upper four bits set the distance to the limit: header 0x32 starts the counter at
        // kMax - 3, so three datagrams reach kMax and the fourth overflows.
        if (header & 2) table_.OtherPackets = kMax - (header >> 4);
        // The model starts from the table's own values, so both sides agree before the first
        // operation.
        vendor_ = table_.VendorPackets;
        other_ = table_.OtherPackets;
    }

    // The order in which bytes are read is the input format; changing it gives saved inputs
    // another meaning.
    void Datagram(Reader& in) {
        const std::string& address = kAddresses[in.Byte() % kAddresses.size()];
        const std::uint8_t portChoice = in.Byte();
        std::uint16_t port = kBeaconPort;
        // Choices below 160 keep the beacon port, 160 to 191 read a port from the input, and the
        // rest pick from the list: 200 % 6 = 2 gives 5000.
        if (portChoice >= 192) {
            static constexpr std::uint16_t kPorts[] = {9020, 9022, 5000, 0, 65535, 53};
            port = kPorts[portChoice % 6];
        } else if (portChoice >= 160) {
            port = in.Word();
        }
        const std::uint8_t lengthChoice = in.Byte();
        // Choices from 200 up give lengths 0 to 55, which may include the beacon length. What
        // counts as a beacon is therefore decided below from the length itself.
        std::size_t length = lengthChoice < 200 ? kBeaconLength : lengthChoice - 200;
        std::vector<std::uint8_t> payload(length);
        // Beacon bytes mostly come from a few patterns so identities repeat.
        const std::uint8_t pattern = in.Byte();
        // Below 128 only pattern % 4 matters: 6 gives 2, so the bytes run 62, 63, 64 and so on.
        // From 128 up each payload byte is taken from the input.
        for (std::size_t i = 0; i < length; ++i)
            payload[i] =
                pattern < 128 ? static_cast<std::uint8_t>(pattern % 4 * 31 + i) : in.Byte();
        const std::uint8_t flagBits = in.Byte();
        const IntakeFlags flags{(flagBits & 1) != 0, (flagBits & 2) != 0};
        clock_.now += in.Byte();

        // Must run before the intake, which may add or reconnect the slot this looks at. It also
        // updates fullReported_, so it may be called only once per datagram.
        const std::string expectedEvent = beaconEventBefore(address, port, payload);
        const std::size_t linesBefore = log_.lines.size();
        const unsigned countBefore = table_.DeviceCount;
        bool overflowed = false;
        try {
            IdUDPServer1UDPRead(table_, address, port, payload, flags, context_);
        } catch (const IntegerOverflow& e) {
            // The message text is part of what is checked, not just the exception type.
            if (std::string_view(e.what()) != "Integer overflow") Fail("overflow message");
            overflowed = true;
        }
        const std::vector<std::string> added(log_.lines.begin() + linesBefore, log_.lines.end());

        const bool other = port != kBeaconPort;
        const bool beacon = !other && length == kBeaconLength;
        // A reference, so the step below moves the model's own counter for this kind of datagram.
        std::uint32_t& expected = other ? other_ : vendor_;
        if (other || beacon) {
            const bool atLimit = expected == kMax;
            if (atLimit != overflowed) Fail("overflow trap raised wrongly");
            // After an overflow the counter is expected at 0, not at kMax; CheckTable compares
            // that with the table.
            expected = atLimit ? 0 : expected + 1;
        } else if (overflowed) {
            Fail("wrong-length datagram raised an overflow");
        }

        // The lines must come in this order, the event before the logged datagram. On an overflow
        // the event is still expected but the logged datagram is not. The wrong-length line
        // depends on no flag.
        std::vector<std::string> lines;
        if (!expectedEvent.empty()) lines.push_back(expectedEvent);
        if (other && flags.logOthers && !overflowed)
            lines.push_back(address + ":" + std::to_string(port) + " " + HexList(payload));
        if (!other && !beacon)
            lines.push_back("UDP packet from " + address +
                            " has wrong length: " + std::to_string(length) + " instead of 12!");
        if (beacon && flags.logBeacons && !overflowed)
            lines.push_back(address + "   " + HexList(payload));
        if (added != lines) {
            std::string got;
            for (const std::string& line : added)
                got += "\n  '" + line + "'";
            Fail("unexpected lines:" + got);
        }

        // This also holds after an overflow: the beacon must have reached its slot although the
        // call threw.
        if (beacon)
            CheckBeaconLanded(address, payload, countBefore);
        else if (table_.DeviceCount != countBefore)
            Fail("a datagram that is no beacon changed the table");
        CheckTable();
    }

    void Refresh(std::uint16_t step, std::uint8_t scale) {
        // Steps from a few ms up to days, so the clock wraps now and then.
        clock_.now += static_cast<std::uint32_t>(step) << (scale % 4 * 7);
        // Saved first because the refresh clears Connected on stale slots, and only a change from
        // connected to stale writes a line.
        std::vector<bool> wasConnected;
        for (unsigned k = 1; k <= table_.DeviceCount; ++k)
            wasConnected.push_back(table_.Devices[k].Connected);

        const std::size_t linesBefore = log_.lines.size();
        const RefreshFrame frame = RefreshDevices(table_, clock_.now, ",", time_, log_);

        std::vector<std::string> lost;
        unsigned live = 0;
        if (frame.rowCount != table_.DeviceCount) Fail("row count");
        for (unsigned k = 1; k <= frame.rowCount; ++k) {
            const TKarta& slot = table_.Devices[k];
            // Unsigned subtraction stays right when the clock wraps: last seen at 4294967290 and
            // now at 10 gives 16 ms. An age of exactly kLiveWindowMs already counts as stale.
            const bool isLive =
                static_cast<std::uint32_t>(clock_.now - slot.LastSeen) < kLiveWindowMs;
            if (isLive) ++live;
            if (!isLive && wasConnected[k - 1])
                lost.push_back(slot.IP + ": Connection lost at " + kTime);
            if (!isLive && slot.Connected) Fail("stale slot still connected");
            // A refresh must not connect a slot either: a live slot that was disconnected stays so
            // until a beacon arrives.
            if (isLive && slot.Connected != wasConnected[k - 1]) Fail("live slot changed state");
            const RowView& row = frame.rows[k - 1];
            if (row.lamp != (isLive ? Colour::Lime : Colour::Red)) Fail("lamp colour");
            // A serial of 0 shows as nothing, but the spaces on both sides stay.
            const std::string head =
                slot.IP + "   " + (slot.Serial ? std::to_string(slot.Serial) : "") + "   ";
            if (row.caption.compare(0, head.size(), head) != 0) Fail("row text: " + row.caption);
            if (row.caption != head + (isLive ? "" : AgeText(clock_.now - slot.LastSeen)))
                Fail("row text: '" + row.caption + "'");
        }
        if (frame.liveCount != live) Fail("live count");
        if (frame.applicationTitle != "[" + std::to_string(live) + "/" +
                                          std::to_string(table_.DeviceCount) +
                                          "] KX.NET quick finder")
            Fail("title: " + frame.applicationTitle);
        if (frame.otherPanel != "non-Veltrane: " + std::to_string(other_)) Fail(frame.otherPanel);
        // Commas are dropped before comparing, so this checks the digits and not where the
        // separators stand.
        std::string vendorDigits;
        for (char c : frame.vendorPanel)
            if (c != ',') vendorDigits += c;
        if (vendorDigits != "Veltrane packets: " + std::to_string(vendor_)) Fail(frame.vendorPanel);
        if (frame.deviceCountLabel !=
            "Number of KX7300 devices: " + std::to_string(table_.DeviceCount))
            Fail(frame.deviceCountLabel);
        // The four-iterator form also compares lengths, so a missing or an extra line fails as
        // well. Lost lines must come in slot order.
        if (!std::equal(log_.lines.begin() + linesBefore, log_.lines.end(), lost.begin(),
                        lost.end()))
            Fail("connection-lost lines");
        CheckTable();
    }

    void Clear() {
        ResetDeviceTable(table_);
        vendor_ = other_ = 0;
        // After a clear the full-table line may be written once more.
        fullReported_ = false;
        CheckTable();
    }

    // The core only ever adds lines to the pane.
    void CheckNoLineReplaced() const {
        if (log_.replacements != 0) Fail("a line was replaced, by: " + log_.lines.back());
    }

private:
    // Seconds below a minute, else seconds / 60.0 rounded to nearest with
    // ties to even (the default rounding mode).
    static std::string AgeText(std::uint32_t elapsedMs) {
        // Whole seconds are cut off, not rounded: 59,999 ms is still 59 seconds.
        const std::uint32_t seconds = elapsedMs / 1000;
        if (seconds < 60) return "  (" + std::to_string(seconds) + " sec ago)";
        // 90 seconds are 1.5 minutes and show as 2; 150 seconds are 2.5 and also show as 2.
        const auto minutes = static_cast<std::uint32_t>(std::nearbyint(seconds / 60.0));
        return "  (" + std::to_string(minutes) + " min ago)";
    }

    // The event line a datagram must write, worked out from the table as it
    // stands before the intake sees the datagram.
    std::string beaconEventBefore(const std::string& address, std::uint16_t port,
                                  const std::vector<std::uint8_t>& b) {
        if (port != kBeaconPort || b.size() != kBeaconLength) return {};
        const Identity id = IdentityOfBeacon(address, b);
        // A known identity is looked for before the table's fill is considered, so a device
        // already tracked can reconnect even when all rows are taken.
        for (unsigned k = 1; k <= table_.DeviceCount; ++k) {
            const TKarta& slot = table_.Devices[k];
            if (IdentityOf(slot) == id)
                return slot.Connected ? "" : address + ": Connection established at " + kTime;
        }
        if (table_.DeviceCount < kSlotCount) return address + ": Discovered at " + kTime;
        // Only the first untracked beacon since the last clear gets a line; later ones are dropped
        // silently.
        if (fullReported_) return {};
        fullReported_ = true;
        return address + ": Not tracked, all 10 device rows are in use";
    }

    static Identity IdentityOfBeacon(const std::string& address,
                                     const std::vector<std::uint8_t>& b) {
        // Reads four bytes with the lowest first: 00 01 02 03 gives 0x03020100. The top byte is
        // cast before the shift so that it cannot overflow a signed int. The payload must hold at
        // least 12 bytes, which both callers check by its length.
        auto word = [&](int at) {
            return static_cast<std::uint32_t>(b[at] | b[at + 1] << 8 | b[at + 2] << 16 |
                                              static_cast<std::uint32_t>(b[at + 3]) << 24);
        };
        // The last word of the payload is the high part, in the same order as IdentityOf so that
        // the tuples compare directly.
        return {address, word(8), word(4), word(0)};
    }

    // After a beacon its identity sits in a slot stamped now, unless all ten
    // slots were taken by others.
    void CheckBeaconLanded(const std::string& address, const std::vector<std::uint8_t>& b,
                           unsigned countBefore) {
        const Identity id = IdentityOfBeacon(address, b);
        for (unsigned k = 1; k <= table_.DeviceCount; ++k) {
            const TKarta& slot = table_.Devices[k];
            if (IdentityOf(slot) != id) continue;
            if (slot.LastSeen != clock_.now || !slot.Connected)
                Fail("beacon did not stamp its slot");
            // A slot beyond the old count must be the very next one: with three devices before, a
            // new one lands in slot 4, with no serial yet.
            if (k > countBefore && (k != countBefore + 1 || slot.Serial != 0)) Fail("new slot");
            return;
        }
        // Being absent is allowed only if the table was full before the beacon and is still full.
        if (countBefore != kSlotCount || table_.DeviceCount != kSlotCount)
            Fail("beacon of " + address + " not in the table");
    }

    void CheckTable() {
        // Checked first because the loop below uses the count as its bound. Slots are numbered
        // from 1, so ten devices use indexes 1 to 10.
        if (table_.DeviceCount > kSlotCount) Fail("more than ten devices");
        if (table_.VendorPackets != vendor_) Fail("VendorPackets does not match the beacons fed");
        if (table_.OtherPackets != other_) Fail("OtherPackets does not match the datagrams fed");
        std::set<Identity> seen;
        for (unsigned k = 1; k <= table_.DeviceCount; ++k)
            if (!seen.insert(IdentityOf(table_.Devices[k])).second)
                Fail("one identity in two slots");
    }

    DeviceTable table_;
    test::FakeClock clock_;
    test::FakeTimeOfDay time_;
    test::RecordingLog log_;
    // Members are initialised in the order they are declared, so this has to stay below the three
    // it is built from.
    IntakeContext context_{clock_, time_, log_};
    std::uint32_t vendor_ = 0;   // beacons since the last clear, modulo the trap
    std::uint32_t other_ = 0;    // other datagrams since the last clear
    bool fullReported_ = false;  // the full-table line was written since the last clear
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Reader in(data, size);
    // Each input gets a fresh session, so a failure can be repeated from its input alone.
    Session session(in.Byte());
    // The step limit bounds the run time of a very long input.
    for (int step = 0; step < 4096 && !in.empty(); ++step) {
        // Of the 256 opcodes 160 are datagrams, 90 refreshes and 6 clears, so the table usually
        // has time to fill before it is emptied.
        const std::uint8_t op = in.Byte();
        if (op < 160) {
            session.Datagram(in);
        } else if (op < 250) {
            // The opcode doubles as the scale of the clock step, which saves an input byte.
            session.Refresh(in.Word(), op);
        } else {
            session.Clear();
        }
        session.CheckNoLineReplaced();
    }
    return 0;
}
