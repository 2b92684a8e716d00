#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "service/hub/child/output_reader.hpp"
#include "service/hub/platform/os_error.hpp"

namespace marrowfen::hub {

namespace {

void* run_reader(void* fd_as_pointer) {
    read_output(PipeReadEnd{static_cast<int>(reinterpret_cast<std::intptr_t>(fd_as_pointer))});
    return nullptr;
}

}  // namespace

ChunkRead read_chunk(PipeReadEnd end, std::span<char> buffer) {
    for (;;) {
        const ssize_t count = read(end.fd, buffer.data(), buffer.size());
        if (count > 0) return {ChunkRead::Outcome::data, static_cast<std::size_t>(count)};
        if (count == 0) return {ChunkRead::Outcome::end_of_stream};
        if (errno != EINTR) return {ChunkRead::Outcome::error};
    }
}

void close_pipe_end(PipeReadEnd end) { close(end.fd); }

Result<void, std::string> start_output_reader(PipeReadEnd end) {
    pthread_attr_t attributes;
    int code = pthread_attr_init(&attributes);
    if (code == 0) {
        pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
        pthread_attr_setstacksize(&attributes, OUTPUT_READER_STACK_BYTES);
        pthread_t thread;
        // The new thread inherits this thread's signal mask, so it blocks what the service blocks.
        code = pthread_create(&thread, &attributes, run_reader,
                              reinterpret_cast<void*>(static_cast<std::intptr_t>(end.fd)));
        pthread_attr_destroy(&attributes);
    }
    if (code == 0) return {};
    close_pipe_end(end);
    return os_error_text(code);
}

}  // namespace marrowfen::hub
