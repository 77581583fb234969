// The window's names file, $XDG_CONFIG_HOME/kxnet-finder/names (by default
// ~/.config/kxnet-finder/names), in the format both programs share
// (core/device_names.h). The window has no exit code to tell of a bad
// line, so each one is reported on standard error as PATH:LINE and the
// good lines still count. The file is read when the window starts and again
// whenever it is found changed: before each write, at each refresh and when
// a menu opens, so an edit by hand shows within a refresh.
#pragma once

#include <sys/types.h>

#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/device_names.h"

namespace kx {

// $XDG_CONFIG_HOME/kxnet-finder/names; $HOME/.config when XDG_CONFIG_HOME is
// unset, empty or not absolute, as the base directory rules say; the
// account's home when HOME is unset too.
std::string WindowNamesPath();

class NamesFile {
public:
    // `report` takes each line for standard error; the default writes it there.
    explicit NamesFile(std::string path,
                       std::function<void(const std::string& line)> report = nullptr);

    const std::string& Path() const { return path_; }
    const DeviceNames& Names() const { return names_; }

    // Reads the file again when it is not as it was last read (replaced,
    // written, created or removed). Returns whether it was read.
    bool Update();

    // Files `name` under keys.front(), or, for an empty name, removes the
    // entries of every key in `keys`; every other line and comment stays as
    // it was. The file is read afresh first and replaced whole through a
    // temporary file, its directory made (0700) when missing. Returns why
    // nothing was written, or empty when it was (or nothing changed).
    std::string Store(const std::vector<std::string>& keys, const std::string& name);

private:
    // What tells one state of the file from another without reading it.
    struct Identity {
        int error = 0;  // stat's errno; ENOENT for no file
        dev_t device = 0;
        ino_t inode = 0;
        off_t size = 0;
        timespec modified{};
        timespec changed{};
        bool operator==(const Identity& other) const;
    };
    Identity Current() const;
    void Read();

    std::string path_;
    std::function<void(const std::string& line)> report_;
    DeviceNames names_;
    std::optional<Identity> read_;  // as last read
};

}  // namespace kx
