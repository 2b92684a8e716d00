/*
 * Counts the CPUs in the Linux affinity mask, or else takes the hardware's count.
 */
#include <sched.h>

#include <thread>

#include "service/hub/platform/processors.hpp"

namespace marrowfen::hub {

unsigned usable_processors() {
#ifdef __linux__
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int count = CPU_COUNT(&set);
        if (count > 0) return static_cast<unsigned>(count);
    }
#endif
    const unsigned count = std::thread::hardware_concurrency();
    // hardware_concurrency may return 0 when it cannot tell.
    return count == 0 ? 1 : count;
}

}  // namespace marrowfen::hub
