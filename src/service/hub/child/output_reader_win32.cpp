#include <windows.h>

#include <algorithm>
#include <limits>

#include "service/hub/child/output_reader.hpp"
#include "service/hub/platform/os_error.hpp"
#include "service/hub/platform/unique_handle.hpp"

namespace marrowfen::hub {

namespace {

// Where the completion routine leaves the result of one read; the OVERLAPPED's event member
// carries its address, as ReadFileEx leaves that member to the caller.
struct ReadResult {
    DWORD error = 0;
    DWORD bytes = 0;
    bool done = false;
};

void CALLBACK on_read_done(DWORD error, DWORD bytes, LPOVERLAPPED overlapped) {
    auto* result = static_cast<ReadResult*>(overlapped->hEvent);
    result->error = error;
    result->bytes = bytes;
    result->done = true;
}

ChunkRead classify(DWORD error) {
    // The child side closed: ERROR_BROKEN_PIPE, or ERROR_NO_DATA while the pipe is being closed.
    if (error == ERROR_BROKEN_PIPE || error == ERROR_NO_DATA) return {ChunkRead::Outcome::end_of_stream};
    return {ChunkRead::Outcome::error};
}

DWORD WINAPI run_reader(LPVOID handle) {
    read_output(PipeReadEnd{handle});
    return 0;
}

}  // namespace

ChunkRead read_chunk(PipeReadEnd end, std::span<char> buffer) {
    const DWORD length =
        static_cast<DWORD>(std::min<std::size_t>(buffer.size(), std::numeric_limits<DWORD>::max()));
    ReadResult result;
    OVERLAPPED overlapped{};
    overlapped.hEvent = &result;
    if (!ReadFileEx(end.handle, buffer.data(), length, &overlapped, on_read_done))
        return classify(GetLastError());
    while (!result.done) SleepEx(INFINITE, TRUE);
    if (result.error != 0) return classify(result.error);
    if (result.bytes == 0) return {ChunkRead::Outcome::end_of_stream};
    return {ChunkRead::Outcome::data, result.bytes};
}

void close_pipe_end(PipeReadEnd end) { CloseHandle(end.handle); }

Result<void, std::string> start_output_reader(PipeReadEnd end) {
    const unique_handle thread(CreateThread(nullptr, OUTPUT_READER_STACK_BYTES, run_reader, end.handle,
                                            STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr));
    if (!thread.valid()) {
        const int code = last_os_error();
        close_pipe_end(end);
        return os_error_text(code);
    }
    return {};
}

}  // namespace marrowfen::hub
