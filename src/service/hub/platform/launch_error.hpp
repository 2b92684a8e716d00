#pragma once

#include <string>
#include <utility>
#include <variant>

namespace marrowfen::hub {

// Why a launch did not happen: the exact text the client and the log ring get.
struct LaunchError {
    std::string text;
};

// A value or the reason there is none. Errors are values; nothing throws across modules.
template <typename T>
using LaunchOutcome = std::variant<T, LaunchError>;

}  // namespace marrowfen::hub
