#pragma once

#include <string>

namespace marrowfen::hub {

// The start request's body: the program to launch and its one argument, both UTF-8.
struct StartParams {
    std::string path;
    std::string arg;
};

}  // namespace marrowfen::hub
