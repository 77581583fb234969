// Small text builders shared by every line the finder writes.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace kx {

// A byte as exactly two upper-case hexadecimal digits: 0 -> "00", 171 -> "AB".
std::string HexByte(std::uint8_t byte);

// Bytes as two-digit upper-case hexadecimal numbers with a space between,
// appended to `out`: "0A FF 00"; nothing for none.
void AppendHexBytes(std::string& out, std::span<const std::uint8_t> bytes);

// An unsigned number in "number style": decimal digits grouped in threes from
// the right, groups joined by the thousands separator (may be empty).
std::string NumberStyle(std::uint32_t value, std::string_view thousandsSeparator);

}  // namespace kx
