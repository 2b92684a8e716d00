// A launch whose reader thread cannot be created: the new child must not stay behind.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "service/hub/child/hub.hpp"
#include "service/hub/child/launch_internal.hpp"
#include "service/hub/child/output_reader.hpp"
#include "service/hub/child/slot.hpp"
#include "support/child_test_support.hpp"

namespace marrowfen::hub {
namespace {

using namespace child_testing;

// Runs a launch with a reader starter that reports an error, then checks that the child was ended,
// the slot is empty, the message is in the ring and a further launch works.
TEST(ChildReaderFailure, EndsTheNewChildReportsAndLeavesTheSlotUsable) {
    const std::string marker = unique_marker("unread child");
    const std::string thread_error = "Resource temporarily unavailable (os error 11)";
    const RingCursor cursor;
    std::optional<ProcessObserver> observer;
    // Stands in for a failed thread creation; it still has the pipe read, only to learn the pid.
    const StartReader failing_start = [&](PipeReadEnd end) -> Result<void, std::string> {
        EXPECT_TRUE(start_output_reader(end));
        // The observer is attached while the child is still sleeping. Once the error is returned
        // the launch ends the child, and its pid would no longer be a sure way to find it.
        if (std::optional<unsigned long> pid = cursor.wait_for_pid(marker)) observer.emplace(*pid);
        return thread_error;
    };

    {
        // The block ends the hold before the slot is used again by the launch further down.
        ChildSlot::Hold hold = child_slot().hold();
        hold.stop_child();
        const Result<void, LaunchError> launched =
            launch_child_with(hold, TEST_CHILD, "sleep:120:" + marker, failing_start);
        ASSERT_TRUE(launched.has_error());
        EXPECT_EQ(launched.error().text, "failed to spawn thread: " + thread_error);
        EXPECT_FALSE(hold.holds_child());
    }
    ASSERT_TRUE(observer.has_value() && observer->valid());
    EXPECT_TRUE(observer->has_ended());
    expect_ended_as(*observer, ENDED_BY_STOP);
    // Only the newest entry is compared, because the child's pid line also lies after the cursor.
    EXPECT_TRUE(eventually([&] {
        const std::vector<std::string> lines = cursor.lines();
        return !lines.empty() && lines.back() == "failed to spawn thread: " + thread_error;
    }));

    // A second child whose output arrives shows that both the slot and the reading still work.
    const std::string after = unique_marker("after the failure");
    EXPECT_EQ(start_failure(TEST_CHILD, "write:" + hex(after + "\n")), std::nullopt);
    EXPECT_TRUE(cursor.wait_for_prefix(after));
    stop_child();
}

}  // namespace
}  // namespace marrowfen::hub
