#include "ui/desktop/config_folder.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <vector>

namespace kx {

namespace {

std::string HomeDirectory() {
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
    const long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
        found != nullptr && found->pw_dir != nullptr)
        return found->pw_dir;
    return {};
}

}  // namespace

std::string ConfigFolder() {
    std::string base;
    if (const char* config = std::getenv("XDG_CONFIG_HOME"); config != nullptr && config[0] == '/')
        base = config;
    else if (const std::string home = HomeDirectory(); !home.empty())
        base = home + "/.config";
    else
        return {};
    return base + "/kxnet-finder";
}

std::string MakeParentDirectories(const std::string& path) {
    const std::size_t last = path.rfind('/');
    if (last == std::string::npos || last == 0) return {};
    const std::string parent = path.substr(0, last);
    for (std::size_t at = parent.find('/', 1);; at = parent.find('/', at + 1)) {
        const std::string directory = parent.substr(0, at);
        if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST)
            return directory + ": " + std::system_category().message(errno);
        if (at == std::string::npos) break;
    }
    return {};
}

}  // namespace kx
