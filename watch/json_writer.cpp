#include "watch/json_writer.h"

#include <charconv>

#include "core/json_line.h"

namespace kx::watch {

namespace {

// Whether JsonString would write `c` as it is.
bool Plain(unsigned char c) { return c >= 0x20 && c < 0x7F && c != '"' && c != '\\'; }

}  // namespace

void AppendJsonString(std::string& out, std::string_view text) {
    for (const char c : text)
        if (!Plain(static_cast<unsigned char>(c))) {
            out += JsonString(text);
            return;
        }
    out += '"';
    out += text;
    out += '"';
}

JsonWriter& JsonWriter::Number(std::string_view key, std::int64_t value) {
    Key(key);
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    out_.append(digits, end);
    return *this;
}

JsonWriter& JsonWriter::Decimal(std::string_view key, std::int64_t scaled, unsigned decimals) {
    Key(key);
    // Digits of the magnitude, unsigned so that INT64_MIN has one.
    const std::uint64_t magnitude =
        scaled < 0 ? 0 - static_cast<std::uint64_t>(scaled) : static_cast<std::uint64_t>(scaled);
    char digits[24];
    const std::size_t count = static_cast<std::size_t>(
        std::to_chars(digits, digits + sizeof digits, magnitude).ptr - digits);
    if (scaled < 0) out_ += '-';
    if (count <= decimals) {  // 0.084: a zero before the point, zeros after it
        out_ += "0.";
        out_.append(decimals - count, '0');
        out_.append(digits, count);
        return *this;
    }
    out_.append(digits, count - decimals);
    if (decimals > 0) {
        out_ += '.';
        out_.append(digits + count - decimals, decimals);
    }
    return *this;
}

}  // namespace kx::watch
