#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>

#include "service/hub/platform/result.hpp"

namespace marrowfen::hub {

// The service's end of a child's standard-error pipe.
struct PipeReadEnd {
#if defined(_WIN32)
    void* handle = nullptr;  // HANDLE opened for overlapped reads
#else
    int fd = -1;
#endif
};

inline constexpr std::size_t OUTPUT_READ_BUFFER_BYTES = 8192;
inline constexpr std::size_t OUTPUT_READER_STACK_BYTES = 2 * 1024 * 1024;

// Reads the pipe until its stream ends, pushing every line to the log ring, then closes the pipe
// end. A read error ends it too; the partial line read so far is then dropped. Blocks the thread.
void read_output(PipeReadEnd end);

// Runs read_output on a new detached thread, which takes the pipe end over. When no thread can be
// created the end is closed here and the system's error text is returned.
Result<void, std::string> start_output_reader(PipeReadEnd end);

// Platform part.

struct ChunkRead {
    enum class Outcome { data, end_of_stream, error };
    Outcome outcome;
    std::size_t bytes = 0;
};

// One blocking read of at most buffer.size() bytes.
ChunkRead read_chunk(PipeReadEnd end, std::span<char> buffer);
void close_pipe_end(PipeReadEnd end);

}  // namespace marrowfen::hub
