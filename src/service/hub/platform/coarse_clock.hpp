#pragma once

#include <chrono>

namespace marrowfen::hub {

// Clock readings for what needs the time to within a few milliseconds only: the second that an
// answer's Date names, the times that timeouts of seconds are counted from. Every request reads the
// clock, and on Linux the coarse clocks are the kernel's last tick, read without the time-stamp
// counter.
std::chrono::system_clock::time_point coarse_system_now();
std::chrono::steady_clock::time_point coarse_steady_now();

}  // namespace marrowfen::hub
