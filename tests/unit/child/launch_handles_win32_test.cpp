// Only the three standard handles reach the child, whatever the service holds as inheritable
// (Asio's sockets among them).

#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>

#include "service/hub/child/hub.hpp"
#include "service/hub/platform/win32_text.hpp"
#include "support/child_test_support.hpp"

namespace marrowfen::hub {
namespace {

using namespace child_testing;

// What the child reported about itself: its three standard handle values, and the kind of each
// handle it holds, keyed by value.
struct HeldHandles {
    std::string standard;                         // "in:out:err" handle values
    std::map<std::uintptr_t, std::string> kinds;  // value -> "pipe", "disk:<hex path>", ...
};

// From a "<marker> held std=<in>:<out>:<err> <value>:<kind>..." line.
HeldHandles parse_held(const std::string& line) {
    std::istringstream words(line);
    std::string word;
    // The three reads skip the marker and "held" and stop at "std=...", whose first four
    // characters are cut off below. This works only while the marker has no space in it.
    words >> word >> word >> word;
    HeldHandles held{word.substr(4), {}};
    while (words >> word) {
        // Split at the first colon, because a kind can have one of its own: "120:disk:6162"
        // becomes 120 and "disk:6162".
        const std::size_t colon = word.find(':');
        held.kinds[std::stoull(word.substr(0, colon))] = word.substr(colon + 1);
    }
    return held;
}

std::string final_path_hex(HANDLE file) {
    wchar_t path[1024];
    const DWORD length = GetFinalPathNameByHandleW(file, path, 1024, FILE_NAME_NORMALIZED);
    // On success the length leaves out the terminator. When the buffer is too small the call
    // returns the size it needs, so 1024 or more means that path was not filled in.
    if (length == 0 || length >= 1024) return "no path";
    return hex(from_wide(std::wstring_view(path, length)).value_or("invalid"));
}

TEST(ChildHandles, OnlyTheStandardHandlesReachTheChild) {
    const std::filesystem::path secret =
        std::filesystem::temp_directory_path() / unique_marker("marrowfen-inheritable");
    // TRUE makes the handle inheritable, so a launch that passed on all inheritable handles would
    // give it to the child.
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    const HANDLE file = CreateFileW(secret.wstring().c_str(), GENERIC_READ | GENERIC_WRITE, 0, &inheritable,
                                    CREATE_ALWAYS, FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    // Built in the form the child uses for a disk file, so the two can be compared as text.
    const std::string secret_kind = "disk:" + final_path_hex(file);
    const HANDLE child_image = CreateFileW(to_wide(TEST_CHILD).c_str(), GENERIC_READ, FILE_SHARE_READ,
                                           nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(child_image, INVALID_HANDLE_VALUE);
    // The path is taken from an open handle, as for the other file, so both have the same
    // normalized form.
    const std::string child_image_kind = "disk:" + final_path_hex(child_image);
    CloseHandle(child_image);

    const std::string marker = unique_marker("held-handles");
    const RingCursor cursor;
    ASSERT_EQ(start_failure(TEST_CHILD, "handles:" + marker), std::nullopt);
    const std::optional<std::string> line = cursor.wait_for_prefix(marker + " held");
    stop_child();
    // The file stays open across the launch, since only an open handle can be inherited. Closing
    // it also deletes the file.
    CloseHandle(file);
    ASSERT_TRUE(line.has_value());

    const HeldHandles held = parse_held(*line);
    bool holds_own_image = false;
    for (const auto& [value, kind] : held.kinds) {
        EXPECT_NE(kind, secret_kind) << "inherited at " << value;
        holds_own_image = holds_own_image || kind == child_image_kind;
    }
    // The child keeps its own executable open while it reports, so a held file does show.
    EXPECT_TRUE(holds_own_image) << *line;
    // The error handle is the last of the three fields: "4:8:12" gives 12.
    const std::uintptr_t error_handle = std::stoull(held.standard.substr(held.standard.rfind(':') + 1));
    // Fatal, because at() on the next line would throw for a missing key.
    ASSERT_TRUE(held.kinds.contains(error_handle)) << *line;
    EXPECT_EQ(held.kinds.at(error_handle), "pipe");
}

}  // namespace
}  // namespace marrowfen::hub
