#include "watch/metrics/metrics_endpoint.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "net/owned_fd.h"

namespace kx::watch {

void PublishedMetrics::Publish(MetricsSnapshot snapshot) {
    const std::lock_guard<std::mutex> lock(mutex_);
    snapshot_ = std::move(snapshot);
}

std::vector<prometheus::MetricFamily> PublishedMetrics::Collect() const {
    // On the exposer's thread, where nothing may be thrown: a scrape that
    // finds no memory gets an empty page and the next one tries again.
    try {
        MetricsSnapshot copy;
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            copy = snapshot_;
        }
        return MetricFamilies(copy);
    } catch (...) {
        return {};
    }
}

namespace {

// The web server says only that it could not listen; a bind of our own
// finds out why (the address in use, not ours, no permission).
std::string WhyNotListening(const ListenAddress& where) {
    const OwnedFd probe(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!probe.valid()) return std::strerror(errno);
    const int on = 1;  // as the web server binds
    ::setsockopt(probe.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(where.port);
    ::inet_pton(AF_INET, where.address.c_str(), &address.sin_addr);
    if (::bind(probe.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) < 0)
        return std::strerror(errno);
    if (::listen(probe.get(), 1) < 0) return std::strerror(errno);
    return "the web server could not listen there";
}

}  // namespace

MetricsEndpoint::MetricsEndpoint(const ListenAddress& where) {
    try {
        // Two workers: a scrape is served while another client hangs on.
        exposer_ = std::make_unique<prometheus::Exposer>(where.Text(), 2);
    } catch (const std::exception&) {
        throw std::runtime_error("--metrics-listen " + where.Text() + ": " +
                                 WhyNotListening(where));
    }
    exposer_->RegisterCollectable(published_);
}

MetricsEndpoint::~MetricsEndpoint() = default;

int MetricsEndpoint::Port() const {
    const auto ports = exposer_->GetListeningPorts();
    return ports.empty() ? 0 : ports.front();
}

}  // namespace kx::watch
