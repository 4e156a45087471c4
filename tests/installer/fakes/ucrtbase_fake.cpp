// A stand-in for the runtime the client's data library needs, built as
// libucrtbase.so for the installer's tests: loading it writes "ucrtbase 1" to
// $VANTOR_FAKE_TNDATA_LOG, so a test sees that it was loaded and when.
#include <cstdio>
#include <cstdlib>

namespace {

__attribute__((constructor)) void NoteLoaded() {
    const char* path = std::getenv("VANTOR_FAKE_TNDATA_LOG");
    if (path == nullptr) return;
    if (FILE* f = std::fopen(path, "a")) {
        std::fputs("ucrtbase 1\n", f);
        std::fclose(f);
    }
}

}  // namespace
