// Stopping the held child, and a start that replaces it, as another process sees the child end.

#include <gtest/gtest.h>

#include <string>

#include "service/hub/child/hub.hpp"
#include "support/child_test_support.hpp"

namespace marrowfen::hub {
namespace {

using namespace child_testing;

struct Sleeper {
    unsigned long pid = 0;
    std::string marker;
};

// Starts a test child that reports its pid and then sleeps.
Sleeper start_sleeper(const RingCursor& cursor, int seconds) {
    Sleeper sleeper{0, unique_marker("sleeper")};
    EXPECT_EQ(start_failure(TEST_CHILD, "sleep:" + std::to_string(seconds) + ":" + sleeper.marker),
              std::nullopt);
    if (std::optional<unsigned long> pid = cursor.wait_for_pid(sleeper.marker)) sleeper.pid = *pid;
    return sleeper;
}

TEST(ChildStop, WithoutAChildReturnsTheEmptyText) {
    stop_child();
    EXPECT_EQ(stop_child(), "");
    EXPECT_EQ(stop_child(), "");
}

TEST(ChildStop, EndsTheRunningChildAndWaitsForItsEnd) {
    const RingCursor cursor;
    const Sleeper sleeper = start_sleeper(cursor, 120);
    ASSERT_NE(sleeper.pid, 0u);
    const ProcessObserver observer(sleeper.pid);
    ASSERT_TRUE(observer.valid());
    EXPECT_FALSE(observer.has_ended());

    EXPECT_EQ(stop_child(), "");
    // Ended and reaped by the time stop returns, not some time later.
    EXPECT_TRUE(observer.has_ended());
    expect_ended_as(observer, ENDED_BY_STOP);
    EXPECT_EQ(stop_child(), "");
}

TEST(ChildStop, AfterTheChildExitedByItselfLeavesItsExitStatus) {
    const RingCursor cursor;
    const Sleeper sleeper = start_sleeper(cursor, 0);
    ASSERT_NE(sleeper.pid, 0u);
    const ProcessObserver observer(sleeper.pid);
    ASSERT_TRUE(observer.valid());
    ASSERT_TRUE(observer.wait_for_end());

    EXPECT_EQ(stop_child(), "");
    expect_ended_as(observer, "exit code 0");
}

TEST(ChildStart, ReplacesTheRunningChild) {
    const RingCursor cursor;
    const Sleeper first = start_sleeper(cursor, 120);
    ASSERT_NE(first.pid, 0u);
    const ProcessObserver observer(first.pid);
    ASSERT_TRUE(observer.valid());

    const std::string second = unique_marker("second child");
    EXPECT_EQ(start_failure(TEST_CHILD, "write:" + hex(second + "\n")), std::nullopt);
    // The first child was ended and reaped before the second was created.
    EXPECT_TRUE(observer.has_ended());
    expect_ended_as(observer, ENDED_BY_STOP);
    EXPECT_TRUE(cursor.wait_for_prefix(second));
    const std::vector<std::string> lines = cursor.lines();
    EXPECT_EQ(lines.front(), first.marker + " pid " + std::to_string(first.pid))
        << "the first child's line stays";
    stop_child();
}

}  // namespace
}  // namespace marrowfen::hub
