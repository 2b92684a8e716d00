/*
 * Checks how a program name becomes the path to launch, under Windows rules and under POSIX rules,
 * without touching the real disk. Each resolver gets the name, the places to search and a
 * predicate that says whether a file exists; here the predicate comes from a fake that also logs
 * the questions. Tables of cases check the result, while separate tests check the log, since the
 * order and number of probes do not show in a result. The functions that split a PATH value into
 * directories are tested on their own as well.
 */
#include "service/hub/child/program_search.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace marrowfen::hub {
namespace {

// Turns success and failure into one string, so that a table needs a single expected column for
// both. A failure reads "error: " plus its message.
std::string text_of(const Result<std::string, LaunchError>& outcome) {
    if (!outcome) return "error: " + outcome.error().text;
    return *outcome;
}

// A file system of the names given, which records every name asked about, in order.
struct FakeFiles {
    // Matched exactly, including case and separators, so a resolver has to build the very spelling
    // listed here.
    std::set<std::string> names;
    // Misses and repeats are logged too, so a directory searched twice would show up as a second
    // entry.
    std::vector<std::string> asked;

    // The returned function holds a pointer to this object, which therefore has to stay alive and
    // in place while a resolver uses it.
    ExistsTest test() {
        return [this](const std::string& name) {
            asked.push_back(name);
            return names.count(name) > 0;
        };
    }
};

// The service lives in C:\svc; the system and Windows directories follow, then PATH.
const SearchPlaces WINDOWS_PLACES{{R"(C:\svc)", R"(C:\Windows\system32)", R"(C:\Windows)"},
                                  R"(C:\tools;"C:\quoted;dir";;D:\bin\)"};

// The files are the only names that exist for the case, and expected is compared with the output
// of text_of, so it holds either a path or an error text.
struct WindowsCase {
    const char* name;
    std::string path;
    std::set<std::string> files;
    std::string expected;
};

TEST(ResolveProgramWindows, ExplicitPaths) {
    const std::string no_name = "error: program path has no file name";
    // This text applies to explicit paths; a bare name holding a NUL is expected to fail with a
    // different message, as the table of bare names shows.
    const std::string nul = "error: strings passed to WinAPI cannot contain NULs";
    const WindowsCase cases[] = {
        {"empty", "", {}, no_name},
        {"ends with backslash", R"(C:\dir\)", {}, no_name},
        {"ends with slash", "C:/dir/", {}, no_name},
        {"exe kept", R"(C:\a\tool.exe)", {}, R"(C:\a\tool.exe)"},
        {"exe in any case kept", R"(C:\a\tool.ExE)", {}, R"(C:\a\tool.ExE)"},
        {"exe appended when it exists", R"(C:\a\tool)", {R"(C:\a\tool.exe)"}, R"(C:\a\tool.exe)"},
        {"unchanged when no exe exists", R"(C:\a\tool)", {}, R"(C:\a\tool)"},
        {"script unchanged", R"(C:\a\run.cmd)", {R"(C:\a\run.cmd)"}, R"(C:\a\run.cmd)"},
        {"relative", R"(.\tool)", {R"(.\tool.exe)"}, R"(.\tool.exe)"},
        {"forward slash counts", "sub/tool", {}, "sub/tool"},
        {"nul", std::string("C:\\a\\t\0ol", 9), {}, nul},
    };
    for (const auto& c : cases) {
        FakeFiles files{c.files, {}};
        EXPECT_EQ(text_of(resolve_program_windows(c.path, WINDOWS_PLACES, files.test())), c.expected)
            << c.name;
    }
}

// The result alone could not show this, as the path comes back unchanged whether or not the disk
// was asked.
TEST(ResolveProgramWindows, ExeOnAnExplicitPathIsNeverProbed) {
    FakeFiles files;
    (void)resolve_program_windows(R"(C:\a\tool.exe)", WINDOWS_PLACES, files.test());
    EXPECT_TRUE(files.asked.empty());
}

// Several cases list two matching files, so that the result reveals which place wins. A name
// without a dot is looked up only with .exe added, so an existing C:\svc\tool is not a match,
// while run.cmd is taken as it is even though run.cmd.exe exists beside it.
TEST(ResolveProgramWindows, BareNames) {
    const WindowsCase cases[] = {
        {"exe dir first",
         "tool",
         {R"(C:\svc\tool.exe)", R"(C:\Windows\system32\tool.exe)"},
         R"(C:\svc\tool.exe)"},
        {"system dir before windows dir",
         "tool",
         {R"(C:\Windows\system32\tool.exe)", R"(C:\Windows\tool.exe)"},
         R"(C:\Windows\system32\tool.exe)"},
        {"windows dir before PATH",
         "tool",
         {R"(C:\Windows\tool.exe)", R"(C:\tools\tool.exe)"},
         R"(C:\Windows\tool.exe)"},
        {"quoted PATH entry", "tool", {R"(C:\quoted;dir\tool.exe)"}, R"(C:\quoted;dir\tool.exe)"},
        {"PATH entry with a trailing backslash", "tool", {R"(D:\bin\tool.exe)"}, R"(D:\bin\tool.exe)"},
        {"a dot keeps the name",
         "run.cmd",
         {R"(C:\tools\run.cmd)", R"(C:\tools\run.cmd.exe)"},
         R"(C:\tools\run.cmd)"},
        {"a dot anywhere keeps the name", "a.b", {R"(C:\svc\a.b)"}, R"(C:\svc\a.b)"},
        {"no dot gets exe only", "tool", {R"(C:\svc\tool)"}, "error: program not found"},
        {"the working directory is not searched",
         "tool",
         {"tool.exe", R"(.\tool.exe)"},
         "error: program not found"},
        {"nowhere", "tool", {}, "error: program not found"},
        {"nul", std::string("to\0ol", 5), {}, "error: nul byte found in provided data"},
    };
    for (const auto& c : cases) {
        FakeFiles files{c.files, {}};
        EXPECT_EQ(text_of(resolve_program_windows(c.path, WINDOWS_PLACES, files.test())), c.expected)
            << c.name;
    }
}

// With no files present the search cannot stop early, so the log shows every probe. Three
// directories and three usable PATH entries make six; the empty entry between two semicolons adds
// none.
TEST(ResolveProgramWindows, SearchesEachDirectoryOnceInOrder) {
    FakeFiles files;
    (void)resolve_program_windows("tool", WINDOWS_PLACES, files.test());
    const std::vector<std::string> expected = {
        R"(C:\svc\tool.exe)",   R"(C:\Windows\system32\tool.exe)", R"(C:\Windows\tool.exe)",
        R"(C:\tools\tool.exe)", R"(C:\quoted;dir\tool.exe)",       R"(D:\bin\tool.exe)",
    };
    EXPECT_EQ(files.asked, expected);
}

TEST(ResolveProgramWindows, WithoutPathVariableOnlyTheDirectories) {
    FakeFiles files;
    // Covers two edge cases as well: an empty directory is skipped instead of yielding a bare
    // \tool.exe, and a trailing backslash is not doubled.
    const SearchPlaces places{{R"(C:\svc\)", "", R"(C:\Windows)"}, std::nullopt};
    EXPECT_EQ(text_of(resolve_program_windows("tool", places, files.test())), "error: program not found");
    const std::vector<std::string> expected = {R"(C:\svc\tool.exe)", R"(C:\Windows\tool.exe)"};
    EXPECT_EQ(files.asked, expected);
}

// A quote switches the special meaning of semicolons off or on and is itself dropped, even in the
// middle of an entry: C:\"x;y"\z is one entry, C:\x;y\z. A quote left open lasts to the end of the
// value, and a quoted empty entry is dropped like an unquoted one.
TEST(SplitWindowsPathVariable, QuotesToggleAndEmptiesGo) {
    const struct {
        std::string value;
        std::vector<std::string> entries;
    } cases[] = {
        {"", {}},
        {";;;", {}},
        {R"(C:\a;C:\b)", {R"(C:\a)", R"(C:\b)"}},
        {R"(;C:\a;;C:\b;)", {R"(C:\a)", R"(C:\b)"}},
        {R"("C:\a;b";C:\c)", {R"(C:\a;b)", R"(C:\c)"}},
        {R"(C:\"x;y"\z)", {R"(C:\x;y\z)"}},
        {R"("";C:\a)", {R"(C:\a)"}},
        {R"("C:\open;quote)", {R"(C:\open;quote)"}},
        {R"(C:\Program Files\x)", {R"(C:\Program Files\x)"}},
    };
    for (const auto& c : cases) EXPECT_EQ(split_windows_path_variable(c.value), c.entries) << c.value;
}

// The executable's directory, then the confstr(_CS_PATH) directories.
const SearchPlaces POSIX_PLACES{{"/opt/svc", "/bin", "/usr/bin"}, "/usr/local/bin::/home/u/bin/:"};

// A slash anywhere marks a path, which is returned without a search; a backslash does not. The NUL
// cases give the string's length explicitly, since a plain literal would end at the NUL. In the
// second of them /bin/e exists, so a name cut short at the NUL would be found instead of refused.
TEST(ResolveProgramPosix, Rules) {
    const struct {
        const char* name;
        std::string path;
        std::set<std::string> files;
        std::string expected;
    } cases[] = {
        {"empty", "", {}, "error: program path has no file name"},
        {"ends with slash", "/usr/bin/", {}, "error: program path has no file name"},
        {"absolute unchanged", "/usr/bin/env", {}, "/usr/bin/env"},
        {"relative unchanged", "./tool", {}, "./tool"},
        {"nul in a path", std::string("/bin/e\0nv", 9), {}, "error: nul byte found in provided data"},
        {"nul in a name", std::string("e\0nv", 4), {"/bin/e"}, "error: nul byte found in provided data"},
        {"exe dir first", "tool", {"/opt/svc/tool", "/bin/tool"}, "/opt/svc/tool"},
        {"system dirs in order", "tool", {"/usr/bin/tool", "/bin/tool"}, "/bin/tool"},
        {"system dirs before PATH", "tool", {"/usr/local/bin/tool", "/usr/bin/tool"}, "/usr/bin/tool"},
        {"PATH entry with a trailing slash", "tool", {"/home/u/bin/tool"}, "/home/u/bin/tool"},
        {"no exe appended", "tool", {"/bin/tool.exe"}, "error: program not found"},
        {"backslash is an ordinary character", R"(a\b)", {R"(/bin/a\b)"}, R"(/bin/a\b)"},
        {"the working directory is not searched", "tool", {"tool", "./tool"}, "error: program not found"},
        {"nowhere", "tool", {}, "error: program not found"},
    };
    for (const auto& c : cases) {
        FakeFiles files{c.files, {}};
        EXPECT_EQ(text_of(resolve_program_posix(c.path, POSIX_PLACES, files.test())), c.expected) << c.name;
    }
}

TEST(ResolveProgramPosix, SearchesEachDirectoryOnceInOrderAndPathsNotAtAll) {
    FakeFiles files;
    (void)resolve_program_posix("tool", POSIX_PLACES, files.test());
    const std::vector<std::string> expected = {"/opt/svc/tool", "/bin/tool", "/usr/bin/tool",
                                               "/usr/local/bin/tool", "/home/u/bin/tool"};
    EXPECT_EQ(files.asked, expected);

    // Cleared so that the check below sees only the probes of the second call.
    files.asked.clear();
    (void)resolve_program_posix("./tool", POSIX_PLACES, files.test());
    EXPECT_TRUE(files.asked.empty());
}

// Unlike in the Windows splitter, a double quote is an ordinary character here and stays in the
// entry.
TEST(SplitPosixPathVariable, EmptiesGo) {
    const struct {
        std::string value;
        std::vector<std::string> entries;
    } cases[] = {
        {"", {}},
        {":::", {}},
        {"/bin:/usr/bin", {"/bin", "/usr/bin"}},
        {":/bin::/usr/bin:", {"/bin", "/usr/bin"}},
        {"/with space:/x\"y", {"/with space", "/x\"y"}},
    };
    for (const auto& c : cases) EXPECT_EQ(split_posix_path_variable(c.value), c.entries) << c.value;
}

}  // namespace
}  // namespace marrowfen::hub
