#include "service/hub/http/process_budgets.hpp"

namespace marrowfen::hub {

ProcessBudgets& process_budgets() {
    // Process-wide by design: what every connection holds together.
    static ProcessBudgets budgets;
    return budgets;
}

}  // namespace marrowfen::hub
