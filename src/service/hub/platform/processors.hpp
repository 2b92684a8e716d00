#pragma once

namespace marrowfen::hub {

// The logical processors this process may run on (its affinity, not the machine's count); at least 1.
unsigned usable_processors();

}  // namespace marrowfen::hub
