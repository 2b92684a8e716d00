/*
 * Checks how control_handler answers service control codes and whether it signals the stop event.
 * Each test gets its own ServiceConnection, passed to the handler as its context pointer, and then
 * looks at the event.
 */
#include <gtest/gtest.h>

#include "service/windows/control_handler_win32.hpp"

namespace marrowfen::windows {
namespace {

class ControlHandlerTest : public ::testing::Test {
protected:
    // Manual-reset and initially unsignalled, so stop_requested() can look at it without clearing
    // it.
    void SetUp() override { connection.stop_requested = CreateEventW(nullptr, TRUE, FALSE, nullptr); }
    void TearDown() override { CloseHandle(connection.stop_requested); }

    bool stop_requested() const { return WaitForSingleObject(connection.stop_requested, 0) == WAIT_OBJECT_0; }

    ServiceConnection connection;
};

TEST_F(ControlHandlerTest, InterrogateAnswersZeroAndStartsNothing) {
    EXPECT_EQ(control_handler(SERVICE_CONTROL_INTERROGATE, 0, nullptr, &connection), DWORD{NO_ERROR});
    EXPECT_FALSE(stop_requested());
}

TEST_F(ControlHandlerTest, EveryOtherControlAnswers120AndStartsNothing) {
    // Codes 1 (stop) and 4 (interrogate) are left out, as their own tests expect NO_ERROR.
    for (DWORD code :
         {2ul, 3ul, 5ul, 6ul, 7ul, 10ul, 11ul, 12ul, 13ul, 14ul, 15ul, 16ul, 32ul, 128ul, 255ul, 999ul}) {
        EXPECT_EQ(control_handler(code, 0, nullptr, &connection), DWORD{ERROR_CALL_NOT_IMPLEMENTED}) << code;
    }
    EXPECT_FALSE(stop_requested());
}

TEST_F(ControlHandlerTest, StopWakesTheStopPathAndReturns) {
    // No status handle here: the stop-pending report fails harmlessly.
    EXPECT_EQ(control_handler(SERVICE_CONTROL_STOP, 0, nullptr, &connection), DWORD{NO_ERROR});
    EXPECT_TRUE(stop_requested());
}

}  // namespace
}  // namespace marrowfen::windows
