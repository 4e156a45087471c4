// Which draw API a window gets: the machine's Direct3D choice and the
// creation of the best draw context, with GDI as the last resort.
//
// Direct3D draw contexts are made through makers: the software device's
// Direct3D 11 draw context is installed from the start (it fails where the
// machine model marks the modules absent, and the choice then falls through
// to GDI). Tests install scripted makers.
#pragma once

#include <cstdint>
#include <string>

#include "compat/window/types.h"
#include "orrery/orrery/source/core/geometry.h"
#include "orrery/orrery/source/windows/draw_contracts.h"

namespace Orrery {

// What the choice looks at.
struct DrawApiFacts {
    bool remote_session = false;
    int32_t render_method = 0;  // setting render/method: "d3d" 1, "gdi" 2
    int32_t d3d_version = 0;    // setting render/d3dapi: "9" 1, "11" 2
    int32_t flip_render = 0;    // setting render/fliprender: "enable" 1, "disable" 2
    std::string cpu_name;
};

namespace drawapi {
inline constexpr int32_t gdi = 0, d3d9 = 1, d3d11 = 2;
}

// The facts of this process: the runtime's settings and processor name, and
// the machine model's session kind (and processor name when the runtime has
// none). A test may put its own in place.
DrawApiFacts CurrentDrawApiFacts();
void SetDrawApiFactsForTest(const DrawApiFacts* facts);

int32_t ChooseDrawApi(const DrawApiFacts& facts);
int32_t ChooseDrawApi();

// Makes and initialises one Direct3D draw context; false when it cannot.
// flip_type: 0 for the smart context, 1 and 2 for the flip-mode context.
using DrawContextMaker = bool (*)(compat::win::hwnd window, const OrreryRect* rect, int32_t flag, int32_t flip_type,
                                  IDrawContext** out);
struct DirectDrawMakers {
    DrawContextMaker d3d11 = nullptr;
    DrawContextMaker d3d9ex = nullptr;  // flip_type is 0
    DrawContextMaker d3d9 = nullptr;
};
// Null means "no Direct3D".
void SetDirectDrawMakers(const DirectDrawMakers* makers);
// Back to the software device's makers (Direct3D 11, 9Ex, 9).
void RestoreDefaultDirectDrawMakers();
// The software device's Direct3D 11 maker.
DrawContextMaker CurrentDefaultD3d11Maker();
DirectDrawMakers CurrentDirectDrawMakers();

// Api 2 tries Direct3D 11, 9Ex, 9; api 1 tries 9Ex, 9; api 0 nothing.
bool CreateBestDrawContext(compat::win::hwnd window, const OrreryRect* rect, int32_t flag, IDrawContext** out);
// A GDI draw context for the window (kind 1 for a non-zero flag).
bool CreateGdiDrawContext(compat::win::hwnd window, const OrreryRect* rect, int32_t flag, IDrawContext** out);

// Version and session of the machine the software device models.
struct OsVersionInfo {
    uint32_t major = 0, minor = 0, build = 0;
};
// The modelled system's version; false when it cannot be told.
bool GetOsVersion(OsVersionInfo* info);
bool IsWindowsVistaOrGreater();
bool IsWindows8OrGreater();
bool IsWindows10OrGreater();
// The plain version checks: at least 6.0, at least 6.2.
bool IsWindowsVersion60OrGreater();
bool IsWindowsVersion62OrGreater();
bool IsRemoteDesktopSession();

class CSystemInfo;
// The runtime's system-information record (null before the runtime has one).
CSystemInfo* GetRuntimeSystemInfo();

}  // namespace Orrery
