#pragma once

#include <nghttp2/nghttp2.h>

namespace marrowfen::hub {

// The memory functions nghttp2 sessions are made with. A session allocates a few small blocks for
// every request (its stream, the queued frames, the copied fields) and frees them as soon as the
// answer is out; they come from the thread's block cache rather than straight from malloc.
nghttp2_mem* http2_session_memory();

}  // namespace marrowfen::hub
