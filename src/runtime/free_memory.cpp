#include "runtime/free_memory.h"

#include <cstdlib>  // defines __GLIBC__ on glibc

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <mutex>

#include "runtime/runtime.h"

namespace tembra {

void release_free_memory() {
#if defined(__GLIBC__)
    // Every arena and the top of the main heap; the answer (whether anything was released) says
    // nothing the program acts on.
    (void)Runtime::instance().run_blocking([] { return malloc_trim(0); });
#endif
}

void keep_large_blocks_apart() {
#if defined(__GLIBC__)
    static std::once_flag once;
    std::call_once(once, [] { (void)mallopt(M_MMAP_THRESHOLD, static_cast<int>(kOwnPagesFromBytes)); });
#endif
}

}  // namespace tembra
