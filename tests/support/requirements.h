// One way for a test to say what it needs from the machine and why it is
// skipped without it. Each check returns the reason it is not met, or
// nothing; KX_REQUIRE skips the running test (in a TEST body or SetUp) with
// that reason. In CI a skipped test fails the run, so these name what to
// install or how to run, never hide a fault.
//
//   TEST(Echo, AnswersInANamespace) {
//       KX_REQUIRE(test::NetworkNamespaces());
//       KX_REQUIRE(test::Tools({"ping", "setpriv"}));
//       ...
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <optional>
#include <string>

namespace kx::test {

// Why a need is not met; nothing when it is.
using Unmet = std::optional<std::string>;

Unmet Root(const std::string& what);                    // what root is needed for
Unmet Tools(std::initializer_list<const char*> names);  // programs on PATH
Unmet NetworkNamespaces();                              // root, a working `ip netns`, nsenter
Unmet RawSockets();                                     // a raw IPv4 socket may be opened

}  // namespace kx::test

#define KX_REQUIRE(need)                                   \
    do {                                                   \
        if (const ::kx::test::Unmet kxUnmet_ = (need))     \
            GTEST_SKIP() << "not run here: " << *kxUnmet_; \
    } while (false)
