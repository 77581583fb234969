#include "watch/metrics/metrics_endpoint.h"

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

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
    // Each scrape compresses its page (Prometheus asks for gzip), and
    // zlib's state for it is big enough that the allocator maps it afresh
    // and trims it away again: page faults and zeroing that cost as much as
    // the rest of the scrape. Kept in the heap instead, it is reused; the
    // price is at most 2 MiB of free heap kept resident.
    ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
    ::mallopt(M_TRIM_THRESHOLD, 2 << 20);
    try {
        // Two workers: a scrape is served while another client hangs on.
        exposer_ = std::make_unique<prometheus::Exposer>(where.Text(), 2);
    } catch (const std::exception&) {
        throw std::runtime_error("--metrics-listen " + where.Text() + ": " +
                                 WhyNotListening(where));
    }
    exposer_->RegisterCollectable(published_);
    ::inet_pton(AF_INET, where.address.c_str(), &where_);
}

namespace {

// One connection to the endpoint, made and closed at once.
void Knock(const sockaddr_in& at) {
    const OwnedFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.valid()) (void)::connect(fd.get(), reinterpret_cast<const sockaddr*>(&at), sizeof at);
}

}  // namespace

MetricsEndpoint::~MetricsEndpoint() {
    // The web server's accept loop waits up to 2 s between looks at its stop
    // flag, and the watch ends within a second of a signal: once the stop
    // has begun, a connection wakes the loop to see the flag. Knocks go on
    // until the stop has ended, a few at most.
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(static_cast<std::uint16_t>(Port()));
    at.sin_addr.s_addr =
        where_.s_addr == htonl(INADDR_ANY) ? htonl(INADDR_LOOPBACK) : where_.s_addr;
    std::mutex mutex;
    std::condition_variable stopped;
    bool done = false;
    std::thread knocker;
    try {
        knocker = std::thread([&] {
            std::unique_lock<std::mutex> lock(mutex);
            for (int i = 0; i < 150 && !done; ++i) {
                if (stopped.wait_for(lock, std::chrono::milliseconds(i == 0 ? 10 : 20),
                                     [&] { return done; }))
                    break;
                Knock(at);
            }
        });
    } catch (const std::system_error&) {
        // No thread: the stop takes its 2 s.
    }
    exposer_.reset();
    {
        const std::lock_guard<std::mutex> lock(mutex);
        done = true;
    }
    stopped.notify_all();
    if (knocker.joinable()) knocker.join();
}

int MetricsEndpoint::Port() const {
    const auto ports = exposer_->GetListeningPorts();
    return ports.empty() ? 0 : ports.front();
}

}  // namespace kx::watch
