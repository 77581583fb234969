// Names people give their devices, read from a names file both programs
// share. One entry per line, `KEY NAME`: the key is a serial number, a
// hardware address (00:16:42:01:02:05 or 00-16-42-01-02-05) or an IPv4
// address, then blanks, then the name to the end of the line. Lines whose
// first non-blank is `#` and blank lines are skipped. A name is UTF-8, 1 to
// 64 characters, without control characters.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/device_facts.h"
#include "core/device_table.h"

namespace kx {

inline constexpr std::size_t kMaxNameCharacters = 64;

struct NamesLineError {
    unsigned line = 0;  // 1-based; 0 speaks of the file as a whole
    std::string message;
};

struct NamesParse;

class DeviceNames {
public:
    // The name for a device: by its serial number (when not 0) first, then
    // by its hardware address, then by its address; empty when none is given.
    std::string NameOf(std::uint32_t serial, const std::optional<MacAddress>& mac,
                       std::string_view address) const;
    std::string NameOf(const DeviceTable& table, const DeviceFactsTable& facts,
                       unsigned slot) const;
    bool Empty() const { return serials_.empty() && macs_.empty() && addresses_.empty(); }

private:
    friend NamesParse ParseNames(std::string_view text);
    std::map<std::uint32_t, std::string> serials_;
    std::map<MacAddress, std::string> macs_;
    std::map<std::uint32_t, std::string> addresses_;  // host byte order
};

struct NamesParse {
    DeviceNames names;
    std::vector<NamesLineError> errors;  // in line order; the good lines still count
};

NamesParse ParseNames(std::string_view text);

// Reads and parses a names file. A file that does not exist holds no names
// and is no error; one that can't be read is an error of line 0.
NamesParse ReadNamesFile(const std::string& path);

// A names file's text as it stands: empty when it does not exist; `failure`
// says why it could not be read (then `text` is not the file's).
struct NamesFileText {
    std::string text;
    std::string failure;
};
NamesFileText ReadNamesText(const std::string& path);

// "PATH:LINE: message", or "PATH: message" for line 0.
std::string NamesLineErrorText(const std::string& path, const NamesLineError& error);

// Why `name` can't be a name, or empty when it can.
std::string NameProblem(std::string_view name);

// The key a new name for the slot is best filed under: its serial number
// when it has one, else its hardware address when known, else its address.
std::string PreferredNameKey(const DeviceTable& table, const DeviceFactsTable& facts,
                             unsigned slot);

// Every key that can name the slot's device, in the order NameOf tries
// them; the first is PreferredNameKey. Removing a name removes all of them.
std::vector<std::string> NameKeysOf(const DeviceTable& table, const DeviceFactsTable& facts,
                                    unsigned slot);

// The names file `fileText` with the entry for `key` set to `name`: the first
// line with the same key (however it is spelled) is replaced, or the entry is
// added at the end; an empty name removes every line with that key. Every
// other line is kept as it was, each ending in a line break. `key` must be a valid key, `name` a
// valid name or empty.
std::string NamesTextWith(std::string_view fileText, std::string_view key, std::string_view name);

}  // namespace kx
