#include <fcntl.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

#include "service/hub/child/output_reader.hpp"
#include "service/hub/platform/os_error.hpp"
#include "service/hub/platform/unique_fd.hpp"

namespace marrowfen::hub {

namespace {

// A pipe as the reader thread holds it, from its registration to its end.
struct Pipe {
    Pipe(unique_fd end, LogRing::Batch& batch) : fd(std::move(end)), lines(log_ring(), batch) {}

    unique_fd fd;
    PipeLines lines;
};

// The one thread that reads every child's pipe, waiting for all of them at once with epoll.
class OutputReader {
public:
    Result<void, std::string> add(unique_fd end) {
        if (Result<void, std::string> started = start_thread(); !started) return started;
        // Read only when epoll finds it ready, and never blocking all the same: one pipe must
        // not be able to stall the others.
        const int flags = fcntl(end.get(), F_GETFL);
        if (flags < 0 || fcntl(end.get(), F_SETFL, flags | O_NONBLOCK) != 0) return os_error_text(errno);
        auto pipe = std::make_unique<Pipe>(std::move(end), batch_);
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.ptr = pipe.get();
        // The epoll set takes a new descriptor while its thread waits, so nothing needs waking.
        if (epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, pipe->fd.get(), &event) != 0) return os_error_text(errno);
        // The reader thread's from here on; it may already have read the pipe to its end.
        (void)pipe.release();
        return {};
    }

private:
    Result<void, std::string> start_thread() {
        std::lock_guard lock(start_mutex_);
        if (started_) return {};
        if (!epoll_.valid()) {
            const int fd = epoll_create1(EPOLL_CLOEXEC);
            if (fd < 0) return os_error_text(errno);
            epoll_.reset(fd);
        }
        pthread_attr_t attributes;
        int code = pthread_attr_init(&attributes);
        if (code == 0) {
            pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
            pthread_attr_setstacksize(&attributes, OUTPUT_READER_STACK_BYTES);
            pthread_t thread;
            // The new thread inherits this thread's signal mask, so it blocks what the service blocks.
            code = pthread_create(&thread, &attributes, run, this);
            pthread_attr_destroy(&attributes);
        }
        if (code != 0) return os_error_text(code);
        started_ = true;
        return {};
    }

    static void* run(void* self) {
        static_cast<OutputReader*>(self)->serve();
        return nullptr;
    }

    void serve() {
        std::vector<char> buffer(OUTPUT_READ_BUFFER_BYTES);
        std::array<epoll_event, 64> events;
        for (;;) {
            // A failure here can only be EINTR: the set's descriptor is never closed.
            const int ready = epoll_wait(epoll_.get(), events.data(), static_cast<int>(events.size()), -1);
            for (int i = 0; i < ready; ++i) {
                auto* pipe = static_cast<Pipe*>(events[static_cast<std::size_t>(i)].data.ptr);
                if (read_once(*pipe, buffer)) continue;
                // Removed by hand: a child being spawned may hold a copy of the descriptor for a
                // moment, which would keep it in the set after the close.
                epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, pipe->fd.get(), nullptr);
                delete pipe;
            }
        }
    }

    // One read of a ready pipe; false once the pipe is done with.
    static bool read_once(Pipe& pipe, std::span<char> buffer) {
        for (;;) {
            const ssize_t count = read(pipe.fd.get(), buffer.data(), buffer.size());
            if (count > 0) {
                pipe.lines.take(std::string_view(buffer.data(), static_cast<std::size_t>(count)));
                return true;
            }
            if (count == 0) {
                pipe.lines.finish();
                return false;
            }
            if (errno != EINTR) return errno == EAGAIN;
        }
    }

    std::mutex start_mutex_;
    bool started_ = false;
    unique_fd epoll_;
    // Only the reader thread uses it, for one pipe's chunk at a time.
    LogRing::Batch batch_;
};

OutputReader& output_reader() {
    // Leaked on purpose: its thread reads until the process ends.
    static OutputReader* const reader = new OutputReader();
    return *reader;
}

}  // namespace

void close_pipe_end(PipeReadEnd end) { close(end.fd); }

Result<void, std::string> start_output_reader(PipeReadEnd end) {
    return output_reader().add(unique_fd(end.fd));
}

}  // namespace marrowfen::hub
