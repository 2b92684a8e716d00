#include "service/hub/platform/system_log.hpp"

namespace marrowfen::hub {

std::string_view journal_message_id(ActKind kind) {
    switch (kind) {
        case ActKind::child_started:
            return "7f03a248cb204135b112bb0b1b046bd0";
        case ActKind::child_stopped:
            return "2cb13d32fa474a3588edc003b48cc8af";
        case ActKind::browser_refused:
            return "3a27120fc5db461f854c51d5a3991e60";
        case ActKind::lines_left_out:
            break;
    }
    return "409cad483ff54b47b8bd5b93319913a1";
}

}  // namespace marrowfen::hub
