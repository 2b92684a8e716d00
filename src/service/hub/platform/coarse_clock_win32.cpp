#include "service/hub/platform/coarse_clock.hpp"

namespace marrowfen::hub {

// Both clocks are cheap to read on Windows as they are.
std::chrono::system_clock::time_point coarse_system_now() { return std::chrono::system_clock::now(); }
std::chrono::steady_clock::time_point coarse_steady_now() { return std::chrono::steady_clock::now(); }

}  // namespace marrowfen::hub
