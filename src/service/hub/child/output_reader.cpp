#include "service/hub/child/output_reader.hpp"

#include <string_view>
#include <utility>
#include <vector>

#include "service/hub/child/line_splitter.hpp"
#include "service/hub/child/log_ring.hpp"

namespace marrowfen::hub {

void read_output(PipeReadEnd end) {
    LineSplitter splitter([](std::string line) { log_ring().push_line(std::move(line)); });
    std::vector<char> buffer(OUTPUT_READ_BUFFER_BYTES);
    for (;;) {
        const ChunkRead chunk = read_chunk(end, buffer);
        if (chunk.outcome == ChunkRead::Outcome::data) {
            splitter.feed(std::string_view(buffer.data(), chunk.bytes));
            continue;
        }
        if (chunk.outcome == ChunkRead::Outcome::end_of_stream) splitter.finish();
        break;
    }
    close_pipe_end(end);
}

}  // namespace marrowfen::hub
