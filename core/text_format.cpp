#include "core/text_format.h"

namespace kx {

std::string HexByte(std::uint8_t byte) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    return {kDigits[byte >> 4], kDigits[byte & 0x0F]};
}

void AppendHexBytes(std::string& out, std::span<const std::uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    if (bytes.empty()) return;
    const std::size_t at = out.size();
    out.resize(at + bytes.size() * 3 - 1, ' ');
    char* p = out.data() + at;
    for (const std::uint8_t b : bytes) {
        p[0] = kDigits[b >> 4];
        p[1] = kDigits[b & 0x0F];
        p += 3;  // over the space the resize left
    }
}

std::string NumberStyle(std::uint32_t value, std::string_view thousandsSeparator) {
    const std::string digits = std::to_string(value);
    std::string out;
    out.reserve(digits.size() + (digits.size() / 3) * thousandsSeparator.size());
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0) out += thousandsSeparator;
        out += digits[i];
    }
    return out;
}

}  // namespace kx
