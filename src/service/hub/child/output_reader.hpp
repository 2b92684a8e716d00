#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "service/hub/child/line_splitter.hpp"
#include "service/hub/child/log_ring.hpp"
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

inline constexpr std::size_t OUTPUT_READ_BUFFER_BYTES = 65536;
inline constexpr std::size_t OUTPUT_READER_STACK_BYTES = 2 * 1024 * 1024;

// Hands the pipe end over to the process-wide output reader, which reads it until its stream
// ends, pushing every line to the log ring, and then closes it. A read error ends it too; the
// partial line read so far is then dropped. One thread reads every pipe: it is created on first
// use and runs as long as the process, so a pipe that a child's own children keep open costs a
// descriptor, never a thread. When the reader cannot take the pipe (its thread could not be
// created, or could not be told of the pipe) the end is closed here and the system's error text
// is returned.
Result<void, std::string> start_output_reader(PipeReadEnd end);

void close_pipe_end(PipeReadEnd end);

// Shared by the platform parts.

// One pipe's stream as the reader thread sees it: the pipe has its own splitter, so a pipe's lines
// are cut from its own bytes only, and each chunk's lines reach the ring under one hold of its lock.
class PipeLines {
public:
    // `batch` is the reader thread's, used for every pipe in turn.
    PipeLines(LogRing& ring, LogRing::Batch& batch);

    // Takes the next chunk read from the pipe.
    void take(std::string_view chunk);
    // The stream ended: its partial line, if any, goes to the ring too.
    void finish();

private:
    void push();

    LogRing& ring_;
    LogRing::Batch& batch_;
    LineSplitter splitter_;
};

}  // namespace marrowfen::hub
