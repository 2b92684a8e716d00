#include <cstddef>

#include "service/hub/listener/socket.hpp"

namespace marrowfen::hub {

namespace {

// Standard streams, the listener, the readiness socket, the control thread's runtime, a log, and
// room for what the libraries open on their own.
constexpr std::size_t SERVICE_OWN = 24;
// A runtime's poller, wake-up and timer descriptors and its copy of the listener, with room.
constexpr std::size_t PER_WORKER = 6;
// A launch: the child's standard error pipe and the pipe that reports a failed exec, both ends,
// and the program's file while it is opened.
constexpr std::size_t LAUNCH = 8;

}  // namespace

std::size_t descriptor_reserve(std::size_t workers) { return SERVICE_OWN + LAUNCH + PER_WORKER * workers; }

std::size_t connection_capacity_within(std::size_t open_file_limit, std::size_t workers) {
    const std::size_t reserve = descriptor_reserve(workers);
    return open_file_limit > reserve ? open_file_limit - reserve : 0;
}

}  // namespace marrowfen::hub
