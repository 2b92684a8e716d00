// The service blocks termination signals in every thread; its child must not inherit that.

#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>

#include <string>

#include "service/hub/child/hub.hpp"
#include "support/child_test_support.hpp"

namespace marrowfen::hub {
namespace {

using namespace child_testing;

// SIGPIPE stays ignored, as the service has it: a child that outlives the service keeps writing.
TEST(ChildSignals, ChildStartsWithAnEmptyMaskAndDefaultDispositionsButSigpipe) {
    sigset_t blocked;
    sigemptyset(&blocked);
    for (const int signal : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1}) sigaddset(&blocked, signal);
    sigset_t previous_mask;
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &blocked, &previous_mask), 0);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction previous_usr2 {};
    struct sigaction previous_pipe {};
    sigaction(SIGUSR2, &ignore, &previous_usr2);
    sigaction(SIGPIPE, &ignore, &previous_pipe);

    const std::string marker = unique_marker("signal state");
    const RingCursor cursor;
    const std::optional<std::string> failure = start_failure(TEST_CHILD, "signals:" + marker);

    sigaction(SIGPIPE, &previous_pipe, nullptr);
    sigaction(SIGUSR2, &previous_usr2, nullptr);
    pthread_sigmask(SIG_SETMASK, &previous_mask, nullptr);

    ASSERT_EQ(failure, std::nullopt);
    const std::optional<std::string> line = cursor.wait_for_prefix(marker);
    stop_child();
    EXPECT_EQ(line, marker + " blocked=0000000000000000 ignored=0000000000001000");
}

}  // namespace
}  // namespace marrowfen::hub
