// Loaded with LD_PRELOAD into the service: the n-th thread it starts (MARROWFEN_FAIL_THREAD_START)
// fails as it does when the system has no room for one more, with EAGAIN. Other programs that
// load it, the service manager among them, start their threads as usual.
#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

extern "C" char* program_invocation_short_name;

namespace {

std::atomic<int> started{0};

using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

}  // namespace

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*start)(void*),
                              void* argument) {
    static const auto real = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
    const char* failing = std::getenv("MARROWFEN_FAIL_THREAD_START");
    if (failing != nullptr && std::strcmp(program_invocation_short_name, "marrowfen-helper-service") == 0 &&
        ++started == std::atoi(failing)) {
        return EAGAIN;
    }
    return real(thread, attributes, start, argument);
}
