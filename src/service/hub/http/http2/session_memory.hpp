#pragma once

#include <nghttp2/nghttp2.h>

#include <cstddef>

namespace marrowfen::hub {

// The memory functions nghttp2 sessions are made with. A session allocates a few small blocks for
// every request (its stream, the queued frames, the copied fields) and frees them as soon as the
// answer is out; each thread keeps a few such blocks for the next request instead of handing every
// one back to malloc. At most HTTP2_KEPT_BLOCK_BYTES stay kept on each thread.
nghttp2_mem* http2_session_memory();

inline constexpr std::size_t HTTP2_KEPT_BLOCK_BYTES = 65536;

// What this thread keeps at the moment, for tests.
std::size_t http2_kept_block_bytes();

}  // namespace marrowfen::hub
