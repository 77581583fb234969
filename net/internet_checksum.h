// The internet checksum (RFC 1071) of IPv4, ICMP and UDP: the one's
// complement of the one's complement sum of the data as 16-bit big-endian
// words. The echo component and the beacon simulator both use this one.
#pragma once

#include <cstdint>
#include <span>

namespace kx {

class InternetChecksum {
public:
    // Adds bytes in order. A piece of odd length is padded with a zero byte,
    // so only the last piece may be of odd length.
    void Add(std::span<const std::uint8_t> bytes);
    void AddWord(std::uint16_t word) { sum_ += word; }
    // The checksum to write, big-endian, into the header.
    std::uint16_t Value() const;

private:
    std::uint64_t sum_ = 0;
};

std::uint16_t InternetChecksumOf(std::span<const std::uint8_t> bytes);

}  // namespace kx
