/*
 * Wraps two platform queries in RunGuarded, so that a C++ exception becomes a flag, a log entry
 * and a fallback value. Each wrapper deals with null arguments before entering the guard.
 */
#include "orrery/orrery/source/core/guarded_calls.h"

#include "orrery/orrery/source/core/trace.h"

namespace Orrery {

namespace {

constexpr const char* kGuardSource = "orrery/orrery/source/core/guarded_calls.cpp";
constexpr uint32_t kFaultLevel = 1;
constexpr uint32_t kFaultCategory = 4;

}  // namespace

void LogGuardedFault(const char* name, const char* file, int line) {
    LogPrint(kFaultLevel, kFaultCategory, "%s() occur an exception! f[%s] l[%d]", name, file, line);
}

bool SafeGetCPUName(std::string* buffer, int* exception, kpl::cpuid_reader read_cpuid) {
    // Returns before the guard runs, so *exception keeps its earlier value here.
    if (buffer == nullptr) return false;
    return RunGuarded<bool>("SafeGetCPUName", kGuardSource, __LINE__, exception, true, [&] {
        char brand[49];
        kpl::cpu_brand_text_from(read_cpuid, brand);
        *buffer = brand;
        return true;
    });
}

compat::gpu::IDirect3D9* SafeDirect3DCreate9(Direct3DCreate9Entry create, int* exception) {
    // Cleared here as well because a null create returns without reaching RunGuarded, which would
    // otherwise leave a stale flag.
    if (exception != nullptr) *exception = 0;
    if (create == nullptr) return nullptr;
    return RunGuarded<compat::gpu::IDirect3D9*>("SafeDirect3DCreate9", kGuardSource, __LINE__, exception, nullptr,
                                                [&] { return create(compat::gpu::D3D_SDK_VERSION); });
}

}  // namespace Orrery
