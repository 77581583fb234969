// --metrics-listen: /metrics in the text exposition format, served by
// prometheus-cpp's pull exposer on threads of its own. The loop thread
// publishes a snapshot at each refresh; a scrape renders the newest one. The
// snapshot is the only thing the two sides share, under one mutex.
#pragma once

#include <netinet/in.h>

#include <memory>
#include <mutex>
#include <vector>

#include <prometheus/collectable.h>
#include <prometheus/exposer.h>

#include "watch/metrics/listen_address.h"
#include "watch/metrics/metrics_snapshot.h"

namespace kx::watch {

// The newest snapshot, handed from the loop thread to the exposer's.
class PublishedMetrics : public prometheus::Collectable {
public:
    void Publish(MetricsSnapshot snapshot);
    // Exposer threads: the families of the newest snapshot.
    std::vector<prometheus::MetricFamily> Collect() const override;

private:
    mutable std::mutex mutex_;
    MetricsSnapshot snapshot_;
};

class MetricsEndpoint {
public:
    // Listens at once; throws std::runtime_error saying why it can't
    // ("--metrics-listen 127.0.0.1:10020: Address already in use").
    explicit MetricsEndpoint(const ListenAddress& where);
    ~MetricsEndpoint();  // stops the exposer's threads, within a few tens of ms
    MetricsEndpoint(const MetricsEndpoint&) = delete;
    MetricsEndpoint& operator=(const MetricsEndpoint&) = delete;

    // Loop thread.
    void Publish(MetricsSnapshot snapshot) { published_->Publish(std::move(snapshot)); }
    // The port listened on (the one asked for).
    int Port() const;

private:
    std::shared_ptr<PublishedMetrics> published_ = std::make_shared<PublishedMetrics>();
    std::unique_ptr<prometheus::Exposer> exposer_;
    in_addr where_{};  // the address listened on
};

}  // namespace kx::watch
