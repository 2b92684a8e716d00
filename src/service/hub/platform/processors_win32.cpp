/*
 * Counts the set bits of the process's affinity mask, or else takes the hardware's count.
 */
#include <windows.h>

#include <bit>
#include <thread>

#include "service/hub/platform/processors.hpp"

namespace marrowfen::hub {

unsigned usable_processors() {
    DWORD_PTR process_mask = 0;
    DWORD_PTR system_mask = 0;
    // The mask can be zero when threads span several processor groups.
    if (GetProcessAffinityMask(GetCurrentProcess(), &process_mask, &system_mask) && process_mask != 0)
        return static_cast<unsigned>(std::popcount(static_cast<unsigned long long>(process_mask)));
    const unsigned count = std::thread::hardware_concurrency();
    return count == 0 ? 1 : count;
}

}  // namespace marrowfen::hub
