// What capturing a child's standard error costs the child. The same child (tests/child, writing
// 5,000,000 lines of 24 bytes through buffered stdio) runs with its standard error in a pipe that
// cat drains, which is the floor any reader can reach, and launched through the hub, where the
// service reads and keeps the lines. Each run ends when the reader has everything: cat has ended,
// or the log ring holds the child's last line. The two runs of a round follow each other, in turns
// of order, so that both see the same machine.
//
//   capture_bench [rounds]      (default 9)
//
// The ratio is capture over cat pipe, per round; the median line shows the median of the rounds'
// ratios, the best line the ratio of the best times. The reader's CPU time is the bench process's
// own during a capture, which is mostly the service's reader thread.

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "service/hub/child/hub.hpp"
#include "service/hub/child/log_ring.hpp"

namespace {

using Clock = std::chrono::steady_clock;

constexpr long LINES = 5'000'000;
const std::string CHILD = TEST_CHILD_PATH;
const std::string CHILD_ARG = "lines:" + std::to_string(LINES);

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// User and system time of the bench process so far: during a capture that is the service's reader.
double own_cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& time) {
        return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) / 1e6;
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "capture_bench: %s\n", what.c_str());
    std::exit(1);
}

// Starts `argv` with the given descriptors as its 0, 1 and 2 (-1 keeps the bench's own).
pid_t spawn(std::vector<std::string> argv, int in, int out, int err) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const int sources[] = {in, out, err};
    for (int target = 0; target < 3; ++target) {
        if (sources[target] >= 0) posix_spawn_file_actions_adddup2(&actions, sources[target], target);
    }
    std::vector<char*> pointers;
    for (std::string& arg : argv) pointers.push_back(arg.data());
    pointers.push_back(nullptr);
    pid_t pid = -1;
    const int code = posix_spawnp(&pid, pointers[0], &actions, nullptr, pointers.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (code != 0) fail("cannot start " + argv[0]);
    return pid;
}

void wait_for(pid_t pid) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        fail("a child did not end well");
}

double into_cat() {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) fail("no pipe");
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null < 0) fail("no /dev/null");
    const pid_t cat = spawn({"cat"}, ends[0], null, -1);
    const Clock::time_point start = Clock::now();
    const pid_t child = spawn({CHILD, CHILD_ARG}, -1, -1, ends[1]);
    close(ends[0]);
    close(ends[1]);
    close(null);
    wait_for(child);
    wait_for(cat);
    return seconds_since(start);
}

std::string last_entry() {
    const std::string joined = marrowfen::hub::joined_text();
    if (joined.empty()) return {};
    const std::size_t end = joined.size() - 1;  // the last entry's LF
    const std::size_t before = end == 0 ? std::string::npos : joined.rfind('\n', end - 1);
    const std::size_t begin = before == std::string::npos ? 0 : before + 1;
    return joined.substr(begin, end - begin);
}

struct Capture {
    double seconds;
    double reader_cpu_seconds;
};

Capture into_capture(int round) {
    char last[32];
    std::snprintf(last, sizeof last, "%010ld 24-byte line", LINES);
    // The ring still ends with the last round's last line; this round's wait must not see it.
    marrowfen::hub::log_ring().push_line("capture round " + std::to_string(round));
    const double cpu_before = own_cpu_seconds();
    const Clock::time_point start = Clock::now();
    if (auto started = marrowfen::hub::start_child(CHILD, CHILD_ARG); !started) fail(started.error());
    while (last_entry() != last) {
        if (seconds_since(start) > 120) fail("the last line never reached the log ring");
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const Capture capture{seconds_since(start), own_cpu_seconds() - cpu_before};
    marrowfen::hub::stop_child();
    return capture;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
    std::printf("%ld lines of 24 bytes through stdio, %d rounds\n", LINES, rounds);
    std::printf("%-8s %12s %12s %8s %14s\n", "round", "cat pipe s", "capture s", "ratio", "reader cpu s");
    std::vector<double> floors;
    std::vector<double> captures;
    std::vector<double> ratios;
    std::vector<double> reader_cpu;
    for (int round = 1; round <= rounds; ++round) {
        const bool cat_first = round % 2 == 1;
        if (cat_first) floors.push_back(into_cat());
        const Capture capture = into_capture(round);
        if (!cat_first) floors.push_back(into_cat());
        captures.push_back(capture.seconds);
        ratios.push_back(captures.back() / floors.back());
        reader_cpu.push_back(capture.reader_cpu_seconds);
        std::printf("%-8d %12.3f %12.3f %8.3f %14.3f\n", round, floors.back(), captures.back(), ratios.back(),
                    reader_cpu.back());
        std::fflush(stdout);
    }
    std::printf("%-8s %12.3f %12.3f %8.3f %14.3f\n", "median", median(floors), median(captures),
                median(ratios), median(reader_cpu));
    const double best_floor = *std::min_element(floors.begin(), floors.end());
    const double best_capture = *std::min_element(captures.begin(), captures.end());
    std::printf("%-8s %12.3f %12.3f %8.3f %14.3f\n", "best", best_floor, best_capture,
                best_capture / best_floor, *std::min_element(reader_cpu.begin(), reader_cpu.end()));
    return 0;
}
