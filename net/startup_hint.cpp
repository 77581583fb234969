#include "net/startup_hint.h"

#include <filesystem>
#include <string_view>
#include <system_error>

#include "net/icmp_echo.h"

namespace kx {

namespace {

// `word` as a shell reads it back: in single quotes unless it is plain.
std::string ShellWord(const std::string& word) {
    constexpr std::string_view kPlain =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789/._+-";
    if (!word.empty() && word.find_first_not_of(kPlain) == std::string::npos) return word;
    std::string quoted = "'";
    for (const char c : word)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

}  // namespace

std::string StartupHint(const std::exception& error, const std::string& programPath) {
    const auto* echoError = dynamic_cast<const EchoServiceError*>(&error);
    if (echoError == nullptr || !echoError->NotPermitted()) return {};
    return "Unable to get ping handle: this user may not send ICMP echo requests. Permit them "
           "with \"sysctl -w net.ipv4.ping_group_range='0 2147483647'\" (every group may ping) "
           "or with \"setcap cap_net_raw+ep " +
           ShellWord(programPath) + "\" (this program may use raw sockets).";
}

std::string RunningProgramPath(const std::string& fallback) {
    std::error_code error;
    const std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? fallback : path.string();
}

}  // namespace kx
