#include "watch/metrics/watch_metrics.h"

#include <exception>
#include <utility>

namespace kx::watch {

WatchMetrics::WatchMetrics(const FinderSession& session, TickSource& clock,
                           MetricsSettings settings)
    : recorder_(session, clock, KX_VERSION, std::move(settings.nameOf)) {
    const MetricsSnapshot first = recorder_.Snapshot(std::nullopt, 0);
    if (!settings.file.empty()) {
        textfile_.emplace(settings.file);
        textfile_->Update(ExpositionText(first));  // a path that can't be written ends the start
    }
    if (settings.listen) {
        endpoint_ = std::make_unique<MetricsEndpoint>(*settings.listen);
        endpoint_->Publish(first);
    }
}

void WatchMetrics::Refreshed(std::optional<std::uint64_t> kernelDrops,
                             std::uint64_t outputLinesDropped,
                             const std::function<void(const std::string&)>& report) {
    if (kernelDrops) kernelDrops_ = kernelDrops;
    MetricsSnapshot snapshot = recorder_.Snapshot(kernelDrops_, outputLinesDropped);
    if (textfile_) {
        try {
            textfile_->Update(ExpositionText(snapshot));
            fileFailing_ = false;
        } catch (const std::exception& error) {
            if (!fileFailing_ && report) report(error.what());
            fileFailing_ = true;
        }
    }
    if (endpoint_) endpoint_->Publish(std::move(snapshot));
}

}  // namespace kx::watch
