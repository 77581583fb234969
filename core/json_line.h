// One JSON object on one line, built field by field: the --json output of
// kxnet-finder-watch. Keys are written as given; strings are escaped so the
// line stays one line whatever bytes a sender or a message carries.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

namespace kx {

// `text` as a JSON string literal, quotes included. Quote, backslash and the
// control characters are escaped; bytes that are not valid UTF-8 become
// U+FFFD, so the line is always valid JSON.
std::string JsonString(std::string_view text);

class JsonLine {
public:
    JsonLine& String(std::string_view key, std::string_view value);
    JsonLine& Number(std::string_view key, std::int64_t value);
    // `scaled` / 10^`decimals`, written with exactly that many decimals and
    // no rounding: Decimal("ms", 84, 3) is "ms":0.084.
    JsonLine& Decimal(std::string_view key, std::int64_t scaled, unsigned decimals);
    JsonLine& Null(std::string_view key);
    // The object, without a line end.
    std::string Text() const { return body_ + "}"; }

private:
    void Key(std::string_view key);
    std::string body_ = "{";
};

// `time` (a CLOCK_REALTIME reading) as RFC 3339 in the local zone with its
// offset and milliseconds: 2026-12-25T14:05:09.123+01:00. RFC 3339 offsets
// are whole minutes below 24 hours; a zone whose offset can't be written so
// (LMT-style seconds, a POSIX TZ of +24) gives the time in UTC with "Z", so
// the instant is always exact.
std::string Rfc3339LocalTime(const timespec& time);

}  // namespace kx
