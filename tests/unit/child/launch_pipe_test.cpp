// The service's end of a child's standard-error pipe: what the reader is handed, before any reader
// runs. The child runs briefly and is stopped through the slot like any other.

#include <gtest/gtest.h>

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#endif

#include <string>

#include "service/hub/child/launch_internal.hpp"
#include "service/hub/child/output_reader.hpp"
#include "service/hub/child/slot.hpp"
#include "support/child_test_support.hpp"

namespace marrowfen::hub {
namespace {

using namespace child_testing;

// Calls spawn_child directly and does the steps around it by hand under one hold of the slot: stop
// the old child, spawn, store the record, look at the pipe, close it, stop the new child.
TEST(ChildPipe, ServiceEndIsPrivateToTheService) {
    ChildSlot::Hold hold = child_slot().hold();
    hold.stop_child();
    Result<SpawnedChild, LaunchError> spawned =
        spawn_child(TEST_CHILD, "sleep:0:" + unique_marker("pipe end"));
    ASSERT_TRUE(spawned.has_value()) << spawned.error().text;
    const SpawnedChild& child = *spawned;
    // Stored before the checks, so that a fatal one that leaves the test early still leaves the
    // child in the slot, where a later stop can find it.
    hold.store(child.record);
    const PipeReadEnd end = child.stderr_read_end;

#if defined(_WIN32)
    DWORD handle_flags = 0;
    ASSERT_TRUE(GetHandleInformation(end.handle, &handle_flags));
    EXPECT_EQ(handle_flags & HANDLE_FLAG_INHERIT, 0u) << "the read end must not reach any child";
    DWORD pipe_flags = 0;
    DWORD out_buffer = 0;
    DWORD in_buffer = 0;
    DWORD instances = 0;
    ASSERT_TRUE(GetNamedPipeInfo(end.handle, &pipe_flags, &out_buffer, &in_buffer, &instances));
    // Exact equality also rules out a message pipe, which would have a further flag set.
    EXPECT_EQ(pipe_flags, static_cast<DWORD>(PIPE_SERVER_END | PIPE_TYPE_BYTE));
    EXPECT_EQ(out_buffer, 65536u);
    EXPECT_EQ(in_buffer, 65536u);
    EXPECT_EQ(instances, 1u);
#else
    EXPECT_GE(end.fd, 3) << "a standard descriptor number would be taken over by the child's";
    const int fd_flags = fcntl(end.fd, F_GETFD);
    ASSERT_GE(fd_flags, 0);
    EXPECT_NE(fd_flags & FD_CLOEXEC, 0) << "the read end must not reach any child";
    // The mask takes the access mode out of the status flags, so other flags do not matter here.
    EXPECT_EQ(fcntl(end.fd, F_GETFL) & O_ACCMODE, O_RDONLY);
#endif

    // No reader was started, so closing this end is left to the test.
    close_pipe_end(end);
    hold.stop_child();
}

}  // namespace
}  // namespace marrowfen::hub
