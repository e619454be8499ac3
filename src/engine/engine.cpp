// The Engine's storage: zero pages from the system, so that what a song never writes takes
// no memory.
#include "engine/engine.h"

#include <cstdlib>
#include <new>

#if defined(__linux__) && !defined(__EMSCRIPTEN__)
#include <sys/mman.h>
#endif

namespace qolv {

void* Engine::operator new(std::size_t size) {
#if defined(__linux__) && !defined(__EMSCRIPTEN__)
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    // Small pages: one written float of a line backs 4 KB, not a 2 MB huge page.
    (void)madvise(p, size, MADV_NOHUGEPAGE);
    return p;
#else
    static_assert(alignof(Engine) <= alignof(std::max_align_t));
    void* p = std::calloc(1, size);
    if (p == nullptr) throw std::bad_alloc();
    return p;
#endif
}

void Engine::operator delete(void* p, std::size_t size) noexcept {
    if (p == nullptr) return;
#if defined(__linux__) && !defined(__EMSCRIPTEN__)
    munmap(p, size);
#else
    (void)size;
    std::free(p);
#endif
}

std::unique_ptr<Engine> makeEngine() { return std::unique_ptr<Engine>(new Engine); }

}  // namespace qolv
