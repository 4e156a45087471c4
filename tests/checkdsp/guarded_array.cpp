/*
 * Maps anonymous memory with one inaccessible page at its end and places the block flush against
 * that page. The constructor poisons the slack in front of the block under the address sanitizer,
 * and the destructor lifts the poison before unmapping. guard_faults tries the arrangement out in
 * a forked child, so that the fault does not end the checker.
 */
#include "tests/checkdsp/guarded_array.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "compat/memory/sanitizers.h"

#if defined(VANTOR_WITH_ASAN)
#include <sanitizer/asan_interface.h>
#define CHECKDSP_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define CHECKDSP_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define CHECKDSP_POISON(p, n) ((void)(p), (void)(n))
#define CHECKDSP_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace checkdsp {

guarded_bytes::guarded_bytes(std::size_t bytes) {
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    // With 4096-byte pages, 13 bytes give 4096 readable bytes, a mapping of 8192 and a block
    // starting at offset 4083.
    const std::size_t readable = (bytes + page - 1) / page * page;
    map_bytes_ = readable + page;
    void* map = mmap(nullptr, map_bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (map == MAP_FAILED) {
        std::perror("checkdsp: mmap of a guarded block");
        std::abort();
    }
    map_ = map;
    auto* base = static_cast<unsigned char*>(map_);
    if (mprotect(base + readable, page, PROT_NONE) != 0) {
        std::perror("checkdsp: mprotect of a guard page");
        std::abort();
    }
    data_ = base + readable - bytes;
    CHECKDSP_POISON(base, readable - bytes);
}

guarded_bytes::~guarded_bytes() {
    if (!map_) return;
    // Poison left behind would make a later mapping at the same addresses report false errors.
    CHECKDSP_UNPOISON(map_, map_bytes_);
    munmap(map_, map_bytes_);
}

bool guard_faults() {
    guarded_array<unsigned char> block(13);
    const pid_t child = fork();
    if (child < 0) return false;
    if (child == 0) {
        // The sanitizer's report of the fault is expected: keep it out of the log.
        const int devnull = open("/dev/null", O_WRONLY);
        if (devnull >= 0) dup2(devnull, 2);
        volatile unsigned char* p = block.get();
        const unsigned char past = p[13];
        // Getting here means the read did not fault; the status is 0 whatever was read.
        _exit(past == 0 ? 0 : 0);
    }
    int status = 0;
    if (waitpid(child, &status, 0) != child) return false;
    // Death by a signal and a sanitizer's non-zero exit both count as a fault.
    return !(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace checkdsp
