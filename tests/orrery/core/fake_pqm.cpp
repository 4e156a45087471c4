// The outside codec module: its six entry points; it keeps the trace callback it is handed.
#include <cstdint>

namespace {
void* g_trace = nullptr;
}

extern "C" int32_t pqmCreateDecoderInterface(void** out, int32_t) {
    *out = nullptr;
    return 0;
}
extern "C" int32_t pqmDestroyDecoderInterface(void*) { return 0; }
extern "C" int32_t pqmDecoderSpecialFeature(uint32_t feature, void* value, uint32_t) {
    if (feature == 1) g_trace = value;
    return 0;
}
extern "C" int32_t pqmCreateEncoderInterface(void** out) {
    *out = nullptr;
    return 0;
}
extern "C" int32_t pqmDestroyEncoderInterface(void*) { return 0; }
extern "C" int32_t pqmEncoderSpecialFeature(uint32_t, void*, uint32_t) { return 0; }
extern "C" void* fake_pqm_trace_callback() { return g_trace; }
