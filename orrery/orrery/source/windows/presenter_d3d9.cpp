/*
 * Shows video frames, overlay pictures and the cursor in a window through Direct3D 9, with a
 * subclass that does the same through 9Ex. Draw takes a frame through CheckDevice, the preparation
 * of its textures, the upload of changed areas, DrawScene and PresentBackBuffer, while Redraw
 * paints just the background and the overlays. When the pixel shaders could be made, the frame's
 * planes go into textures that the programs convert; otherwise the frame goes into a surface that
 * StretchRect converts. Both ways share format_, source_ and the intermediate target. The device
 * is created and reset on the window's own thread alone, which Validate records first.
 */
#include "orrery/orrery/source/windows/presenter_d3d9.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>
#include <vector>

#include "compat/gpu/machine_model.h"
#include "compat/window/messages.h"
#include "compat/window/paint.h"
#include "compat/window/queue.h"
#include "compat/window/window_pos.h"
#include "compat/window/window_registry.h"
#include "orrery/orrery/source/windows/d3d9_safe_calls.h"
#include "orrery/orrery/source/windows/d3d9_shaders.h"
#include "orrery/orrery/source/windows/draw_d3d9.h"
#include "orrery/orrery/source/windows/pixel_converters.h"
#include "orrery/orrery/source/windows/presenter_d3d11.h"
#include "orrery/orrery/source/windows/presenter_writers.h"

namespace Orrery {
namespace {

namespace gpu = compat::gpu;
namespace win = compat::win;
namespace gdi = compat::win::gdi;

// Where the presenters' guarded calls log. Each presenter's file has its
// own wrappers at fixed lines; a member of the family that a file has no
// wrapper for logs that file with the member's line in the family.
constexpr const char* kPresenter9Source = "orrery/orrery/source/windows/rodirect3d9";
constexpr const char* kPresenter9ExSource = "orrery/orrery/source/windows/rodirect3d9ex";
namespace site9 {
constexpr SafeCallSite kCreatePixelShader{kPresenter9Source, 94};
constexpr SafeCallSite kDrawPrimitiveUP{kPresenter9Source, 100};
constexpr SafeCallSite kReset{kPresenter9Source, 106};
constexpr SafeCallSite kPresent{kPresenter9Source, 112};
constexpr SafeCallSite kCreateDevice{kPresenter9Source, 118};
constexpr SafeCallSite kLockRect{kPresenter9Source, 124};
constexpr SafeCallSite kRelease{kPresenter9Source, 130};
constexpr SafeCallSite kUnlockRect{kPresenter9Source, d3d9_site::kUnlockRect.line};
constexpr SafeCallSite kCreateTexture{kPresenter9Source, d3d9_site::kCreateTexture.line};
constexpr SafeCallSite kGetLevelDesc{kPresenter9Source, d3d9_site::kGetLevelDesc.line};
constexpr SafeCallSite kUpdateTexture{kPresenter9Source, d3d9_site::kUpdateTexture.line};
}  // namespace site9
namespace site9ex {
constexpr SafeCallSite kCreateDeviceEx{kPresenter9ExSource, 26};
constexpr SafeCallSite kResetEx{kPresenter9ExSource, 32};
constexpr SafeCallSite kPresentEx{kPresenter9ExSource, 38};
constexpr SafeCallSite kRelease{kPresenter9ExSource, 44};
constexpr SafeCallSite kUpdateTexture{kPresenter9ExSource, 50};
constexpr SafeCallSite kLockRect{kPresenter9ExSource, d3d9_site::kLockRect.line};
constexpr SafeCallSite kUnlockRect{kPresenter9ExSource, d3d9_site::kUnlockRect.line};
constexpr SafeCallSite kCreateTexture{kPresenter9ExSource, d3d9_site::kCreateTexture.line};
constexpr SafeCallSite kGetLevelDesc{kPresenter9ExSource, d3d9_site::kGetLevelDesc.line};
}  // namespace site9ex

// A release made by the 9Ex presenter's own code.
template <class T>
void ReleaseInPresenter9Ex(T*& object, int* exception) {
    // The pointer is cleared after the release, so a second call on the same member does nothing.
    if (object) SafeRelease(object, exception, site9ex::kRelease);
    object = nullptr;
}

// Programs of the presenter's table (1-based).
enum Program : int {
    kCopy = 1,
    kOverlay = 2,
    kPlanar = 3,
    kYuy2 = 4,
    kUyvy = 5,
    kNv12 = 6,
    // This is an offset, not a program, although it equals kYuy2. Added to a full-range number it
    // selects the twin: kPlanar + kLimited is 7 and kNv12 + kLimited is 10.
    kLimited = 4,  // 7..10: the limited-range twins of 3..6
    kDownscale = 11,
    // The first of three consecutive programs, one for each doubling pass: 12, 13 and 14. The
    // table is indexed by number minus one, so the last one sits at index 13.
    kDoubling = 12
};

// An overlay picture's or the cursor's texture.
struct D3d9PictureRecord final : PresenterDeviceRecord {
    // A record knows nothing of its presenter, so an exception raised by the release lands in a
    // local flag and is dropped. The record owns its texture; resetting the record's pointer is
    // what frees it.
    ~D3d9PictureRecord() override {
        if (texture) {
            int flag = 0;
            SafeRelease(texture, &flag, site9::kRelease);
        }
    }
    // The size of the picture itself. The texture can be larger, and its real size is in desc;
    // drawing takes the source rectangle from here and divides by desc.
    int32_t width = 0, height = 0;
    gpu::D3DSURFACE_DESC desc;
    gpu::IDirect3DTexture9* texture = nullptr;
};

// Lengths are compared first, so the loop can index both strings. The casts to unsigned char are
// needed because tolower is undefined for negative values other than EOF.
bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// The edges are not put in order here. BuildQuad and Layout compare left with right and top with
// bottom to handle mirrored rectangles.
gpu::RECT ToRect(const OrreryRect& r) {
    Orrery::RECT w;
    OrreryRectToRECT(r, &w);
    return {w.left, w.top, w.right, w.bottom};
}

// Gives the layout to ask for when a frame goes into a surface instead of textures. I444 is stored
// as 4:2:0 there, so it asks for I420; RGB and unlisted formats give 0.
uint32_t FrameFourcc(int32_t format) {
    switch (format) {
        case presfmt::i420:
        case presfmt::yv12:
        case presfmt::i444: return MakeFourcc('I', '4', '2', '0');
        case presfmt::nv12: return MakeFourcc('N', 'V', '1', '2');
        case presfmt::yuy2: return MakeFourcc('Y', 'U', 'Y', '2');
        case presfmt::uyvy: return MakeFourcc('U', 'Y', 'V', 'Y');
        default: return 0;
    }
}

}  // namespace

// ---- construction and device -------------------------------------------------------

CRenderObject_Direct3D9::CRenderObject_Direct3D9(win::hwnd window, IFrameConverter* converter,
                                                 const PresenterOptions& options)
    : CRenderObjectBaseImp(window, converter), options_(options) {}

// Virtual calls made from a destructor reach no further than the class being destroyed, so this
// run of Uninit uses the plain Direct3D 9 steps.
CRenderObject_Direct3D9::~CRenderObject_Direct3D9() { Uninit(); }

// Uninit has to run here, while the 9Ex overrides can still be reached; otherwise the references
// in d3d_ex_ and device_ex_ would be left. The base destructor then runs it again and finds the
// pointers already cleared.
CRenderObject_Direct3D9Ex::~CRenderObject_Direct3D9Ex() { Uninit(); }

// The order follows ownership: pictures and frame resources go before the device, the device
// before the Direct3D object, and the binding that supplied the create function goes last.
void CRenderObject_Direct3D9::Uninit() {
    DelCursor();
    ReleaseObjects(1);
    ReleaseDeviceResources();
    UninitD3D9Object();
    window_thread_ = 0;
}

// Must succeed before any other use, as the factories ensure. No device is made yet: the first
// CheckDevice does that, on the thread recorded here.
bool CRenderObject_Direct3D9::Validate() {
    if (!InitD3D9Object()) return false;
    window_thread_ = win::get_window_thread_id(window_);
    return true;
}

// Gets the create function from the binding and calls it. A failure here does not drop the
// binding; the destructor's Uninit does, once the factory deletes the object.
bool CRenderObject_Direct3D9::InitD3D9Object() {
    if (!binding_.Acquire()) return false;
    const CD3d9Binding::Create9 create = binding_.Direct3DCreate9();
    if (!create) return false;
    // An exception from the create call is turned into a null object, so it counts as an ordinary
    // failure.
    try {
        d3d_ = create(gpu::D3D_SDK_VERSION);
    } catch (...) {
        d3d_ = nullptr;
    }
    return d3d_ != nullptr;
}

void CRenderObject_Direct3D9::UninitD3D9Object() {
    ReleaseObject(d3d_);
    binding_.Drop();
}

// Does the same for 9Ex, where the create function reports through an HRESULT and an out
// parameter. Both must be good before the object is used.
bool CRenderObject_Direct3D9Ex::InitD3D9Object() {
    if (!binding_.Acquire()) return false;
    const CD3d9Binding::Create9Ex create = binding_.Direct3DCreate9Ex();
    if (!create) return false;
    gpu::HRESULT h = gpu::E_FAIL;
    try {
        h = create(gpu::D3D_SDK_VERSION, &d3d_ex_);
    } catch (...) {
        h = gpu::E_FAIL;
    }
    if (gpu::FAILED(h) || !d3d_ex_) return false;
    // d3d_ and d3d_ex_ point at one object and hold one reference each. The base class can then
    // work through d3d_ unchanged, and each pointer is released on its own.
    d3d_ = d3d_ex_;
    d3d_->AddRef();
    return true;
}

// Gives back the 9Ex reference first; the base then releases d3d_ and drops the binding, which
// must outlive both.
void CRenderObject_Direct3D9Ex::UninitD3D9Object() {
    ReleaseInPresenter9Ex(d3d_ex_, &exception_);
    CRenderObject_Direct3D9::UninitD3D9Object();
}

// Null is accepted. An exception during the release is reported in exception_, the flag the
// guarded calls in this class share.
void CRenderObject_Direct3D9::Release(gpu::IUnknown* object) {
    if (object) SafeRelease(object, &exception_, site9::kRelease);
}

bool CRenderObject_Direct3D9::IsCompositionEnabled() const { return win::is_composition_enabled(); }

// Creating and resetting the device depend on this test, which compares the caller with the thread
// recorded by Validate.
bool CRenderObject_Direct3D9::IsOnWindowThread() const { return win::current_thread_id() == window_thread_; }

// target_ is in client coordinates, so its corner is moved to the screen before the lookup: a
// corner at (100, 50) with a size of 640 x 480 becomes 100..740 by 50..530. The sums saturate
// rather than overflow. A target that touches no monitor gives null, which CheckDevice takes as
// nothing to draw now.
win::hmonitor CRenderObject_Direct3D9::TargetMonitor() const {
    win::point origin{target_.x, target_.y};
    win::client_to_screen(window_, origin);
    const win::rect screen{origin.x, origin.y, win::saturating_add(origin.x, target_.width),
                           win::saturating_add(origin.y, target_.height)};
    return win::monitor_from_rect(screen, win::MONITOR_DEFAULTTONULL);
}

// Adapter 0 is the fallback when no adapter drives the given monitor, so the caller gets a number
// in every case.
gpu::UINT CRenderObject_Direct3D9::AdapterFor(win::hmonitor monitor) const {
    const gpu::UINT count = d3d_->GetAdapterCount();
    for (gpu::UINT a = 0; a < count; ++a)
        if (d3d_->GetAdapterMonitor(a) == monitor) return a;
    return 0;
}

// Refuses the system's software renderer by its description. An adapter whose identity cannot be
// read counts as usable, so a failed query alone does not block the presenter.
bool CRenderObject_Direct3D9::IsUsableAdapter(gpu::UINT adapter) const {
    gpu::D3DADAPTER_IDENTIFIER9 id;
    if (gpu::FAILED(d3d_->GetAdapterIdentifier(adapter, 0, &id))) return true;
    return !EqualsIgnoringCase(id.Description, "Microsoft Basic Render Driver");
}

// Walks the texture kinds the presenter relies on: pictures with and without alpha, a render
// target, and a render target with generated mips. The first answer other than D3D_OK is returned;
// callers test it with FAILED, so another success code does not reject the adapter.
gpu::HRESULT CRenderObject_Direct3D9::CheckTextureFormats(gpu::UINT adapter, gpu::D3DFORMAT format) const {
    const struct {
        gpu::DWORD usage;
        gpu::D3DFORMAT format;
    } rows[] = {{0, gpu::D3DFMT_A8R8G8B8},
                {0, gpu::D3DFMT_X8R8G8B8},
                {gpu::D3DUSAGE_RENDERTARGET, gpu::D3DFMT_X8R8G8B8},
                {gpu::D3DUSAGE_RENDERTARGET | gpu::D3DUSAGE_AUTOGENMIPMAP, gpu::D3DFMT_X8R8G8B8}};
    for (const auto& r : rows) {
        // Generated mips matter just when the mipmap option is 1, so an adapter without them is
        // still accepted otherwise.
        if ((r.usage & gpu::D3DUSAGE_AUTOGENMIPMAP) && options_.mipmap != 1) continue;
        const gpu::HRESULT h =
            d3d_->CheckDeviceFormat(adapter, gpu::D3DDEVTYPE_HAL, format, r.usage, gpu::D3DRTYPE_TEXTURE, r.format);
        if (h != gpu::D3D_OK) return h;
    }
    return gpu::D3D_OK;
}

// Rebuilds params_ from nothing for a new device. A negative size becomes 0 before the cast, which
// would otherwise turn it into a huge unsigned number. CheckDevice later compares the size kept
// here with the target to notice a resize.
void CRenderObject_Direct3D9::FillPresentParams(int32_t width, int32_t height, gpu::D3DFORMAT format, bool device_clip) {
    params_ = {};
    params_.BackBufferWidth = static_cast<gpu::UINT>(std::max(width, 0));
    params_.BackBufferHeight = static_cast<gpu::UINT>(std::max(height, 0));
    params_.BackBufferFormat = format;
    params_.SwapEffect = gpu::D3DSWAPEFFECT_DISCARD;
    params_.hDeviceWindow = window_;
    params_.Windowed = 1;
    params_.Flags = gpu::D3DPRESENTFLAG_VIDEO | (device_clip ? gpu::D3DPRESENTFLAG_DEVICECLIP : 0u);
    // Present does not wait for the vertical blank, so the calling thread is not held to the
    // display's refresh rate.
    params_.PresentationInterval = gpu::D3DPRESENT_INTERVAL_IMMEDIATE;
}

namespace {

// Chooses hardware vertex processing when the caps can be read and report it, and software
// processing otherwise. FPU_PRESERVE keeps the calling thread's floating-point precision as it
// was. MULTITHREADED is needed because Draw may run on another thread than the one that created
// the device.
gpu::DWORD VertexProcessing(gpu::IDirect3D9* d3d, gpu::UINT adapter) {
    gpu::D3DCAPS9 caps;
    const bool hardware = gpu::SUCCEEDED(d3d->GetDeviceCaps(adapter, gpu::D3DDEVTYPE_HAL, &caps)) &&
                          (caps.DevCaps & gpu::D3DDEVCAPS_HWTRANSFORMANDLIGHT);
    return (hardware ? gpu::D3DCREATE_HARDWARE_VERTEXPROCESSING : gpu::D3DCREATE_SOFTWARE_VERTEXPROCESSING) |
           gpu::D3DCREATE_FPU_PRESERVE | gpu::D3DCREATE_MULTITHREADED | gpu::D3DCREATE_NOWINDOWCHANGES;
}

}  // namespace

// Creates the device on the adapter that drives the monitor, with a back buffer in the desktop's
// current format, then lets SetUpDevice test and prepare it.
gpu::HRESULT CRenderObject_Direct3D9::CreateDeviceForMonitor(win::hmonitor monitor, int32_t width, int32_t height) {
    const gpu::UINT adapter = AdapterFor(monitor);
    if (!IsUsableAdapter(adapter)) return gpu::E_FAIL;
    gpu::D3DDISPLAYMODE mode;
    const gpu::HRESULT m = d3d_->GetAdapterDisplayMode(adapter, &mode);
    // The HRESULT is passed on as it is, because CheckDevice treats D3DERR_DEVICELOST as a reason
    // to try later and other failures as final for the call.
    if (gpu::FAILED(m)) return m;
    FillPresentParams(width, height, mode.Format, !IsWindowsVistaOrLater());
    const gpu::HRESULT h = SafeCreateDevice(d3d_, adapter, VertexProcessing(d3d_, adapter), &params_, &device_,
                                            &exception_, site9::kCreateDevice);
    if (exception_) return gpu::E_FAIL;
    // Success without a device also counts as failure, so the code below can rely on device_.
    if (gpu::FAILED(h) || !device_) return gpu::FAILED(h) ? h : gpu::E_FAIL;
    monitor_ = monitor;
    return SetUpDevice(adapter);
}

// Filtering and texture formats are required, and lacking them fails the device. Pixel shaders are
// optional: without them shaders_ready_ stays false and frames take the surface path.
gpu::HRESULT CRenderObject_Direct3D9::SetUpDevice(gpu::UINT adapter) {
    const gpu::HRESULT c = device_->GetDeviceCaps(&caps_);
    if (gpu::FAILED(c)) return c;
    const gpu::DWORD linear = gpu::D3DPTFILTERCAPS_MINFLINEAR | gpu::D3DPTFILTERCAPS_MAGFLINEAR;
    // Both bits must be present, so the masked value is compared with the whole mask; a test for
    // nonzero would pass an adapter with just one of the two.
    if ((caps_.TextureFilterCaps & linear) != linear) return gpu::E_FAIL;
    const gpu::HRESULT f = CheckTextureFormats(adapter, params_.BackBufferFormat);
    if (gpu::FAILED(f)) return f;
    CreatePixelShaders();
    // The quads are flat pictures given directly in screen coordinates, so culling, lighting and
    // depth have no part to play.
    device_->SetRenderState(gpu::D3DRS_CULLMODE, gpu::D3DCULL_NONE);
    device_->SetRenderState(gpu::D3DRS_LIGHTING, 0);
    return device_->SetRenderState(gpu::D3DRS_ZENABLE, 0);
}

// Makes the programs all or nothing. Shader model 2.0 and single-channel L8 textures, which hold
// the Y, U and V planes, are the minimum; without them the method returns with nothing made and
// the surface path is used.
void CRenderObject_Direct3D9::CreatePixelShaders() {
    if (caps_.PixelShaderVersion < gpu::D3DPS_VERSION(2, 0) ||
        d3d_->CheckDeviceFormat(caps_.AdapterOrdinal, gpu::D3DDEVTYPE_HAL, params_.BackBufferFormat, 0,
                                gpu::D3DRTYPE_TEXTURE, gpu::D3DFMT_L8) != gpu::D3D_OK)
        return;
    RegisterD3d9Programs();
    // Program n is stored at index n - 1. The result is good if no exception came, the call
    // succeeded and a shader was really returned.
    auto make = [&](int n) {
        const auto& code = D3d9PresenterProgramCode(n);
        const gpu::HRESULT h =
            SafeCreatePixelShader(device_, code.empty() ? nullptr : reinterpret_cast<const gpu::DWORD*>(code.data()),
                                  &programs_[n - 1], &exception_, site9::kCreatePixelShader);
        return !exception_ && gpu::SUCCEEDED(h) && programs_[n - 1];
    };
    bool ok = true;
    // Programs 1 to 10 are the basic set: copy, overlay and the converters in both colour ranges.
    // The loop stops at the first failure.
    for (int n = 1; n <= 10 && ok; ++n) ok = make(n);
    if (ok) pass_timer_.RegisterShader(0, programs_[kCopy - 1]);
    // The downscale and doubling programs need shader model 3.0. Where an option is on but the
    // device is older, their slots stay null, and later code tests those slots before choosing the
    // path.
    const bool ps3 = caps_.PixelShaderVersion >= gpu::D3DPS_VERSION(3, 0);
    if (ok && options_.custom_downscale == 1 && ps3) {
        ok = make(kDownscale);
        if (ok) pass_timer_.RegisterShader(1, programs_[kDownscale - 1]);
    }
    if (ok && options_.luma_doubling == 1 && ps3) {
        // The three passes are useless one by one, so a failure in any of them clears ok. The pass
        // timer is told about the first pass alone, the same program that is noted when doubling
        // runs.
        for (int n = kDoubling; n < kDoubling + 3 && ok; ++n) ok = make(n);
        if (ok) pass_timer_.RegisterShader(1, programs_[kDoubling - 1]);
    }
    // A failure in an optional program also drops the basic ones. shaders_ready_ therefore means
    // that every requested program exists.
    if (ok)
        shaders_ready_ = true;
    else
        ReleasePixelShaders();
}

void CRenderObject_Direct3D9::ReleasePixelShaders() {
    for (auto*& p : programs_) ReleaseObject(p);
    shaders_ready_ = false;
}

// Shaders belong to the device and go first. Clearing params_ and caps_ keeps the size, format and
// limits of the old device from being read as those of the next one.
void CRenderObject_Direct3D9::ReleaseDevice() {
    ReleasePixelShaders();
    monitor_ = nullptr;
    ReleaseObject(device_);
    params_ = {};
    caps_ = {};
}

// The base releases the reference held in device_, and this method the second one held in
// device_ex_. present_state_ described the old device, so it is cleared too.
void CRenderObject_Direct3D9Ex::ReleaseDevice() {
    CRenderObject_Direct3D9::ReleaseDevice();
    ReleaseInPresenter9Ex(device_ex_, &exception_);
    present_state_ = false;
}

// Everything made from the device goes before the device itself. The cursor's record survives with
// its shape and loses just its texture, so PrepareCursorTexture can build a new one on the next
// device.
void CRenderObject_Direct3D9::ReleaseDeviceResources() {
    if (cursor_) ReleaseCursorResources(cursor_.get());
    ReleaseObjects(0);
    ReleaseFrameResources();
    lost_ = false;
    ReleaseDevice();
}

// The pending update region can be dropped together with the textures: the next Draw has to make
// new ones, and that sets recreated and uploads the whole picture.
void CRenderObject_Direct3D9::ReleaseDeviceObjects() {
    ReleaseFrameResources();
    tracker_.ResetUpdateRegion();
}

// Drops the texture but keeps the description with its bitmap, from which PrepareOverlayTextures
// makes the texture again.
void CRenderObject_Direct3D9::ReleaseOverlayResources(OverlayRecord* record) {
    if (record) record->device.reset();
}

void CRenderObject_Direct3D9::ReleaseCursorResources(CursorRecord* record) {
    if (record) record->device.reset();
}

// Without a device the limits are unknown, and both values are -1.
void CRenderObject_Direct3D9::GetMaxTextureSize(int32_t out[2]) {
    if (!out) return;
    out[0] = device_ ? static_cast<int32_t>(caps_.MaxTextureWidth) : -1;
    out[1] = device_ ? static_cast<int32_t>(caps_.MaxTextureHeight) : -1;
}

// Stores the rectangle first, because CheckDevice reads target_ for the monitor and the size.
// Returns 0 for a null rectangle or a failed device; a device that is not available for now still
// counts as success, and an empty target leaves the device alone. The null argument asks for a
// check without fetching the back buffer.
int32_t CRenderObject_Direct3D9::SetTargetRect(const OrreryRect* rect) {
    if (!rect) return 0;
    target_ = *rect;
    if (rect->width == 0 || rect->height == 0) return 1;
    return CheckDevice(nullptr) == 2 ? 0 : 1;
}

// Reads the display mode afresh, since the desktop format may have changed along with the size.
// The caller must have released the frame's default-pool resources before this.
gpu::HRESULT CRenderObject_Direct3D9::ResetDevice(int32_t width, int32_t height) {
    gpu::D3DDISPLAYMODE mode;
    const gpu::HRESULT m = d3d_->GetAdapterDisplayMode(AdapterFor(monitor_), &mode);
    if (gpu::FAILED(m)) return m;
    const gpu::D3DFORMAT before = params_.BackBufferFormat;
    params_.BackBufferWidth = static_cast<gpu::UINT>(std::max(width, 0));
    params_.BackBufferHeight = static_cast<gpu::UINT>(std::max(height, 0));
    params_.BackBufferFormat = mode.Format;
    const gpu::HRESULT h = SafeReset(device_, &params_, &exception_, site9::kReset);
    if (exception_) return gpu::E_FAIL;
    if (gpu::FAILED(h)) return h;
    // The texture formats were tested against the old back buffer format, so they are tested again
    // when that format changes.
    return mode.Format != before ? CheckTextureFormats(AdapterFor(monitor_), mode.Format) : h;
}

// Brings the device in line with the target's monitor and size. Returns 0 when it is ready, 1 when
// nothing can be drawn now but a later call may succeed, and 2 on failure. On 0 with a non-null
// argument the caller owns a reference to the back buffer. Creation, replacement and reset are
// left to the window's thread.
int32_t CRenderObject_Direct3D9::CheckDevice(gpu::IDirect3DSurface9** back_buffer) {
    const win::hmonitor monitor = TargetMonitor();
    if (!monitor) return 1;
    const bool owner = IsOnWindowThread();
    // A device belongs to the adapter it was made for, so moving to another monitor means building
    // a new one. Another thread cannot do that; when it came to draw, it invalidates the window so
    // that the owner gets a paint.
    if (device_ && monitor != monitor_) {
        if (!owner) {
            if (back_buffer && win::is_window_visible(window_)) win::invalidate_rect(window_, nullptr, false);
            return 1;
        }
        ReleaseDeviceResources();
    }
    if (!device_) {
        if (!owner) return 1;
        const gpu::HRESULT h = CreateDeviceForMonitor(monitor, target_.width, target_.height);
        // A device lost during creation is expected to come back, so it gives 1; the other
        // failures give 2.
        if (gpu::FAILED(h)) return h == gpu::D3DERR_DEVICELOST ? 1 : 2;
        lost_ = false;
    }
    // The sizes are compared as signed numbers, in the type target_ uses.
    const bool resized = static_cast<int32_t>(params_.BackBufferWidth) != target_.width ||
                         static_cast<int32_t>(params_.BackBufferHeight) != target_.height;
    bool reset = resized;
    if (lost_) {
        if (!owner) {
            // While the device is lost the window thread repaints only on a composited desktop.
            if (back_buffer && IsCompositionEnabled() && win::is_window_visible(window_))
                win::invalidate_rect(window_, nullptr, false);
            return 1;
        }
        // DEVICELOST means the device cannot be reset yet, so the caller has to wait.
        // DEVICENOTRESET means it can, and the reset below then runs even if the size is
        // unchanged.
        const gpu::HRESULT t = device_->TestCooperativeLevel();
        if (t == gpu::D3DERR_DEVICELOST) return 1;
        if (t == gpu::D3DERR_DEVICENOTRESET)
            reset = true;
        else if (gpu::FAILED(t))
            return 2;
    }
    if (reset) {
        if (!owner) return 1;
        // Reset fails while default-pool resources are alive, so the frame's textures, targets and
        // surface go first. Overlay and cursor textures are in the managed pool and may stay.
        ReleaseFrameResources();
        const gpu::HRESULT h = ResetDevice(target_.width, target_.height);
        if (gpu::FAILED(h)) {
            if (h == gpu::D3DERR_DEVICELOST) {
                lost_ = true;
                return 1;
            }
            return 2;
        }
        lost_ = false;
    }
    if (!back_buffer) return 0;
    // This adds a reference for the caller; Draw and Redraw release it on each of their ways out.
    const gpu::HRESULT b = device_->GetBackBuffer(0, 0, gpu::D3DBACKBUFFER_TYPE_MONO, back_buffer);
    if (b == gpu::D3DERR_DEVICELOST) {
        lost_ = true;
        return 1;
    }
    return gpu::SUCCEEDED(b) && *back_buffer ? 0 : 2;
}

// Returns 0 when the caller is done, 1 when it should try again, and 2 on failure.
int32_t CRenderObject_Direct3D9::PresentBackBuffer() {
    ++presents_;
    const gpu::RECT source = ToRect(target_);
    const gpu::HRESULT h = SafePresent(device_, &source, nullptr, &exception_, site9::kPresent);
    if (exception_) return 2;
    if (gpu::SUCCEEDED(h)) {
        lost_ = false;
        return 0;
    }
    // A lost device is noted for the next CheckDevice. On the window's thread 1 makes Draw go
    // round again, where the device can be reset; another thread could not reset it, so it is told
    // 0 and does not retry.
    if (h == gpu::D3DERR_DEVICELOST) {
        lost_ = true;
        return IsOnWindowThread() ? 1 : 0;
    }
    return 2;
}

// ---- 9Ex device ----------------------------------------------------------------------

gpu::HRESULT CRenderObject_Direct3D9Ex::CreateDeviceForMonitor(win::hmonitor monitor, int32_t width, int32_t height) {
    // Follows the base method with the 9Ex calls. The device-clip flag is not requested here,
    // whatever the Windows version.
    const gpu::UINT adapter = AdapterFor(monitor);
    if (!IsUsableAdapter(adapter)) return gpu::E_FAIL;
    gpu::D3DDISPLAYMODEEX mode;
    const gpu::HRESULT m = d3d_ex_->GetAdapterDisplayModeEx(adapter, &mode, nullptr);
    if (gpu::FAILED(m)) return m;
    FillPresentParams(width, height, mode.Format, false);
    const gpu::HRESULT h = SafeCreateDeviceEx(d3d_ex_, adapter, VertexProcessing(d3d_, adapter), &params_, &device_ex_,
                                              &exception_, site9ex::kCreateDeviceEx);
    if (exception_) return gpu::E_FAIL;
    if (gpu::FAILED(h) || !device_ex_) return gpu::FAILED(h) ? h : gpu::E_FAIL;
    // As with d3d_, a second counted reference to the same device lets the base class's drawing
    // code run unchanged.
    device_ = device_ex_;
    device_->AddRef();
    monitor_ = monitor;
    const gpu::HRESULT s = SetUpDevice(adapter);
    present_state_ = false;
    return s;
}

// Follows the base method's steps through the 9Ex mode query and ResetEx, including the new format
// test after a format change.
gpu::HRESULT CRenderObject_Direct3D9Ex::ResetDevice(int32_t width, int32_t height) {
    gpu::D3DDISPLAYMODEEX mode;
    const gpu::HRESULT m = d3d_ex_->GetAdapterDisplayModeEx(AdapterFor(monitor_), &mode, nullptr);
    if (gpu::FAILED(m)) return m;
    const gpu::D3DFORMAT before = params_.BackBufferFormat;
    params_.BackBufferWidth = static_cast<gpu::UINT>(std::max(width, 0));
    params_.BackBufferHeight = static_cast<gpu::UINT>(std::max(height, 0));
    params_.BackBufferFormat = mode.Format;
    const gpu::HRESULT h = SafeResetEx(device_ex_, &params_, &exception_, site9ex::kResetEx);
    if (exception_) return gpu::E_FAIL;
    if (gpu::FAILED(h)) return h;
    return mode.Format != before ? CheckTextureFormats(AdapterFor(monitor_), mode.Format) : h;
}

// Decides first what has to be done (nothing, reset or recreate) and then does it in one place, on
// the window's thread. The results mean the same as in the base method.
int32_t CRenderObject_Direct3D9Ex::CheckDevice(gpu::IDirect3DSurface9** back_buffer) {
    const win::hmonitor monitor = TargetMonitor();
    if (!monitor) return 1;
    enum { none, reset, recreate } action = none;
    if (!device_ || monitor != monitor_) {
        action = recreate;
    } else {
        // The state is queried just after a present that reported trouble, which spares healthy
        // frames the call. An occluded window gives 1 and leaves the flag set, so the next call
        // asks again; S_OK clears it.
        if (present_state_) {
            const gpu::HRESULT s = device_ex_->CheckDeviceState(window_);
            if (s == gpu::D3DERR_DEVICELOST || s == gpu::D3DERR_DEVICEHUNG)
                action = recreate;
            else if (gpu::FAILED(s))
                return 2;
            else if (s == gpu::S_PRESENT_OCCLUDED)
                return 1;
            else if (s == gpu::S_PRESENT_MODE_CHANGED)
                action = reset;
            else if (s == gpu::S_OK)
                present_state_ = false;
        }
        // A size difference asks for a reset if the state check did not already ask for more.
        if (action == none && (static_cast<int32_t>(params_.BackBufferWidth) != target_.width ||
                               static_cast<int32_t>(params_.BackBufferHeight) != target_.height))
            action = reset;
    }
    if (action != none) {
        // Another thread can neither create nor reset the device, so it asks for a paint when it
        // came to draw and gives up for now.
        if (!IsOnWindowThread()) {
            if (back_buffer && win::is_window_visible(window_)) win::invalidate_rect(window_, nullptr, false);
            return 1;
        }
        gpu::HRESULT h;
        if (action == recreate) {
            ReleaseDeviceResources();
            h = CreateDeviceForMonitor(monitor, target_.width, target_.height);
        } else {
            h = ResetDevice(target_.width, target_.height);  // keeps every texture
        }
        // There is no separate answer for a lost device here: each failure to create or reset
        // gives 2.
        if (gpu::FAILED(h)) return 2;
        present_state_ = false;
    }
    if (!back_buffer) return 0;
    const gpu::HRESULT b = device_->GetBackBuffer(0, 0, gpu::D3DBACKBUFFER_TYPE_MONO, back_buffer);
    return gpu::SUCCEEDED(b) && *back_buffer ? 0 : 2;
}

// Presents through 9Ex and sets present_state_ when the answer calls for a closer look by the next
// CheckDevice.
int32_t CRenderObject_Direct3D9Ex::PresentBackBuffer() {
    ++presents_;
    const gpu::RECT source = ToRect(target_);
    const gpu::HRESULT h = SafePresentEx(device_ex_, &source, nullptr, &exception_, site9ex::kPresentEx);
    if (exception_) return 2;
    // The mode-changed and occluded answers are success codes, so they must be caught before the
    // FAILED test, which would let them pass as a normal present.
    if (h == gpu::D3DERR_DEVICELOST || h == gpu::D3DERR_DEVICEHUNG || h == gpu::S_PRESENT_MODE_CHANGED ||
        h == gpu::S_PRESENT_OCCLUDED) {
        present_state_ = true;
        return IsOnWindowThread() ? 1 : 0;
    }
    return gpu::FAILED(h) ? 2 : 0;
}

// ---- textures of pictures ------------------------------------------------------------

void CRenderObject_Direct3D9::GetTextureSize(bool mipmapped, uint32_t width, uint32_t height, uint32_t* out_width,
                                             uint32_t* out_height) const {
    // The size returned can be larger than the one asked for. Callers therefore keep the picture's
    // size and the texture's size apart.
    CDrawCtx_D3d9::GetTextureSizeForCaps(caps_, mipmapped, width, height, out_width, out_height);
}

bool CRenderObject_Direct3D9::CreatePictureTexture(int32_t width, int32_t height, PictureRowConverter convert,
                                                   const uint8_t* pixels, int32_t stride, bool alpha,
                                                   gpu::IDirect3DTexture9** out, gpu::D3DSURFACE_DESC* desc) {
    *out = nullptr;
    // Converts the picture straight into a locked managed texture. The managed pool keeps a copy
    // in system memory, so the texture survives a reset of the device. On failure the out pointer
    // stays null.
    if (!convert || !device_) return false;
    uint32_t w = 0, h = 0;
    GetTextureSize(false, static_cast<uint32_t>(width), static_cast<uint32_t>(height), &w, &h);
    gpu::IDirect3DTexture9* t = nullptr;
    gpu::HRESULT r = SafeCreateTexture(device_, w, h, 1, 0, alpha ? gpu::D3DFMT_A8R8G8B8 : gpu::D3DFMT_X8R8G8B8,
                                       gpu::D3DPOOL_MANAGED, &t, &exception_, site9::kCreateTexture);
    if (exception_ || gpu::FAILED(r) || !t) return false;
    gpu::D3DLOCKED_RECT l;
    r = SafeLockRect(t, &l, 0, &exception_, site9::kLockRect);
    // Starts as a failure, so a lock that fails or returns no bits ends in the cleanup below
    // without a test of its own.
    int32_t status = 1;
    if (!exception_ && r == gpu::D3D_OK && l.pBits) {
        status = 0;
        convert(pixels, stride, static_cast<uint8_t*>(l.pBits), l.Pitch, static_cast<uint32_t>(width),
                static_cast<uint32_t>(height), &status);
        SafeUnlockRect(t, &exception_, site9::kUnlockRect);
    }
    // The description is read back because drawing needs the texture's real size and format. If
    // any step failed, the texture is released here and the caller gets nothing to free.
    if (status != 0 || exception_ || gpu::FAILED(SafeGetLevelDesc(t, desc, &exception_, site9::kGetLevelDesc))) {
        ReleaseObject(t);
        return false;
    }
    *out = t;
    return true;
}

bool CRenderObject_Direct3D9Ex::CreatePictureTexture(int32_t width, int32_t height, PictureRowConverter convert,
                                                     const uint8_t* pixels, int32_t stride, bool alpha,
                                                     gpu::IDirect3DTexture9** out, gpu::D3DSURFACE_DESC* desc) {
    *out = nullptr;
    // A 9Ex device has no managed pool, so the picture goes through a system-memory texture and is
    // copied from there into a default-pool one.
    if (!convert || !device_) return false;
    uint32_t w = 0, h = 0;
    GetTextureSize(false, static_cast<uint32_t>(width), static_cast<uint32_t>(height), &w, &h);
    const gpu::D3DFORMAT format = alpha ? gpu::D3DFMT_A8R8G8B8 : gpu::D3DFMT_X8R8G8B8;
    // The caller's pixels serve as the staging texture when nothing needs
    // converting: the plain copy into a texture of the picture's own size.
    const bool in_place = convert == &RowCvt_RGB32 && w == static_cast<uint32_t>(width) &&
                          h == static_cast<uint32_t>(height) && stride == width * 4;
    gpu::IDirect3DTexture9* t = nullptr;
    gpu::IDirect3DTexture9* staging = nullptr;
    bool ok = gpu::SUCCEEDED(SafeCreateTexture(device_, w, h, 1, 0, format, gpu::D3DPOOL_DEFAULT, &t, &exception_,
                                               site9ex::kCreateTexture)) &&
              !exception_ && t;
    if (ok && in_place) {
        // 9Ex accepts a pointer to the caller's memory through the shared-handle parameter of a
        // system-memory texture. There is no pitch to pass, which is why the rows had to be
        // exactly width * 4 bytes. The pixels must stay alive until the staging texture is
        // released, which happens before this method returns.
        gpu::HANDLE user = const_cast<uint8_t*>(pixels);
        ok = gpu::SUCCEEDED(SafeCreateTexture(device_, w, h, 1, 0, format, gpu::D3DPOOL_SYSTEMMEM, &staging, &user,
                                              &exception_, site9ex::kCreateTexture)) &&
             !exception_ && staging;
    } else if (ok) {
        // Otherwise an ordinary staging texture is made, and the converter writes into it at
        // whatever pitch the lock reports.
        ok = gpu::SUCCEEDED(SafeCreateTexture(device_, w, h, 1, 0, format, gpu::D3DPOOL_SYSTEMMEM, &staging,
                                              &exception_, site9ex::kCreateTexture)) &&
             !exception_ && staging;
        gpu::D3DLOCKED_RECT l;
        if (ok && SafeLockRect(staging, &l, 0, &exception_, site9ex::kLockRect) == gpu::D3D_OK && !exception_ &&
            l.pBits) {
            int32_t status = 0;
            convert(pixels, stride, static_cast<uint8_t*>(l.pBits), l.Pitch, static_cast<uint32_t>(width),
                    static_cast<uint32_t>(height), &status);
            SafeUnlockRect(staging, &exception_, site9ex::kUnlockRect);
            ok = status == 0 && !exception_;
        } else {
            ok = false;
        }
    }
    // The short-circuit chain keeps UpdateTexture from running unless both textures exist and the
    // pixels are in place.
    ok = ok && SafeUpdateTexture(device_, staging, t, &exception_, site9ex::kUpdateTexture) == gpu::D3D_OK &&
         !exception_ && gpu::SUCCEEDED(SafeGetLevelDesc(t, desc, &exception_, site9ex::kGetLevelDesc)) && !exception_;
    // The staging texture is done with whether or not the copy worked. The target texture is
    // released just on failure, and otherwise handed to the caller.
    ReleaseInPresenter9Ex(staging, &exception_);
    if (!ok) {
        ReleaseInPresenter9Ex(t, &exception_);
        return false;
    }
    *out = t;
    return true;
}

// The pointer is borrowed from the record and has no reference added. It is null for an unknown id
// and for an overlay whose texture has not been made yet. The cast holds because this class fills
// the records with D3d9PictureRecord.
gpu::IDirect3DTexture9* CRenderObject_Direct3D9::OverlayTexture(uint32_t id) const {
    const auto found = overlays_.find(id);
    if (found == overlays_.end() || !found->second.device) return nullptr;
    return static_cast<const D3d9PictureRecord*>(found->second.device.get())->texture;
}

// Reads the bitmap into tightly packed 32-bit rows and makes a texture of them. Whether the
// picture has alpha decides the texture's format, and DrawOverlays goes by that format when there
// are no shaders. Null means failure.
std::unique_ptr<PresenterDeviceRecord> CRenderObject_Direct3D9::CreateOverlayTexture(gdi::hbitmap bitmap) {
    int32_t width = 0, height = 0;
    bool alpha = false;
    std::unique_ptr<uint8_t[]> pixels(ReadOverlayPixels(bitmap, &width, &height, &alpha));
    if (!pixels) return nullptr;
    auto made = std::make_unique<D3d9PictureRecord>();
    made->width = width;
    made->height = height;
    if (!CreatePictureTexture(width, height, &RowCvt_RGB32, pixels.get(), width * 4, alpha, &made->texture,
                              &made->desc))
        return nullptr;
    return made;
}

// Cursors take the same way as overlays, but the texture has an alpha channel in every case.
std::unique_ptr<PresenterDeviceRecord> CRenderObject_Direct3D9::CreateCursorTexture(const RenderCursorShape& shape) {
    std::unique_ptr<uint32_t[]> pixels = PresenterCursorPixels(shape);
    if (!pixels) return nullptr;
    auto made = std::make_unique<D3d9PictureRecord>();
    made->width = shape.width;
    made->height = shape.height;
    if (!CreatePictureTexture(made->width, made->height, &RowCvt_RGB32, reinterpret_cast<const uint8_t*>(pixels.get()),
                              made->width * 4, true, &made->texture, &made->desc))
        return nullptr;
    return made;
}

// Makes just the missing textures, so in most frames the loop changes nothing. It stops at the
// first failure; textures already made stay in their records and are not made again.
bool CRenderObject_Direct3D9::PrepareOverlayTextures() {
    for (auto& [id, record] : overlays_) {
        if (record.device) continue;
        record.device = CreateOverlayTexture(record.desc.bitmap);
        if (!record.device) return false;
    }
    return true;
}

// Having no cursor is success, not failure, since Draw gives up on false.
bool CRenderObject_Direct3D9::PrepareCursorTexture() {
    if (!cursor_ || cursor_->device) return true;
    cursor_->device = CreateCursorTexture(cursor_->shape);
    return cursor_->device != nullptr;
}

// ---- frame resources -----------------------------------------------------------------

int CRenderObject_Direct3D9::PlaneCount() const {
    switch (format_) {
        case presfmt::rgb32:
        case presfmt::rgb24:
        case presfmt::yuy2:
        case presfmt::uyvy: return 1;
        case presfmt::nv12: return 2;
        // The planar formats i420, yv12 and i444 have separate Y, U and V planes.
        default: return 3;
    }
}

// A dynamic plane is one texture that can be locked directly. A static one is a pair: a
// default-pool texture for drawing and a system-memory twin to write into. After a failure parts
// of the plane may exist, and the caller releases them with ReleasePlane.
bool CRenderObject_Direct3D9::MakePlane(Plane* plane, uint32_t width, uint32_t height, gpu::D3DFORMAT format,
                                        bool dynamic) {
    const gpu::HRESULT h = SafeCreateTexture(device_, width, height, 1, dynamic ? gpu::D3DUSAGE_DYNAMIC : 0u, format,
                                             gpu::D3DPOOL_DEFAULT, &plane->texture, &exception_, site9::kCreateTexture);
    if (exception_ || gpu::FAILED(h) || !plane->texture) return false;
    if (!dynamic) {
        const gpu::HRESULT s = SafeCreateTexture(device_, width, height, 1, 0, format, gpu::D3DPOOL_SYSTEMMEM,
                                                 &plane->staging, &exception_, site9::kCreateTexture);
        if (exception_ || gpu::FAILED(s) || !plane->staging) return false;
    }
    return gpu::SUCCEEDED(SafeGetLevelDesc(plane->texture, &plane->desc, &exception_, site9::kGetLevelDesc)) &&
           !exception_;
}

void CRenderObject_Direct3D9::ReleasePlane(Plane* plane) {
    ReleaseObject(plane->texture);
    ReleaseObject(plane->staging);
    plane->desc = {};
}

void CRenderObject_Direct3D9::ReleaseDoublingTargets() {
    for (int i = 0; i < 3; ++i) {
        ReleaseObject(doubling_[i]);
        doubling_desc_[i] = {};
    }
}

// Provides the three targets of the doubling passes for a luma texture of this size. They are made
// together or not at all, so testing the first one covers all three.
bool CRenderObject_Direct3D9::PrepareDoublingTargets(uint32_t width, uint32_t height, bool* recreated) {
    if (doubling_[0] && doubling_desc_[0].Width == width && doubling_desc_[0].Height == height) return true;
    ReleaseDoublingTargets();
    // Two targets have the luma's size and the last is twice as large each way: a 640 x 360 luma
    // texture gives 640 x 360 twice and 1280 x 720.
    const uint32_t sizes[3][2] = {{width, height}, {width, height}, {2 * width, 2 * height}};
    for (int i = 0; i < 3; ++i) {
        const gpu::HRESULT h =
            SafeCreateTexture(device_, sizes[i][0], sizes[i][1], 1, gpu::D3DUSAGE_RENDERTARGET, gpu::D3DFMT_A8R8G8B8,
                              gpu::D3DPOOL_DEFAULT, &doubling_[i], &exception_, site9::kCreateTexture);
        if (exception_ || gpu::FAILED(h) || !doubling_[i] ||
            gpu::FAILED(SafeGetLevelDesc(doubling_[i], &doubling_desc_[i], &exception_, site9::kGetLevelDesc)) ||
            exception_) {
            ReleaseDoublingTargets();
            return false;
        }
    }
    // New targets hold no picture yet, so the passes must run before the result is drawn.
    doubling_stale_ = true;
    *recreated = true;
    return true;
}

// Releases everything sized by the frame, in both the texture and the surface path. Zeroing
// prepared_ records that no frame size is in place any more.
void CRenderObject_Direct3D9::ReleaseFrameResources() {
    ReleaseObject(surface_);
    surface_desc_ = {};
    for (Plane& p : planes_) ReleasePlane(&p);
    ReleaseDoublingTargets();
    ReleaseObject(intermediate_surface_);
    ReleaseObject(intermediate_);
    intermediate_desc_ = {};
    source_ = {};
    prepared_[0] = prepared_[1] = 0;
}

// The frame is first drawn here unscaled, so the cursor can be added and the result then scaled or
// rotated as one picture. A target that matches in size and format is kept.
bool CRenderObject_Direct3D9::PrepareIntermediateTarget(uint32_t width, uint32_t height, bool mip) {
    const gpu::D3DFORMAT format = params_.BackBufferFormat;
    if (intermediate_ && intermediate_desc_.Width == width && intermediate_desc_.Height == height &&
        intermediate_desc_.Format == format)
        return true;
    ReleaseObject(intermediate_surface_);
    ReleaseObject(intermediate_);
    intermediate_desc_ = {};
    if (mip) {
        // Adapters whose generated mip chains are not used.
        static const gpu::DWORD kNoMips[][4] = {{0x1002, 0x6760, 0x161b103c, 0},
                                                {0x1002, 0x68A0, 0x043a1028, 0},
                                                {0x1002, 0x68D9, 0xe142174b, 0},
                                                {0x1002, 0x6898, 0x0b001002, 0}};
        // All four numbers must match an entry to turn mips off; if the identity cannot be read,
        // mips stay as requested.
        gpu::D3DADAPTER_IDENTIFIER9 id;
        if (gpu::SUCCEEDED(d3d_->GetAdapterIdentifier(caps_.AdapterOrdinal, 0, &id)))
            for (const auto& a : kNoMips)
                if (id.VendorId == a[0] && id.DeviceId == a[1] && id.SubSysId == a[2] && id.Revision == a[3]) mip = false;
    }
    const gpu::DWORD usage = gpu::D3DUSAGE_RENDERTARGET | (mip ? gpu::D3DUSAGE_AUTOGENMIPMAP : 0u);
    // Zero levels asks for the full mip chain, one level for a plain target.
    const gpu::HRESULT h = SafeCreateTexture(device_, width, height, mip ? 0 : 1, usage, format, gpu::D3DPOOL_DEFAULT,
                                             &intermediate_, &exception_, site9::kCreateTexture);
    if (exception_ || gpu::FAILED(h) || !intermediate_) return false;
    // Level 0 is held as a surface because SetRenderTarget and StretchRect take surfaces, not
    // textures. If it cannot be had, the texture is given up too.
    if (gpu::FAILED(intermediate_->GetSurfaceLevel(0, &intermediate_surface_)) || !intermediate_surface_ ||
        gpu::FAILED(intermediate_surface_->GetDesc(&intermediate_desc_))) {
        ReleaseObject(intermediate_surface_);
        ReleaseObject(intermediate_);
        return false;
    }
    return true;
}

// Makes sure that the plane textures, the doubling targets and the intermediate target suit this
// frame, and keeps those that do. *recreated tells Draw that the old contents cannot be relied on
// and the whole picture must be uploaded, not just the changed areas.
bool CRenderObject_Direct3D9::PrepareFrameTextures(const RenderFrameDesc& frame, bool* recreated) {
    const int32_t format = static_cast<int32_t>(frame.format);
    OrreryRect source;
    int32_t size[2];
    GetAlignedFrameRect(format, frame.valid, &source, size);
    if (planes_[0].texture || doubling_[0]) {
        // A new format changes the number and kind of planes, so nothing is kept. A new size may
        // still fit the old textures, but the picture and its edges then lie elsewhere, so the
        // whole frame has to be uploaded again.
        if (format != format_) {
            for (Plane& p : planes_) ReleasePlane(&p);
            ReleaseDoublingTargets();
        } else if (size[0] != prepared_[0] || size[1] != prepared_[1]) {
            *recreated = true;
        }
    }
    const bool mip = options_.mipmap == 1;
    uint32_t w = 0, h = 0;
    GetTextureSize(mip, static_cast<uint32_t>(size[0]), static_cast<uint32_t>(size[1]), &w, &h);
    uint32_t pw = 0, ph = 0;  // the packed texture: one texel per pixel pair
    // Rounded up so that an odd last column gets a texel of its own: a width of 641 needs 321
    // texels.
    GetTextureSize(mip, static_cast<uint32_t>((size[0] + 1) / 2), static_cast<uint32_t>(size[1]), &pw, &ph);
    const bool packed = format == presfmt::yuy2 || format == presfmt::uyvy;
    const uint32_t want_w = packed ? pw : w, want_h = packed ? ph : h;
    // RGB textures must also match the back buffer's format, which can change with the display
    // mode. The YUV planes have fixed formats, so their size is enough.
    const bool keep = planes_[0].texture && planes_[0].desc.Width == want_w && planes_[0].desc.Height == want_h &&
                      (format != presfmt::rgb32 && format != presfmt::rgb24
                           ? true
                           : planes_[0].desc.Format == params_.BackBufferFormat);
    if (!keep) {
        for (Plane& p : planes_) ReleasePlane(&p);
        auto make_set = [&](bool dynamic) {
            switch (format) {
                case presfmt::rgb32:
                case presfmt::rgb24: return MakePlane(&planes_[0], w, h, params_.BackBufferFormat, dynamic);
                case presfmt::i420:
                case presfmt::yv12:
                    return MakePlane(&planes_[0], w, h, gpu::D3DFMT_L8, dynamic) &&
                           MakePlane(&planes_[1], w / 2, h / 2, gpu::D3DFMT_L8, dynamic) &&
                           MakePlane(&planes_[2], w / 2, h / 2, gpu::D3DFMT_L8, dynamic);
                case presfmt::yuy2:
                case presfmt::uyvy: return MakePlane(&planes_[0], pw, ph, gpu::D3DFMT_A8R8G8B8, dynamic);
                case presfmt::nv12:
                    return MakePlane(&planes_[0], w, h, gpu::D3DFMT_L8, dynamic) &&
                           MakePlane(&planes_[1], w / 2, h / 2, gpu::D3DFMT_A8L8, dynamic);
                case presfmt::i444:
                    return MakePlane(&planes_[0], w, h, gpu::D3DFMT_L8, dynamic) &&
                           MakePlane(&planes_[1], w, h, gpu::D3DFMT_L8, dynamic) &&
                           MakePlane(&planes_[2], w, h, gpu::D3DFMT_L8, dynamic);
                default: return false;
            }
        };
        // Dynamic textures are tried first, as they need no second copy. If the device lacks them
        // or one cannot be made, the partial set is released and the static pairs are tried.
        const bool dynamic = (caps_.Caps2 & gpu::D3DCAPS2_DYNAMICTEXTURES) != 0;
        bool made = dynamic && make_set(true);
        if (!made) {
            for (Plane& p : planes_) ReleasePlane(&p);
            made = make_set(false);
        }
        if (!made) {
            for (Plane& p : planes_) ReleasePlane(&p);
            return false;
        }
        *recreated = true;
    }
    // Doubling for planar 4:2:0 frames; a device without dynamic textures runs
    // without it.
    if (options_.luma_doubling == 1 && programs_[kDoubling - 1] && (caps_.Caps2 & gpu::D3DCAPS2_DYNAMICTEXTURES) &&
        (format == presfmt::i420 || format == presfmt::yv12)) {
        if (!PrepareDoublingTargets(planes_[0].desc.Width, planes_[0].desc.Height, recreated)) return false;
    } else {
        // WantsDoubling looks at the first target, so releasing them also turns the doubling path
        // off.
        ReleaseDoublingTargets();
    }
    // Packed frames are always converted 1:1 into the intermediate target.
    const bool intermediate = mip || packed || cursor_ != nullptr || programs_[kDownscale - 1] != nullptr;
    if (intermediate) {
        // A packed texel covers two pixels, so the target must be at least 2 * pw wide. If the
        // sizes are not rounded, a 641-pixel frame has w = 641 and pw = 321, and the target is 642
        // wide.
        if (!PrepareIntermediateTarget(packed ? std::max(w, 2 * pw) : w, h, mip)) return false;
    } else {
        ReleaseObject(intermediate_surface_);
        ReleaseObject(intermediate_);
        intermediate_desc_ = {};
    }
    // The upload and drawing methods take the frame's format and place from these members, so they
    // are set before Draw goes on to the upload.
    format_ = format;
    source_ = source;
    prepared_[0] = size[0];
    prepared_[1] = size[1];
    return true;
}

// Prepares the path without shaders: a plain surface for the frame and an intermediate target that
// receives it as RGB. Unlike the textures, the surface has to match the frame's size exactly.
bool CRenderObject_Direct3D9::PrepareFrameSurface(const RenderFrameDesc& frame, bool* recreated) {
    const int32_t format = static_cast<int32_t>(frame.format);
    OrreryRect source;
    int32_t size[2];
    GetAlignedFrameRect(format, frame.valid, &source, size);
    // A surface in a YUV layout can be kept for the same frame format. An RGB surface must also
    // still match the back buffer's format.
    const bool fourcc = surface_ && gpu::canonical_fourcc(surface_desc_.Format) != 0;
    const bool keep = surface_ && static_cast<int32_t>(surface_desc_.Width) == size[0] &&
                      static_cast<int32_t>(surface_desc_.Height) == size[1] && format == format_ &&
                      (fourcc || surface_desc_.Format == params_.BackBufferFormat);
    if (!keep) {
        ReleaseObject(surface_);
        surface_desc_ = {};
        const auto w = static_cast<gpu::UINT>(size[0]), h = static_cast<gpu::UINT>(size[1]);
        const uint32_t* aliases = nullptr;
        const uint32_t n = GetFourccAliases(FrameFourcc(format), &aliases);
        for (uint32_t i = 0; i < n && !surface_; ++i) {
            // I444 goes into 4:2:0 layouts only.
            if (format == presfmt::i444 && aliases[i] == MakeFourcc('N', 'V', '1', '2')) continue;
            if (gpu::FAILED(device_->CreateOffscreenPlainSurface(w, h, static_cast<gpu::D3DFORMAT>(aliases[i]),
                                                                 gpu::D3DPOOL_DEFAULT, &surface_, nullptr)))
                surface_ = nullptr;
        }
        // If no YUV layout is accepted, the surface takes the back buffer's own format and the
        // upload converts the frame to RGB itself.
        if (!surface_ && gpu::FAILED(device_->CreateOffscreenPlainSurface(w, h, params_.BackBufferFormat,
                                                                         gpu::D3DPOOL_DEFAULT, &surface_, nullptr)))
            surface_ = nullptr;
        if (!surface_ || gpu::FAILED(surface_->GetDesc(&surface_desc_))) {
            ReleaseObject(surface_);
            return false;
        }
        format_ = format;
        *recreated = true;
    }
    source_ = source;
    prepared_[0] = size[0];
    prepared_[1] = size[1];
    uint32_t tw = 0, th = 0;
    GetTextureSize(options_.mipmap == 1, static_cast<uint32_t>(size[0]), static_cast<uint32_t>(size[1]), &tw, &th);
    // The intermediate target is needed in each case here, since StretchRect writes into it.
    return PrepareIntermediateTarget(tw, th, options_.mipmap == 1);
}

// ---- uploads --------------------------------------------------------------------------

namespace {

// Repeats the last column (texel) into up to two more columns and the last row
// into up to two more rows of a plane, where the rectangle reaches the
// picture's edge and the texture leaves room.
void FillEdges(uint8_t* bits, int32_t pitch, uint32_t texel, const gpu::RECT& r, uint32_t plane_w, uint32_t plane_h,
               uint32_t tex_w, uint32_t tex_h, gpu::RECT* filled) {
    *filled = r;
    // Linear filtering at the picture's edge also reads the texel beyond it; a copy of the edge
    // keeps unwritten contents from bleeding in. With a plane 321 wide in a texture 512 wide,
    // columns 321 and 322 receive column 320, and filled->right goes from 321 to 323.
    if (static_cast<uint32_t>(r.right) == plane_w && tex_w > plane_w) {
        const uint32_t extra = std::min<uint32_t>(tex_w - plane_w, 2);
        for (int32_t y = r.top; y < r.bottom; ++y) {
            uint8_t* row = bits + int64_t{y} * pitch;
            for (uint32_t k = 0; k < extra; ++k)
                std::memcpy(row + size_t(plane_w + k) * texel, row + size_t(plane_w - 1) * texel, texel);
        }
        filled->right += static_cast<int32_t>(extra);
    }
    if (static_cast<uint32_t>(r.bottom) == plane_h && tex_h > plane_h) {
        const uint32_t extra = std::min<uint32_t>(tex_h - plane_h, 2);
        // The row length comes from the rectangle already widened above, so the corner beyond both
        // edges is filled as well.
        const size_t bytes = size_t(filled->right - filled->left) * texel;
        const uint8_t* last = bits + int64_t(plane_h - 1) * pitch + size_t(filled->left) * texel;
        for (uint32_t k = 0; k < extra; ++k)
            std::memcpy(bits + int64_t(plane_h + k) * pitch + size_t(filled->left) * texel, last, bytes);
        filled->bottom += static_cast<int32_t>(extra);
    }
}

}  // namespace

// Locks all planes, writes each changed rectangle into them, unlocks, and for static planes copies
// the staging textures to the drawing ones. Rectangles are relative to the frame's valid area.
// PrepareFrameTextures must have succeeded for this frame first.
bool CRenderObject_Direct3D9::UploadFrameToTextures(const RenderFrameDesc& frame, const OrreryRect* rects,
                                                    uint32_t count) {
    const int planes = PlaneCount();
    const bool dynamic = (planes_[0].desc.Usage & gpu::D3DUSAGE_DYNAMIC) != 0;
    // DISCARD gives up the old contents of the texture, so it may be used just when a single
    // rectangle replaces the entire picture.
    const bool whole = count == 1 && rects[0].x == 0 && rects[0].y == 0 && rects[0].width == frame.valid.width &&
                       rects[0].height == frame.valid.height;
    gpu::D3DLOCKED_RECT locked[3];
    int held = 0;
    bool ok = true;
    // held counts the planes locked so far. The loop breaks before the increment on failure, so
    // the unlock further down covers exactly the planes that were locked.
    for (; held < planes && ok; ++held) {
        gpu::IDirect3DTexture9* t = dynamic ? planes_[held].texture : planes_[held].staging;
        // Locking a staging texture would mark all of it as changed. NO_DIRTY_UPDATE prevents
        // that, and the AddDirtyRect calls below mark just what was written.
        const gpu::DWORD flags = dynamic ? (whole ? gpu::DWORD{gpu::D3DLOCK_DISCARD} : 0u)
                                         : gpu::DWORD{gpu::D3DLOCK_NO_DIRTY_UPDATE};
        const gpu::HRESULT h = SafeLockRect(t, &locked[held], flags, &exception_, site9::kLockRect);
        ok = h == gpu::D3D_OK && !exception_ && locked[held].pBits;
        if (!ok) {
            // This plane is not counted in held, so a lock that succeeded without bits has to be
            // undone here.
            if (!exception_ && gpu::SUCCEEDED(h))
                SafeUnlockRect(t, &exception_, site9::kUnlockRect);  // locked without bits
            break;
        }
    }
    const bool chroma_halved = format_ == presfmt::i420 || format_ == presfmt::yv12 || format_ == presfmt::nv12;
    for (uint32_t i = 0; i < count && ok; ++i) {
        // One rectangle becomes two: origin in the frame's buffer, moved by the valid area, and
        // destination in the texture, moved by source_.
        OrreryRect origin = rects[i], destination = rects[i];
        origin.x += frame.valid.x;
        origin.y += frame.valid.y;
        destination.x += source_.x;
        destination.y += source_.y;
        int32_t size[2] = {rects[i].width, rects[i].height};
        // Chroma is shared between neighbouring pixels, so the rectangles are adjusted before
        // their positions are halved below.
        AlignRectsForChroma(format_, format_, &origin, &destination, size);
        const int32_t dx = destination.x, dy = destination.y;
        // Gives the address of a texel in a locked plane. The 64-bit products keep large offsets
        // from overflowing.
        auto at = [&](int p, int32_t x, int32_t y, uint32_t texel) {
            return static_cast<uint8_t*>(locked[p].pBits) + int64_t{y} * locked[p].Pitch + int64_t{x} * texel;
        };
        int32_t status = 0;
        switch (format_) {
            case presfmt::rgb32:
            case presfmt::rgb24:
                // The converter writes four bytes per pixel, so a back buffer format with another
                // layout fails the upload.
                if (planes_[0].desc.Format != gpu::D3DFMT_X8R8G8B8 && planes_[0].desc.Format != gpu::D3DFMT_A8R8G8B8) {
                    status = 1;
                    break;
                }
                ConvertFrameToRGB32(converter_, frame, origin, size, at(0, dx, dy, 4), locked[0].Pitch, &status);
                break;
            case presfmt::i420:
            case presfmt::yv12:
                ConvertFrameToPlanar420(frame, origin, size, at(0, dx, dy, 1), at(1, dx / 2, dy / 2, 1),
                                        at(2, dx / 2, dy / 2, 1), locked[0].Pitch, locked[1].Pitch, locked[2].Pitch,
                                        &status);
                break;
            case presfmt::nv12:
                // The converter takes a single pitch for both planes, so the upload fails if the
                // two locks report different ones.
                status = locked[0].Pitch == locked[1].Pitch ? 0 : 1;
                if (status == 0)
                    ConvertFrameToNV12(frame, origin, size, at(0, dx, dy, 1), at(1, dx / 2, dy / 2, 2), locked[0].Pitch,
                                       &status);
                break;
            // Two bytes per pixel are counted here although a texel has four, because one texel
            // holds two pixels: dx = 10 is byte 20, the start of texel 5.
            case presfmt::yuy2:
            case presfmt::uyvy:
                (format_ == presfmt::yuy2 ? &ConvertFrameToYUY2 : &ConvertFrameToUYVY)(
                    converter_, frame, origin, size, at(0, dx, dy, 2), locked[0].Pitch, &status);
                break;
            case presfmt::i444: {
                FramePlanes p;
                status = LocateFrameRect(frame, origin.x, origin.y, &p) ? 0 : 1;
                // No conversion is needed: all three planes have full size, and each row is copied
                // at the same position in each.
                for (int k = 0; k < 3 && status == 0; ++k)
                    for (int32_t r = 0; r < size[1]; ++r)
                        std::memcpy(at(k, dx, dy + r, 1), p.plane[k] + int64_t{r} * p.pitch[k], size_t(size[0]));
                break;
            }
            default: status = 1; break;
        }
        ok = status == 0;
        // Edge fill and dirty rectangles, per plane in its own texels.
        for (int p = 0; p < planes && ok; ++p) {
            // From here on positions are in the plane's own texels. Chroma planes are halved both
            // ways, packed textures just across.
            const bool half = chroma_halved && p > 0;
            const bool pairs = format_ == presfmt::yuy2 || format_ == presfmt::uyvy;
            const uint32_t texel = pairs ? 4 : format_ == presfmt::nv12 && p == 1 ? 2
                                              : (format_ == presfmt::rgb32 || format_ == presfmt::rgb24) ? 4
                                                                                                          : 1;
            const int32_t div = half || pairs ? 2 : 1;
            const int32_t vdiv = half ? 2 : 1;
            // The far edges round up so that a partly covered texel is included. For halved
            // chroma, dx = 10 with a width of 20 gives 5..15, and with a width of 21 gives 5..16.
            gpu::RECT r{dx / div, dy / vdiv, (dx + size[0] + div - 1) / div, (dy + size[1] + vdiv - 1) / vdiv};
            // The picture's size in this plane, also rounded up. Comparing it with the rectangle
            // shows whether the rectangle reaches the edge and needs filling.
            const uint32_t plane_w = static_cast<uint32_t>((prepared_[0] + div - 1) / div);
            const uint32_t plane_h = static_cast<uint32_t>((prepared_[1] + vdiv - 1) / vdiv);
            gpu::RECT filled = r;
            if (format_ != presfmt::rgb32 && format_ != presfmt::rgb24 && format_ != presfmt::i444)
                FillEdges(static_cast<uint8_t*>(locked[p].pBits), locked[p].Pitch, texel, r, plane_w, plane_h,
                          planes_[p].desc.Width, planes_[p].desc.Height, &filled);
            // The filled rectangle is marked, not the original one; otherwise the repeated edge
            // texels would stay in the staging texture.
            if (!dynamic) ok = planes_[p].staging->AddDirtyRect(&filled) == gpu::D3D_OK;
        }
    }
    // Unlocking happens after a failure too, and has to come before UpdateTexture, which cannot
    // copy a locked texture.
    for (int p = 0; p < held; ++p)
        SafeUnlockRect(dynamic ? planes_[p].texture : planes_[p].staging, &exception_, site9::kUnlockRect);
    if (ok && !dynamic)
        for (int p = 0; p < planes && ok; ++p)
            ok = SafeUpdateTexture(device_, planes_[p].staging, planes_[p].texture, &exception_,
                                   site9::kUpdateTexture) == gpu::D3D_OK &&
                 !exception_;
    // The colour range goes with the pixels now in the textures, so it changes just when the
    // upload worked. New luma also makes the doubled picture out of date.
    if (ok) {
        color_range_ = frame.color_range;
        if (format_ == presfmt::i420 || format_ == presfmt::yv12) doubling_stale_ = true;
    }
    return ok;
}

// The counterpart for the path without shaders: a single lock of the surface, with the places of
// the planes worked out from its layout.
bool CRenderObject_Direct3D9::UploadFrameToSurface(const RenderFrameDesc& frame, const OrreryRect* rects,
                                                   uint32_t count) {
    gpu::D3DLOCKED_RECT l;
    const gpu::HRESULT locked = surface_->LockRect(&l, nullptr, 0);
    if (locked != gpu::D3D_OK || !l.pBits) {
        if (gpu::SUCCEEDED(locked)) surface_->UnlockRect();
        return false;
    }
    auto* bits = static_cast<uint8_t*>(l.pBits);
    // Zero stands for an RGB surface. Otherwise the layout gives pitches and plane offsets,
    // because the lock returns one pointer and one pitch for all planes.
    const gpu::DWORD fourcc = gpu::canonical_fourcc(surface_desc_.Format);
    const gpu::d3d9_fourcc_layout layout =
        fourcc ? gpu::describe_fourcc(surface_desc_.Format, surface_desc_.Width, surface_desc_.Height)
               : gpu::d3d9_fourcc_layout{};
    bool ok = true;
    for (uint32_t i = 0; i < count && ok; ++i) {
        OrreryRect origin = rects[i], destination = rects[i];
        origin.x += frame.valid.x;
        origin.y += frame.valid.y;
        destination.x += source_.x;
        destination.y += source_.y;
        int32_t size[2] = {rects[i].width, rects[i].height};
        // The rectangles must suit both the frame's format and the surface's, so the surface's
        // layout is named in the frame's terms. A YUV layout that is none of the three named ones
        // counts as planar 4:2:0.
        const int32_t target_format = fourcc == gpu::DWORD{gpu::D3DFMT_YUY2}   ? presfmt::yuy2
                                      : fourcc == gpu::DWORD{gpu::D3DFMT_UYVY} ? presfmt::uyvy
                                      : fourcc == gpu::kFourccNV12             ? presfmt::nv12
                                      : fourcc                                 ? presfmt::i420
                                                                               : presfmt::rgb32;
        AlignRectsForChroma(format_, target_format, &origin, &destination, size);
        const int32_t dx = destination.x, dy = destination.y;
        int32_t status = 0;
        if (!fourcc) {
            if (surface_desc_.Format != gpu::D3DFMT_X8R8G8B8 && surface_desc_.Format != gpu::D3DFMT_A8R8G8B8) return false;
            ConvertFrameToRGB32(converter_, frame, origin, size, bits + int64_t{dy} * l.Pitch + int64_t{dx} * 4,
                                l.Pitch, &status);
        } else if (layout.packed) {
            (fourcc == gpu::DWORD{gpu::D3DFMT_UYVY} ? &ConvertFrameToUYVY : &ConvertFrameToYUY2)(
                converter_, frame, origin, size, bits + int64_t{dy} * layout.pitch + int64_t{dx} * 2,
                static_cast<int32_t>(layout.pitch), &status);
        } else if (layout.interleaved) {
            // As with the textures, the converter has one pitch for both planes. In the chroma
            // plane dx serves as a byte offset, since a pair of two bytes covers two pixels.
            status = layout.chroma_pitch == layout.pitch ? 0 : 1;
            if (status == 0)
                ConvertFrameToNV12(frame, origin, size, bits + int64_t{dy} * layout.pitch + dx,
                                   bits + layout.u_offset + int64_t{dy / 2} * layout.chroma_pitch + dx,
                                   static_cast<int32_t>(layout.pitch), &status);
        } else {
            // Both chroma planes use the same offset inside the plane. Their order in memory is
            // settled by u_offset and v_offset, so one branch serves layouts with U first and with
            // V first.
            const int64_t chroma = int64_t{dy / 2} * layout.chroma_pitch + dx / 2;
            ConvertFrameToPlanar420(frame, origin, size, bits + int64_t{dy} * layout.pitch + dx,
                                    bits + layout.u_offset + chroma, bits + layout.v_offset + chroma,
                                    static_cast<int32_t>(layout.pitch), static_cast<int32_t>(layout.chroma_pitch),
                                    static_cast<int32_t>(layout.chroma_pitch), &status);
        }
        ok = status == 0;
    }
    surface_->UnlockRect();
    if (ok) color_range_ = frame.color_range;
    return ok;
}

// ---- drawing ---------------------------------------------------------------------------

bool CRenderObject_Direct3D9::SetRenderTarget(gpu::IDirect3DSurface9* surface) {
    return device_->SetRenderTarget(0, surface) == gpu::D3D_OK;
}

// The two colour types keep red and blue at opposite ends: 0x00112233 has red 0x33, green 0x22 and
// blue 0x11, and becomes 0xFF332211.
bool CRenderObject_Direct3D9::FillBackground(gpu::IDirect3DSurface9* back_buffer) {
    const gpu::RECT r = ToRect(target_);
    const uint32_t c = background_;  // COLORREF: 0x00BBGGRR
    return device_->ColorFill(back_buffer, &r,
                              gpu::D3DCOLOR_ARGB(0xFF, c & 0xFF, (c >> 8) & 0xFF, (c >> 16) & 0xFF)) == gpu::D3D_OK;
}

// Works out which part of the texture goes where and how it is turned. *covers is true when the
// destination hides the whole target, so the caller can skip the background: a target 0..640 with
// a picture 100..540 gives false. The min and max are there because a mirrored rectangle has its
// edges reversed.
bool CRenderObject_Direct3D9::Layout(int32_t rotation, OrreryRect* source, OrreryRect* destination, XFORM* transform,
                                     bool* has_transform, bool* covers) {
    MapRectForRotation(layout_, rotation, source_, target_, source, destination);
    const gpu::RECT t = ToRect(target_), d = ToRect(*destination);
    *covers = std::min(d.left, d.right) <= t.left && std::max(d.left, d.right) >= t.right &&
              std::min(d.top, d.bottom) <= t.top && std::max(d.top, d.bottom) >= t.bottom;
    // The transform turns the texture coordinates, not the corners of the quad, so each quarter
    // turn uses the opposite one. The two mirror flags also change places, as a quarter turn
    // exchanges the axes.
    if (rotation == 1)
        BuildRotationXform(3, mirror_vertical_, mirror_horizontal_, transform);
    else if (rotation == 3)
        BuildRotationXform(1, mirror_vertical_, mirror_horizontal_, transform);
    else
        BuildRotationXform(rotation, mirror_horizontal_, mirror_vertical_, transform);
    *has_transform = true;
    return true;
}

// Clamping keeps samples at the edge from wrapping round to the opposite side of the texture.
// Filters and addressing are set with each binding, since passes use the same stages with
// different filters.
bool CRenderObject_Direct3D9::BindStage(gpu::DWORD stage, gpu::IDirect3DTexture9* texture, bool linear) {
    const gpu::DWORD f = linear ? gpu::DWORD{gpu::D3DTEXF_LINEAR} : gpu::DWORD{gpu::D3DTEXF_POINT};
    return device_->SetTexture(stage, texture) == gpu::D3D_OK &&
           device_->SetSamplerState(stage, gpu::D3DSAMP_MAGFILTER, f) == gpu::D3D_OK &&
           device_->SetSamplerState(stage, gpu::D3DSAMP_MINFILTER, f) == gpu::D3D_OK &&
           device_->SetSamplerState(stage, gpu::D3DSAMP_MIPFILTER, f) == gpu::D3D_OK &&
           device_->SetSamplerState(stage, gpu::D3DSAMP_ADDRESSU, gpu::D3DTADDRESS_CLAMP) == gpu::D3D_OK &&
           device_->SetSamplerState(stage, gpu::D3DSAMP_ADDRESSV, gpu::D3DTADDRESS_CLAMP) == gpu::D3D_OK &&
           device_->SetSamplerState(stage, gpu::D3DSAMP_ADDRESSW, gpu::D3DTADDRESS_CLAMP) == gpu::D3D_OK;
}

// Gives the texture coordinates of the corners in the order left top, right top, left bottom,
// right bottom, which must match the positions in BuildQuad. BuildQuad puts a mirrored
// destination's edges in order, so the mirroring is done here by swapping the source's edges.
void CRenderObject_Direct3D9::ComputeTexCoords(const OrreryRect& source, uint32_t width, uint32_t height, bool swap_x,
                                               bool swap_y, const XFORM* transform, float out[4][2]) {
    gpu::RECT e = ToRect(source);
    if (swap_x) std::swap(e.left, e.right);
    if (swap_y) std::swap(e.top, e.bottom);
    const float W = static_cast<float>(width), H = static_cast<float>(height);
    const float L = e.left / W, R = e.right / W, T = e.top / H, B = e.bottom / H;
    const float corner[4][2] = {{L, T}, {R, T}, {L, B}, {R, B}};
    for (int v = 0; v < 4; ++v) {
        float u = corner[v][0], w = corner[v][1];
        if (transform) {
            // The translation is scaled by R and B because the picture may fill just part of the
            // texture. With 640 of 1024 columns in use R is 0.625; a mirror with m11 = -1 and dx =
            // 1 then maps 0 to 0.625 and 0.625 to 0, staying inside the picture.
            const float tu = u * transform->m11 + w * transform->m21 + R * transform->dx;
            const float tv = u * transform->m12 + w * transform->m22 + B * transform->dy;
            u = tu, w = tv;
        }
        out[v][0] = u;
        out[v][1] = w;
    }
}

// Writes four vertices, each with a position, an optional colour and one pair of coordinates per
// texture, and returns the matching vertex format. The fields must keep this order, which the
// fixed vertex format prescribes.
void CRenderObject_Direct3D9::BuildQuad(const OrreryRect& destination, const XFORM* transform,
                                        const OrreryRect* sources, const gpu::D3DSURFACE_DESC* const* textures,
                                        int sets, const uint32_t* diffuse, std::vector<float>* vertices,
                                        gpu::DWORD* fvf) {
    gpu::RECT d = ToRect(destination);
    const bool swap_x = d.right < d.left, swap_y = d.bottom < d.top;
    if (swap_x) std::swap(d.left, d.right);
    if (swap_y) std::swap(d.top, d.bottom);
    // Direct3D 9 puts pixel centres at whole coordinates but texel centres at halves. Moving the
    // quad by half a pixel lines them up, so a 1:1 copy is not blurred.
    const float xs[4] = {d.left - 0.5f, d.right - 0.5f, d.left - 0.5f, d.right - 0.5f};
    const float ys[4] = {d.top - 0.5f, d.top - 0.5f, d.bottom - 0.5f, d.bottom - 0.5f};
    float coords[3][4][2];
    for (int s = 0; s < sets; ++s)
        ComputeTexCoords(sources[s], textures[s]->Width, textures[s]->Height, swap_x, swap_y, transform, coords[s]);
    // Four floats of position, one for the colour if there is one, and two per set: three sets
    // without a colour make 10 floats.
    const size_t floats = 4 + (diffuse ? 1 : 0) + 2 * size_t(sets);
    vertices->assign(4 * floats, 0.0f);
    for (int v = 0; v < 4; ++v) {
        float* out = vertices->data() + size_t(v) * floats;
        out[0] = xs[v], out[1] = ys[v], out[2] = 0.5f, out[3] = 2.0f;
        size_t at = 4;
        // The colour's bits are copied unchanged into the float slot; an assignment would convert
        // the number and ruin them.
        if (diffuse) std::memcpy(&out[at++], diffuse, 4);
        for (int s = 0; s < sets; ++s) {
            out[at++] = coords[s][v][0];
            out[at++] = coords[s][v][1];
        }
    }
    *fvf = gpu::D3DFVF_XYZRHW | (diffuse ? gpu::DWORD{gpu::D3DFVF_DIFFUSE} : 0u) |
           (static_cast<gpu::DWORD>(sets) << gpu::D3DFVF_TEXCOUNT_SHIFT);
}

// Builds the quad and draws it with whatever shader, textures and target are set at the moment.
bool CRenderObject_Direct3D9::DrawQuad(const OrreryRect& destination, const XFORM* transform,
                                       const OrreryRect* sources, const gpu::D3DSURFACE_DESC* const* textures,
                                       int sets, const uint32_t* diffuse) {
    // BuildQuad has room for the coordinates of three textures.
    if (sets < 0 || sets > 3) return false;
    std::vector<float> packed;
    gpu::DWORD fvf = 0;
    BuildQuad(destination, transform, sources, textures, sets, diffuse, &packed, &fvf);
    if (device_->SetFVF(fvf) != gpu::D3D_OK) return false;
    // Bytes per vertex: one set without a colour gives 24 floats in all, 6 per vertex and so 24
    // bytes.
    const size_t stride = packed.size() / 4 * sizeof(float);
    const gpu::HRESULT h = SafeDrawPrimitiveUP(device_, packed.data(), static_cast<gpu::UINT>(stride), &exception_,
                                               site9::kDrawPrimitiveUP);
    return !exception_ && h == gpu::D3D_OK;
}

// Draws one quad with a program of the table. Returns false if that program was not made. stages
// counts the textures to bind and sets the coordinate pairs per vertex; sources and descs need an
// entry for each set. Constants must be set by the caller beforehand.
bool CRenderObject_Direct3D9::DrawWithProgram(int program, const OrreryRect& destination, const XFORM* transform,
                                              const OrreryRect* sources, gpu::IDirect3DTexture9* const* textures,
                                              const gpu::D3DSURFACE_DESC* const* descs, int stages, int sets,
                                              bool linear, bool blend, const uint32_t* diffuse) {
    gpu::IDirect3DPixelShader9* p = programs_[program - 1];
    if (!p || device_->SetPixelShader(p) != gpu::D3D_OK) return false;
    bool ok = device_->SetRenderState(gpu::D3DRS_ALPHABLENDENABLE, blend ? 1 : 0) == gpu::D3D_OK;
    // The source factor of one means that the colours are expected to be multiplied by their alpha
    // already.
    if (ok && blend)
        ok = device_->SetRenderState(gpu::D3DRS_SRCBLEND, gpu::D3DBLEND_ONE) == gpu::D3D_OK &&
             device_->SetRenderState(gpu::D3DRS_DESTBLEND, gpu::D3DBLEND_INVSRCALPHA) == gpu::D3D_OK;
    for (int s = 0; s < stages && ok; ++s) ok = BindStage(static_cast<gpu::DWORD>(s), textures[s], linear);
    ok = ok && DrawQuad(destination, transform, sources, descs, sets, diffuse);
    // Done after failures too. A texture left bound here could later become the render target, and
    // a texture must not be read and drawn to at once.
    for (int s = 0; s < stages; ++s) device_->SetTexture(static_cast<gpu::DWORD>(s), nullptr);
    device_->SetPixelShader(nullptr);
    return ok;
}

// Draws without a pixel shader, through the fixed texture stages. An alpha below 255 turns
// blending on even if the caller did not ask for it.
bool CRenderObject_Direct3D9::DrawTextureFixed(gpu::IDirect3DTexture9* texture, const gpu::D3DSURFACE_DESC& desc,
                                               const OrreryRect& destination, const XFORM* transform,
                                               const OrreryRect& source, uint8_t alpha, bool blend) {
    bool ok = device_->SetPixelShader(nullptr) == gpu::D3D_OK && BindStage(0, texture, true);
    const bool faded = alpha != 255;
    blend = blend || faded;
    ok = ok && device_->SetRenderState(gpu::D3DRS_ALPHABLENDENABLE, blend ? 1 : 0) == gpu::D3D_OK;
    if (ok && blend)
        ok = device_->SetRenderState(gpu::D3DRS_SRCBLEND, gpu::D3DBLEND_ONE) == gpu::D3D_OK &&
             device_->SetRenderState(gpu::D3DRS_DESTBLEND, gpu::D3DBLEND_INVSRCALPHA) == gpu::D3D_OK;
    // When fading, the result's alpha is texture alpha times vertex alpha; with plain blending it
    // is the texture's alone. Without blending the alpha has no effect and the stage is left as it
    // is.
    if (ok && faded)
        ok = device_->SetTextureStageState(0, gpu::D3DTSS_ALPHAARG1, gpu::D3DTA_TEXTURE) == gpu::D3D_OK &&
             device_->SetTextureStageState(0, gpu::D3DTSS_ALPHAARG2, gpu::D3DTA_DIFFUSE) == gpu::D3D_OK &&
             device_->SetTextureStageState(0, gpu::D3DTSS_ALPHAOP, gpu::D3DTOP_MODULATE) == gpu::D3D_OK;
    else if (ok && blend)
        ok = device_->SetTextureStageState(0, gpu::D3DTSS_ALPHAOP, gpu::D3DTOP_SELECTARG1) == gpu::D3D_OK;
    // The same value goes into all four channels, because premultiplied colours must shrink along
    // with the alpha: 128 gives 0x80808080.
    const uint32_t diffuse = uint32_t{alpha} * 0x01010101u;
    const gpu::D3DSURFACE_DESC* descs[1] = {&desc};
    ok = ok && DrawQuad(destination, transform, &source, descs, 1, faded ? &diffuse : nullptr);
    device_->SetTexture(0, nullptr);
    return ok;
}

// Picks the drawing method by the format of the uploaded frame. The packed formats get their
// limited-range program chosen here; the planar and NV12 methods add the offset themselves.
bool CRenderObject_Direct3D9::DrawFrameWithShaders(const XFORM* transform, const OrreryRect& destination,
                                                   const OrreryRect& source) {
    const int limited = color_range_ == 1 ? kLimited : 0;
    switch (format_) {
        case presfmt::rgb32:
        case presfmt::rgb24: return DrawTextureCopy(planes_[0].texture, planes_[0].desc, destination, transform, source);
        case presfmt::i420:
        case presfmt::yv12:
            if (WantsDoubling(destination, source)) return DrawPlanarYUVDoubled(transform, destination, source);
            return DrawPlanarYUV(transform, destination, source);
        case presfmt::i444: return DrawI444(transform, destination, source);
        case presfmt::nv12: return DrawNV12(transform, destination, source);
        case presfmt::yuy2: return DrawPacked422(kYuy2 + limited, transform, destination, source);
        case presfmt::uyvy: return DrawPacked422(kUyvy + limited, transform, destination, source);
        default: return false;
    }
}

// Doubling is for small pictures that are being enlarged: 640 x 360 drawn at 1280 x 720 qualifies,
// a 1280 x 720 source does not. A frame drawn 1:1 into the intermediate target is not an
// enlargement, so it is not doubled. The products are 64-bit, and absolute because mirrored sizes
// can be negative.
bool CRenderObject_Direct3D9::WantsDoubling(const OrreryRect& destination, const OrreryRect& source) const {
    if (!doubling_[0] || !last_frame_.luma_doubling || !pass_timer_.IsPathAllowed()) return false;
    const int64_t d = std::llabs(int64_t{destination.width} * destination.height);
    const int64_t s = std::llabs(int64_t{source.width} * source.height);
    return d > s && s <= 518400;  // at most 960 x 540
}

// Runs one program over the whole of one doubling target. registers counts groups of four floats
// in constants. The render target is left changed, so the caller has to put the old one back.
bool CRenderObject_Direct3D9::RunDoublingPass(int program, int target, const float* constants, uint32_t registers,
                                              gpu::IDirect3DTexture9* const* stages, int stage_count) {
    gpu::IDirect3DSurface9* surface = nullptr;
    if (doubling_[target]->GetSurfaceLevel(0, &surface) != gpu::D3D_OK || !surface) return false;
    bool ok = SetRenderTarget(surface) && device_->SetPixelShader(programs_[program - 1]) == gpu::D3D_OK &&
              device_->SetRenderState(gpu::D3DRS_ALPHABLENDENABLE, 0) == gpu::D3D_OK &&
              device_->SetPixelShaderConstantF(0, constants, registers) == gpu::D3D_OK;
    // The passes read exact texels, so they use point sampling; BindStage also sets the mip
    // filter, which is then switched off.
    for (int s = 0; s < stage_count && ok; ++s)
        ok = BindStage(static_cast<gpu::DWORD>(s), stages[s], false) &&
             device_->SetSamplerState(static_cast<gpu::DWORD>(s), gpu::D3DSAMP_MIPFILTER, gpu::D3DTEXF_NONE) ==
                 gpu::D3D_OK;
    OrreryRect whole;
    // The same rectangle and description serve as source and destination, so the coordinates run
    // from 0 to 1 whatever the size of the textures being read.
    whole.Set(0, 0, static_cast<int32_t>(doubling_desc_[target].Width),
              static_cast<int32_t>(doubling_desc_[target].Height));
    const gpu::D3DSURFACE_DESC* descs[1] = {&doubling_desc_[target]};
    ok = ok && DrawQuad(whole, nullptr, &whole, descs, 1, nullptr);
    for (int s = 0; s < stage_count; ++s) device_->SetTexture(static_cast<gpu::DWORD>(s), nullptr);
    device_->SetPixelShader(nullptr);
    ReleaseObject(surface);
    return ok;
}

// Blending is on even at full alpha, for pictures whose own alpha channel matters.
bool CRenderObject_Direct3D9::DrawTextureBlended(gpu::IDirect3DTexture9* texture, const gpu::D3DSURFACE_DESC& desc,
                                                 const OrreryRect& destination, const XFORM* transform,
                                                 const OrreryRect& source, uint8_t alpha) {
    return DrawTextureFixed(texture, desc, destination, transform, source, alpha, true);
}

bool CRenderObject_Direct3D9::DrawTextureCopy(gpu::IDirect3DTexture9* texture, const gpu::D3DSURFACE_DESC& desc,
                                              const OrreryRect& destination, const XFORM* transform,
                                              const OrreryRect& source) {
    const gpu::D3DSURFACE_DESC* descs[1] = {&desc};
    gpu::IDirect3DTexture9* textures[1] = {texture};
    return DrawWithProgram(kCopy, destination, transform, &source, textures, descs, 1, 1, true, false, nullptr);
}

// The two registers of constants are set before the program is bound; binding a shader does not
// change them.
bool CRenderObject_Direct3D9::DrawTextureDownscaled(gpu::IDirect3DTexture9* texture,
                                                    const gpu::D3DSURFACE_DESC& desc, const OrreryRect& destination,
                                                    const XFORM* transform, const OrreryRect& source,
                                                    const float constants[8]) {
    const gpu::D3DSURFACE_DESC* descs[1] = {&desc};
    gpu::IDirect3DTexture9* textures[1] = {texture};
    return device_->SetPixelShaderConstantF(0, constants, 2) == gpu::D3D_OK &&
           DrawWithProgram(kDownscale, destination, transform, &source, textures, descs, 1, 1, false, false, nullptr);
}

// Scales colour and alpha together through the vertex colour, as the fixed path does for fading.
bool CRenderObject_Direct3D9::DrawTextureWithOverlayShader(gpu::IDirect3DTexture9* texture,
                                                           const gpu::D3DSURFACE_DESC& desc,
                                                           const OrreryRect& destination, const XFORM* transform,
                                                           const OrreryRect& source, uint8_t alpha) {
    const uint32_t diffuse = uint32_t{alpha} * 0x01010101u;
    const gpu::D3DSURFACE_DESC* descs[1] = {&desc};
    gpu::IDirect3DTexture9* textures[1] = {texture};
    return DrawWithProgram(kOverlay, destination, transform, &source, textures, descs, 1, 1, true, true, &diffuse);
}

namespace {
// A 4:2:0 chroma plane's rectangle: every edge of the luma rectangle halved.
OrreryRect HalvedRect(const OrreryRect& source) {
    // The edges are halved, not the width, so that rectangles sharing an edge still share it
    // afterwards: 11..32 becomes 5..16, 11 wide, while half of the width 21 would be 10.
    const gpu::RECT r = ToRect(source);
    OrreryRect chroma;
    chroma.Set(r.left / 2, r.top / 2, r.right / 2 - r.left / 2, r.bottom / 2 - r.top / 2);
    return chroma;
}
}  // namespace

// Draws three planes in one pass. A non-null luma replaces the luma texture, as when the doubled
// one is drawn. Coordinates are fractions of the texture, so the description of the original luma
// still fits a texture twice the size.
bool CRenderObject_Direct3D9::DrawPlanarYUV(const XFORM* transform, const OrreryRect& destination,
                                            const OrreryRect& source, gpu::IDirect3DTexture9* luma) {
    const OrreryRect chroma = HalvedRect(source);
    const OrreryRect sources[3] = {source, chroma, chroma};
    const gpu::D3DSURFACE_DESC* descs[3] = {&planes_[0].desc, &planes_[1].desc, &planes_[2].desc};
    gpu::IDirect3DTexture9* textures[3] = {luma ? luma : planes_[0].texture, planes_[1].texture, planes_[2].texture};
    const int limited = color_range_ == 1 ? kLimited : 0;
    return DrawWithProgram(kPlanar + limited, destination, transform, sources, textures, descs, 3, 3, true, false,
                           nullptr);
}

// Uses the same program as 4:2:0. The difference is just in the coordinates: full-size chroma
// takes the luma's rectangle unhalved.
bool CRenderObject_Direct3D9::DrawI444(const XFORM* transform, const OrreryRect& destination,
                                       const OrreryRect& source) {
    const OrreryRect sources[3] = {source, source, source};
    const gpu::D3DSURFACE_DESC* descs[3] = {&planes_[0].desc, &planes_[1].desc, &planes_[2].desc};
    gpu::IDirect3DTexture9* textures[3] = {planes_[0].texture, planes_[1].texture, planes_[2].texture};
    const int limited = color_range_ == 1 ? kLimited : 0;
    return DrawWithProgram(kPlanar + limited, destination, transform, sources, textures, descs, 3, 3, true, false,
                           nullptr);
}

// U and V share the two-channel second texture, so two stages are enough.
bool CRenderObject_Direct3D9::DrawNV12(const XFORM* transform, const OrreryRect& destination,
                                       const OrreryRect& source) {
    const OrreryRect sources[2] = {source, HalvedRect(source)};
    const gpu::D3DSURFACE_DESC* descs[2] = {&planes_[0].desc, &planes_[1].desc};
    gpu::IDirect3DTexture9* textures[2] = {planes_[0].texture, planes_[1].texture};
    const int limited = color_range_ == 1 ? kLimited : 0;
    return DrawWithProgram(kNv12 + limited, destination, transform, sources, textures, descs, 2, 2, true, false,
                           nullptr);
}

// The program gets the texture's size in its first register. Linear filtering stays off, since a
// texel holds two pixels and mixing texels would blend values of different pixels.
bool CRenderObject_Direct3D9::DrawPacked422(int program, const XFORM* transform, const OrreryRect& destination,
                                            const OrreryRect& source) {
    const float param[4] = {static_cast<float>(planes_[0].desc.Width), static_cast<float>(planes_[0].desc.Height), 0,
                            0};
    if (device_->SetPixelShaderConstantF(0, param, 1) != gpu::D3D_OK) return false;
    // The source is in pixels but the texture has one texel per pair, so a source of 0..640
    // becomes 0..320.
    OrreryRect pairs = source;
    pairs.x /= 2;
    pairs.width /= 2;
    const gpu::D3DSURFACE_DESC* descs[1] = {&planes_[0].desc};
    gpu::IDirect3DTexture9* textures[1] = {planes_[0].texture};
    return DrawWithProgram(program, destination, transform, &pairs, textures, descs, 1, 1, false, false, nullptr);
}

// Draws the frame with its luma doubled in size. The three passes run again just when the luma has
// changed since the last good result; otherwise the kept result is drawn.
bool CRenderObject_Direct3D9::DrawPlanarYUVDoubled(const XFORM* transform, const OrreryRect& destination,
                                                   const OrreryRect& source) {
    if (doubling_stale_) {
        pass_timer_.NotePassShader(programs_[kDoubling - 1]);
        gpu::IDirect3DSurface9* kept = nullptr;
        // The passes draw into their own targets, so the current one is remembered.
        // GetRenderTarget adds a reference, which is given back after the target is restored.
        if (device_->GetRenderTarget(0, &kept) != gpu::D3D_OK || !kept) return false;
        // Texel steps of the luma texture (its own size, so a rounded-up
        // texture or a crop is not misread).
        const double w = planes_[0].desc.Width, h = planes_[0].desc.Height;
        const float c1[4] = {static_cast<float>(w), static_cast<float>(h), static_cast<float>(1 / w),
                             static_cast<float>(1 / h)};
        const float c2[4] = {static_cast<float>(1 / w), static_cast<float>(1 / h), static_cast<float>(2 / w),
                             static_cast<float>(2 / h)};
        const float c3[8] = {static_cast<float>(0.25 / w), static_cast<float>(0.25 / h), static_cast<float>(0.75 / w),
                             static_cast<float>(0.75 / h), static_cast<float>(1.25 / w), static_cast<float>(1.25 / h),
                             static_cast<float>(1.75 / w), static_cast<float>(1.75 / h)};
        gpu::IDirect3DTexture9* const luma[1] = {planes_[0].texture};
        gpu::IDirect3DTexture9* const pass2[2] = {planes_[0].texture, doubling_[0]};
        gpu::IDirect3DTexture9* const pass3[1] = {doubling_[1]};
        // The passes form a chain: luma goes into target 0, luma and target 0 into target 1, and
        // target 1 into the double-size target 2. The old render target is restored even if one of
        // them fails.
        const bool ok = RunDoublingPass(kDoubling, 0, c1, 1, luma, 1) &&
                        RunDoublingPass(kDoubling + 1, 1, c2, 1, pass2, 2) &&
                        RunDoublingPass(kDoubling + 2, 2, c3, 2, pass3, 1);
        const bool restored = SetRenderTarget(kept);
        ReleaseObject(kept);
        if (!ok || !restored) return false;
        ++doublings_;
    }
    if (!DrawPlanarYUV(transform, destination, source, doubling_[2])) return false;
    // Cleared once the picture has been drawn, so after any failure the passes run again next
    // time.
    doubling_stale_ = false;
    doubling_used_ = true;
    return true;
}

// Draws onto the current render target, so the back buffer must be set first. The first failure
// ends the loop and fails the scene.
bool CRenderObject_Direct3D9::DrawOverlays(bool shaders) {
    for (auto& [id, record] : overlays_) {
        // A record without a texture is passed over here; Draw and Redraw prepare the textures
        // before they get this far.
        if ((record.desc.flags & kOverlayHidden) || !record.device) continue;
        auto* r = static_cast<D3d9PictureRecord*>(record.device.get());
        OverlayPlacement placement;
        placement.flags = record.desc.flags & 0xF;
        placement.x1 = record.desc.x1, placement.y1 = record.desc.y1;
        placement.x2 = record.desc.x2, placement.y2 = record.desc.y2;
        OrreryRect place, whole;
        PlaceOverlayRect(target_, placement, &place);
        // The source is the picture's size, not the texture's, so the unused margin of a larger
        // texture is not shown.
        whole.Set(0, 0, r->width, r->height);
        bool ok;
        // Without shaders the texture's format shows whether the picture has alpha. One that has
        // is blended; an opaque one is copied, unless its alpha setting fades it.
        if (shaders)
            ok = DrawTextureWithOverlayShader(r->texture, r->desc, place, nullptr, whole, record.desc.alpha);
        else if (r->desc.Format == gpu::D3DFMT_A8R8G8B8)
            ok = DrawTextureBlended(r->texture, r->desc, place, nullptr, whole, record.desc.alpha);
        else
            ok = DrawTextureFixed(r->texture, r->desc, place, nullptr, whole, record.desc.alpha);
        if (!ok) return false;
    }
    return true;
}

// Composes the back buffer. Mode 1 is background and overlays; any other mode draws the prepared
// frame, with the cursor where there is one, and then the overlays.
bool CRenderObject_Direct3D9::DrawScene(gpu::IDirect3DSurface9* back_buffer, int32_t mode, int32_t rotation,
                                        const int32_t* cursorSpace) {
    // With no overlays there is no quad to draw, and a colour fill works without a scene.
    if (mode == 1 && overlays_.empty()) return FillBackground(back_buffer);
    if (device_->BeginScene() != gpu::D3D_OK) return false;
    bool ok = true;
    downscale_used_ = false;
    doubling_used_ = false;
    if (mode == 1) {
        ok = SetRenderTarget(back_buffer) && FillBackground(back_buffer);
    } else {
        // The cursor on the intermediate target, scaled from its space to the picture.
        auto cursor_rect = [&](OrreryRect* out) {
            if (!cursor_ || !cursor_->device || !cursorSpace) return false;
            const int32_t picture[2] = {source_.width, source_.height};
            ScaleRect(cursorSpace, cursor_->position, picture, out);
            out->x += source_.x;
            out->y += source_.y;
            return out->width != 0 && out->height != 0;
        };
        OrreryRect whole;
        whole.Set(0, 0, static_cast<int32_t>(intermediate_desc_.Width), static_cast<int32_t>(intermediate_desc_.Height));
        OrreryRect source, destination;
        XFORM transform;
        bool has_transform = false, covers = false;
        if (shaders_ready_) {
            if (intermediate_) {
                OrreryRect c;
                // The frame is converted 1:1 first. The cursor is then drawn over it on the same
                // target, so it is scaled and turned together with the picture.
                ok = SetRenderTarget(intermediate_surface_) && DrawFrameWithShaders(nullptr, whole, whole);
                if (ok && cursor_rect(&c)) {
                    auto* r = static_cast<D3d9PictureRecord*>(cursor_->device.get());
                    OrreryRect picture;
                    picture.Set(0, 0, r->width, r->height);
                    ok = DrawTextureWithOverlayShader(r->texture, r->desc, c, nullptr, picture, 255);
                }
                // Layout fills source and destination, and the chain stops at the first failure,
                // so they are read below just when they have been set.
                ok = ok && SetRenderTarget(back_buffer) &&
                     Layout(rotation, &source, &destination, &transform, &has_transform, &covers) &&
                     (covers || FillBackground(back_buffer));
                if (ok && destination.width > 0 && destination.height > 0) {
                    // After a quarter turn the picture's width runs along the screen's height, so
                    // the extents are exchanged to match the texture's axes.
                    const bool quarter = rotation == 1 || rotation == 3;
                    const float dw = static_cast<float>(quarter ? destination.height : destination.width);
                    const float dh = static_cast<float>(quarter ? destination.width : destination.height);
                    const int32_t source_size[2] = {source.width, source.height};
                    const int32_t destination_size[2] = {destination.width, destination.height};
                    const float ratio = GetDownscaleRatio(rotation, source_size, destination_size);
                    // The downscale program is for moderate shrinking: a ratio of 2 uses it, while
                    // 1 and 4 themselves fall to the plain copy, as do larger ratios.
                    downscale_used_ = programs_[kDownscale - 1] && high_quality_ == 1 && pass_timer_.IsPathAllowed() &&
                                      ratio > 1.0f && ratio < 4.0f;
                    if (downscale_used_) {
                        const gpu::RECT s = ToRect(source);
                        // Source size and destination extents along the texture's axes; the
                        // source's place and the texture's size, so a crop is not shifted.
                        const float c[8] = {std::fabs(static_cast<float>(source.width)),
                                            std::fabs(static_cast<float>(source.height)),
                                            std::fabs(dw),
                                            std::fabs(dh),
                                            static_cast<float>(std::min(s.left, s.right)),
                                            static_cast<float>(std::min(s.top, s.bottom)),
                                            static_cast<float>(intermediate_desc_.Width),
                                            static_cast<float>(intermediate_desc_.Height)};
                        // Tells the timer which program is about to be used; the same is done for
                        // the copy in the other branch. IsPathAllowed was asked before choosing.
                        pass_timer_.NotePassShader(programs_[kDownscale - 1]);
                        ok = DrawTextureDownscaled(intermediate_, intermediate_desc_, destination, &transform, source,
                                                   c);
                    } else {
                        pass_timer_.NotePassShader(programs_[kCopy - 1]);
                        ok = DrawTextureCopy(intermediate_, intermediate_desc_, destination, &transform, source);
                    }
                }
            } else {
                // The frame is converted, scaled and turned in one step. No cursor can be missed
                // here, because PrepareFrameTextures makes an intermediate target whenever there
                // is one.
                ok = SetRenderTarget(back_buffer) &&
                     Layout(rotation, &source, &destination, &transform, &has_transform, &covers) &&
                     (covers || FillBackground(back_buffer));
                if (ok && destination.width > 0 && destination.height > 0)
                    ok = DrawFrameWithShaders(&transform, destination, source);
            }
        } else {
            // Without shaders: the driver converts the surface into the intermediate target.
            const gpu::RECT all{0, 0, static_cast<int32_t>(surface_desc_.Width), static_cast<int32_t>(surface_desc_.Height)};
            OrreryRect c;
            // Both rectangles are the same, so nothing is scaled and point sampling loses nothing.
            ok = device_->StretchRect(surface_, &all, intermediate_surface_, &all, gpu::D3DTEXF_POINT) == gpu::D3D_OK &&
                 SetRenderTarget(intermediate_surface_);
            if (ok && cursor_rect(&c)) {
                auto* r = static_cast<D3d9PictureRecord*>(cursor_->device.get());
                OrreryRect picture;
                picture.Set(0, 0, r->width, r->height);
                ok = DrawTextureBlended(r->texture, r->desc, c, nullptr, picture, 255);
            }
            ok = ok && SetRenderTarget(back_buffer) &&
                 Layout(rotation, &source, &destination, &transform, &has_transform, &covers) &&
                 (covers || FillBackground(back_buffer));
            if (ok && destination.width > 0 && destination.height > 0)
                ok = DrawTextureFixed(intermediate_, intermediate_desc_, destination, &transform, source, 255);
        }
    }
    // Overlays come last and without a transform, so they lie on top of the picture and do not
    // turn with it.
    ok = ok && DrawOverlays(shaders_ready_);
    // The scene is ended even if drawing failed; otherwise the next BeginScene would fail.
    const bool ended = device_->EndScene() == gpu::D3D_OK;
    return ok && ended;
}

// ---- Draw and Redraw -------------------------------------------------------------------

int32_t CRenderObject_Direct3D9::Draw(const RenderFrameDesc* frame, const OrreryRect* dirty, uint32_t count,
                                      const int32_t* cursorSpace) {
    // Returns 1 when the frame was shown or could be skipped, and 0 on failure. A null frame is
    // not an error.
    if (!frame) return 1;
    // WantsDoubling reads the frame's luma_doubling setting from this copy.
    last_frame_ = *frame;
    OrreryRect client;
    client.SetFromSize(frame->valid.width, frame->valid.height);
    tracker_.SetClientRect(client);
    // The changed areas are recorded before any early return, so those of a skipped frame are
    // still uploaded with a later one.
    tracker_.AddUpdateRects(dirty, count);
    if (target_.width == 0 || target_.height == 0) return 1;
    // A picture of an unlisted format, empty or lying outside its buffer
    // cannot be drawn.
    if (!frame->data || FrameByteSize(frame->format, frame->width, frame->height) == 0 || frame->valid.width <= 0 ||
        frame->valid.height <= 0 || !ValidRectInside(frame->valid, frame->width, frame->height))
        return 0;
    // Any rotation other than 1, 2 or 3 is treated as none.
    const int32_t rotation = frame->rotation >= 1 && frame->rotation <= 3 ? frame->rotation : 0;
    pass_timer_.BeginPass();
    // At most two rounds: if the device turns out to be lost at present, the second round lets
    // CheckDevice restore it and draws everything again.
    for (int attempt = 0;; ++attempt) {
        gpu::IDirect3DSurface9* back_buffer = nullptr;
        const int32_t state = CheckDevice(&back_buffer);
        if (state != 0) {
            ReleaseObject(back_buffer);
            return state == 1 ? 1 : 0;
        }
        bool recreated = false;
        bool ok = PrepareOverlayTextures() && PrepareCursorTexture() &&
                  (shaders_ready_ ? PrepareFrameTextures(*frame, &recreated) : PrepareFrameSurface(*frame, &recreated));
        if (ok) {
            OrreryRect whole;
            whole.SetFromSize(frame->valid.width, frame->valid.height);
            uint32_t n = 0;
            // New textures hold nothing, so the whole picture is sent. Otherwise just the
            // collected areas go, and with none of them the textures keep the picture they have.
            const OrreryRect* rects = recreated ? &whole : tracker_.GetUpdateRects(&n, nullptr);
            if (recreated) n = 1;
            if (n > 0 && rects)
                ok = shaders_ready_ ? UploadFrameToTextures(*frame, rects, n) : UploadFrameToSurface(*frame, rects, n);
        }
        // The region is cleared only once its pixels are in place. After a failed upload it
        // remains, and the next Draw tries those areas again.
        if (ok) tracker_.ResetUpdateRegion();
        ok = ok && DrawScene(back_buffer, 0, rotation, cursorSpace);
        if (!ok) {
            ReleaseObject(back_buffer);
            return 0;
        }
        const int32_t presented = PresentBackBuffer();
        ReleaseObject(back_buffer);
        if (presented == 2) return 0;
        // A timed pass is completed just for a round that needs no retry; before a second round
        // the timing starts over.
        if (presented == 0) {
            pass_timer_.EndPass();
            return 1;
        }
        if (attempt == 1) return 1;
        pass_timer_.BeginPass();
    }
}

// Repaints without a frame: the background and the overlays, with no picture and no cursor. It
// retries once after a lost device, as Draw does, but does not touch the pass timer.
int32_t CRenderObject_Direct3D9::Redraw() {
    if (target_.width == 0 || target_.height == 0) return 1;
    for (int attempt = 0;; ++attempt) {
        gpu::IDirect3DSurface9* back_buffer = nullptr;
        const int32_t state = CheckDevice(&back_buffer);
        if (state != 0) {
            ReleaseObject(back_buffer);
            return state == 1 ? 1 : 0;
        }
        const bool ok = PrepareOverlayTextures() && DrawScene(back_buffer, 1, 0, nullptr);
        if (!ok) {
            ReleaseObject(back_buffer);
            return 0;
        }
        const int32_t presented = PresentBackBuffer();
        ReleaseObject(back_buffer);
        if (presented == 2) return 0;
        if (presented == 0 || attempt == 1) return 1;
    }
}

// ---- factories -----------------------------------------------------------------------

CRenderObject* MakeD3d9ExPresenter(win::hwnd window, IFrameConverter* converter, const PresenterOptions& options) {
    // Null means that memory ran out or that 9Ex could not be set up. Deleting the object runs its
    // destructor, which undoes whatever part of Validate had succeeded. The caller owns the
    // result.
    auto* p = new (std::nothrow) CRenderObject_Direct3D9Ex(window, converter, options);
    if (p && !p->Validate()) {
        delete p;
        return nullptr;
    }
    return p;
}

// Works like the 9Ex factory above, for plain Direct3D 9.
CRenderObject* MakeD3d9Presenter(win::hwnd window, IFrameConverter* converter, const PresenterOptions& options) {
    auto* p = new (std::nothrow) CRenderObject_Direct3D9(window, converter, options);
    if (p && !p->Validate()) {
        delete p;
        return nullptr;
    }
    return p;
}

}  // namespace Orrery
