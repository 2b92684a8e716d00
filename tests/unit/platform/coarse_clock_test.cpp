// The coarse clocks must read the same clocks as the standard ones, a tick behind at most: a
// deadline made from one is waited for with the other.
#include "service/hub/platform/coarse_clock.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace marrowfen::hub {
namespace {

using namespace std::chrono_literals;

template <typename Clock>
void expect_close_behind(typename Clock::time_point (*coarse_now)()) {
    const auto before = Clock::now();
    const auto coarse = coarse_now();
    const auto after = Clock::now();
    EXPECT_LE(coarse, after);
    EXPECT_GE(coarse, before - 100ms);
}

TEST(CoarseClock, ReadsTheStandardClocksAtMostATickBehind) {
    expect_close_behind<std::chrono::system_clock>(&coarse_system_now);
    expect_close_behind<std::chrono::steady_clock>(&coarse_steady_now);
}

}  // namespace
}  // namespace marrowfen::hub
