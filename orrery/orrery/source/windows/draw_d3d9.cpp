/*
 * Runs a Direct3D 9 or 9Ex device that draws video pictures into a rectangle of a window. Init
 * creates the Direct3D object and then the device on the adapter showing that rectangle; a frame
 * then runs from BeginDraw through the pictures' SubmitDraw calls to Present. Two flags steer
 * recovery. lost_ marks a condition that may pass, and GetDeviceState then tells the caller to
 * skip, reset or recreate. failed_ is final for the frame calls: BeginDraw and the fill and clip
 * calls do nothing yet return ok, so the failure surfaces in Present and GetDeviceState.
 */
#include "orrery/orrery/source/windows/draw_d3d9.h"

#include <algorithm>
#include <new>
#include <utility>

#include "compat/gpu/machine_model.h"
#include "compat/window/display.h"
#include "compat/window/messages.h"
#include "compat/window/window_pos.h"
#include "orrery/orrery/source/core/runtime.h"
#include "orrery/orrery/source/core/settings.h"
#include "orrery/orrery/source/render/draw_api_choice.h"
#include "orrery/orrery/source/windows/d3d9_safe_calls.h"
#include "orrery/orrery/source/windows/draw_d3d9_dcc.h"
#include "orrery/orrery/source/windows/draw_d3d9_packed.h"
#include "orrery/orrery/source/windows/draw_d3d9_processing.h"
#include "orrery/orrery/source/windows/draw_d3d9_rgb.h"
#include "orrery/orrery/source/windows/draw_d3d9_yuv.h"
#include "orrery/orrery/source/windows/rect_transforms.h"

namespace Orrery {
namespace {

namespace win = compat::win;

// Releases one reference and clears the pointer, so a second call on the same pointer does
// nothing.
template <class T>
void ReleaseLocal(T*& p) {
    if (p) p->Release();
    p = nullptr;
}

// The settings' switch: 1 "enable", 2 "disable", else not set.
int32_t SettingSwitch(int32_t SettingsRecord::*field) {
    CSettings* settings = COrreryRuntime::Instance().Settings();
    // Without a settings object the answer is 0, the same as a switch that is not set.
    return settings ? settings->Record().*field : 0;
}

// Adapters on which mipmaps stay off unless the mipmap setting enables them.
struct AdapterId {
    gpu::DWORD vendor, device, subsys, revision;
};
// All four fields must match for an entry to apply, so another revision or board of the same
// device keeps its mipmaps.
constexpr AdapterId kMipmapExceptions[] = {
    {0x1002, 0x6760, 0x161B103C, 0},
    {0x1002, 0x68A0, 0x043A1028, 0},
    {0x1002, 0x68D9, 0xE142174B, 0},
    {0x1002, 0x6898, 0x0B001002, 0},
};

// Both present paths treat this result as a finished frame, without setting lost_ or failing the
// context.
constexpr gpu::HRESULT kPresentTakenAsDone = static_cast<gpu::HRESULT>(0x88760872);

// Rounds up to a power of two: 0 and 1 give 1, 5 gives 8, 640 gives 1024. The second loop
// condition stops at 2^31; shifting further would give 0 and the loop would never end.
uint32_t Pow2AtLeast(uint32_t v) {
    uint32_t p = 1;
    while (p < v && p < (1u << 31)) p <<= 1;
    return p;
}

}  // namespace

CDrawCtx_D3d9::CDrawCtx_D3d9() = default;

CDrawCtx_D3d9::~CDrawCtx_D3d9() {
    // The device goes before the Direct3D object that made it. A virtual call in a destructor
    // reaches only this class's version, which is why the Ex destructor drops its own pointers
    // itself.
    ReleaseDevice();
    rect_ = {};
    ReleaseLocal(d3d_);
}

ErrorCode CDrawCtx_D3d9::QueryInterface(const IID& iid, void** out) {
    if (!out) return err::null_out;
    if (iid == IID_IDrawContext) return Answer(static_cast<IDrawContext*>(this), out);
    if (iid == IID_IDrawContextD3d9) return Answer(static_cast<IDrawContextD3d9*>(this), out);
    if (iid == IID_IDrawContext_AlphaMaskSupport) return Answer(static_cast<IDrawContext_AlphaMaskSupport*>(this), out);
    // The identity query is routed through CKplUnknown, so it gives the same pointer each time
    // even though the class has several interface bases.
    if (iid == IID_IKplUnknown) return Answer(static_cast<IKplUnknown*>(static_cast<CKplUnknown*>(this)), out);
    *out = nullptr;
    return err::no_interface;
}

bool CDrawCtx_D3d9::Init(win::hwnd window, const OrreryRect* rect, bool wait_for_vblank) {
    // The d3d9 binding: the software device's Direct3D 9 face.
    if (!rect || !binding_.Acquire()) return false;
    const CD3d9Binding::Create9 create = binding_.Direct3DCreate9();
    if (!create) return false;
    try {
        // The create function hands over a reference that d3d_ owns and the destructor releases.
        // An exception thrown by it is turned into a plain failure.
        d3d_ = create(gpu::D3D_SDK_VERSION);
    } catch (...) {
        d3d_ = nullptr;
    }
    if (!d3d_) return false;
    window_ = window;
    rect_ = *rect;
    wait_for_vblank_ = wait_for_vblank;
    return CreateDeviceForWindow();
}

CDrawCtx_D3d9Ex::~CDrawCtx_D3d9Ex() {
    // The base still holds its own references in d3d_ and device_, so these releases do not yet
    // destroy the objects; the base destructor drops the last references of this context.
    ReleaseLocal(d3d_ex_);
    ReleaseObject(device_ex_);
}

bool CDrawCtx_D3d9Ex::Init(win::hwnd window, const OrreryRect* rect, bool wait_for_vblank) {
    if (!rect || !binding_.Acquire()) return false;
    const CD3d9Binding::Create9Ex create = binding_.Direct3DCreate9Ex();
    if (!create) return false;
    gpu::HRESULT h = gpu::E_FAIL;
    try {
        h = create(gpu::D3D_SDK_VERSION, &d3d_ex_);
    } catch (...) {
        h = gpu::E_FAIL;
    }
    if (gpu::FAILED(h) || !d3d_ex_) return false;
    // d3d_ and d3d_ex_ name the same object, and the extra reference lets each pointer be released
    // separately. The shared code can then work through d3d_ alone.
    d3d_ = d3d_ex_;
    d3d_->AddRef();
    window_ = window;
    rect_ = *rect;
    wait_for_vblank_ = wait_for_vblank;
    return CreateDeviceForWindow();
}

gpu::RECT CDrawCtx_D3d9::TargetRect() const {
    Orrery::RECT r;
    OrreryRectToRECT(rect_, &r);
    return {r.left, r.top, r.right, r.bottom};
}

win::hmonitor CDrawCtx_D3d9::TargetMonitor(bool fallback_to_primary) const {
    // rect_ is relative to the window's client area, while monitors are looked up in screen
    // coordinates, so both corners are converted first.
    const gpu::RECT r = TargetRect();
    win::point a{r.left, r.top}, b{r.right, r.bottom};
    win::client_to_screen(window_, a);
    win::client_to_screen(window_, b);
    // Device creation needs some monitor and falls back to the primary one. The state checks pass
    // false, so a rectangle outside every monitor gives null and can be told apart.
    return win::monitor_from_rect({a.x, a.y, b.x, b.y},
                                  fallback_to_primary ? win::MONITOR_DEFAULTTOPRIMARY : win::MONITOR_DEFAULTTONULL);
}

bool CDrawCtx_D3d9::CreateDeviceForWindow() {
    // Negative sizes are raised to 0 before the cast; -5 would otherwise become 4294967291. For a
    // windowed device, 0 makes Direct3D take the size from the window.
    const uint32_t size[2] = {static_cast<uint32_t>(std::max(rect_.width, 0)),
                              static_cast<uint32_t>(std::max(rect_.height, 0))};
    return CreateDeviceForMonitor(TargetMonitor(true), size);
}

void CDrawCtx_D3d9::FillPresentParams(uint32_t width, uint32_t height) {
    params_ = {};
    params_.BackBufferWidth = width;
    params_.BackBufferHeight = height;
    // An unknown format asks a windowed device to use the current display format. Direct3D writes
    // the format it chose back into this structure.
    params_.BackBufferFormat = gpu::D3DFMT_UNKNOWN;
    params_.SwapEffect = gpu::D3DSWAPEFFECT_DISCARD;
    params_.hDeviceWindow = window_;
    params_.Windowed = 1;
    params_.Flags = gpu::D3DPRESENTFLAG_VIDEO;
    // Clipping to the window is requested just for the plain device on systems before Vista.
    if (!DeviceIsEx() && !IsWindowsVistaOrGreater()) params_.Flags |= gpu::D3DPRESENTFLAG_DEVICECLIP;
    params_.PresentationInterval = wait_for_vblank_ ? gpu::D3DPRESENT_INTERVAL_DEFAULT : gpu::D3DPRESENT_INTERVAL_IMMEDIATE;
}

bool CDrawCtx_D3d9::CreateDeviceForMonitor(win::hmonitor monitor, const uint32_t size[2]) {
    // Adapter 0 stays selected when no adapter reports the wanted monitor.
    gpu::UINT adapter = 0;
    const gpu::UINT count = d3d_->GetAdapterCount();
    for (gpu::UINT a = 0; a < count; ++a)
        if (d3d_->GetAdapterMonitor(a) == monitor) {
            adapter = a;
            break;
        }
    if (!IsUsableAdapter(adapter)) return false;
    gpu::D3DCAPS9 caps;
    // Vertex processing falls back to software when the caps cannot be read or lack hardware
    // transform and lighting; device creation still goes ahead.
    const bool hardware = gpu::SUCCEEDED(d3d_->GetDeviceCaps(adapter, gpu::D3DDEVTYPE_HAL, &caps)) &&
                          (caps.DevCaps & gpu::D3DDEVCAPS_HWTRANSFORMANDLIGHT);
    FillPresentParams(size[0], size[1]);
    const gpu::DWORD behavior = (hardware ? gpu::D3DCREATE_HARDWARE_VERTEXPROCESSING
                                          : gpu::D3DCREATE_SOFTWARE_VERTEXPROCESSING) |
                                gpu::D3DCREATE_FPU_PRESERVE | gpu::D3DCREATE_MULTITHREADED |
                                gpu::D3DCREATE_NOWINDOWCHANGES;
    if (!MakeDevice(adapter, behavior)) return false;
    // The caps are read again from the created device, because later decisions, including the
    // adapter ordinal used by the monitor checks, rest on caps_.
    if (gpu::FAILED(device_->GetDeviceCaps(&caps_))) return false;
    // This must follow MakeDevice: the format check uses the back buffer format Direct3D filled
    // in, and the shaders need both a device and caps_.
    if (!CheckTextureFormats(adapter) || !LoadPixelShaders()) return false;
    device_->SetRenderState(gpu::D3DRS_CULLMODE, gpu::D3DCULL_NONE);
    device_->SetRenderState(gpu::D3DRS_LIGHTING, 0);
    device_->SetRenderState(gpu::D3DRS_ZENABLE, 0);
    // The switches come last because the mipmap default identifies the adapter through
    // caps_.AdapterOrdinal.
    ReadProcessingSwitches();
    lost_ = 0;
    return true;
}

bool CDrawCtx_D3d9::MakeDevice(gpu::UINT adapter, gpu::DWORD behavior) {
    const gpu::HRESULT h = SafeCreateDevice(d3d_, adapter, behavior, &params_, &device_, &exception_);
    // exception_ is tested first, since a call that raised an exception gives no usable result.
    return !exception_ && gpu::SUCCEEDED(h) && device_;
}

bool CDrawCtx_D3d9Ex::MakeDevice(gpu::UINT adapter, gpu::DWORD behavior) {
    const gpu::HRESULT h = SafeCreateDeviceEx(d3d_ex_, adapter, behavior, &params_, &device_ex_, &exception_);
    if (exception_ || gpu::FAILED(h) || !device_ex_) return false;
    if (gpu::FAILED(d3d_ex_->GetAdapterLUID(adapter, &luid_))) return false;
    // device_ gets its own reference to the same device, so the shared drawing code runs unchanged
    // and both pointers can be released independently. It is set only after the LUID was read, so
    // a failure leaves device_ untouched.
    device_ = device_ex_;
    device_->AddRef();
    return true;
}

bool CDrawCtx_D3d9::IsUsableAdapter(gpu::UINT adapter) {
    gpu::D3DADAPTER_IDENTIFIER9 id;
    if (gpu::FAILED(d3d_->GetAdapterIdentifier(adapter, 0, &id))) return false;
    // The system's software renderer only when Direct3D 9 is asked for.
    if (id.VendorId == gpu::kBasicRenderVendor && id.DeviceId == gpu::kBasicRenderDevice)
        return SettingSwitch(&SettingsRecord::d3d_version) == 1;
    return true;
}

// All four formats must be usable as textures next to the actual back buffer format, or device
// creation fails as a whole. Pictures can then be created without asking again.
bool CDrawCtx_D3d9::CheckTextureFormats(gpu::UINT adapter) {
    for (gpu::D3DFORMAT f : {gpu::D3DFMT_A8R8G8B8, gpu::D3DFMT_X8R8G8B8, gpu::D3DFMT_L8, gpu::D3DFMT_A8L8})
        if (d3d_->CheckDeviceFormat(adapter, gpu::D3DDEVTYPE_HAL, params_.BackBufferFormat, 0, gpu::D3DRTYPE_TEXTURE,
                                    f) != gpu::D3D_OK)
            return false;
    return true;
}

bool CDrawCtx_D3d9::LoadPixelShaders() {
    if (caps_.PixelShaderVersion < gpu::D3DPS_VERSION(2, 0)) return false;
    RegisterD3d9Programs();
    // Shaders are collected locally and moved to shaders_ only once the required set is complete,
    // so a failure never leaves a partly filled table behind.
    gpu::IDirect3DPixelShader9* made[kD3d9PixelShaders] = {};
    auto drop_all = [&] {
        for (auto*& s : made) ReleaseObject(s);
    };
    // These twelve are required and need shader model 2.0. Numbers count from 1 and slots from 0,
    // so shader 11 goes into slot 10.
    for (int n : {11, 12, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}) {
        const auto& code = D3d9PixelShaderCode(n);
        const gpu::HRESULT h = SafeCreatePixelShader(
            device_, code.empty() ? nullptr : reinterpret_cast<const gpu::DWORD*>(code.data()), &made[n - 1],
            &exception_);
        if (exception_ || gpu::FAILED(h) || !made[n - 1]) {
            drop_all();
            return false;
        }
    }
    // Shaders 13 to 16 are optional extras for model 3.0. An ordinary failure leaves an empty
    // slot, which ResolveProcessingType reads as a missing feature, but an exception still fails
    // the load.
    if (caps_.PixelShaderVersion >= gpu::D3DPS_VERSION(3, 0)) {
        for (int n : {13, 14, 15, 16}) {
            const auto& code = D3d9PixelShaderCode(n);
            const gpu::HRESULT h = SafeCreatePixelShader(
                device_, code.empty() ? nullptr : reinterpret_cast<const gpu::DWORD*>(code.data()), &made[n - 1],
                &exception_);
            if (exception_) {
                drop_all();
                return false;
            }
            if (gpu::FAILED(h)) made[n - 1] = nullptr;  // left empty
        }
    }
    for (int i = 0; i < kD3d9PixelShaders; ++i) shaders_[i] = made[i];
    return true;
}

bool CDrawCtx_D3d9::IsMipmapAllowedForAdapter() {
    gpu::D3DADAPTER_IDENTIFIER9 id;
    // An adapter that cannot be identified is treated as not allowed, so only an explicit setting
    // turns mipmaps on there.
    if (gpu::FAILED(d3d_->GetAdapterIdentifier(caps_.AdapterOrdinal, 0, &id))) return false;
    for (const AdapterId& a : kMipmapExceptions)
        if (id.VendorId == a.vendor && id.DeviceId == a.device && id.SubSysId == a.subsys && id.Revision == a.revision)
            return false;
    return true;
}

void CDrawCtx_D3d9::ReadProcessingSwitches() {
    // These two are on unless the setting is 2. Mipmaps have three outcomes: 1 forces them on, 2
    // forces them off, and unset leaves the choice to the adapter list.
    dcc_allowed_ = SettingSwitch(&SettingsRecord::dc_upsample) != 2;
    custom_allowed_ = SettingSwitch(&SettingsRecord::custom_blt) != 2;
    const int32_t mip = SettingSwitch(&SettingsRecord::mipmap);
    mipmap_allowed_ = mip == 1 || (mip != 2 && IsMipmapAllowedForAdapter());
}

// Reduces a request to what the settings and the loaded shaders can deliver. An unavailable
// feature is not an error: the picture is simply made with less processing.
int32_t CDrawCtx_D3d9::ResolveProcessingType(int32_t request) const {
    const bool s16 = PixelShader(16) != nullptr;
    switch (request) {
        case drawproc::dcc_upsample:
            return dcc_allowed_ && PixelShader(13) && PixelShader(14) && PixelShader(15) ? request : drawproc::none;
        case drawproc::mipmap: return mipmap_allowed_ ? request : drawproc::none;
        case drawproc::custom_filter: return custom_allowed_ && s16 ? request : drawproc::none;
        case drawproc::mipmap_custom:
            // The combined request degrades by parts. With both switches on but no shader 16 it
            // becomes plain mipmap; with mipmaps off and shader 16 present it becomes
            // custom_filter.
            if (mipmap_allowed_ && custom_allowed_) return s16 ? drawproc::mipmap_custom : drawproc::mipmap;
            if (mipmap_allowed_) return drawproc::mipmap;
            if (custom_allowed_) return s16 ? drawproc::custom_filter : drawproc::none;
            return drawproc::none;
        default: return drawproc::none;
    }
}

void CDrawCtx_D3d9::ReleaseUnknown(gpu::IUnknown* object) {
    // Once a device call has raised an exception, objects are no longer released through here, so
    // this path does not enter the driver again.
    if (object && !exception_) SafeRelease(object, &exception_, kReleaseInDrawD3d9);
}

void CDrawCtx_D3d9::ReleaseDevice() {
    // Shaders belong to the device and are released before it. Clearing caps_ also returns
    // AdapterOrdinal to 0 until a new device fills it.
    for (auto*& s : shaders_) ReleaseObject(s);
    ReleaseObject(device_);
    params_ = {};
    caps_ = {};
}

void CDrawCtx_D3d9Ex::ReleaseDevice() {
    // The base drops the shaders and the device_ reference first; the Ex reference follows as the
    // second one to the same device.
    CDrawCtx_D3d9::ReleaseDevice();
    ReleaseObject(device_ex_);
}

ErrorCode CDrawCtx_D3d9::SetRect(const OrreryRect* rect) {
    if (!rect) return err::invalid_argument;
    // The rectangle is stored even on a failed context. Otherwise the back buffer is reset at once
    // to match the new size.
    rect_ = *rect;
    if (!failed_) {
        const uint32_t size[2] = {static_cast<uint32_t>(std::max(rect->width, 0)),
                                  static_cast<uint32_t>(std::max(rect->height, 0))};
        if (!ResetBackBuffer(size)) failed_ = 1;
    }
    return err::ok;
}

bool CDrawCtx_D3d9::ResetBackBuffer(const uint32_t size[2]) {
    if (!device_) return false;
    // The previous create or reset replaced the unknown format with a concrete one, so it is
    // requested afresh to follow a changed display mode.
    params_.BackBufferFormat = gpu::D3DFMT_UNKNOWN;
    params_.BackBufferWidth = size[0];
    params_.BackBufferHeight = size[1];
    const gpu::HRESULT h = SafeReset(device_, &params_, &exception_);
    if (exception_) return false;
    // A device that is still lost is not a failure: lost_ stays set, and CheckDeviceState answers
    // skip until the device can be reset.
    if (h == gpu::D3DERR_DEVICELOST) {
        lost_ = 1;
        return true;
    }
    if (gpu::FAILED(h)) return false;
    lost_ = 0;
    return true;
}

bool CDrawCtx_D3d9Ex::ResetBackBuffer(const uint32_t size[2]) {
    if (!device_ex_) return false;
    params_.BackBufferFormat = gpu::D3DFMT_UNKNOWN;
    params_.BackBufferWidth = size[0];
    params_.BackBufferHeight = size[1];
    const gpu::HRESULT h = SafeResetEx(device_ex_, &params_, &exception_);
    // There is no lost case here: every failed reset of the Ex device returns false, and the
    // callers then set failed_.
    if (exception_ || gpu::FAILED(h)) return false;
    lost_ = 0;
    return true;
}

bool CDrawCtx_D3d9::PresentBackBuffer() {
    // The source is the back buffer from its own origin, while the destination is the place in the
    // window: a 320x240 rectangle at (10, 20) goes from (0, 0, 320, 240) to (10, 20, 330, 260).
    const gpu::RECT src{0, 0, rect_.width, rect_.height}, dst = TargetRect();
    const gpu::HRESULT h = SafePresent(device_, &src, &dst, &exception_);
    if (exception_) return false;
    if (gpu::SUCCEEDED(h) || h == gpu::E_FAIL || h == kPresentTakenAsDone) return true;
    // A lost device returns true so that Present does not set failed_; lost_ carries the news
    // instead.
    if (h == gpu::D3DERR_DEVICELOST) {
        lost_ = 1;
        return true;
    }
    return false;
}

bool CDrawCtx_D3d9Ex::PresentBackBuffer() {
    const gpu::RECT src{0, 0, rect_.width, rect_.height}, dst = TargetRect();
    const gpu::HRESULT h = SafePresentEx(device_ex_, &src, &dst, &exception_);
    if (exception_) return false;
    if (h == gpu::E_FAIL || h == kPresentTakenAsDone) return true;
    // Occluded and mode-changed are success codes, so they must be caught before the general
    // success test or lost_ would never be set for them.
    if (h == gpu::D3DERR_DEVICELOST || h == gpu::D3DERR_DEVICEHUNG || h == gpu::S_PRESENT_MODE_CHANGED ||
        h == gpu::S_PRESENT_OCCLUDED) {
        lost_ = 1;
        return true;
    }
    return gpu::SUCCEEDED(h);
}

// The order of tests matters. The monitor comes before lost_, because a device on the wrong
// adapter must be recreated even if it works, and a rectangle on no monitor has nothing to show.
int32_t CDrawCtx_D3d9::CheckDeviceState() {
    if (failed_) return d3d9state::failed;
    const win::hmonitor monitor = TargetMonitor(false);
    if (!monitor) return d3d9state::skip;
    if (monitor != d3d_->GetAdapterMonitor(caps_.AdapterOrdinal)) return d3d9state::recreate;
    if (!lost_) return d3d9state::ready;
    if (!device_) {
        failed_ = 1;
        return d3d9state::failed;
    }
    const gpu::HRESULT h = device_->TestCooperativeLevel();
    if (gpu::SUCCEEDED(h)) {
        lost_ = 0;
        return d3d9state::ready;
    }
    // Still lost means wait and ask again; not reset means the device is back and ResetDevice can
    // restore it. Any other error is final.
    if (h == gpu::D3DERR_DEVICELOST) return d3d9state::skip;
    if (h == gpu::D3DERR_DEVICENOTRESET) return d3d9state::reset;
    failed_ = 1;
    return d3d9state::failed;
}

int32_t CDrawCtx_D3d9Ex::CheckDeviceState() {
    if (failed_) return d3d9state::failed;
    const win::hmonitor monitor = TargetMonitor(false);
    if (!monitor) return d3d9state::skip;
    if (monitor != d3d_->GetAdapterMonitor(caps_.AdapterOrdinal)) return d3d9state::recreate;
    if (!lost_) return d3d9state::ready;
    if (!device_ex_) {
        failed_ = 1;
        return d3d9state::failed;
    }
    const gpu::HRESULT h = device_ex_->CheckDeviceState(window_);
    // For the Ex device, a lost or hung state calls for a new device, not a reset.
    if (h == gpu::D3DERR_DEVICELOST || h == gpu::D3DERR_DEVICEHUNG) return d3d9state::recreate;
    if (gpu::FAILED(h)) {
        failed_ = 1;
        return d3d9state::failed;
    }
    // Occlusion leaves lost_ set, so the device is asked again on the next check until the window
    // is visible.
    if (h == gpu::S_PRESENT_OCCLUDED) return d3d9state::skip;
    if (h == gpu::S_PRESENT_MODE_CHANGED) return d3d9state::reset;
    // Only a plain S_OK clears lost_. Another success code lets drawing go on but keeps the
    // question open for the next check.
    if (h == gpu::S_OK) lost_ = 0;
    return d3d9state::ready;
}

ErrorCode CDrawCtx_D3d9::CreatePicture(int32_t format, int32_t color_range, const int32_t size[2],
                                       const OrreryRect* source_rect, int32_t update_mode, int32_t processing,
                                       IDrawPicture** out) {
    if (!out || !size || !source_rect) return err::invalid_argument;
    *out = nullptr;
    if (update_mode != drawupdate::staged && update_mode != drawupdate::dynamic) return err::invalid_argument;
    if (processing < drawproc::none || processing > drawproc::mipmap_custom) return err::invalid_argument;
    if (format < drawfmt::first || format > drawfmt::last) return err::invalid_argument;
    // The format checks are done on the request, but the class is chosen by the resolved type.
    // Asking for mipmap_custom without shader 16 gives a processing picture with mipmap true and
    // custom false, if mipmaps are allowed.
    const int32_t type = ResolveProcessingType(processing);
    const bool twin = type == drawproc::mipmap || type == drawproc::custom_filter || type == drawproc::mipmap_custom;
    const bool mipmap = type == drawproc::mipmap || type == drawproc::mipmap_custom;
    const bool custom = type == drawproc::custom_filter || type == drawproc::mipmap_custom;
    CDrawPic_D3d9_Base* picture = nullptr;
    switch (format) {
        case drawfmt::i420:
        case drawfmt::yv12:
            // Only I420 and YV12 have a drawer for this type; 4:4:4 and RGB fall to their plain
            // drawer. The packed, NV12 and I420-with-alpha formats ignore the type altogether.
            if (type == drawproc::dcc_upsample)
                picture = new (std::nothrow) CDrawPic_D3d9_YUV420Planar_WithDcc(update_mode, this);
            else if (twin)
                picture = new (std::nothrow) CDrawPic_D3d9_YUV420Planar_Processing(update_mode, this, mipmap, custom);
            else
                picture = new (std::nothrow) CDrawPic_D3d9_YUV420Planar(update_mode, this);
            break;
        case drawfmt::i444:
            if (twin)
                picture = new (std::nothrow) CDrawPic_D3d9_YUV444Planar_Processing(update_mode, this, mipmap, custom);
            else
                picture = new (std::nothrow) CDrawPic_D3d9_YUV444Planar(update_mode, this);
            break;
        case drawfmt::bgrx32:
        case drawfmt::bgr24:
        case drawfmt::bgr24_bottom_up:
        case drawfmt::bgra32:
        case drawfmt::pbgra32:
            if (twin)
                picture = new (std::nothrow) CDrawPic_D3d9_RGB_Processing(update_mode, this, mipmap, custom);
            else
                picture = new (std::nothrow) CDrawPic_D3d9_RGB(update_mode, this);
            break;
        case drawfmt::yuy2:
        case drawfmt::uyvy: picture = new (std::nothrow) CDrawPic_D3d9_YUV422Packed(update_mode, this); break;
        case drawfmt::nv12: picture = new (std::nothrow) CDrawPic_D3d9_NV12(update_mode, this); break;
        case drawfmt::i420a: picture = new (std::nothrow) CDrawPic_D3d9_AYUV420Planar(update_mode, this); break;
        default: return err::invalid_argument;
    }
    if (!picture) return err::out_of_memory;
    // This reference keeps the picture alive during Init and the query. After the final Release
    // the caller's reference from QueryInterface remains, or, if Init failed, nothing holds the
    // picture any more.
    picture->AddRef();
    const bool ok = picture->Init(format, color_range, size, source_rect);
    const ErrorCode r = ok ? picture->QueryInterface(IID_IDrawPicture, reinterpret_cast<void**>(out)) : err::failed;
    picture->Release();
    return r;
}

ErrorCode CDrawCtx_D3d9::CreateAlphaMaskPicture(int32_t format, int32_t color_range, const int32_t size[2],
                                                const OrreryRect* source_rect, int32_t update_mode,
                                                IDrawPicture** out) {
    // Only I420 is accepted; YV12 is refused here although CreatePicture takes it.
    if (!out || format != drawfmt::i420 || !size || !source_rect) return err::invalid_argument;
    *out = nullptr;
    auto* picture = new (std::nothrow) CDrawPic_D3d9_YUV420Planar_WithAlphaMask(update_mode, this);
    if (!picture) return err::out_of_memory;
    picture->AddRef();
    const bool ok = picture->Init(format, color_range, size, source_rect);
    const ErrorCode r = ok ? picture->QueryInterface(IID_IDrawPicture, reinterpret_cast<void**>(out)) : err::failed;
    picture->Release();
    return r;
}

ErrorCode CDrawCtx_D3d9::FillRect(const OrreryRect* rect, const uint8_t rgb[3]) {
    if (!rect || !rgb) return err::invalid_argument;
    if (failed_) return err::ok;
    gpu::IDirect3DSurface9* target = nullptr;
    // GetRenderTarget adds a reference to the surface, which is why it is released after the fill.
    gpu::HRESULT h = device_->GetRenderTarget(0, &target);
    if (h == gpu::D3D_OK && target) {
        Orrery::RECT r;
        OrreryRectToRECT(*rect, &r);
        const gpu::RECT g{r.left, r.top, r.right, r.bottom};
        // The colour arrives as red, green, blue and is filled fully opaque, so {255, 0, 0}
        // becomes 0xFFFF0000.
        h = device_->ColorFill(target, &g, gpu::D3DCOLOR_ARGB(0xFF, rgb[0], rgb[1], rgb[2]));
        target->Release();
    }
    if (h != gpu::D3D_OK) failed_ = 1;
    return err::ok;
}

ErrorCode CDrawCtx_D3d9::SetClipRect(const OrreryRect* rect) {
    if (!rect) return err::invalid_argument;
    if (failed_) return err::ok;
    // Clipping is done through the viewport, with the full depth range 0 to 1.
    const gpu::D3DVIEWPORT9 v{static_cast<gpu::DWORD>(rect->x), static_cast<gpu::DWORD>(rect->y),
                              static_cast<gpu::DWORD>(rect->width), static_cast<gpu::DWORD>(rect->height), 0.0f, 1.0f};
    if (device_->SetViewport(&v) != gpu::D3D_OK) failed_ = 1;
    return err::ok;
}

ErrorCode CDrawCtx_D3d9::BeginDraw() {
    if (failed_) return err::ok;
    // The whole target is cleared to opaque black before the scene opens, so areas no picture
    // covers stay black.
    if (device_->Clear(0, nullptr, gpu::D3DCLEAR_TARGET, 0xFF000000u, 1.0f, 0) != gpu::D3D_OK) {
        failed_ = 1;
        return err::ok;
    }
    pass_timer_.BeginPass();
    if (device_->BeginScene() != gpu::D3D_OK) failed_ = 1;
    return err::ok;
}

ErrorCode CDrawCtx_D3d9::Present() {
    if (failed_) return err::failed;
    // The scene must be closed before the back buffer is presented. If EndScene fails, no present
    // is attempted.
    if (device_->EndScene() != gpu::D3D_OK || !PresentBackBuffer()) {
        failed_ = 1;
        return err::failed;
    }
    pass_timer_.EndPass();
    // The value 1 is neither ok nor failed: the frame was handled, but the caller should ask
    // GetDeviceState before drawing more.
    if (lost_) return 1;
    const win::hmonitor monitor = TargetMonitor(false);
    // A window that moved to another adapter or off all monitors is flagged right after the frame,
    // and the next state check then answers recreate or skip.
    if (!monitor || monitor != d3d_->GetAdapterMonitor(caps_.AdapterOrdinal)) {
        lost_ = 1;
        return 1;
    }
    return err::ok;
}

ErrorCode CDrawCtx_D3d9::IsDeviceEx(int32_t* ex) {
    if (!ex) return err::invalid_argument;
    *ex = DeviceIsEx() ? 1 : 0;
    return err::ok;
}

ErrorCode CDrawCtx_D3d9::GetDeviceState(int32_t* state) {
    // The state is also the return value, so the out pointer may be null.
    const int32_t s = CheckDeviceState();
    if (state) *state = s;
    return s;
}

ErrorCode CDrawCtx_D3d9::RecreateDevice() {
    if (failed_) return err::ok;
    // Everything tied to the old device goes first; the new one is then created on the adapter
    // that shows the rectangle now.
    ReleaseDevice();
    if (!CreateDeviceForWindow()) failed_ = 1;
    return err::ok;
}

ErrorCode CDrawCtx_D3d9::ResetDevice() {
    if (failed_) return err::ok;
    const uint32_t size[2] = {static_cast<uint32_t>(std::max(rect_.width, 0)),
                              static_cast<uint32_t>(std::max(rect_.height, 0))};
    if (!ResetBackBuffer(size)) failed_ = 1;
    return err::ok;
}

// Returns false only when the draw raised an exception. An ordinary draw error still returns true
// and is visible only through result, which may be null.
bool CDrawCtx_D3d9::SubmitDraw(const D3d9DrawParams& p, gpu::HRESULT* result) {
    device_->SetPixelShader(p.pixel_shader);
    for (uint32_t i = 0; i < p.render_state_count; ++i)
        device_->SetRenderState(p.render_states[i].type, p.render_states[i].value);
    for (uint32_t s = 0; s < p.stage_count; ++s) {
        const D3d9TextureStage& st = p.stages[s];
        device_->SetTexture(st.stage, st.texture);
        for (uint32_t k = 0; k < st.sampler_state_count; ++k)
            device_->SetSamplerState(st.stage, st.sampler_states[k].type, st.sampler_states[k].value);
    }
    device_->SetStreamSource(0, p.vertex_buffer, p.stream_offset, p.stride);
    device_->SetFVF(p.fvf);
    const gpu::HRESULT drawn = SafeDrawPrimitive(device_, p.primitive, p.start_vertex, p.primitive_count, &exception_);
    if (result) *result = drawn;
    if (exception_) return false;
    // The device keeps references to bound textures, so they and the shader are unbound after the
    // draw. After an exception this is skipped and the device is not called again here.
    for (uint32_t s = 0; s < p.stage_count; ++s) device_->SetTexture(p.stages[s].stage, nullptr);
    device_->SetPixelShader(nullptr);
    return true;
}

void CDrawCtx_D3d9::GetTextureSizeForCaps(const gpu::D3DCAPS9& caps, bool mipmapped, uint32_t width, uint32_t height,
                                          uint32_t* out_width, uint32_t* out_height) {
    uint32_t w = width, h = height;
    const bool pow2 = (caps.TextureCaps & gpu::D3DPTEXTURECAPS_POW2) != 0;
    const bool conditional = (caps.TextureCaps & gpu::D3DPTEXTURECAPS_NONPOW2CONDITIONAL) != 0;
    // With the conditional cap, sizes that are not powers of two are allowed as long as there are
    // no mipmaps. At 640x360, a strict power-of-two device gets 1024x512, and a square-only one
    // then gets 1024x1024.
    if (pow2 && (!conditional || mipmapped)) {
        w = Pow2AtLeast(w);
        h = Pow2AtLeast(h);
    }
    if (caps.TextureCaps & gpu::D3DPTEXTURECAPS_SQUAREONLY) w = h = std::max(w, h);
    if (out_width) *out_width = w;
    if (out_height) *out_height = h;
}

void CDrawCtx_D3d9::GetTextureSizeForCaps(bool mipmapped, uint32_t width, uint32_t height, uint32_t* out_width,
                                          uint32_t* out_height) const {
    GetTextureSizeForCaps(caps_, mipmapped, width, height, out_width, out_height);
}

void CDrawCtx_D3d9::MakeQuadTexCoords(int32_t rotation, bool flip_rows, bool flip_columns, const gpu::RECT* source,
                                      uint32_t texture_width, uint32_t texture_height, float out[8]) {
    const float W = static_cast<float>(texture_width), H = static_cast<float>(texture_height);
    // Pixels are scaled by the texture size, not the picture size, because the texture may have
    // been rounded up. A right edge of 640 in a 1024 wide texture gives 0.625.
    const float L = static_cast<float>(source->left) / W, R = static_cast<float>(source->right) / W;
    const float T = static_cast<float>(source->top) / H, B = static_cast<float>(source->bottom) / H;
    using C = std::pair<float, float>;
    const C tl{L, T}, tr{R, T}, bl{L, B}, br{R, B};
    // The slots are the screen corners in the order top-left, top-right, bottom-left,
    // bottom-right, and each holds the source corner shown there.
    C c[4] = {tl, tr, bl, br};
    switch (rotation) {
        // Quarter turns clockwise. For 1, the screen's top-left shows the source's bottom-left:
        // with L = T = 0 and R = B = 0.5, the output is 0, 0.5, 0, 0, 0.5, 0.5, 0.5, 0.
        case 1: c[0] = bl, c[1] = tl, c[2] = br, c[3] = tr; break;
        case 2: c[0] = br, c[1] = bl, c[2] = tr, c[3] = tl; break;
        case 3: c[0] = tr, c[1] = br, c[2] = tl, c[3] = bl; break;
        default: break;
    }
    // Flips follow the rotation and so act on the screen's axes; doing them first would exchange
    // their effect for quarter turns.
    if (flip_rows) std::swap(c[0], c[2]), std::swap(c[1], c[3]);
    if (flip_columns) std::swap(c[0], c[1]), std::swap(c[2], c[3]);
    for (int i = 0; i < 4; ++i) {
        out[2 * i] = c[i].first;
        out[2 * i + 1] = c[i].second;
    }
}

namespace {

// Builds either context type under a temporary reference. On success the query gives the caller a
// reference of its own; on failure the Release here drops the half-made context and the result is
// false.
template <class Context>
bool MakeContext(win::hwnd window, const OrreryRect* rect, int32_t flag, IDrawContext** out) {
    if (!out) return false;
    *out = nullptr;
    Context* context = new (std::nothrow) Context();
    if (!context) return false;
    context->AddRef();
    // A nonzero flag makes Present wait for the vertical blank.
    const bool ok = context->Init(window, rect, flag != 0) &&
                    context->QueryInterface(IID_IDrawContext, reinterpret_cast<void**>(out)) == err::ok;
    context->Release();
    return ok;
}

}  // namespace

bool MakeDrawCtxD3d9(win::hwnd window, const OrreryRect* rect, int32_t flag, int32_t, IDrawContext** out) {
    return MakeContext<CDrawCtx_D3d9>(window, rect, flag, out);
}

bool MakeDrawCtxD3d9Ex(win::hwnd window, const OrreryRect* rect, int32_t flag, int32_t, IDrawContext** out) {
    return MakeContext<CDrawCtx_D3d9Ex>(window, rect, flag, out);
}

}  // namespace Orrery
