#include "startup/resource_limits.h"

#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace kx {

namespace {

// Raises the soft limit of `resource` to its hard one (all of it, or only
// when below `need`); returns the soft limit then in force.
rlim_t RaiseSoftLimit(int resource, rlim_t need, bool always) {
    rlimit limit{};
    if (getrlimit(resource, &limit) != 0) return RLIM_INFINITY;  // can't tell: let it try
    const bool below = limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < need;
    if (limit.rlim_cur != limit.rlim_max && (always || below)) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (setrlimit(resource, &raised) == 0) return raised.rlim_cur;
    }
    return limit.rlim_cur;
}

bool TooLow(rlim_t limit, rlim_t need) { return limit != RLIM_INFINITY && limit < need; }

std::string Megabytes(rlim_t bytes) { return std::to_string(bytes >> 20) + " MB"; }

// Threads that wait until all have started, so that they count at once.
struct Gate {
    std::mutex mutex;
    std::condition_variable opened;
    bool open = false;
};

void* WaitAtGate(void* argument) {
    auto* gate = static_cast<Gate*>(argument);
    std::unique_lock lock(gate->mutex);
    gate->opened.wait(lock, [gate] { return gate->open; });
    return nullptr;
}

// Starts `count` threads beside this one and ends them; the error of the
// first that could not start, or 0.
int StartThreads(unsigned count) {
    pthread_attr_t attributes;
    if (int failed = pthread_attr_init(&attributes); failed != 0) return failed;
    // Small stacks: only their number is tried, not the address space.
    (void)pthread_attr_setstacksize(&attributes, 64 * 1024);
    Gate gate;
    std::vector<pthread_t> started;
    int failed = 0;
    for (unsigned i = 0; i < count && failed == 0; ++i) {
        pthread_t thread;
        failed = pthread_create(&thread, &attributes, &WaitAtGate, &gate);
        if (failed == 0) started.push_back(thread);
    }
    pthread_attr_destroy(&attributes);
    {
        std::lock_guard lock(gate.mutex);
        gate.open = true;
    }
    gate.opened.notify_all();
    for (const pthread_t thread : started)
        pthread_join(thread, nullptr);
    return failed;
}

std::string CheckThreads(unsigned threads) {
    if (threads <= 1) return {};
    int failed = StartThreads(threads - 1);
    if (failed == EAGAIN) {
        RaiseSoftLimit(RLIMIT_NPROC, RLIM_INFINITY, true);
        failed = StartThreads(threads - 1);
    }
    if (failed == 0) return {};
    rlimit processes{};
    if (failed == EAGAIN && getrlimit(RLIMIT_NPROC, &processes) == 0 &&
        processes.rlim_cur != RLIM_INFINITY)
        return "only " + std::to_string(processes.rlim_cur) +
               (processes.rlim_cur == 1 ? " process or thread" : " processes and threads") +
               " may run at once as this user (ulimit -u), and the finder needs " +
               std::to_string(threads) + " threads beside what else the user runs";
    return "only some of the " + std::to_string(threads) +
           " threads the finder needs could be started (" + std::strerror(failed) + ")";
}

}  // namespace

unsigned FinderThreads(unsigned processors) { return 8 + processors; }

ResourceNeeds FinderNeeds() {
    ResourceNeeds needs = kFinderNeeds;
    needs.threads = FinderThreads(std::max(1u, std::thread::hardware_concurrency()));
    return needs;
}

std::string SecureResources(const ResourceNeeds& needs) {
    const rlim_t descriptors = RaiseSoftLimit(RLIMIT_NOFILE, needs.descriptors, true);
    if (TooLow(descriptors, needs.descriptors))
        return "only " + std::to_string(descriptors) +
               " files may be open at once (ulimit -n), and the finder needs " +
               std::to_string(needs.descriptors);
    const rlim_t address = RaiseSoftLimit(RLIMIT_AS, needs.addressBytes, false);
    if (TooLow(address, needs.addressBytes))
        return "the address space is limited to " + Megabytes(address) +
               " (ulimit -v), and the finder needs " + Megabytes(needs.addressBytes);
    return CheckThreads(needs.threads);
}

}  // namespace kx
