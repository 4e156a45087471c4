// A module with one export of each shape kqr_call_export calls.
#include <cstdint>
#include <cstring>

namespace {
const char k_text[] = "kept while loaded";
}

extern "C" {

__attribute__((visibility("default"))) int32_t kqr_two(uint32_t a, void* b) {
    *static_cast<uint32_t*>(b) = a * 2;
    return 2;
}

__attribute__((visibility("default"))) int32_t kqr_three(uint32_t a, void* b, uint32_t c) {
    *static_cast<uint32_t*>(b) = a * c;
    return 3;
}

// Writes "image" into c when *length holds it (with its NUL), sets *length.
__attribute__((visibility("default"))) uint8_t kqr_four(void* a, uint32_t* length, void* c, void* d) {
    (void)a;
    (void)d;
    const uint32_t need = 6;
    if (!length || *length < need) {
        if (length) *length = need;
        return 0;
    }
    std::memcpy(c, "image", need);
    *length = need - 1;
    return 1;
}

// Hands out a pointer into the module: valid only while it stays loaded.
__attribute__((visibility("default"))) int32_t kqr_five(void* a, uint32_t b, uint32_t c, void* d, void* e) {
    (void)a;
    (void)e;
    *static_cast<const char**>(d) = k_text;
    return static_cast<int32_t>(b + c);
}
}
