#include "core/locale_text.h"

#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <memory>

namespace kx {

namespace {

// What strftime writes for %r when the locale has no 12-hour format.
constexpr std::string_view kDefaultAmPmFormat = "%I:%M:%S %p";
// Where the locale has no time format at all, the time of day still shows.
constexpr std::string_view kFallbackTimeFormat = "%H:%M:%S";
constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";  // U+FFFD in UTF-8

bool IsBlank(char c) { return c == ' ' || c == '\t'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The length of the strftime conversion at format[at] (a '%'): flags, field
// width, E or O modifier and the conversion letter.
std::size_t ConversionLength(std::string_view format, std::size_t at) {
    std::size_t end = at + 1;
    while (end < format.size() &&
           std::string_view("_-0^#").find(format[end]) != std::string_view::npos)
        ++end;
    while (end < format.size() && IsDigit(format[end]))
        ++end;
    if (end < format.size() && (format[end] == 'E' || format[end] == 'O')) ++end;
    if (end < format.size()) ++end;
    return end - at;
}

// Walks the format's pieces: each conversion whole, each other byte alone.
template <typename Visit>
void ForEachPiece(std::string_view format, Visit&& visit) {
    for (std::size_t at = 0; at < format.size();) {
        const bool conversion = format[at] == '%';
        const std::size_t length = conversion ? ConversionLength(format, at) : 1;
        visit(format.substr(at, length), conversion);
        at += length;
    }
}

char ConversionLetter(std::string_view piece) { return piece.back(); }

std::string WithAmPmFormatSpeltOut(std::string_view timeFormat, std::string_view amPmFormat) {
    const std::string_view twelveHour = amPmFormat.empty() ? kDefaultAmPmFormat : amPmFormat;
    std::string out;
    ForEachPiece(timeFormat, [&](std::string_view piece, bool conversion) {
        out += conversion && ConversionLetter(piece) == 'r' ? twelveHour : piece;
    });
    return out;
}

// The format without the conversions whose letter is in `letters`, each
// together with the blanks that joined it to the rest.
std::string WithoutConversions(std::string_view format, std::string_view letters) {
    std::string out;
    bool dropBlanks = false;  // after a dropped conversion that opened the format
    ForEachPiece(format, [&](std::string_view piece, bool conversion) {
        if (conversion && letters.find(ConversionLetter(piece)) != std::string_view::npos) {
            while (!out.empty() && IsBlank(out.back()))
                out.pop_back();
            dropBlanks = out.empty();
            return;
        }
        if (dropBlanks && !conversion && IsBlank(piece.front())) return;
        dropBlanks = false;
        out += piece;
    });
    return out;
}

// The 12-hour clock turned into the 24-hour one: without a morning and an
// afternoon marker 02:05 and 14:05 would read the same.
std::string OnTwentyFourHours(std::string_view format) {
    std::string out;
    ForEachPiece(WithoutConversions(format, "pP"), [&](std::string_view piece, bool conversion) {
        std::string converted(piece);
        if (conversion && ConversionLetter(piece) == 'I') converted.back() = 'H';
        if (conversion && ConversionLetter(piece) == 'l') converted.back() = 'k';
        out += converted;
    });
    return out;
}

std::string AsciiOnly(std::string_view text) {
    std::string out;
    for (const char c : text) {
        if (static_cast<unsigned char>(c) < 0x80)
            out += c;
        else
            out += kReplacementCharacter;
    }
    return out;
}

struct IconvCloser {
    void operator()(void* descriptor) const { iconv_close(static_cast<iconv_t>(descriptor)); }
};
using OwnedIconv = std::unique_ptr<void, IconvCloser>;

}  // namespace

std::string TimeOfDayFormat(std::string_view timeFormat, std::string_view amPmFormat,
                            bool hasAmPmMarkers) {
    std::string format = WithoutConversions(WithAmPmFormatSpeltOut(timeFormat, amPmFormat), "Zz");
    if (!hasAmPmMarkers) format = OnTwentyFourHours(format);
    if (format.empty()) format = kFallbackTimeFormat;
    return format;
}

std::string ToUtf8(std::string_view text, const char* charset) {
    // Every character set a locale can use holds ASCII as it is; the usual
    // separators and many times of day need no converter at all.
    if (std::all_of(text.begin(), text.end(),
                    [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
        return std::string(text);
    const iconv_t opened = iconv_open("UTF-8", charset);
    if (opened == reinterpret_cast<iconv_t>(-1)) return AsciiOnly(text);  // a set iconv lacks
    const OwnedIconv converter(opened);

    std::string out;
    char buffer[256];
    char* in = const_cast<char*>(text.data());  // iconv's signature; it only reads
    std::size_t inLeft = text.size();
    while (inLeft > 0) {
        char* outAt = buffer;
        std::size_t outLeft = sizeof buffer;
        const std::size_t result = iconv(opened, &in, &inLeft, &outAt, &outLeft);
        out.append(buffer, static_cast<std::size_t>(outAt - buffer));
        if (result != static_cast<std::size_t>(-1) || errno == E2BIG) continue;
        out += kReplacementCharacter;
        if (errno != EILSEQ) break;  // an incomplete sequence at the end, or a failing converter
        ++in;                        // skip the byte that can't be read
        --inLeft;
    }
    // A character set with shift states returns to its initial one.
    char* outAt = buffer;
    std::size_t outLeft = sizeof buffer;
    if (iconv(opened, nullptr, nullptr, &outAt, &outLeft) != static_cast<std::size_t>(-1))
        out.append(buffer, static_cast<std::size_t>(outAt - buffer));
    return out;
}

}  // namespace kx
