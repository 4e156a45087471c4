// The guard every `Orrery::Safe…` member runs its platform call in (the
// Direct3D 11 and Direct3D 9 families alike): the caller's exception flag is
// cleared, any exception the call raises is caught, sets the flag, is logged
// as "<name>() occur an exception! f[<source>] l[<line>]" (category 1,
// level 4) and turns into the member's fixed fallback. A fault of a real
// driver arrives here as an exception of the device layer; there is no stack
// guard page to restore.
#pragma once

#include "orrery/orrery/source/core/trace.h"
#include "orrery/orrery/source/windows/d3d11_safe_calls.h"

namespace Orrery::safe_call {

inline void LogFault(const char* name, const SafeCallSite& site) {
    LogPrint(4, 1, "%s() occur an exception! f[%s] l[%d]", name, site.file, site.line);
}

template <class R, class Call>
R Guard(const char* name, const SafeCallSite& site, int* exception, R fallback, Call&& call) {
    if (exception) *exception = 0;
    try {
        return call();
    } catch (...) {
        if (exception) *exception = 1;
        LogFault(name, site);
        return fallback;
    }
}

template <class Call>
void GuardVoid(const char* name, const SafeCallSite& site, int* exception, Call&& call) {
    Guard<int>(name, site, exception, 0, [&] {
        call();
        return 0;
    });
}

}  // namespace Orrery::safe_call
