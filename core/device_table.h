// The device table: the whole memory of the finder. Ten slots numbered 1 to
// 10, the number of occupied slots and the two datagram counters. It lives as
// long as the main window that owns it and is touched on the window thread
// only, so it needs no lock.
#pragma once

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace kx {

// One tracked device. Field order as the device record is defined.
struct TKarta {
    std::string IP;              // sender address text of the beacon that created the slot
    std::uint32_t Serial = 0;    // from the hardware address; 0 means none
    std::uint32_t IdHigh = 0;    // beacon bytes 8..11, little-endian
    std::uint32_t IdMid = 0;     // beacon bytes 4..7, little-endian
    std::uint32_t IdLow = 0;     // beacon bytes 0..3, little-endian
    std::uint32_t LastSeen = 0;  // TickCount while the latest beacon was taken in
    bool Connected = false;
};

inline constexpr unsigned kSlotCount = 10;

// Ten slots addressed by their number, 1 to 10. There is no slot 0; any other
// number is a programming error and throws rather than touching memory.
class DeviceSlots {
public:
    TKarta& operator[](unsigned k) { return slots_.at(checked(k)); }
    const TKarta& operator[](unsigned k) const { return slots_.at(checked(k)); }

private:
    static unsigned checked(unsigned k) {
        if (k < 1 || k > kSlotCount) throw std::out_of_range("device slot out of range");
        return k - 1;
    }
    std::array<TKarta, kSlotCount> slots_{};
};

struct DeviceTable {
    DeviceSlots Devices;
    std::uint8_t DeviceCount = 0;     // occupied slots are 1..DeviceCount
    std::uint32_t VendorPackets = 0;  // accepted beacons
    std::uint32_t OtherPackets = 0;   // datagrams from any other sender port
    // Set once a beacon of an eleventh identity has been reported since the
    // last clear, so a full table does not flood the log pane.
    bool FullTableReported = false;
};

// Empties the table the way start-up and the clear command do: counters and
// DeviceCount to zero; the slots keep their contents, unseen.
inline void ResetDeviceTable(DeviceTable& table) {
    table.VendorPackets = 0;
    table.OtherPackets = 0;
    table.DeviceCount = 0;
    table.FullTableReported = false;
}

}  // namespace kx
