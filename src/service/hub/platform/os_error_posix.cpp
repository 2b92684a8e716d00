#include <cerrno>
#include <cstring>

#include "service/hub/platform/os_error.hpp"

namespace marrowfen::hub {

namespace {

// strerror_r comes in two flavours; these pick the message out of either.
[[maybe_unused]] const char* message_of(int result, const char* buffer) {
    return result == 0 ? buffer : "Unknown error";
}
[[maybe_unused]] const char* message_of(const char* result, const char*) { return result; }

}  // namespace

int last_os_error() { return errno; }

std::string os_error_message(int code) {
    char buffer[256] = {};
    return message_of(strerror_r(code, buffer, sizeof buffer), buffer);
}

}  // namespace marrowfen::hub
