// Where the finder keeps the little it keeps (device names, the notification
// choice): $XDG_CONFIG_HOME/kxnet-finder, with $HOME/.config when
// XDG_CONFIG_HOME is unset, empty or not absolute, as the base directory
// rules say, and the account's home when HOME is unset too.
#pragma once

#include <string>

namespace kx {

// The folder, or empty when no home can be found.
std::string ConfigFolder();

// Makes every missing directory of `path`'s parent, each 0700 (the base
// directory rules' mode for the configuration home); those that exist stay
// as they are. Returns why not, or empty.
std::string MakeParentDirectories(const std::string& path);

}  // namespace kx
