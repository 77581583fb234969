#include "net/ufw_files.h"

#include <fstream>

namespace kx {

namespace {

// The settings files are a few kilobytes; this bounds a file that is not.
constexpr std::size_t kMostBytes = 1 << 20;

std::optional<std::string> FileText(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return std::nullopt;
    std::string text(kMostBytes, '\0');
    file.read(text.data(), static_cast<std::streamsize>(text.size()));
    if (file.bad()) return std::nullopt;
    text.resize(static_cast<std::size_t>(file.gcount()));
    return text;
}

}  // namespace

UfwFiles ReadUfwFiles(const std::string& root) {
    UfwFiles files;
    files.conf = FileText(root + "etc/ufw/ufw.conf");
    files.defaults = FileText(root + "etc/default/ufw");
    files.userRules = FileText(root + "etc/ufw/user.rules");
    const auto profile =
        FileText(root + "etc/ufw/applications.d/" + std::string(kFirewallServiceName));
    files.profileInstalled = profile && profile->find("[" + std::string(kFirewallServiceName) +
                                                      "]") != std::string::npos;
    return files;
}

}  // namespace kx
