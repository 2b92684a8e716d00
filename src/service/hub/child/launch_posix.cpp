#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "service/hub/child/launch_internal.hpp"
#include "service/hub/child/program_search.hpp"
#include "service/hub/platform/os_error.hpp"
#include "service/hub/platform/unique_fd.hpp"

namespace marrowfen::hub {

namespace {

constexpr int FIRST_NON_STANDARD_FD = 3;

// A close-on-exec copy above the standard descriptors, so that the child's dup2 onto 0, 1 or 2
// never finds its source already there. -1 and errno on failure.
int copy_above_standard(int fd) { return fcntl(fd, F_DUPFD_CLOEXEC, FIRST_NON_STANDARD_FD); }

// The service's own standard descriptor for the child, or none when the service has none.
Result<unique_fd, LaunchError> inherited_duplicate(int standard_fd) {
    const int copy = copy_above_standard(standard_fd);
    if (copy >= 0) return unique_fd(copy);
    if (errno == EBADF) return unique_fd();
    return os_launch_error(errno);
}

struct Pipe {
    unique_fd read_end;
    unique_fd write_end;
};

Result<Pipe, LaunchError> stderr_pipe() {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) return os_launch_error(errno);
    unique_fd read_end(ends[0]);
    unique_fd write_end(ends[1]);
    for (unique_fd* end : {&read_end, &write_end}) {
        if (end->get() >= FIRST_NON_STANDARD_FD) continue;
        unique_fd moved(copy_above_standard(end->get()));
        if (!moved.valid()) return os_launch_error(errno);
        *end = std::move(moved);
    }
    return Pipe{std::move(read_end), std::move(write_end)};
}

std::string executable_directory() {
    std::vector<char> buffer(4096);
    for (;;) {
        const ssize_t length = readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (length < 0) return {};
        if (static_cast<std::size_t>(length) < buffer.size()) {
            const std::string path(buffer.data(), static_cast<std::size_t>(length));
            const std::size_t slash = path.rfind('/');
            if (slash == std::string::npos) return {};
            return slash == 0 ? "/" : path.substr(0, slash);
        }
        buffer.resize(buffer.size() * 2);
    }
}

std::string system_path() {
    const std::size_t size = confstr(_CS_PATH, nullptr, 0);
    if (size == 0) return {};
    std::string value(size, '\0');
    confstr(_CS_PATH, value.data(), size);
    value.resize(size - 1);
    return value;
}

SearchPlaces search_places() {
    SearchPlaces places;
    if (std::string directory = executable_directory(); !directory.empty()) {
        places.directories.push_back(std::move(directory));
    }
    for (std::string& directory : split_posix_path_variable(system_path())) {
        places.directories.push_back(std::move(directory));
    }
    if (const char* path_variable = getenv("PATH")) places.path_variable = path_variable;
    return places;
}

bool exists(const std::string& name) {
    struct stat status;
    return stat(name.c_str(), &status) == 0;
}

class FileActions {
public:
    FileActions() {
        error_ = posix_spawn_file_actions_init(&actions_);
        initialised_ = error_ == 0;
    }
    ~FileActions() {
        if (initialised_) posix_spawn_file_actions_destroy(&actions_);
    }
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;

    // The child's descriptor `target` becomes a copy of `source`, or closed when there is none.
    void place(const unique_fd& source, int target) {
        if (error_ != 0) return;
        error_ = source.valid() ? posix_spawn_file_actions_adddup2(&actions_, source.get(), target)
                                : posix_spawn_file_actions_addclose(&actions_, target);
    }
    // Whatever the service holds without close-on-exec (sockets among them) stays behind.
    void close_all_others() {
        if (error_ == 0) error_ = posix_spawn_file_actions_addclosefrom_np(&actions_, FIRST_NON_STANDARD_FD);
    }
    int error() const { return error_; }
    const posix_spawn_file_actions_t* get() const { return &actions_; }

private:
    posix_spawn_file_actions_t actions_;
    int error_ = 0;
    bool initialised_ = false;
};

// The service blocks termination signals for itself; the child starts as a fresh program would,
// but for SIGPIPE, which it inherits ignored from the service (as systemd starts every service
// process): a program that outlives the service must not die at its next write to stderr.
class CleanSignalState {
public:
    CleanSignalState() {
        error_ = posix_spawnattr_init(&attributes_);
        if (error_ != 0) return;
        initialised_ = true;
        sigset_t none;
        sigemptyset(&none);
        // Every signal, glibc's internal ones included: sigfillset leaves those out, and posix_spawn
        // would then hand them to the program as ignored.
        sigset_t all;
        std::memset(&all, 0xFF, sizeof all);
        sigdelset(&all, SIGPIPE);
        error_ = posix_spawnattr_setsigmask(&attributes_, &none);
        if (error_ == 0) error_ = posix_spawnattr_setsigdefault(&attributes_, &all);
        if (error_ == 0)
            error_ = posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    }
    ~CleanSignalState() {
        if (initialised_) posix_spawnattr_destroy(&attributes_);
    }
    CleanSignalState(const CleanSignalState&) = delete;
    CleanSignalState& operator=(const CleanSignalState&) = delete;

    int error() const { return error_; }
    const posix_spawnattr_t* get() const { return &attributes_; }

private:
    posix_spawnattr_t attributes_;
    int error_ = 0;
    bool initialised_ = false;
};

}  // namespace

Result<SpawnedChild, LaunchError> spawn_child(std::string_view path, std::string_view arg) {
    Result<std::string, LaunchError> program = resolve_program_posix(path, search_places(), exists);
    if (!program) return program.error();
    // An argument vector ends each entry at NUL: it could not carry this one unchanged.
    if (arg.find('\0') != std::string_view::npos) return launch_error(launch_text::nul_in_data);

    Result<unique_fd, LaunchError> input = inherited_duplicate(STDIN_FILENO);
    if (!input) return input.error();
    Result<unique_fd, LaunchError> output = inherited_duplicate(STDOUT_FILENO);
    if (!output) return output.error();
    Result<Pipe, LaunchError> pipe = stderr_pipe();
    if (!pipe) return pipe.error();

    FileActions actions;
    actions.place(*input, STDIN_FILENO);
    actions.place(*output, STDOUT_FILENO);
    actions.place(pipe->write_end, STDERR_FILENO);
    actions.close_all_others();
    if (actions.error() != 0) return os_launch_error(actions.error());
    const CleanSignalState signal_state;
    if (signal_state.error() != 0) return os_launch_error(signal_state.error());

    std::string program_name = std::move(*program);
    std::string first(path);
    std::string second(arg);
    char* argv[] = {first.data(), second.data(), nullptr};
    pid_t pid = -1;
    // glibc reports a failed exec of the child here, as the returned code.
    const int code =
        posix_spawn(&pid, program_name.c_str(), actions.get(), signal_state.get(), argv, environ);
    if (code != 0) return os_launch_error(code);
    // The copies of the child's standard descriptors close here; the write end now lives only in
    // the child, so the reader sees the end of the stream when the child is gone.
    return SpawnedChild{ChildRecord{pid}, PipeReadEnd{pipe->read_end.release()}};
}

}  // namespace marrowfen::hub
