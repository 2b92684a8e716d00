#pragma once

// The one bound on every wait of the unit tests. Only a guard against a hung test: no expectation
// depends on how long anything takes, so it is generous enough for a slow launch under Wine.

#include <chrono>

namespace marrowfen::hub::test_support {

inline constexpr std::chrono::seconds HANG_GUARD{60};

}  // namespace marrowfen::hub::test_support
