// Launches that cannot happen: the exact text returned and pushed as the newest ring entry.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "service/hub/child/hub.hpp"
#include "service/hub/platform/os_error.hpp"
#include "support/child_test_support.hpp"

namespace marrowfen::hub {
namespace {

using namespace child_testing;

// The text start_child returned, and checks that it is also the newest ring entry.
std::string failure_of(const std::string& path, const std::string& arg) {
    // The cursor has to exist before the launch, because lines() then holds just what was pushed
    // since.
    const RingCursor cursor;
    const std::optional<std::string> failure = start_failure(path, arg);
    // Non-fatal on purpose: ASSERT_ macros return without a value and do not compile in a function
    // that returns a string.
    EXPECT_TRUE(failure.has_value()) << path;
    const std::vector<std::string> lines = cursor.lines();
    // The whole list is compared, so a failure that pushes nothing, pushes its text twice or adds
    // a second line is caught as well.
    EXPECT_EQ(lines, std::vector<std::string>{failure.value_or("")});
    return failure.value_or("");
}

// One launch that must fail: the program path and argument to start, and the exact text expected
// back.
struct FailureCase {
    std::string path;
    std::string arg;
    std::string text;
};

TEST(ChildLaunchFailure, HasTheFixedTexts) {
    // Strings with a NUL inside are built with an explicit length, since a plain literal would end
    // at the NUL: "bare\0name" is 4 + 1 + 4 = 9 bytes.
    std::vector<FailureCase> cases{
        {"", "x", "program path has no file name"},
        {"some/dir/", "x", "program path has no file name"},
        {"marrowfen-no-such-program-7a1c", "x", "program not found"},
        {"marrowfen-no-such-program-7a1c.exe", "x", "program not found"},
        {std::string("bare\0name", 9), "x", "nul byte found in provided data"},
        {TEST_CHILD, std::string("a\0b", 3), "nul byte found in provided data"},
    };
#if defined(_WIN32)
    cases.push_back({"some\\dir\\", "x", "program path has no file name"});
    // With a directory in the path the NUL is reported in other words than for the bare name in
    // the table above.
    cases.push_back({std::string("dir\\na\0me", 9), "x", "strings passed to WinAPI cannot contain NULs"});
#else
    cases.push_back({std::string("dir/na\0me", 9), "x", "nul byte found in provided data"});
#endif
    for (const FailureCase& c : cases) {
        // Paths and arguments are traced in hex because some are empty or hold a NUL.
        SCOPED_TRACE(hex(c.path) + " " + hex(c.arg));
        EXPECT_EQ(failure_of(c.path, c.arg), c.text);
    }
}

TEST(ChildLaunchFailure, ExplicitPathThatDoesNotExistGivesTheSystemMessage) {
    // The path has a directory part, so the answer is the system's message and not "program not
    // found".
    const std::string text = failure_of("marrowfen-no-such-dir/program", "x");
    // On Windows 2 is a missing file and 3 a missing directory; on POSIX systems a missing path is
    // 2 either way.
    EXPECT_TRUE(text == os_error_text(2) || text == os_error_text(3)) << text;
    EXPECT_TRUE(text.ends_with(" (os error 2)") || text.ends_with(" (os error 3)")) << text;
    EXPECT_FALSE(text.starts_with("OS Error")) << text;
}

// The working directory is never searched for a bare name.
TEST(ChildLaunchFailure, BareNameOnlyInTheWorkingDirectoryIsNotFound) {
    const std::filesystem::path directory =
        std::filesystem::temp_directory_path() / unique_marker("marrowfen-working-directory");
    std::filesystem::create_directories(directory);
    const std::string name = unique_marker("marrowfen-cwd-only");
#if defined(_WIN32)
    // The copy gets the extension while the launch uses the bare name, so a lookup that adds .exe
    // would find it here if it looked.
    std::filesystem::copy_file(TEST_CHILD, directory / (name + ".exe"));
#else
    std::filesystem::copy_file(TEST_CHILD, directory / name);
#endif
    const std::filesystem::path previous = std::filesystem::current_path();
    std::filesystem::current_path(directory);
    const std::string text = failure_of(name, "x");
    // The working directory is put back before the removal, since Windows does not delete a
    // directory in use as one, and before the check, so later tests start from the usual place.
    std::filesystem::current_path(previous);
    std::filesystem::remove_all(directory);
    EXPECT_EQ(text, "program not found");
}

#if !defined(_WIN32)
TEST(ChildLaunchFailure, ProgramsTheSystemRefusesGiveItsMessage) {
    const std::filesystem::path directory =
        std::filesystem::temp_directory_path() / unique_marker("marrowfen-refused");
    std::filesystem::create_directories(directory);
    const std::filesystem::path not_executable = directory / "not-executable";
    std::ofstream(not_executable) << "#!/bin/sh\n";
    // permissions() replaces the whole mode, which leaves no execute bit for anyone; without one,
    // even root is refused.
    std::filesystem::permissions(not_executable, std::filesystem::perms::owner_read);
    const std::filesystem::path garbage = directory / "garbage";
    // The temporary stream closes at the end of the statement. A file still open for writing would
    // be refused as busy instead.
    std::ofstream(garbage) << "neither a script nor a program\n";
    std::filesystem::permissions(garbage, std::filesystem::perms::owner_all);

    EXPECT_EQ(failure_of(not_executable.string(), "x"), "Permission denied (os error 13)");
    EXPECT_EQ(failure_of(directory.string(), "x"), "Permission denied (os error 13)");
    // The file may be executed but has no known format. execvp would pass such a file to /bin/sh,
    // so this text also shows that no shell steps in.
    EXPECT_EQ(failure_of(garbage.string(), "x"), "Exec format error (os error 8)");
    std::filesystem::remove_all(directory);
}
#endif

}  // namespace
}  // namespace marrowfen::hub
