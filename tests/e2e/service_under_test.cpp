#include "service_under_test.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

extern char** environ;

namespace marrowfen::e2e {
namespace {

// Throws when the variable is missing, so a badly set up run names the variable instead of failing
// later on an empty path.
std::string environment(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) throw std::runtime_error(std::string(name) + " is not set");
    return value;
}

// A file that cannot be opened gives an empty string, not an error. The polling in start() and the
// /proc readers rely on this: a missing file looks like one without the text they search for.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The pid keeps test programs that run side by side apart. Within one program the same stem gives
// the same path, so a later use overwrites the earlier file.
std::string temp_path(const std::string& stem) {
    return "/tmp/marrowfen-e2e-" + std::to_string(::getpid()) + "-" + stem;
}

// The Linux build under tools/local-service-manager.
class LinuxService final : public ServiceUnderTest {
public:
    bool is_windows() const override { return false; }

    std::optional<std::string> start() override {
        std::string service = environment("MARROWFEN_SERVICE");
        std::string manager = environment("MARROWFEN_MANAGER");
        out_path_ = temp_path("manager.out");
        pid_path_ = temp_path("service.pid");
        std::remove(pid_path_.c_str());
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, 2, (out_path_ + ".err").c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        std::vector<std::string> words;
        if (!limits_.empty()) words = {"prlimit", limits_, "--"};
        limits_.clear();
        if (!environment_.empty()) words.push_back("env");
        for (auto& assignment : environment_) words.push_back(std::move(assignment));
        environment_.clear();
        for (const auto& word : {manager, std::string("--timeout"), std::string("20"),
                                 std::string("--pid-file"), pid_path_, service})
            words.push_back(word);
        std::vector<char*> argv;
        for (auto& word : words) argv.push_back(word.data());
        argv.push_back(nullptr);
        int spawned = posix_spawnp(&manager_pid_, words[0].c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (spawned != 0) return "cannot start the local service manager";
        for (int i = 0; i < 400; ++i) {
            if (read_file(out_path_).find("is running") != std::string::npos) {
                service_pid_ = std::atoi(read_file(pid_path_).c_str());
                return std::nullopt;
            }
            int status = 0;
            if (::waitpid(manager_pid_, &status, WNOHANG) == manager_pid_) {
                manager_pid_ = -1;
                return "the service ended before it was running: " + read_file(out_path_ + ".err");
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return "the service did not report running in time";
    }

    // The signal goes to the service, but the wait is for the manager, since that is this
    // program's child. The result is therefore the manager's exit status, or -1 when there is
    // nothing to stop.
    int stop() override {
        if (manager_pid_ <= 0) return -1;
        ::kill(service_pid_, SIGTERM);
        int status = 0;
        ::waitpid(manager_pid_, &status, 0);
        manager_pid_ = -1;
        // A death by signal is given as the shell does it: signal 9 becomes 137.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    bool process_alive() override {
        if (service_pid_ <= 0) return false;
        std::string state = read_file("/proc/" + std::to_string(service_pid_) + "/stat");
        // The line reads like "123 (name) S 1 ...". The name may itself contain brackets, so the
        // last one is searched for, and the state letter stands two places after it. Z is a
        // process that has ended but has not been reaped, which counts as dead.
        auto close = state.rfind(')');
        return close != std::string::npos && close + 2 < state.size() && state[close + 2] != 'Z';
    }

    std::optional<int> thread_count() override {
        std::string status = read_file("/proc/" + std::to_string(service_pid_) + "/status");
        auto at = status.find("\nThreads:");
        if (at == std::string::npos) return std::nullopt;
        // "\nThreads:" is 9 characters long, and atoi skips the blanks before the number. The
        // leading newline ties the match to the start of a line.
        return std::atoi(status.c_str() + at + 9);
    }

    std::optional<long> resident_kib() override {
        std::string status = read_file("/proc/" + std::to_string(service_pid_) + "/status");
        auto at = status.find("\nVmRSS:");
        if (at == std::string::npos) return std::nullopt;
        return std::atol(status.c_str() + at + 7);
    }

    // The limits stay text because the kernel may write "unlimited" in place of a number.
    std::optional<std::pair<std::string, std::string>> descriptor_limits() override {
        std::istringstream limits(read_file("/proc/" + std::to_string(service_pid_) + "/limits"));
        for (std::string line; std::getline(limits, line);) {
            if (!line.starts_with("Max open files")) continue;
            std::istringstream fields(line.substr(std::string_view("Max open files").size()));
            std::string soft;
            std::string hard;
            fields >> soft >> hard;
            return std::pair{soft, hard};
        }
        return std::nullopt;
    }

    // The arguments are left unquoted on purpose of splitting: "--help extra arguments" reaches
    // the service as three words.
    ProgramRun run_outside_manager(const std::string& arguments) override {
        return run_command("env -u NOTIFY_SOCKET " + shell_quote(environment("MARROWFEN_SERVICE")) + " " +
                           arguments);
    }

    std::string test_child() const override { return environment("MARROWFEN_TEST_CHILD"); }

    ProgramRun start_second_instance() override {
        return run_command(shell_quote(environment("MARROWFEN_MANAGER")) + " --timeout 20 " +
                           shell_quote(environment("MARROWFEN_SERVICE")));
    }

    // Code 4 becomes SIGHUP and every other code SIGUSR1. A signal brings no answer back, hence
    // the empty result.
    std::optional<unsigned long> send_control(unsigned long windows_code) override {
        ::kill(service_pid_, windows_code == 4 ? SIGHUP : SIGUSR1);
        return std::nullopt;
    }

    // The first value tells whether the signal could be sent, standing in for a tool's exit
    // status; the second comes from stop(), which waits for the manager.
    std::pair<int, int> stop_with_manager_tool() override {
        int killed = ::kill(service_pid_, SIGTERM);
        return {killed == 0 ? 0 : 1, stop()};
    }

    bool kill_at_once() override {
        if (manager_pid_ <= 0) return false;
        ::kill(service_pid_, SIGKILL);
        // Called to reap the manager; its exit status is dropped.
        stop();
        return true;
    }

    void limit_next_start(const std::string& prlimit_options) override { limits_ = prlimit_options; }
    void environment_for_next_start(std::vector<std::string> assignments) override {
        environment_ = std::move(assignments);
    }

    std::optional<int> pid() const override {
        if (service_pid_ <= 0) return std::nullopt;
        return service_pid_;
    }

    // Asks without waiting. The status can be fetched once: the manager is reaped by then, so
    // later calls give nothing and stop() returns -1.
    std::optional<int> exit_status_if_ended() override {
        if (manager_pid_ <= 0) return std::nullopt;
        int status = 0;
        if (::waitpid(manager_pid_, &status, WNOHANG) != manager_pid_) return std::nullopt;
        manager_pid_ = -1;  // nothing left to stop
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    std::string standard_error() const override { return read_file(out_path_ + ".err"); }

    ~LinuxService() override {
        if (manager_pid_ > 0) stop();
    }

private:
    std::string limits_;
    std::vector<std::string> environment_;
    pid_t manager_pid_ = -1;
    // Not reset by stop(), so process_alive() can still look up the process that was stopped.
    pid_t service_pid_ = -1;
    std::string out_path_;
    std::string pid_path_;
};

// A Linux path as Wine's Z: drive shows it.
std::string windows_path(const std::string& path) {
    std::string out = "Z:";
    // /tmp/a.exe becomes Z:\tmp\a.exe.
    for (char c : path) out += c == '/' ? '\\' : c;
    return out;
}

// Runs a Wine command line. Now and then, under load, Wine's loader cannot start the program at
// all and falls back to ShellExecuteEx, which fails too: the program never ran, so it is run again.
ProgramRun run_wine(const std::string& command_line) {
    ProgramRun run;
    for (int attempt = 0; attempt < 3; ++attempt) {
        run = run_command(command_line);
        if (run.err.find("ShellExecuteEx failed") == std::string::npos) return run;
        std::fprintf(stderr, "Wine could not start '%s', trying again: %s\n", command_line.c_str(),
                     run.err.c_str());
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    // After three failed attempts the caller gets the last run and sees its exit code and error
    // text.
    return run;
}

// The Windows exe under Wine's service manager.
class WineService final : public ServiceUnderTest {
public:
    static constexpr const char* NAME = "MarrowfenHelperService";

    bool is_windows() const override { return true; }

    std::optional<std::string> start() override {
        std::string exe = windows_path(environment("MARROWFEN_SERVICE"));
        run_wine(std::string("wine sc delete ") + NAME);
        // A new prefix now and then registers nothing on its first create while reporting success:
        // the service is created again until the manager knows it.
        bool known = false;
        for (int attempt = 0; attempt < 3 && !known; ++attempt) {
            ProgramRun created =
                run_wine(std::string("wine sc create ") + NAME + " binPath= " + shell_quote(exe));
            if (created.exit_code != 0) return "sc create failed: " + created.out + created.err;
            ProgramRun queried = run_wine(std::string("wine sc query ") + NAME);
            known = queried.exit_code == 0 && queried.out.find(NAME) != std::string::npos;
            if (!known)
                std::fprintf(stderr, "sc query does not know the created service: %s\n", queried.out.c_str());
        }
        if (!known)
            return std::string("sc create reported success three times, and sc query knows no service");
        ProgramRun started = run_wine(std::string("wine sc start ") + NAME);
        if (started.exit_code != 0) return "sc start failed: " + started.out + started.err;
        ProgramRun running = svcctl("wait 4 30");
        if (running.exit_code != 0) return "the service did not reach RUNNING: " + running.out;
        running_ = true;
        return std::nullopt;
    }

    int stop() override {
        if (!running_) return -1;
        // Cleared first, so neither a second call nor the destructor stops the service again.
        running_ = false;
        ProgramRun stopped = svcctl("stop-and-wait");
        auto at = stopped.out.find("exit_code=");
        // "exit_code=" is 10 characters long; without that field the code is -1.
        int code = at == std::string::npos ? -1 : std::atoi(stopped.out.c_str() + at + 10);
        run_wine(std::string("wine sc delete ") + NAME);
        return code;
    }

    // Goes by the state the manager reports, 4 being RUNNING. The blank after the digit keeps a
    // longer number from matching.
    bool process_alive() override { return svcctl("query").out.find("state=4 ") != std::string::npos; }

    // Empty results here and below tell a test that the value cannot be had under Wine, so it can
    // leave that check out.
    std::optional<int> thread_count() override { return std::nullopt; }
    std::optional<std::pair<std::string, std::string>> descriptor_limits() override { return std::nullopt; }
    std::optional<long> resident_kib() override { return std::nullopt; }

    ProgramRun run_outside_manager(const std::string& arguments) override {
        return run_wine("wine " + shell_quote(environment("MARROWFEN_SERVICE")) + " " + arguments);
    }

    std::string test_child() const override { return windows_path(environment("MARROWFEN_TEST_CHILD")); }

    ProgramRun start_second_instance() override {
        // A second service of the same binary under another name.
        std::string exe = windows_path(environment("MARROWFEN_SERVICE"));
        const std::string second = "MarrowfenHelperServiceSecond";
        run_wine("wine sc delete " + second);
        run_wine("wine sc create " + second + " binPath= " + shell_quote(exe));
        ProgramRun started = run_wine("wine sc start " + second);
        // The process ends right after its running report; Wine's manager may not notice.
        std::string svcctl_second = "wine " + shell_quote(environment("MARROWFEN_SVCCTL")) + " " + second;
        bool ended = false;
        for (int i = 0; i < 100 && !ended; ++i) {
            ProgramRun alive = run_wine(svcctl_second + " process-alive");
            // Either sign is enough: the process is gone, or the manager reports state 1, STOPPED.
            ended = alive.out.find("alive=0") != std::string::npos ||
                    run_wine(svcctl_second + " query").out.find("state=1 ") != std::string::npos;
            if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        // The stop matters when the loop ran out with the second service still up; the delete then
        // removes its registration.
        run_wine("wine sc stop " + second);
        run_wine("wine sc delete " + second);
        // Under the service manager its standard error goes nowhere, so only the end is seen.
        return {ended ? 1 : 0, started.out, started.err};
    }

    std::optional<unsigned long> send_control(unsigned long windows_code) override {
        // Under a loaded Wine, svcctl now and then ends before it has reached the manager, with no
        // answer line at all. That is no answer of the service's, so it is tried again.
        for (int attempt = 0; attempt < 3; ++attempt) {
            ProgramRun sent = svcctl("control " + std::to_string(windows_code));
            auto at = sent.out.find("result=");
            if (at != std::string::npos) return std::strtoul(sent.out.c_str() + at + 7, nullptr, 10);
            std::fprintf(stderr, "svcctl control %lu gave no answer (exit %d): %s%s\n", windows_code,
                         sent.exit_code, sent.out.c_str(), sent.err.c_str());
        }
        return std::nullopt;
    }

    std::pair<int, int> stop_with_manager_tool() override {
        running_ = false;
        ProgramRun stopped = run_wine(std::string("wine sc stop ") + NAME);
        // The stop tool may return before the service has ended, so the exit code is read only
        // after the wait for state 1, STOPPED.
        ProgramRun status = svcctl("wait 1 30");
        auto at = status.out.find("win32_exit=");
        int exit_code = at == std::string::npos ? -1 : std::atoi(status.out.c_str() + at + 11);
        run_wine(std::string("wine sc delete ") + NAME);
        // If that wait fails the exit code is given as -1, whatever the output held.
        return {stopped.exit_code, status.exit_code == 0 ? exit_code : -1};
    }

    // False tells the caller that nothing was killed.
    bool kill_at_once() override { return false; }

    void limit_next_start(const std::string&) override {}
    void environment_for_next_start(std::vector<std::string>) override {}
    std::optional<int> pid() const override { return std::nullopt; }
    std::optional<int> exit_status_if_ended() override { return std::nullopt; }
    std::string standard_error() const override { return {}; }

    // Runs one verb of our service control client.
    ProgramRun svcctl(const std::string& verb) const {
        return run_wine("wine " + shell_quote(environment("MARROWFEN_SVCCTL")) + " " + NAME + " " + verb);
    }

    ~WineService() override {
        if (running_) stop();
    }

private:
    bool running_ = false;
};

}  // namespace

// Inside single quotes the shell leaves everything but the quote itself alone, so a quote closes
// the string, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string shell_quote(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// Standard input comes from /dev/null, so a program that reads it meets the end of file instead of
// hanging the test. Both output files have fixed names within one test program, so calls must not
// overlap.
ProgramRun run_command(const std::string& command_line) {
    std::string out = temp_path("cmd.out");
    std::string err = temp_path("cmd.err");
    int status = std::system((command_line + " >" + out + " 2>" + err + " </dev/null").c_str());
    ProgramRun run;
    // -1 stands for a shell that could not be started or did not exit normally.
    run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.out = read_file(out);
    run.err = read_file(err);
    std::remove(out.c_str());
    std::remove(err.c_str());
    return run;
}

std::unique_ptr<ServiceUnderTest> ServiceUnderTest::from_environment() {
    // Any value other than "wine" selects Linux, but the variable must be set, or environment()
    // throws.
    if (environment("MARROWFEN_E2E_TARGET") == "wine") return std::make_unique<WineService>();
    return std::make_unique<LinuxService>();
}

std::unique_ptr<ServiceUnderTest> ServiceUnderTest::linux_build() { return std::make_unique<LinuxService>(); }

}  // namespace marrowfen::e2e
