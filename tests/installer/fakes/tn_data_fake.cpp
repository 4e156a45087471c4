// A stand-in for the client's data library, built as libtnData.so for the
// installer's tests. Every call is written to $VANTOR_FAKE_TNDATA_LOG; the
// status reports "running" $VANTOR_FAKE_TNDATA_BUSY times (default 0) before
// it reports the clean-up finished.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

void Note(const char* what, long value) {
    const char* path = std::getenv("VANTOR_FAKE_TNDATA_LOG");
    if (path == nullptr) return;
    if (FILE* f = std::fopen(path, "a")) {
        std::fprintf(f, "%s %ld\n", what, value);
        std::fclose(f);
    }
}

long g_polls = 0;

}  // namespace

extern "C" __attribute__((visibility("default"))) int CleanupBroswerCookie(int32_t how) {
    Note("cleanup", how);
    g_polls = 0;
    return 1;
}

extern "C" __attribute__((visibility("default"))) int GetCleanupBroswerCookieStatus() {
    const char* busy = std::getenv("VANTOR_FAKE_TNDATA_BUSY");
    const long limit = busy != nullptr ? std::strtol(busy, nullptr, 10) : 0;
    const int finished = g_polls >= limit ? 1 : 0;
    Note("status", finished);
    ++g_polls;
    return finished;
}
