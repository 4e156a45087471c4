/*
 * Decides which drawing API a window gets and creates the context for it. Facts from the settings,
 * the system information and the machine model are gathered afresh for each choice, unless test
 * facts replace them, and ChooseDrawApi reduces them to one API. CreateBestDrawContext then tries
 * the Direct3D makers in falling order. It never makes a GDI context: false leaves the caller to
 * use CreateGdiDrawContext.
 */
#include "orrery/orrery/source/render/draw_api_choice.h"

#include <atomic>
#include <mutex>

#include "compat/gpu/machine_model.h"
#include "orrery/orrery/source/core/runtime.h"
#include "orrery/orrery/source/core/settings.h"
#include "orrery/orrery/source/core/system_info.h"
#include "orrery/orrery/source/windows/draw_d3d11.h"
#include "orrery/orrery/source/windows/draw_d3d9.h"
#include "orrery/orrery/source/windows/draw_gdi.h"
#include "orrery/orrery/source/windows/software_device_modules.h"

namespace Orrery {

namespace {

// Guards the test facts and the maker table. Readers take copies, so no maker runs while it is
// held.
std::mutex g_mutex;
bool g_has_test_facts = false;
DrawApiFacts g_test_facts;
// The software device serves the d3d11, dxgi and dcomp modules of this
// process (the machine model says when they are absent): Direct3D 11 is
// there from the start. No Direct3D 9 device exists.
DirectDrawMakers DefaultMakers() {
    RegisterSoftwareDeviceModules();
    DirectDrawMakers makers;
    makers.d3d11 = &MakeDrawCtxD3d11;
    makers.d3d9ex = &MakeDrawCtxD3d9Ex;
    makers.d3d9 = &MakeDrawCtxD3d9;
    return makers;
}
// This initialiser also registers the software device modules, as does each later call of
// DefaultMakers, so the registration must bear repeating.
DirectDrawMakers g_makers = DefaultMakers();

// The system version, the session kind and the processor's name come from
// one query of the machine model the software device runs on.
struct MachineFacts {
    uint32_t major = 0, minor = 0;
    bool remote = false;
    std::string cpu;
};

MachineFacts QueryMachine() {
    const compat::gpu::machine_model m = compat::gpu::get_machine_model();
    return MachineFacts{m.os_major, m.os_minor, m.remote_session, m.cpu_brand};
}

}  // namespace

DrawApiFacts CurrentDrawApiFacts() {
    {
        std::lock_guard<std::mutex> lk(g_mutex);
        // Test facts replace the whole record; nothing is merged in from the machine or the
        // settings.
        if (g_has_test_facts) return g_test_facts;
    }
    DrawApiFacts facts;
    COrreryRuntime& runtime = COrreryRuntime::Instance();
    if (CSettings* settings = runtime.Settings()) {
        const SettingsRecord& r = settings->Record();
        facts.render_method = r.render_method;
        facts.d3d_version = r.d3d_version;
        facts.flip_render = r.flip_render;
    }
    if (CSystemInfo* info = runtime.SystemInfo()) facts.cpu_name = info->GetCPUName();
    const MachineFacts machine = QueryMachine();
    facts.remote_session = machine.remote;
    // The machine model's processor name only fills a gap; a name from the system information
    // wins.
    if (facts.cpu_name.empty()) facts.cpu_name = machine.cpu;
    return facts;
}

void SetDrawApiFactsForTest(const DrawApiFacts* facts) {
    std::lock_guard<std::mutex> lk(g_mutex);
    // Null ends the override and the real facts are gathered again.
    g_has_test_facts = facts != nullptr;
    if (facts) g_test_facts = *facts;
}

int32_t ChooseDrawApi(const DrawApiFacts& f) {
    // The order of the tests is the rule. A remote session gets GDI even with d3d_version 2, and
    // an explicit d3d_version of 1 or 2 beats the processor name. Other d3d_version values fall
    // through to the name test, then to Direct3D 11.
    if (f.remote_session) return drawapi::gdi;
    if (f.render_method == 2) return drawapi::gdi;
    if (f.d3d_version == 1) return drawapi::d3d9;
    if (f.d3d_version == 2) return drawapi::d3d11;
    if (f.cpu_name.find("Intel(R) Core(TM)2 Duo") != std::string::npos ||
        f.cpu_name.find("Pentium(R) Dual-Core") != std::string::npos)
        return drawapi::d3d9;
    return drawapi::d3d11;
}

int32_t ChooseDrawApi() { return ChooseDrawApi(CurrentDrawApiFacts()); }

void SetDirectDrawMakers(const DirectDrawMakers* makers) {
    std::lock_guard<std::mutex> lk(g_mutex);
    // Null empties the table rather than bringing back the defaults;
    // RestoreDefaultDirectDrawMakers does that.
    g_makers = makers ? *makers : DirectDrawMakers{};
}

// Reads the built-in table, not g_makers, so a maker set through SetDirectDrawMakers does not show
// here.
DrawContextMaker CurrentDefaultD3d11Maker() { return DefaultMakers().d3d11; }

void RestoreDefaultDirectDrawMakers() {
    std::lock_guard<std::mutex> lk(g_mutex);
    g_makers = DefaultMakers();
}

DirectDrawMakers CurrentDirectDrawMakers() {
    std::lock_guard<std::mutex> lk(g_mutex);
    return g_makers;
}

bool CreateBestDrawContext(compat::win::hwnd window, const OrreryRect* rect, int32_t flag, IDrawContext** out) {
    const int32_t api = ChooseDrawApi();
    if (api == drawapi::gdi) return false;
    const DirectDrawMakers makers = CurrentDirectDrawMakers();
    // A failed Direct3D 11 maker falls through to the two Direct3D 9 ones. When the choice was
    // Direct3D 9, this step is skipped and Direct3D 11 is not tried. A null maker counts as a
    // failed one.
    if (api == drawapi::d3d11 && makers.d3d11 && makers.d3d11(window, rect, flag, 0, out)) return true;
    if (makers.d3d9ex && makers.d3d9ex(window, rect, flag, 0, out)) return true;
    if (makers.d3d9 && makers.d3d9(window, rect, flag, 0, out)) return true;
    return false;
}

bool CreateGdiDrawContext(compat::win::hwnd window, const OrreryRect* rect, int32_t flag, IDrawContext** out) {
    CDrawCtx_GDI* context = new (std::nothrow) CDrawCtx_GDI(flag != 0 ? 1 : 0);
    if (!context) return false;
    // This reference holds the context through its setup. The query gives the caller a reference
    // of its own, and the Release below drops this one, so a failed query does not leak the
    // context.
    context->AddRef();
    context->SetWindow(window);
    if (rect) context->SetTargetRect(*rect);
    context->Init();  // a context without a back buffer draws into nothing
    const bool ok = context->QueryInterface(IID_IDrawContext, reinterpret_cast<void**>(out)) == err::ok;
    context->Release();
    return ok;
}

bool IsWindowsVistaOrGreater() { return QueryMachine().major > 5; }

bool IsWindows8OrGreater() {
    const MachineFacts v = QueryMachine();
    // Windows 8 reports version 6.2, so 6.1 fails and 6.2 passes.
    return v.major > 6 || (v.major == 6 && v.minor > 1);
}

bool IsWindows10OrGreater() { return QueryMachine().major > 9; }

bool IsRemoteDesktopSession() { return QueryMachine().remote; }

bool GetOsVersion(OsVersionInfo* info) {
    if (info == nullptr) return false;
    const compat::gpu::machine_model m = compat::gpu::get_machine_model();
    // A major version of 0 counts as unknown: the answer is false and the output keeps its old
    // contents.
    if (m.os_major == 0) return false;
    *info = OsVersionInfo{m.os_major, m.os_minor, m.os_build};
    return true;
}

bool IsWindowsVersion60OrGreater() { return QueryMachine().major >= 6; }

bool IsWindowsVersion62OrGreater() {
    const MachineFacts v = QueryMachine();
    return v.major > 6 || (v.major == 6 && v.minor >= 2);
}

// The result can be null, as CurrentDrawApiFacts allows for, so check it before use.
CSystemInfo* GetRuntimeSystemInfo() { return COrreryRuntime::Instance().SystemInfo(); }

}  // namespace Orrery
