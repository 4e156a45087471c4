// IDirect3D9(Ex) of the software device: adapter ordinals over the machine
// model's adapters and monitors, identifiers, display modes, capabilities and
// format checks from the adapters' profiles, device creation; and the
// scripted device states of live devices.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "compat/gpu/detail/d3d9_objects.h"
#include "compat/window/window_registry.h"

namespace compat::gpu {
namespace detail {
namespace {

// The mutex is a function-local static, so it is constructed on first use and is ready even if a
// device registers during static initialisation. Hold it for every access to the list from
// devices().
std::mutex& devices_lock() {
    static std::mutex m;
    return m;
}
// Holds weak references, so being listed here does not keep a device core alive; readers have to
// lock() each entry and skip those that come back empty.
std::vector<std::weak_ptr<d3d9_core>>& devices() {
    static std::vector<std::weak_ptr<d3d9_core>> v;
    return v;
}

struct ordinal {
    int adapter = -1, monitor = -1;
    adapter_model model;
};

// Flattens adapters and their monitors into the numbering callers use: adapter 0 with monitors {0,
// 1} and adapter 1 with monitor {2} give ordinals 0, 1 and 2. An adapter without monitors gets no
// ordinal. The list is rebuilt from the current machine model on each call, so a changed model can
// renumber it.
std::vector<ordinal> ordinals() {
    std::vector<ordinal> out;
    const machine_model m = get_machine_model();
    for (size_t a = 0; a < m.adapters.size(); ++a)
        for (int mon : m.adapters[a].monitors) out.push_back({static_cast<int>(a), mon, m.adapters[a]});
    return out;
}

// A texel size of zero means the format has no plain per-texel layout here.
bool plain_texture_format(DWORD f) { return d3d9_texel_bytes(static_cast<D3DFORMAT>(f)) != 0; }

bool refused(const d3d9_profile& p, DWORD f) {
    return std::find(p.refused_formats.begin(), p.refused_formats.end(), f) != p.refused_formats.end();
}

D3DCAPS9 caps_of(const d3d9_profile& p, UINT ordinal) {
    D3DCAPS9 c;
    c.AdapterOrdinal = ordinal;
    c.PixelShaderVersion = D3DPS_VERSION(p.ps_major, p.ps_minor);
    // The vertex shader version follows the pixel shader version below 3, so 2.0 gives 2.0, and is
    // pinned to 3.0 from there on whatever the minor number is.
    c.VertexShaderVersion = p.ps_major >= 3 ? D3DVS_VERSION(3, 0) : D3DVS_VERSION(p.ps_major, p.ps_minor);
    c.TextureCaps = D3DPTEXTURECAPS_ALPHA | D3DPTEXTURECAPS_MIPMAP;
    if (p.pow2) c.TextureCaps |= D3DPTEXTURECAPS_POW2;
    if (p.nonpow2_conditional) c.TextureCaps |= D3DPTEXTURECAPS_NONPOW2CONDITIONAL;
    if (p.square_only) c.TextureCaps |= D3DPTEXTURECAPS_SQUAREONLY;
    c.Caps2 = D3DCAPS2_CANAUTOGENMIPMAP;
    if (p.dynamic_textures) c.Caps2 |= D3DCAPS2_DYNAMICTEXTURES;
    if (p.hardware_tnl) c.DevCaps |= D3DDEVCAPS_HWTRANSFORMANDLIGHT;
    c.TextureFilterCaps = D3DPTFILTERCAPS_MINFPOINT | D3DPTFILTERCAPS_MAGFPOINT | D3DPTFILTERCAPS_MIPFPOINT;
    if (p.linear_filter)
        c.TextureFilterCaps |= D3DPTFILTERCAPS_MINFLINEAR | D3DPTFILTERCAPS_MAGFLINEAR | D3DPTFILTERCAPS_MIPFLINEAR;
    // Masks out the mip filter bits, since StretchRect copies between single surfaces and has no
    // mip chain to filter across.
    c.StretchRectFilterCaps = c.TextureFilterCaps & (D3DPTFILTERCAPS_MINFPOINT | D3DPTFILTERCAPS_MAGFPOINT |
                                                     D3DPTFILTERCAPS_MINFLINEAR | D3DPTFILTERCAPS_MAGFLINEAR);
    c.MaxTextureWidth = p.max_texture_width;
    c.MaxTextureHeight = p.max_texture_height;
    return c;
}

class direct3d final : public object_base, public IDirect3D9Ex {
public:
    explicit direct3d(bool ex) : ex_(ex) {}
    // The Ex interface is offered only when the object was created as Ex; otherwise asking for it
    // fails with E_NOINTERFACE. One pointer serves all accepted ids, and the caller owns the
    // reference added here.
    HRESULT QueryInterface(const IID& iid, void** out) override {
        if (!out) return E_POINTER;
        if (iid == IID_IUnknown || iid == IID_IDirect3D9 || (ex_ && iid == IID_IDirect3D9Ex)) {
            *out = static_cast<IDirect3D9Ex*>(this);
            add_ref();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    VGPU_REFCOUNT

    UINT GetAdapterCount() override { return static_cast<UINT>(ordinals().size()); }

    HRESULT GetAdapterIdentifier(UINT adapter, DWORD, D3DADAPTER_IDENTIFIER9* out) override {
        ordinal o;
        if (!out || !find(adapter, o)) return D3DERR_INVALIDCALL;
        *out = {};
        const adapter_model& a = o.model;
        std::snprintf(out->Driver, sizeof out->Driver, "vgpu9.dll");
        size_t n = 0;
        // Narrows the UTF-16 description to ASCII, one '?' for each unit at or above 0x80, so a
        // surrogate pair becomes two. Stopping one short of the buffer leaves the last zero from
        // the clearing above as terminator.
        for (char16_t c : a.description) {
            if (n + 1 >= sizeof out->Description) break;
            out->Description[n++] = c < 0x80 ? static_cast<char>(c) : '?';
        }
        // Display names count from one: monitor index 0 becomes \\.\DISPLAY1.
        std::snprintf(out->DeviceName, sizeof out->DeviceName, "\\\\.\\DISPLAY%d", o.monitor + 1);
        const auto& v = a.driver_version;
        out->DriverVersion = (int64_t{v[0]} << 48) | (int64_t{v[1]} << 32) | (int64_t{v[2]} << 16) | v[3];
        out->VendorId = a.vendor;
        out->DeviceId = a.device;
        out->SubSysId = a.subsys;
        out->Revision = a.revision;
        // The 16 identifier bytes are vendor, device and the two LUID halves, four bytes each. Two
        // identical cards therefore differ by LUID, while the ordinals of one adapter share an
        // identifier.
        std::memcpy(out->DeviceIdentifier, &a.vendor, 4);
        std::memcpy(out->DeviceIdentifier + 4, &a.device, 4);
        std::memcpy(out->DeviceIdentifier + 8, &a.luid.LowPart, 4);
        std::memcpy(out->DeviceIdentifier + 12, &a.luid.HighPart, 4);
        out->WHQLLevel = 1;
        return D3D_OK;
    }

    HRESULT GetAdapterDisplayMode(UINT adapter, D3DDISPLAYMODE* out) override {
        D3DDISPLAYMODEEX m;
        const HRESULT h = GetAdapterDisplayModeEx(adapter, &m, nullptr);
        if (h != D3D_OK) return h;
        if (!out) return D3DERR_INVALIDCALL;
        *out = {m.Width, m.Height, m.RefreshRate, m.Format};
        return D3D_OK;
    }

    // The handle is the monitor index plus one, so monitor 0 does not turn into a null handle,
    // which here means a bad ordinal.
    HMONITOR GetAdapterMonitor(UINT adapter) override {
        ordinal o;
        if (!find(adapter, o)) return nullptr;
        return reinterpret_cast<HMONITOR>(static_cast<uintptr_t>(o.monitor + 1));
    }

    HRESULT GetDeviceCaps(UINT adapter, D3DDEVTYPE type, D3DCAPS9* out) override {
        ordinal o;
        if (!out || !find(adapter, o)) return D3DERR_INVALIDCALL;
        if (type != D3DDEVTYPE_HAL) return D3DERR_NOTAVAILABLE;
        // The scripted failure comes after the argument checks, so bad arguments still return
        // their own error. GetAdapterLUID and create() consult it earlier.
        if (HRESULT f = fault_point("IDirect3D9::GetDeviceCaps"); FAILED(f)) return f;
        *out = caps_of(o.model.d3d9, adapter);
        return D3D_OK;
    }

    // The order of tests matters: a refused format loses whatever the usage, and the render target
    // branch returns at once, so only the two 32-bit formats pass there. FourCC formats get their
    // special acceptance only as plain surfaces. The adapter format argument is ignored.
    HRESULT CheckDeviceFormat(UINT adapter, D3DDEVTYPE type, D3DFORMAT, DWORD usage, D3DRESOURCETYPE rtype,
                              D3DFORMAT format) override {
        ordinal o;
        if (!find(adapter, o)) return D3DERR_INVALIDCALL;
        if (type != D3DDEVTYPE_HAL) return D3DERR_NOTAVAILABLE;
        const d3d9_profile& p = o.model.d3d9;
        if (refused(p, format)) return D3DERR_NOTAVAILABLE;
        if ((usage & D3DUSAGE_DYNAMIC) && !p.dynamic_textures) return D3DERR_NOTAVAILABLE;
        if (usage & D3DUSAGE_RENDERTARGET)
            return format == D3DFMT_A8R8G8B8 || format == D3DFMT_X8R8G8B8 ? D3D_OK : D3DERR_NOTAVAILABLE;
        if (rtype == D3DRTYPE_SURFACE && d3d9_is_fourcc(format)) return D3D_OK;
        return plain_texture_format(format) ? D3D_OK : D3DERR_NOTAVAILABLE;
    }

    HRESULT CreateDevice(UINT adapter, D3DDEVTYPE type, HWND focus, DWORD behavior, D3DPRESENT_PARAMETERS* params,
                         IDirect3DDevice9** out) override {
        return create(false, adapter, type, focus, behavior, params, out);
    }

    HRESULT GetAdapterDisplayModeEx(UINT adapter, D3DDISPLAYMODEEX* mode, D3DDISPLAYROTATION* rotation) override {
        ordinal o;
        if (!mode || !find(adapter, o)) return D3DERR_INVALIDCALL;
        const auto display = compat::win::get_display_model();
        // The monitor index comes from the machine model but is used on the window layer's display
        // model, so it must be checked against that second list.
        if (o.monitor < 0 || static_cast<size_t>(o.monitor) >= display.monitors.size()) return D3DERR_INVALIDCALL;
        const auto& r = display.monitors[static_cast<size_t>(o.monitor)].area;
        // Size is the difference of the edges, because a monitor need not start at zero: left 1920
        // and right 3840 give a width of 1920.
        mode->Width = static_cast<UINT>(r.right - r.left);
        mode->Height = static_cast<UINT>(r.bottom - r.top);
        mode->RefreshRate = 60;
        mode->Format = D3DFMT_X8R8G8B8;
        mode->ScanLineOrdering = D3DSCANLINEORDERING_PROGRESSIVE;
        if (rotation) *rotation = D3DDISPLAYROTATION_IDENTITY;
        return D3D_OK;
    }

    HRESULT GetAdapterLUID(UINT adapter, LUID* out) override {
        if (HRESULT f = fault_point("IDirect3D9Ex::GetAdapterLUID"); FAILED(f)) return f;
        ordinal o;
        if (!out || !find(adapter, o)) return D3DERR_INVALIDCALL;
        *out = o.model.luid;
        return D3D_OK;
    }

    HRESULT CreateDeviceEx(UINT adapter, D3DDEVTYPE type, HWND focus, DWORD behavior, D3DPRESENT_PARAMETERS* params,
                           D3DDISPLAYMODEEX* fullscreen_mode, IDirect3DDevice9Ex** out) override {
        if (!ex_) return D3DERR_INVALIDCALL;
        if (params && params->Windowed && fullscreen_mode) return D3DERR_INVALIDCALL;
        IDirect3DDevice9* d = nullptr;
        // A null out is passed on as null so that create() rejects it. On failure d stays null,
        // and the cast below keeps it null for the caller.
        const HRESULT h = create(true, adapter, type, focus, behavior, params, out ? &d : nullptr);
        if (out) *out = static_cast<IDirect3DDevice9Ex*>(d);
        return h;
    }

private:
    // Copies the entry, model included, so the result outlives the temporary list. On failure out
    // is left as it was.
    static bool find(UINT adapter, ordinal& out) {
        const auto all = ordinals();
        if (adapter >= all.size()) return false;
        out = all[adapter];
        return true;
    }

    HRESULT create(bool ex, UINT adapter, D3DDEVTYPE type, HWND focus, DWORD behavior, D3DPRESENT_PARAMETERS* params,
                   IDirect3DDevice9** out) {
        // The result is cleared before anything else can fail, so a caller never sees a stale
        // pointer after an error.
        if (!out) return D3DERR_INVALIDCALL;
        *out = nullptr;
        if (HRESULT f = fault_point(ex ? "IDirect3D9Ex::CreateDeviceEx" : "IDirect3D9::CreateDevice"); FAILED(f))
            return f;
        ordinal o;
        if (!params || !find(adapter, o)) return D3DERR_INVALIDCALL;
        if (type != D3DDEVTYPE_HAL) return D3DERR_NOTAVAILABLE;
        const DWORD vp = behavior & (D3DCREATE_SOFTWARE_VERTEXPROCESSING | D3DCREATE_HARDWARE_VERTEXPROCESSING |
                                     D3DCREATE_MIXED_VERTEXPROCESSING);
        // Exactly one vertex processing flag must be set: none, or software combined with
        // hardware, equals none of the three values and is rejected.
        if (vp != D3DCREATE_SOFTWARE_VERTEXPROCESSING && vp != D3DCREATE_HARDWARE_VERTEXPROCESSING &&
            vp != D3DCREATE_MIXED_VERTEXPROCESSING)
            return D3DERR_INVALIDCALL;
        if (vp != D3DCREATE_SOFTWARE_VERTEXPROCESSING && !o.model.d3d9.hardware_tnl) return D3DERR_INVALIDCALL;
        if (!params->Windowed) return D3DERR_NOTAVAILABLE;  // the façade draws into windows only
        HWND window = params->hDeviceWindow ? params->hDeviceWindow : focus;
        if (!window || !compat::win::is_window(window)) return D3DERR_INVALIDCALL;
        // Passes the adapter and monitor indices instead of the ordinal; in a setup where ordinal
        // 2 is the second adapter's monitor 2, this sends 1 and 2.
        return make_d3d9_device(ex, this, o.adapter, o.monitor, window, behavior, params, out);
    }

    bool ex_;
};

}  // namespace

// Expired entries are dropped at each registration, which keeps the list from growing as devices
// come and go.
void register_d3d9_device(const std::shared_ptr<d3d9_core>& core) {
    std::lock_guard lock(devices_lock());
    auto& v = devices();
    v.erase(std::remove_if(v.begin(), v.end(), [](const auto& w) { return w.expired(); }), v.end());
    v.push_back(core);
}

}  // namespace detail

IDirect3D9* Direct3DCreate9(UINT sdk_version) {
    const machine_model m = get_machine_model();
    if (m.d3d9_absent || sdk_version != D3D_SDK_VERSION) return nullptr;
    return new detail::direct3d(false);
}

HRESULT Direct3DCreate9Ex(UINT sdk_version, IDirect3D9Ex** out) {
    if (!out) return D3DERR_INVALIDCALL;
    *out = nullptr;
    const machine_model m = get_machine_model();
    // Absence is reported before a version mismatch. A machine can lack only the Ex entry point,
    // in which case Direct3DCreate9 still works.
    if (m.d3d9_absent || m.d3d9ex_absent) return D3DERR_NOTAVAILABLE;
    if (sdk_version != D3D_SDK_VERSION) return D3DERR_INVALIDCALL;
    if (HRESULT f = fault_point("Direct3DCreate9Ex"); FAILED(f)) return f;
    *out = new detail::direct3d(true);
    return D3D_OK;
}

// Applies one scripted event to the live devices on the given adapter, or to all live devices when
// adapter is null.
void script_d3d9_devices(d3d9_event event, const LUID* adapter) {
    using detail::d3d9_state;
    // Strong references are gathered under the lock and used after it is released. If one turns
    // out to be the last, the core is destroyed when this function returns, not while the lock is
    // held.
    std::vector<std::shared_ptr<detail::d3d9_core>> live;
    {
        std::lock_guard lock(detail::devices_lock());
        for (auto& w : detail::devices())
            if (auto c = w.lock()) live.push_back(std::move(c));
    }
    for (auto& c : live) {
        if (adapter && !(c->adapter_luid == *adapter)) continue;
        int s = c->state.load();
        switch (event) {
            case d3d9_event::lose:
                // Only a non-Ex device in the ok state can be lost, so a hung or removed one keeps
                // its state. A following allow_reset then moves lost to not_reset, and has no
                // effect from any other state.
                if (!c->ex && s == static_cast<int>(d3d9_state::ok)) s = static_cast<int>(d3d9_state::lost);
                break;
            case d3d9_event::allow_reset:
                if (s == static_cast<int>(d3d9_state::lost)) s = static_cast<int>(d3d9_state::not_reset);
                break;
            case d3d9_event::hang: s = static_cast<int>(d3d9_state::hung); break;
            case d3d9_event::remove: s = static_cast<int>(d3d9_state::removed); break;
            case d3d9_event::change_mode:
                // A mode change is a separate flag on Ex devices and leaves the state value alone.
                if (c->ex) c->mode_changed = true;
                break;
        }
        c->state = s;
    }
}

std::vector<RECT> d3d9_updated_rects(IDirect3DTexture9* texture) {
    if (!texture) return {};
    return static_cast<detail::d3d9_texture*>(texture)->updated;
}

bool d3d9_updated_from_caller_pixels(IDirect3DTexture9* texture) {
    detail::d3d9_texture* t = detail::as_d3d9_texture(texture);
    return t && t->updated_from_caller_pixels;
}

// Returns the level as tightly packed rows: a 4 by 2 level at 4 bytes per texel gives 32 bytes. An
// unrecognised texture or a level out of range gives an empty vector and leaves width and height
// unwritten.
std::vector<uint8_t> d3d9_texture_bytes(IDirect3DTexture9* texture, UINT level, UINT* width, UINT* height) {
    detail::d3d9_texture* t = detail::as_d3d9_texture(texture);
    if (!t || level >= t->levels()) return {};
    detail::d3d9_store& s = t->level(level);
    const size_t row = size_t{s.width} * detail::d3d9_texel_bytes(s.format);
    std::vector<uint8_t> out(row * s.height);
    // Copies row by row through s.row(), so any padding between stored rows stays out of the
    // result.
    for (uint32_t y = 0; y < s.height; ++y) std::memcpy(out.data() + y * row, s.row(y), row);
    if (width) *width = s.width;
    if (height) *height = s.height;
    return out;
}

}  // namespace compat::gpu
