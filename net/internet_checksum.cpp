#include "net/internet_checksum.h"

namespace kx {

void InternetChecksum::Add(std::span<const std::uint8_t> bytes) {
    const std::size_t length = bytes.size();
    for (std::size_t i = 0; i + 1 < length; i += 2)
        sum_ += static_cast<std::uint32_t>(bytes[i] << 8 | bytes[i + 1]);
    if (length % 2 != 0) sum_ += static_cast<std::uint32_t>(bytes[length - 1] << 8);
}

std::uint16_t InternetChecksum::Value() const {
    std::uint64_t sum = sum_;
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<std::uint16_t>(~sum);
}

std::uint16_t InternetChecksumOf(std::span<const std::uint8_t> bytes) {
    InternetChecksum checksum;
    checksum.Add(bytes);
    return checksum.Value();
}

}  // namespace kx
