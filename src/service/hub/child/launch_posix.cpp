#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "service/hub/child/launch.hpp"
#include "service/hub/platform/os_error.hpp"
#include "service/hub/child/program_search.hpp"

namespace marrowfen::hub {

namespace {

constexpr int FIRST_NON_STANDARD_FD = 3;

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        std::swap(fd_, other.fd_);
        return *this;
    }
    ~Fd() {
        if (fd_ >= 0) close(fd_);
    }
    bool valid() const { return fd_ >= 0; }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_ = -1;
};

LaunchError os_failure(int code) { return LaunchError{os_error_text(code)}; }

// A close-on-exec copy above the standard descriptors, so that the child's dup2 onto 0, 1 or 2
// never finds its source already there. -1 and errno on failure.
int copy_above_standard(int fd) { return fcntl(fd, F_DUPFD_CLOEXEC, FIRST_NON_STANDARD_FD); }

// The service's own standard descriptor for the child, or none when the service has none.
LaunchOutcome<Fd> inherited_duplicate(int standard_fd) {
    const int copy = copy_above_standard(standard_fd);
    if (copy >= 0) return Fd(copy);
    if (errno == EBADF) return Fd();
    return os_failure(errno);
}

struct Pipe {
    Fd read_end;
    Fd write_end;
};

LaunchOutcome<Pipe> stderr_pipe() {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) return os_failure(errno);
    Fd read_end(ends[0]);
    Fd write_end(ends[1]);
    for (Fd* end : {&read_end, &write_end}) {
        if (end->get() >= FIRST_NON_STANDARD_FD) continue;
        Fd moved(copy_above_standard(end->get()));
        if (!moved.valid()) return os_failure(errno);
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
    void place(const Fd& source, int target) {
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

// The service blocks termination signals for itself; the child starts as a fresh program would.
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

LaunchOutcome<SpawnedChild> spawn_child(std::string_view path, std::string_view arg) {
    LaunchOutcome<std::string> program = resolve_program_posix(path, search_places(), exists);
    if (auto* error = std::get_if<LaunchError>(&program)) return std::move(*error);
    // An argument vector ends each entry at NUL: it could not carry this one unchanged.
    if (arg.find('\0') != std::string_view::npos) return LaunchError{"nul byte found in provided data"};

    LaunchOutcome<Fd> input = inherited_duplicate(STDIN_FILENO);
    if (auto* error = std::get_if<LaunchError>(&input)) return std::move(*error);
    LaunchOutcome<Fd> output = inherited_duplicate(STDOUT_FILENO);
    if (auto* error = std::get_if<LaunchError>(&output)) return std::move(*error);
    LaunchOutcome<Pipe> pipe = stderr_pipe();
    if (auto* error = std::get_if<LaunchError>(&pipe)) return std::move(*error);

    FileActions actions;
    actions.place(std::get<Fd>(input), STDIN_FILENO);
    actions.place(std::get<Fd>(output), STDOUT_FILENO);
    actions.place(std::get<Pipe>(pipe).write_end, STDERR_FILENO);
    actions.close_all_others();
    if (actions.error() != 0) return os_failure(actions.error());
    const CleanSignalState signal_state;
    if (signal_state.error() != 0) return os_failure(signal_state.error());

    std::string program_name = std::move(std::get<std::string>(program));
    std::string first(path);
    std::string second(arg);
    char* argv[] = {first.data(), second.data(), nullptr};
    pid_t pid = -1;
    // glibc reports a failed exec of the child here, as the returned code.
    const int code =
        posix_spawn(&pid, program_name.c_str(), actions.get(), signal_state.get(), argv, environ);
    if (code != 0) return os_failure(code);
    // The copies of the child's standard descriptors close here; the write end now lives only in
    // the child, so the reader sees the end of the stream when the child is gone.
    return SpawnedChild{ChildRecord{pid}, PipeReadEnd{std::get<Pipe>(pipe).read_end.release()}};
}

}  // namespace marrowfen::hub
