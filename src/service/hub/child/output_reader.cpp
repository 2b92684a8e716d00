#include "service/hub/child/output_reader.hpp"

#include <cstring>

namespace marrowfen::hub {

namespace {

// The whole lines of `chunk` that at least CAPACITY later whole lines of the same chunk follow:
// the push would only drop them again. The first line is never among them, as it may complete the
// line the splitter holds. Empty when there are none.
std::string_view lines_to_pass_over(std::string_view chunk) {
    const void* const first_lf = std::memchr(chunk.data(), '\n', chunk.size());
    if (first_lf == nullptr) return {};
    const auto head = static_cast<std::size_t>(static_cast<const char*>(first_lf) - chunk.data()) + 1;
    std::size_t end = chunk.size();
    // The LF that ends the last line to pass over is the (CAPACITY + 1)-th from the end.
    for (std::size_t seen = 0; seen <= LogRing::CAPACITY; ++seen) {
        const std::size_t lf = end == head ? std::string_view::npos : chunk.rfind('\n', end - 1);
        if (lf == std::string_view::npos || lf < head) return {};
        end = lf;
    }
    return chunk.substr(head, end + 1 - head);
}

}  // namespace

PipeLines::PipeLines(LogRing& ring, LogRing::Batch& batch)
    : ring_(ring),
      batch_(batch),
      splitter_(LineSplitter::with_views([&batch](std::string_view line) { batch.add(line); })) {}

void PipeLines::take(std::string_view chunk) {
    if (const std::string_view skipped = lines_to_pass_over(chunk); !skipped.empty()) {
        // After an LF the splitter holds nothing, so it goes on as if it had seen those lines.
        const auto skip_from = static_cast<std::size_t>(skipped.data() - chunk.data());
        splitter_.feed(chunk.substr(0, skip_from));
        chunk.remove_prefix(skip_from + skipped.size());
    }
    splitter_.feed(chunk);
    push();
}

void PipeLines::finish() {
    splitter_.finish();
    push();
}

void PipeLines::push() {
    if (!batch_.empty()) ring_.push_lines(batch_);
}

}  // namespace marrowfen::hub
