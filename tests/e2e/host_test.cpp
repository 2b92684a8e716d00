// The service host as its service manager sees it: the start outside a manager, the running
// report, the controls, and Stop.
#include <gtest/gtest.h>
#include <sched.h>

#include <chrono>
#include <thread>

#include "service_under_test.hpp"

namespace marrowfen::e2e {
namespace {

class HostTest : public ::testing::Test {
protected:
    std::unique_ptr<ServiceUnderTest> service = ServiceUnderTest::from_environment();
};

TEST_F(HostTest, OutsideTheManagerWritesOneErrorLineAndExitsWithOne) {
    for (const char* arguments : {"", "--help extra arguments"}) {
        ProgramRun run = service->run_outside_manager(arguments);
        EXPECT_EQ(run.exit_code, 1) << arguments;
        EXPECT_EQ(run.out, "") << arguments;
        ASSERT_EQ(run.err.rfind("Error: ", 0), 0u) << run.err;
        EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << "exactly one line: " << run.err;
        if (service->is_windows()) {
            EXPECT_NE(run.err.find("code 1063"), std::string::npos) << run.err;
            EXPECT_EQ(run.err.find("message \"\""), std::string::npos) << "a message: " << run.err;
        } else {
            EXPECT_NE(run.err.find("NOTIFY_SOCKET"), std::string::npos) << run.err;
        }
    }
}

// The processors the service counts: on Linux those it may run on, which it inherits from here.
int usable_processors(const ServiceUnderTest& service) {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (!service.is_windows() && sched_getaffinity(0, sizeof set, &set) == 0) return CPU_COUNT(&set);
    return static_cast<int>(std::thread::hardware_concurrency());
}

TEST_F(HostTest, StartsRunningAndStopEndsTheProcessWithZero) {
    ASSERT_EQ(service->start(), std::nullopt);
    EXPECT_TRUE(service->process_alive());
    // The dispatcher, the service thread (a worker too), one more worker per further logical
    // processor and the thread that start and stop wait on.
    if (std::optional<int> threads = service->thread_count()) {
        EXPECT_EQ(*threads, usable_processors(*service) + 2);
    }
    // Idle clients must not run out the soft limit while the hard one has room.
    if (auto limits = service->descriptor_limits()) {
        EXPECT_EQ(limits->first, limits->second);
    }
    EXPECT_EQ(service->stop(), 0);
}

TEST_F(HostTest, ControlsOtherThanStopChangeNothing) {
    ASSERT_EQ(service->start(), std::nullopt);
    // Interrogate, pause, continue, shutdown, parameter change, user-defined codes.
    for (unsigned long code : {4ul, 2ul, 3ul, 5ul, 6ul, 128ul, 200ul}) {
        std::optional<unsigned long> answer = service->send_control(code);
        if (service->is_windows()) {
            ASSERT_TRUE(answer.has_value()) << code;
            if (code == 4) {
                EXPECT_EQ(*answer, 0ul);
            } else if (code < 128) {
                // The handler answers 120; Wine's manager refuses controls the service does not
                // accept before the handler sees them (1052, or 87 for shutdown).
                EXPECT_TRUE(*answer == 120ul || *answer == 1052ul || *answer == 87ul)
                    << code << ": " << *answer;
            }
            // User-defined codes reach the handler, but Wine does not pass its answer on.
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_TRUE(service->process_alive()) << code;
    }
    EXPECT_EQ(service->stop(), 0);
}

TEST_F(HostTest, TheManagersStopToolSucceedsOverSeveralCycles) {
    for (int cycle = 0; cycle < 3; ++cycle) {
        ASSERT_EQ(service->start(), std::nullopt) << cycle;
        auto [tool_status, exit_code] = service->stop_with_manager_tool();
        EXPECT_EQ(tool_status, 0) << cycle;
        EXPECT_EQ(exit_code, 0) << cycle;
    }
}

}  // namespace
}  // namespace marrowfen::e2e
