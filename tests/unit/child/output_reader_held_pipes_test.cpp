// Children that leave helper processes behind holding their standard error. Such a pipe stays
// open after its child has been stopped and goes on being read, so the helpers' lines reach the
// log ring; it may cost the service a descriptor, but never a thread.

#include <gtest/gtest.h>

#if defined(_WIN32)
#include <windows.h>
// After windows.h, which it needs.
#include <tlhelp32.h>
#else
#include <dirent.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#endif

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "service/hub/child/hub.hpp"
#include "support/child_test_support.hpp"

namespace marrowfen::hub {
namespace {

using namespace child_testing;

constexpr int STARTS = 10;

#if defined(_WIN32)

std::optional<long> thread_count() {
    const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return std::nullopt;
    long count = 0;
    THREADENTRY32 entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
        if (entry.th32OwnerProcessID == GetCurrentProcessId()) ++count;
    }
    CloseHandle(snapshot);
    return count;
}

// The system's own handles come and go in every process: their count tells nothing here.
std::optional<long> descriptor_count() { return std::nullopt; }

#else

std::optional<long> entries_of(const char* directory) {
    DIR* listing = opendir(directory);
    if (listing == nullptr) return std::nullopt;
    long count = 0;
    while (const dirent* entry = readdir(listing)) {
        if (entry->d_name[0] != '.') ++count;
    }
    closedir(listing);
    return count;
}

std::optional<long> thread_count() { return entries_of("/proc/self/task"); }
std::optional<long> descriptor_count() {
    std::optional<long> count = entries_of("/proc/self/fd");
    if (count) --*count;  // the one that lists them
    return count;
}

#endif

// The helpers the test children leave behind: each is killed, and its end waited for, when the
// test ends, however it ends. On Linux this process is their subreaper meanwhile, so that the
// orphaned helpers become its children and are reaped here.
class Helpers {
public:
    Helpers() {
#if !defined(_WIN32)
        prctl(PR_SET_CHILD_SUBREAPER, 1);
#endif
    }
    ~Helpers() {
        (void)kill_all();
#if !defined(_WIN32)
        prctl(PR_SET_CHILD_SUBREAPER, 0);
#endif
    }
    Helpers(const Helpers&) = delete;
    Helpers& operator=(const Helpers&) = delete;

    void add(unsigned long pid) { pids_.push_back(pid); }

    // How many helpers were killed and seen to end.
    std::size_t kill_all() {
        // Reaps the last parent, so that every helper is an orphan by now.
        stop_child();
        std::size_t ended = 0;
        for (const unsigned long pid : pids_) {
#if defined(_WIN32)
            const HANDLE process =
                OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
            if (process == nullptr) continue;
            TerminateProcess(process, 1);
            if (WaitForSingleObject(process,
                                    static_cast<DWORD>(std::chrono::milliseconds(HANG_GUARD).count())) ==
                WAIT_OBJECT_0)
                ++ended;
            CloseHandle(process);
#else
            kill(static_cast<pid_t>(pid), SIGKILL);
            int status = 0;
            if (waitpid(static_cast<pid_t>(pid), &status, 0) == static_cast<pid_t>(pid)) ++ended;
#endif
        }
        pids_.clear();
        return ended;
    }

private:
    std::vector<unsigned long> pids_;
};

// Waits until the ring holds "<marker> <what>" for every marker; returns the markers still
// missing then.
std::vector<std::string> missing_lines(const RingCursor& cursor, const std::vector<std::string>& markers,
                                       const std::string& what) {
    std::vector<std::string> missing;
    eventually([&] {
        const std::vector<std::string> lines = cursor.lines();
        missing.clear();
        for (const std::string& marker : markers) {
            if (std::find(lines.begin(), lines.end(), marker + " " + what) == lines.end())
                missing.push_back(marker);
        }
        return missing.empty();
    });
    return missing;
}

TEST(HeldPipes, CostNoThreadAndAreStillRead) {
    Helpers helpers;
    const RingCursor cursor;
    // The reader thread lives as long as the process: it exists once a first child has been read.
    const std::string first = unique_marker("first child");
    ASSERT_EQ(start_failure(TEST_CHILD, "write:" + hex(first + "\n")), std::nullopt);
    ASSERT_TRUE(cursor.wait_for_prefix(first));
    stop_child();
    const std::optional<long> threads_before = thread_count();
    const std::optional<long> descriptors_before = descriptor_count();

    std::vector<std::string> markers;
    for (int i = 0; i < STARTS; ++i) {
        markers.push_back(unique_marker("held pipe"));
        ASSERT_EQ(start_failure(TEST_CHILD, "helper:" + markers.back()), std::nullopt);
        const std::string left = markers.back() + " left pid ";
        const std::optional<std::string> line = cursor.wait_for_prefix(left);
        ASSERT_TRUE(line.has_value()) << markers.back();
        helpers.add(std::stoul(line->substr(left.size())));
    }
    stop_child();
    // Each helper writes once its parent has ended, through a pipe that only the helper holds now.
    EXPECT_EQ(missing_lines(cursor, markers, "helper line"), std::vector<std::string>{});

    // At most as many as before: threads that earlier tests left may still be ending, and the
    // system may run a short-lived thread of its own in this process (Wine does).
    const auto no_more_threads = [&] { return thread_count() <= threads_before; };
    if (threads_before) {
        EXPECT_TRUE(eventually(no_more_threads))
            << thread_count().value_or(-1) << " threads with " << STARTS << " pipes held by helpers, "
            << *threads_before << " before";
    }
    if (descriptors_before) {
        EXPECT_LE(descriptor_count(), *descriptors_before + STARTS);
    }

    // Once the helpers are gone, each pipe ends with its own partial line, and its descriptor is closed.
    EXPECT_EQ(helpers.kill_all(), static_cast<std::size_t>(STARTS));
    EXPECT_EQ(missing_lines(cursor, markers, "helper tail"), std::vector<std::string>{});
    if (descriptors_before) {
        EXPECT_TRUE(eventually([&] { return descriptor_count() <= descriptors_before; }))
            << descriptor_count().value_or(-1) << " descriptors, " << *descriptors_before << " before";
    }
    if (!threads_before) GTEST_SKIP() << "this system does not list the threads of a process";
    EXPECT_TRUE(eventually(no_more_threads))
        << thread_count().value_or(-1) << " threads, " << *threads_before << " before";
}

}  // namespace
}  // namespace marrowfen::hub
