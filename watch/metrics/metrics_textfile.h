// --metrics-file: the metrics written for node_exporter's textfile collector.
// Each write goes to a temporary file in the same directory, renamed over
// the file when complete, so a reader sees the old file or the new one,
// never a part. The temporary name does not end in ".prom", so the collector
// never reads it.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace kx::watch {

// Writes `text` to `path` as above; throws std::runtime_error naming the
// path and the reason.
void WriteFileAtomically(const std::string& path, const std::string& text);

class MetricsTextfile {
public:
    using Clock = std::chrono::steady_clock;
    // Written again at least this often, changed or not, so the file's age
    // tells whether the watch still runs.
    static constexpr std::chrono::seconds kRewriteAfter{15};

    explicit MetricsTextfile(std::string path) : path_(std::move(path)) {}
    const std::string& Path() const { return path_; }

    // At a refresh: writes `text` when it differs from what was last
    // written, or kRewriteAfter has passed. Returns whether it wrote; throws
    // as WriteFileAtomically, and then tries again at the next refresh.
    bool Update(const std::string& text, Clock::time_point now = Clock::now());

private:
    std::string path_;
    std::string written_;
    std::optional<Clock::time_point> writtenAt_;
};

}  // namespace kx::watch
