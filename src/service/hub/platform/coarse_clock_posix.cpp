/*
 * Reads the wall clock and the monotonic clock through clock_gettime, with the coarse clock ids on
 * Linux and the ordinary ones elsewhere.
 */
#include <time.h>

#include "service/hub/platform/coarse_clock.hpp"

namespace marrowfen::hub {

namespace {

#ifdef __linux__
constexpr clockid_t REALTIME = CLOCK_REALTIME_COARSE;
constexpr clockid_t MONOTONIC = CLOCK_MONOTONIC_COARSE;
#else
constexpr clockid_t REALTIME = CLOCK_REALTIME;
constexpr clockid_t MONOTONIC = CLOCK_MONOTONIC;
#endif

std::chrono::nanoseconds read(clockid_t clock) {
    timespec now{};
    ::clock_gettime(clock, &now);
    // tv_nsec holds only the part below a second: 5 s and 250,000,000 ns add up to 5,250,000,000
    // ns.
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

}  // namespace

std::chrono::system_clock::time_point coarse_system_now() {
    // The clock's own tick may be coarser than a nanosecond, and such a conversion compiles only
    // with the explicit cast.
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(read(REALTIME)));
}

// steady_clock reads CLOCK_MONOTONIC here, so the coarse reading is on the same scale.
std::chrono::steady_clock::time_point coarse_steady_now() {
    return std::chrono::steady_clock::time_point(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(read(MONOTONIC)));
}

}  // namespace marrowfen::hub
