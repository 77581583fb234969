// What every whole-program benchmark program stands on: root (network
// namespaces, raw sockets), a private X display with an X client on it, and
// a test network of its own, set up before its benchmarks and taken down
// after them.
//
//   struct Setting : kx::bench::SystemBenchSetting { std::string finderHost; } setting;
//   int main(int argc, char** argv) {
//       return kx::bench::SystemBenchMain(argc, argv, setting, "bn",
//                                         [] { setting.finderHost =
//                                         setting.network->AddHost("bench"); });
//   }
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bench/support/benchmark_main.h"
#include "bench/support/error_counting_reporter.h"
#include "tests/support/requirements.h"
#include "tests/support/test_network.h"
#include "tests/support/x_client.h"
#include "tests/support/x_display.h"

namespace kx::bench {

struct SystemBenchSetting {
    std::unique_ptr<test::XDisplay> display;
    std::unique_ptr<test::XClient> xClient;
    std::unique_ptr<test::TestNetwork> network;

    // What a program started on the display needs in its environment.
    std::vector<std::string> DisplayEnvironment() const {
        return {"DISPLAY=" + display->Name(), "QT_QPA_PLATFORM=xcb"};
    }
};

// Empty when the machine has what the benchmarks need, else what is missing.
inline std::string SystemBenchUnmet() {
    for (const test::Unmet& unmet : {test::NetworkNamespaces(), test::RawSockets()})
        if (unmet) return *unmet;
    return {};
}

// The body of a whole-program benchmark program's main: `setting` filled (the
// network tagged `networkTag`), then `setUp` for what the program adds, the
// benchmarks, `tearDown`, and all of `setting` taken down again.
inline int SystemBenchMain(int argc, char** argv, SystemBenchSetting& setting,
                           const std::string& networkTag, const std::function<void()>& setUp = {},
                           const std::function<void()>& tearDown = {}) {
    ErrorCountingReporter reporter;
    return BenchmarkMain(
        argc, argv, reporter,
        [&]() -> std::string {
            if (std::string unmet = SystemBenchUnmet(); !unmet.empty()) return unmet;
            setting.display = std::make_unique<test::XDisplay>();
            setting.xClient = std::make_unique<test::XClient>(setting.display->Name());
            setting.network = std::make_unique<test::TestNetwork>(networkTag);
            if (setUp) setUp();
            return {};
        },
        [&] {
            if (tearDown) tearDown();
            setting.network.reset();
            setting.xClient.reset();
            setting.display.reset();
        });
}

}  // namespace kx::bench
