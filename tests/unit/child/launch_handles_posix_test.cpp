// Only the three standard descriptors reach the child, whatever the service holds without
// close-on-exec (Asio's sockets among them).

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "service/hub/child/hub.hpp"
#include "support/child_test_support.hpp"

namespace marrowfen::hub {
namespace {

using namespace child_testing;

// Descriptor number to what /proc says it refers to, from a "<marker> held n=<hex>..." line.
std::map<int, std::string> parse_held(const std::string& line) {
    std::istringstream words(line);
    std::string word;
    words >> word >> word;
    std::map<int, std::string> held;
    while (words >> word) {
        const std::size_t equals = word.find('=');
        held[std::stoi(word.substr(0, equals))] = unhex(word.substr(equals + 1));
    }
    return held;
}

std::optional<std::string> own_target(int fd) {
    char target[4096];
    const ssize_t length = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target);
    if (length < 0) return std::nullopt;
    return std::string(target, static_cast<std::size_t>(length));
}

// A descriptor without close-on-exec, numbered above the standard ones even when the test
// runs with some of those closed.
int extra_descriptor(int fd) {
    const int moved = fcntl(fd, F_DUPFD, 10);
    close(fd);
    return moved;
}

TEST(ChildHandles, OnlyTheStandardDescriptorsReachTheChild) {
    int sockets[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sockets), 0);
    int pipe_ends[2];
    ASSERT_EQ(pipe(pipe_ends), 0);
    const std::vector<int> extras{extra_descriptor(sockets[0]), extra_descriptor(sockets[1]),
                                  extra_descriptor(pipe_ends[0]), extra_descriptor(pipe_ends[1])};
    const std::optional<std::string> own_input = own_target(0);
    const std::optional<std::string> own_output = own_target(1);

    const std::string marker = unique_marker("held-descriptors");
    const RingCursor cursor;
    ASSERT_EQ(start_failure(TEST_CHILD, "handles:" + marker), std::nullopt);
    const std::optional<std::string> line = cursor.wait_for_prefix(marker + " held");
    stop_child();
    for (const int fd : extras) close(fd);
    ASSERT_TRUE(line.has_value());

    std::map<int, std::string> held = parse_held(*line);
    ASSERT_TRUE(held.contains(2)) << *line;
    EXPECT_TRUE(held[2].starts_with("pipe:")) << held[2];
    // Input and output are the service's own, or none where it has none.
    EXPECT_EQ(held.contains(0) ? std::optional<std::string>(held[0]) : std::nullopt, own_input);
    EXPECT_EQ(held.contains(1) ? std::optional<std::string>(held[1]) : std::nullopt, own_output);
    held.erase(0);
    held.erase(1);
    held.erase(2);
    EXPECT_TRUE(held.empty()) << *line;
}

}  // namespace
}  // namespace marrowfen::hub
