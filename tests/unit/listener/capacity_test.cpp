#include <gtest/gtest.h>

#include <chrono>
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
    EXPECT_EQ(connection_capacity_within(10, 64), 0u);  // a limit below the reserve leaves no room
}

// Failures that go on with no connection accepted end serving once they have lasted the give-up
// time; an accept in between, or a want of descriptors, which passes as connections end, starts
// the count again.
TEST(AcceptFailures, EndServingOnlyWhenTheyLastWithNoSuccess) {
    using namespace std::chrono_literals;
    const auto start = std::chrono::steady_clock::time_point{} + 1h;
    AcceptFailures failures;
    EXPECT_FALSE(failures.failed(start));
    EXPECT_FALSE(failures.failed(start + ACCEPT_GIVE_UP - 1s));
    failures.recovered();
    EXPECT_FALSE(failures.failed(start + ACCEPT_GIVE_UP));
    EXPECT_FALSE(failures.failed(start + 2 * ACCEPT_GIVE_UP - 1s));
    EXPECT_TRUE(failures.failed(start + 2 * ACCEPT_GIVE_UP));
}

}  // namespace
}  // namespace marrowfen::hub
