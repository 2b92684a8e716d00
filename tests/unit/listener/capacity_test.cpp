#include <gtest/gtest.h>

#include <cstddef>

#include "service/hub/listener/socket.hpp"

namespace marrowfen::hub {
namespace {

// The reserve grows with the workers, each of which holds descriptors of its own, so that a launch
// still finds descriptors when connections have taken all the rest, however many workers run.
TEST(ConnectionCapacity, LeavesTheServiceAndALaunchTheirDescriptorsForAnyNumberOfWorkers) {
    for (const std::size_t workers : {1u, 2u, 8u, 20u, 64u}) {
        SCOPED_TRACE(workers);
        // Each worker's poller, wake-up and timer descriptors and its copy of the listener, and a
        // launch's two pipes.
        EXPECT_GE(descriptor_reserve(workers), 4 * workers + 4 + 8);
        EXPECT_EQ(connection_capacity_within(1024, workers), 1024 - descriptor_reserve(workers));
        EXPECT_GT(descriptor_reserve(workers + 1), descriptor_reserve(workers));
    }
    EXPECT_EQ(connection_capacity_within(10, 64), 1u);  // a limit below the reserve still serves one
}

}  // namespace
}  // namespace marrowfen::hub
