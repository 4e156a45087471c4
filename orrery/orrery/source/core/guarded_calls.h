// Platform calls of the system-information collector run under a guard: a
// call that raises an exception counts as a failed call instead of ending the
// collector's thread. The guard clears the caller's flag, and when the call
// raises, sets it to 1, logs "<name>() occur an exception! f[<file>] l[<line>]"
// (level 1, category 4) and answers the call's fixed fallback. Only C++
// exceptions reach it (a device layer's fault arrives as one); there is no
// stack guard page to restore here.
//
// Threads: no state; the flag belongs to the caller.
#pragma once

#include <string>

#include "common/platform/util/h/cpu_features.h"
#include "compat/gpu/d3d9.h"

namespace Orrery {

// Logs a guarded call's fault with its name and the guard's site.
void LogGuardedFault(const char* name, const char* file, int line);

template <class R, class Call>
R RunGuarded(const char* name, const char* file, int line, int* exception, R fallback, Call&& call) {
    if (exception != nullptr) *exception = 0;
    try {
        return call();
    } catch (...) {
        if (exception != nullptr) *exception = 1;
        LogGuardedFault(name, file, line);
        return fallback;
    }
}

// Releases a COM-style object (one with Release()) under the guard: the
// count Release answers, or 0 when it faults. A null object is no call.
template <class Object>
uint32_t SafeRelease(Object* object, int* exception) {
    if (exception != nullptr) *exception = 0;
    if (object == nullptr) return 0;
    return RunGuarded<uint32_t>("SafeRelease", "orrery/orrery/source/core/guarded_calls.h", __LINE__, exception, 0u,
                                [&] { return static_cast<uint32_t>(object->Release()); });
}

// The processor's brand text into *buffer (empty when the processor has no
// brand leaves). A fault leaves *buffer as it was and still answers true: the
// flag tells the caller. False only for a null buffer. `read_cpuid` is the
// processor's own CPUID unless a test gives another.
bool SafeGetCPUName(std::string* buffer, int* exception, kpl::cpuid_reader read_cpuid = &kpl::cpuid);

// The Direct3D 9 module's create entry, called as `create(D3D_SDK_VERSION)`:
// its object, or null when it makes none, when `create` is null, or on a fault.
using Direct3DCreate9Entry = compat::gpu::IDirect3D9* (*)(compat::gpu::UINT);
compat::gpu::IDirect3D9* SafeDirect3DCreate9(Direct3DCreate9Entry create, int* exception);

}  // namespace Orrery
