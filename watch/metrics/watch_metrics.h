// The watch's metrics, when --metrics-listen or --metrics-file asks for
// them: the recorder on the session's events and, at each refresh, the
// newest snapshot published to the endpoint and written to the textfile.
// Everything here but the endpoint's own threads runs on the loop thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/seams.h"
#include "session/finder_session.h"
#include "watch/metrics/listen_address.h"
#include "watch/metrics/metrics_endpoint.h"
#include "watch/metrics/metrics_recorder.h"
#include "watch/metrics/metrics_textfile.h"

namespace kx::watch {

struct MetricsSettings {
    std::optional<ListenAddress> listen;  // --metrics-listen
    std::string file;                     // --metrics-file; empty: none
    MetricsRecorder::NameOfSlot nameOf;   // the names given to devices; none: no names
};

class WatchMetrics {
public:
    // Listens and writes the file once (with what the session holds now);
    // throws std::runtime_error saying why when it can't do either.
    WatchMetrics(const FinderSession& session, TickSource& clock, MetricsSettings settings);

    FinderEventSink& Events() { return recorder_; }

    // After each refresh. A failure to write the file is told through
    // `report` once, and again only after a write has succeeded.
    void Refreshed(std::optional<std::uint64_t> kernelDrops, std::uint64_t outputLinesDropped,
                   const std::function<void(const std::string&)>& report);

    // The endpoint's port, 0 without one.
    int Port() const { return endpoint_ ? endpoint_->Port() : 0; }

private:
    MetricsRecorder recorder_;
    std::unique_ptr<MetricsEndpoint> endpoint_;
    std::optional<MetricsTextfile> textfile_;
    bool fileFailing_ = false;
    // The kernel's count as last read: the final refresh, after the socket
    // has closed, still tells it.
    std::optional<std::uint64_t> kernelDrops_;
};

}  // namespace kx::watch
