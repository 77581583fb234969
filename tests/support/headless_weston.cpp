#include "tests/support/headless_weston.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <stdexcept>

namespace kx::test {

namespace {

constexpr const char* kSocket = "wayland-kx";

}  // namespace

HeadlessWeston::HeadlessWeston() {
    char pattern[] = "/tmp/kxweston.XXXXXX";
    if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
    runtimeDir_ = pattern;  // mkdtemp makes it 0700, as a runtime folder must be
    logPath_ = runtimeDir_ + "/weston.log";
    weston_ = std::make_unique<Process>(
        std::vector<std::string>{"weston", "--backend=headless-backend.so", "--use-pixman",
                                 "--width=1024", "--height=768", "--socket=" + std::string(kSocket),
                                 "--idle-time=0", "--debug", "--logger-scopes=log,proto",
                                 "--log=" + logPath_},
        ProcessOptions{.env = {"XDG_RUNTIME_DIR=" + runtimeDir_}, .logPath = runtimeDir_ + "/out"});
    // The compositor is ready once its shell client has bound the globals.
    const bool ready = WaitUntil(
        [&] {
            return !weston_->Running() ||
                   FileText(logPath_).find("weston_desktop_shell") != std::string::npos;
        },
        Millis{15000});
    if (!ready || !weston_->Running())
        throw std::runtime_error("weston did not start: " + FileText(logPath_) +
                                 FileText(runtimeDir_ + "/out"));
}

HeadlessWeston::~HeadlessWeston() {
    weston_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(runtimeDir_, ignored);
}

std::vector<std::string> HeadlessWeston::ClientEnvironment() const {
    return {"XDG_RUNTIME_DIR=" + runtimeDir_, std::string("WAYLAND_DISPLAY=") + kSocket};
}

std::vector<std::string> HeadlessWeston::Requests() const {
    std::vector<std::string> requests;
    std::stringstream lines(FileText(logPath_));
    std::string line;
    while (std::getline(lines, line)) {
        const std::size_t at = line.find("[proto] client ");
        const std::size_t rq = at == std::string::npos ? at : line.find(" rq ", at);
        if (rq != std::string::npos) requests.push_back(line.substr(rq + 4));
    }
    return requests;
}

std::optional<Screenshot> HeadlessWeston::Capture() const {
    const std::string dir = runtimeDir_ + "/shot";
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    std::filesystem::create_directory(dir, ignored);
    std::vector<std::string> env = ClientEnvironment();
    // weston-screenshooter writes wayland-screenshot-<time>.png where it runs.
    const RunResult shot =
        RunToEnd({"sh", "-c", "cd \"$1\" && exec weston-screenshooter", "sh", dir}, {.env = env},
                 Millis{10000});
    if (shot.exitCode != 0) return std::nullopt;
    std::string png;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ignored))
        if (entry.path().extension() == ".png") png = entry.path();
    if (png.empty()) return std::nullopt;
    const RunResult size = RunToEnd({"identify", "-format", "%w %h", png});
    Screenshot picture;
    std::stringstream dims(size.out);
    if (!(dims >> picture.width >> picture.height)) return std::nullopt;
    const RunResult pixels = RunToEnd({"convert", png, "-depth", "8", "rgb:-"});
    if (pixels.exitCode != 0 ||
        pixels.out.size() != static_cast<std::size_t>(picture.width) * picture.height * 3)
        return std::nullopt;
    picture.rgb.assign(pixels.out.begin(), pixels.out.end());
    return picture;
}

}  // namespace kx::test
