#include "core/device_names.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <variant>

namespace kx {

namespace {

// A names file is a short hand-written list; anything this big is not one.
constexpr std::size_t kMaxFileBytes = 1 << 20;

struct SerialKey {
    std::uint32_t value;
};
struct AddressKey {
    std::uint32_t value;  // host byte order
};
using NameKey = std::variant<SerialKey, MacAddress, AddressKey>;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

int HexValue(char c) {
    if (IsDigit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Digits only, at most `max`; no sign, no blanks.
std::optional<std::uint32_t> Decimal(std::string_view text, std::uint64_t max) {
    if (text.empty() || text.size() > 10) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (!IsDigit(c)) return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > max) return std::nullopt;
    return static_cast<std::uint32_t>(value);
}

std::optional<MacAddress> ParseMac(std::string_view text) {
    if (text.size() != 17) return std::nullopt;
    const char separator = text[2];
    if (separator != ':' && separator != '-') return std::nullopt;
    MacAddress mac{};
    for (std::size_t i = 0; i < mac.size(); ++i) {
        const std::size_t at = i * 3;
        if (i > 0 && text[at - 1] != separator) return std::nullopt;
        const int high = HexValue(text[at]);
        const int low = HexValue(text[at + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        mac[i] = static_cast<std::uint8_t>(high * 16 + low);
    }
    return mac;
}

std::optional<std::uint32_t> ParseAddress(std::string_view text) {
    std::uint32_t address = 0;
    for (int part = 0; part < 4; ++part) {
        const std::size_t dot = part < 3 ? text.find('.') : text.size();
        if (dot == std::string_view::npos || dot > 3) return std::nullopt;
        const auto octet = Decimal(text.substr(0, dot), 255);
        if (!octet) return std::nullopt;
        address = address << 8 | *octet;
        text.remove_prefix(part < 3 ? dot + 1 : dot);
    }
    return address;
}

std::optional<NameKey> ParseKey(std::string_view text) {
    if (text.find('.') != std::string_view::npos) {
        if (const auto address = ParseAddress(text)) return AddressKey{*address};
        return std::nullopt;
    }
    if (text.size() == 17) {
        if (const auto mac = ParseMac(text)) return *mac;
        return std::nullopt;
    }
    if (const auto serial = Decimal(text, 0xFFFFFFFFu); serial && *serial != 0)
        return SerialKey{*serial};
    return std::nullopt;
}

bool SameKey(const NameKey& a, const NameKey& b) {
    if (a.index() != b.index()) return false;
    if (const auto* serial = std::get_if<SerialKey>(&a))
        return serial->value == std::get<SerialKey>(b).value;
    if (const auto* address = std::get_if<AddressKey>(&a))
        return address->value == std::get<AddressKey>(b).value;
    return std::get<MacAddress>(a) == std::get<MacAddress>(b);
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view Trimmed(std::string_view text) {
    while (!text.empty() && (IsBlank(text.front()) || text.front() == '\r'))
        text.remove_prefix(1);
    while (!text.empty() && (IsBlank(text.back()) || text.back() == '\r'))
        text.remove_suffix(1);
    return text;
}

// One line of the file, split into its key and its name.
struct Entry {
    std::string_view key;
    std::string_view name;
};

// Nothing for a comment or a blank line.
std::optional<Entry> SplitLine(std::string_view line) {
    line = Trimmed(line);
    if (line.empty() || line.front() == '#') return std::nullopt;
    std::size_t end = 0;
    while (end < line.size() && !IsBlank(line[end]))
        ++end;
    return Entry{line.substr(0, end), Trimmed(line.substr(end))};
}

// Calls `each(lineNumber, line)` for every line, without its line break.
template <typename Each>
void ForEachLine(std::string_view text, Each each) {
    unsigned number = 0;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        each(++number, text.substr(0, end));
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
}

std::string_view WithoutByteOrderMark(std::string_view text) {
    if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
    return text;
}

// The code points of valid UTF-8, or nothing. Overlong forms, surrogates and
// values above U+10FFFF are not valid.
std::optional<std::vector<char32_t>> DecodeUtf8(std::string_view text) {
    std::vector<char32_t> points;
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t length = 0;
        char32_t point = 0;
        if (lead < 0x80) {
            length = 1;
            point = lead;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
            point = lead & 0x1F;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            point = lead & 0x0F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            point = lead & 0x07;
        } else {
            return std::nullopt;
        }
        if (i + length > text.size()) return std::nullopt;
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) return std::nullopt;
            point = point << 6 | (next & 0x3F);
        }
        if ((length == 3 && point < 0x800) || (length == 4 && point < 0x10000) ||
            (point >= 0xD800 && point <= 0xDFFF) || point > 0x10FFFF)
            return std::nullopt;
        points.push_back(point);
        i += length;
    }
    return points;
}

std::string KeyProblem(std::string_view key) {
    // Built by append: GCC 12 warns falsely on a literal + a string here.
    std::string problem = "\"";
    problem.append(key);
    problem += "\" is not a serial number, a hardware address or an IPv4 address";
    return problem;
}

}  // namespace

std::string NameProblem(std::string_view name) {
    if (name.empty()) return "the name is empty";
    const auto points = DecodeUtf8(name);
    if (!points) return "the name is not valid UTF-8";
    for (char32_t point : *points)
        if (point < 0x20 || (point >= 0x7F && point <= 0x9F))
            return "the name holds a control character";
    if (points->size() > kMaxNameCharacters)
        return "the name is longer than " + std::to_string(kMaxNameCharacters) + " characters";
    if (Trimmed(name) != name) return "the name begins or ends with a blank";
    return {};
}

NamesParse ParseNames(std::string_view text) {
    NamesParse parse;
    DeviceNames& names = parse.names;
    std::vector<std::pair<NameKey, unsigned>> seen;  // each key and its first line
    ForEachLine(WithoutByteOrderMark(text), [&](unsigned number, std::string_view line) {
        const auto entry = SplitLine(line);
        if (!entry) return;
        const auto key = ParseKey(entry->key);
        if (!key) {
            parse.errors.push_back({number, KeyProblem(entry->key)});
            return;
        }
        if (entry->name.empty()) {
            parse.errors.push_back({number, "no name after \"" + std::string(entry->key) + "\""});
            return;
        }
        if (const std::string problem = NameProblem(entry->name); !problem.empty()) {
            parse.errors.push_back({number, problem});
            return;
        }
        for (const auto& [other, firstLine] : seen) {
            if (SameKey(other, *key)) {
                parse.errors.push_back({number, "\"" + std::string(entry->key) +
                                                    "\" is named already on line " +
                                                    std::to_string(firstLine)});
                return;
            }
        }
        seen.emplace_back(*key, number);
        std::string name(entry->name);
        if (const auto* serial = std::get_if<SerialKey>(&*key))
            names.serials_.emplace(serial->value, std::move(name));
        else if (const auto* address = std::get_if<AddressKey>(&*key))
            names.addresses_.emplace(address->value, std::move(name));
        else
            names.macs_.emplace(std::get<MacAddress>(*key), std::move(name));
    });
    return parse;
}

std::string DeviceNames::NameOf(std::uint32_t serial, const std::optional<MacAddress>& mac,
                                std::string_view address) const {
    if (serial != 0)
        if (const auto it = serials_.find(serial); it != serials_.end()) return it->second;
    if (mac && *mac != MacAddress{})
        if (const auto it = macs_.find(*mac); it != macs_.end()) return it->second;
    if (const auto parsed = ParseAddress(address))
        if (const auto it = addresses_.find(*parsed); it != addresses_.end()) return it->second;
    return {};
}

std::string DeviceNames::NameOf(const DeviceTable& table, const DeviceFactsTable& facts,
                                unsigned slot) const {
    const TKarta& device = table.Devices[slot];
    return NameOf(device.Serial, facts[slot].hardwareAddress, device.IP);
}

NamesFileText ReadNamesText(const std::string& path) {
    // Non-blocking: a FIFO put in the file's place must not hold the reader.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ENOENT) return {};
        return {{}, std::system_category().message(errno)};
    }
    struct stat status {};
    const bool stated = ::fstat(fd, &status) == 0;
    if (!stated || !S_ISREG(status.st_mode)) {
        const int why = !stated ? errno : S_ISDIR(status.st_mode) ? EISDIR : 0;
        ::close(fd);
        return {{}, why != 0 ? std::system_category().message(why) : "not a regular file"};
    }
    NamesFileText file;
    char buffer[16384];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) continue;
            file.failure = std::system_category().message(errno);
            break;
        }
        if (got == 0) break;
        file.text.append(buffer, static_cast<std::size_t>(got));
        if (file.text.size() > kMaxFileBytes) {
            file.failure = "larger than 1 MiB, which no names file is";
            break;
        }
    }
    ::close(fd);
    return file;
}

NamesParse ReadNamesFile(const std::string& path) {
    const NamesFileText file = ReadNamesText(path);
    if (!file.failure.empty()) return {{}, {{0, file.failure}}};
    return ParseNames(file.text);
}

std::string NamesLineErrorText(const std::string& path, const NamesLineError& error) {
    if (error.line == 0) return path + ": " + error.message;
    return path + ":" + std::to_string(error.line) + ": " + error.message;
}

std::vector<std::string> NameKeysOf(const DeviceTable& table, const DeviceFactsTable& facts,
                                    unsigned slot) {
    const TKarta& device = table.Devices[slot];
    std::vector<std::string> keys;
    if (device.Serial != 0) keys.push_back(std::to_string(device.Serial));
    const auto& mac = facts[slot].hardwareAddress;
    if (mac && *mac != MacAddress{}) keys.push_back(HardwareAddressText(*mac));
    keys.push_back(device.IP);
    return keys;
}

std::string PreferredNameKey(const DeviceTable& table, const DeviceFactsTable& facts,
                             unsigned slot) {
    return NameKeysOf(table, facts, slot).front();
}

std::string NamesTextWith(std::string_view fileText, std::string_view key, std::string_view name) {
    const auto wanted = ParseKey(key);
    // A byte order mark stays where it is, off the first line's key.
    const std::string_view body = WithoutByteOrderMark(fileText);
    std::string text(fileText.substr(0, fileText.size() - body.size()));
    bool placed = false;
    ForEachLine(body, [&](unsigned, std::string_view line) {
        const auto entry = SplitLine(line);
        const auto lineKey = entry ? ParseKey(entry->key) : std::nullopt;
        if (wanted && lineKey && SameKey(*lineKey, *wanted)) {
            if (name.empty() || placed) return;
            text += std::string(key) + " " + std::string(name) + "\n";
            placed = true;
            return;
        }
        text += std::string(line) + "\n";
    });
    if (!placed && !name.empty()) text += std::string(key) + " " + std::string(name) + "\n";
    return text;
}

}  // namespace kx
