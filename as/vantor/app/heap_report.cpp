/*
 * Writes the number of heap bytes in use, as one decimal line, to the path given in
 * VANTOR_HEAP_REPORT; without that variable nothing is written.
 */
#include "as/vantor/app/heap_report.h"

#include "compat/kernel/unique_fd.h"
#include "compat/memory/sanitizers.h"

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <malloc.h>
#include <string>
#include <unistd.h>

#if defined(VANTOR_WITH_ASAN) || defined(VANTOR_WITH_TSAN)
#define HEAP_REPORT_SANITIZER 1
#endif

#if defined(HEAP_REPORT_SANITIZER)
// The sanitizers' allocator interface (GCC installs no header for it).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

uint64_t heap_live_bytes() {
#if defined(HEAP_REPORT_SANITIZER)
    // Sanitizers replace malloc, so the C library's own figures would miss these blocks.
    return __sanitizer_get_current_allocated_bytes();
#else
    const struct mallinfo2 info = ::mallinfo2();
    // Large blocks mapped on their own are counted apart from those in the arenas, hence the sum.
    return static_cast<uint64_t>(info.uordblks) + static_cast<uint64_t>(info.hblkhd);
#endif
}

void heap_report_write() {
    // Read on the first call only; later changes to the environment have no effect.
    static const char* const path = std::getenv("VANTOR_HEAP_REPORT");
    if (!path || !*path) return;
    char text[32];
    const int n = std::snprintf(text, sizeof text, "%llu\n", static_cast<unsigned long long>(heap_live_bytes()));
    if (n <= 0) return;
    // Written aside and renamed over the report, so that a reader never
    // finds it half written.
    const std::string fresh = std::string(path) + ".new";
    compat::unique_fd fd(::open(fresh.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd.valid()) return;
    const bool written = ::write(fd.get(), text, static_cast<size_t>(n)) == n;
    fd.reset();
    // A short write counts as failure: the new file is removed and an earlier report stays as it
    // was.
    if (!written || std::rename(fresh.c_str(), path) != 0) ::unlink(fresh.c_str());
}
