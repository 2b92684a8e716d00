/*
 * Appends the number to the system's message, as in "message (os error 2)".
 */
#include "service/hub/platform/os_error.hpp"

namespace marrowfen::hub {

std::string os_error_text(int code) {
    return os_error_message(code) + " (os error " + std::to_string(code) + ")";
}

}  // namespace marrowfen::hub
