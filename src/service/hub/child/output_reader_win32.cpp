#include <windows.h>

#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "service/hub/child/output_reader.hpp"
#include "service/hub/platform/os_error.hpp"
#include "service/hub/platform/unique_handle.hpp"

namespace marrowfen::hub {

namespace {

// A pipe as the reader thread holds it, from its registration to its end: one read is in flight
// at a time, into the pipe's own buffer.
struct Pipe {
    Pipe(unique_handle end, LogRing::Batch& batch)
        : handle(std::move(end)), lines(log_ring(), batch), buffer(OUTPUT_READ_BUFFER_BYTES) {}

    OVERLAPPED overlapped{};
    unique_handle handle;
    PipeLines lines;
    std::vector<char> buffer;
};

// The child side closed: ERROR_BROKEN_PIPE, or ERROR_NO_DATA while the pipe is being closed.
bool is_end_of_stream(DWORD error) { return error == ERROR_BROKEN_PIPE || error == ERROR_NO_DATA; }

void end_pipe(Pipe* pipe, bool stream_ended) {
    if (stream_ended) pipe->lines.finish();
    delete pipe;
}

void CALLBACK on_read_done(DWORD error, DWORD bytes, LPOVERLAPPED overlapped);

void read_next(Pipe* pipe) {
    pipe->overlapped = OVERLAPPED{};
    // ReadFileEx leaves the event member to the caller: it carries the pipe to the completion.
    pipe->overlapped.hEvent = pipe;
    if (!ReadFileEx(pipe->handle.get(), pipe->buffer.data(), static_cast<DWORD>(pipe->buffer.size()),
                    &pipe->overlapped, on_read_done)) {
        end_pipe(pipe, is_end_of_stream(GetLastError()));
    }
}

void CALLBACK on_read_done(DWORD error, DWORD bytes, LPOVERLAPPED overlapped) {
    auto* pipe = static_cast<Pipe*>(overlapped->hEvent);
    if (error == 0 && bytes > 0) {
        pipe->lines.take(std::string_view(pipe->buffer.data(), bytes));
        // The next read's completion is queued to this thread, not run inside the call.
        read_next(pipe);
        return;
    }
    // A read of no bytes ends the stream as well.
    end_pipe(pipe, error == 0 || is_end_of_stream(error));
}

void CALLBACK on_added(ULONG_PTR pipe) { read_next(reinterpret_cast<Pipe*>(pipe)); }

// The one thread that reads every child's pipe. Completion routines run on the thread that issued
// the read, while it waits alertably, so this thread issues every read: a new pipe reaches it as
// an APC.
class OutputReader {
public:
    Result<void, std::string> add(unique_handle end) {
        if (Result<void, std::string> started = start_thread(); !started) return started;
        auto pipe = std::make_unique<Pipe>(std::move(end), batch_);
        if (!QueueUserAPC(on_added, thread_.get(), reinterpret_cast<ULONG_PTR>(pipe.get())))
            return os_error_text(last_os_error());
        // The reader thread's from here on; it may already have read the pipe to its end.
        (void)pipe.release();
        return {};
    }

private:
    Result<void, std::string> start_thread() {
        std::lock_guard lock(start_mutex_);
        if (thread_.valid()) return {};
        const HANDLE thread = CreateThread(nullptr, OUTPUT_READER_STACK_BYTES, run, nullptr,
                                           STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
        if (thread == nullptr) return os_error_text(last_os_error());
        thread_.reset(thread);
        return {};
    }

    static DWORD WINAPI run(LPVOID) {
        for (;;) SleepEx(INFINITE, TRUE);
    }

    std::mutex start_mutex_;
    // Kept open for the life of the process: the APCs are queued to it.
    unique_handle thread_;
    // Only the reader thread uses it, for one pipe's chunk at a time.
    LogRing::Batch batch_;
};

OutputReader& output_reader() {
    // Leaked on purpose: its thread reads until the process ends.
    static OutputReader* const reader = new OutputReader();
    return *reader;
}

}  // namespace

void close_pipe_end(PipeReadEnd end) { CloseHandle(end.handle); }

Result<void, std::string> start_output_reader(PipeReadEnd end) {
    return output_reader().add(unique_handle(end.handle));
}

}  // namespace marrowfen::hub
