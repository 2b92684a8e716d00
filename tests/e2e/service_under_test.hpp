#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace marrowfen::e2e {

// What a program run printed and how it ended.
struct ProgramRun {
    int exit_code = -1;
    std::string out;
    std::string err;
};

// Runs a shell command line, capturing both streams.
ProgramRun run_command(const std::string& command_line);

// `text` as one word of a POSIX shell's command line.
std::string shell_quote(const std::string& text);

// The service binary under its platform's service manager: the Linux build under our local
// service manager, or the Windows exe under Wine's. The suite is written once against this.
class ServiceUnderTest {
public:
    virtual ~ServiceUnderTest() = default;

    // The one chosen by MARROWFEN_E2E_TARGET ("linux" or "wine").
    static std::unique_ptr<ServiceUnderTest> from_environment();
    // The Linux build under the local service manager, whatever MARROWFEN_E2E_TARGET says (the
    // stress suite's). Both read MARROWFEN_SERVICE, MARROWFEN_MANAGER and MARROWFEN_TEST_CHILD.
    static std::unique_ptr<ServiceUnderTest> linux_build();

    virtual bool is_windows() const = 0;
    // Starts the service and waits until its manager sees it running; the diagnostic on failure.
    virtual std::optional<std::string> start() = 0;
    // Sends Stop and waits for the process to end; its exit code.
    virtual int stop() = 0;
    // True while the service's process lives.
    virtual bool process_alive() = 0;
    // Sends a control other than Stop. Windows: the control code, and the handler's answer.
    // Linux: a signal a manager may send instead (SIGHUP, then SIGUSR1 for further codes), which
    // has no answer to see.
    virtual std::optional<unsigned long> send_control(unsigned long windows_code) = 0;
    // Stops with the platform's everyday tool (sc stop, or SIGTERM as systemctl sends it) and
    // waits for the stopped state; the tool's exit status and the service's exit code.
    virtual std::pair<int, int> stop_with_manager_tool() = 0;
    // Ends the service's process at once, as a crash would (SIGKILL), and waits for it; false where
    // the platform's test setup has no such end.
    virtual bool kill_at_once() = 0;
    // How many threads the service's process runs, where the platform lets us count them.
    virtual std::optional<int> thread_count() = 0;
    // The service process's soft and hard limits of open descriptors, where the platform has them.
    virtual std::optional<std::pair<std::string, std::string>> descriptor_limits() = 0;
    // The service process's resident memory in KiB, where the platform shows it.
    virtual std::optional<long> resident_kib() = 0;
    // Runs the binary outside any service manager, with the given arguments.
    virtual ProgramRun run_outside_manager(const std::string& arguments) = 0;
    // The test child program, written as the service must be told to start it.
    virtual std::string test_child() const = 0;
    // Starts a second copy of the service process while the first runs (the port is then taken);
    // how it ended and what it wrote to standard error.
    virtual ProgramRun start_second_instance() = 0;

    // Linux: prlimit(1) options ("--nofile=1024:1024") that the next start() applies to the
    // service manager, and so to the service it starts. Ignored under Wine.
    virtual void limit_next_start(const std::string& prlimit_options) = 0;
    // Linux: environment assignments ("NAME=value") that the next start() adds for the service
    // manager, and so for the service it starts. Ignored under Wine.
    virtual void environment_for_next_start(std::vector<std::string> assignments) = 0;
    // The service's process id, where the platform's test setup knows it.
    virtual std::optional<int> pid() const = 0;
    // The service's exit status once its process has ended on its own (128 + signal for a
    // signal), as its manager reports it; nothing while it runs or where the platform cannot tell.
    virtual std::optional<int> exit_status_if_ended() = 0;
    // What the service has written to standard error so far, where the platform keeps it.
    virtual std::string standard_error() const = 0;
};

}  // namespace marrowfen::e2e
