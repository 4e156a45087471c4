// IDirect3DDevice9(Ex) of the software device: scripted states, reset and
// present into the window, resource creation under the adapter's profile,
// copies (UpdateTexture, StretchRect, ColorFill, Clear) and the drawing of
// pre-transformed triangles with pixel programs or texture stage 0's
// fixed-function operations.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "compat/gpu/detail/d3d9_objects.h"
#include "compat/gpu/raster.h"
#include "compat/gpu/detail/row_bands.h"
#include "compat/window/paint.h"
#include "compat/window/surface.h"
#include "compat/window/window_pos.h"
#include "compat/window/window_registry.h"

namespace compat::gpu::detail {
namespace {

// Turns Direct3D 9 calls into pixel writes in ordinary memory. Setter calls only store states and
// bindings in the device; a draw decodes its vertices, brings the bound textures' mips up to date,
// then runs either the rectangle path or one triangle at a time. Both paths read textures and
// constants through program_env and write texels into the current target's store, and a present
// copies the back buffer to a window surface. Device health, the adapter profile and the counters
// live in a shared d3d9_core, which is also handed to the objects the device creates. Draws are
// accepted only between BeginScene and EndScene and only while a render target is bound.
constexpr int kStages = 8;
constexpr int kConstants = 256;
// Texture coordinate sets carried per vertex. Stage n takes its level of detail from set n, so
// stages 4 to 7 stay at level of detail 0.
constexpr int kTexSets = 4;

// Zero is not a power of two here. For other values v & (v - 1) clears the lowest set bit: 8 & 7
// is 0, while 6 & 5 is 4.
bool is_pow2(uint32_t v) { return v && !(v & (v - 1)); }

// One decoded vertex. read_vertices copies 16 bytes onto x, so x, y, z and rhw must stay adjacent
// and in this order. The defaults matter as well: a vertex format without a diffuse colour draws
// in opaque white, and absent texture sets read as 0.
struct vertex {
    float x = 0, y = 0, z = 0, rhw = 1;
    float4 diffuse{1, 1, 1, 1};
    float tex[kTexSets][2] = {};
};

struct sampler_states {
    DWORD address_u = D3DTADDRESS_WRAP, address_v = D3DTADDRESS_WRAP;
    DWORD mag = D3DTEXF_POINT, min = D3DTEXF_POINT, mip = D3DTEXF_NONE;
};

// Maps a texel index that may lie outside 0..n-1 back into the level. With n = 4, wrap sends -1 to
// 3, and mirror sends -1 to 0, 4 to 3 and 5 to 2. A mode other than wrap or mirror clamps to the
// edge texel. n must be above zero because it is a divisor.
int32_t address(int32_t i, int32_t n, DWORD mode) {
    if (mode == D3DTADDRESS_WRAP) {
        // The remainder keeps the sign of i in C++, so a negative index needs n added once to land
        // in range.
        i %= n;
        return i < 0 ? i + n : i;
    }
    if (mode == D3DTADDRESS_MIRROR) {
        const int32_t p = 2 * n;
        i %= p;
        if (i < 0) i += p;
        return i < n ? i : p - 1 - i;
    }
    return std::clamp(i, 0, n - 1);
}

// A filtered read of one level (weights at 1/256 of a texel, as the
// Direct3D 11 face reads).
float4 sample_store(d3d9_store& s, const sampler_states& st, bool linear, float u, float v) {
    const int32_t W = static_cast<int32_t>(s.width), H = static_cast<int32_t>(s.height);
    // Infinite or NaN coordinates must be dropped before the casts below, because converting them
    // to an integer is undefined.
    if (!std::isfinite(u) || !std::isfinite(v)) return {};
    if (!linear) {
        const int32_t x = address(static_cast<int32_t>(std::floor(u * static_cast<float>(W))), W, st.address_u);
        const int32_t y = address(static_cast<int32_t>(std::floor(v * static_cast<float>(H))), H, st.address_v);
        return d3d9_read_texel(s.format, s.row(static_cast<uint32_t>(y)), static_cast<uint32_t>(x));
    }
    // Texel centres sit at half positions, so half a texel is taken off before the neighbours are
    // chosen. With W = 4 and u = 0.5, fx is 1.5, which blends texels 1 and 2 equally.
    const float fx = u * static_cast<float>(W) - 0.5f, fy = v * static_cast<float>(H) - 0.5f;
    const float x0f = std::floor(fx), y0f = std::floor(fy);
    // The weight is rounded to the nearest 1/256: 0.3 becomes 77/256, about 0.3008. A fraction
    // just under 1 can round up to exactly 1, which selects the right-hand texel alone.
    const float ax = std::floor((fx - x0f) * 256.0f + 0.5f) / 256.0f;
    const float ay = std::floor((fy - y0f) * 256.0f + 0.5f) / 256.0f;
    const int32_t x0 = static_cast<int32_t>(x0f), y0 = static_cast<int32_t>(y0f);
    // Each neighbour goes through address() separately, so with wrapping the last column blends
    // with column 0 instead of reading past the row.
    const auto xa = static_cast<uint32_t>(address(x0, W, st.address_u));
    const auto xb = static_cast<uint32_t>(address(x0 + 1, W, st.address_u));
    const auto ya = static_cast<uint32_t>(address(y0, H, st.address_v));
    const auto yb = static_cast<uint32_t>(address(y0 + 1, H, st.address_v));
    const float4 p00 = d3d9_read_texel(s.format, s.row(ya), xa), p10 = d3d9_read_texel(s.format, s.row(ya), xb);
    const float4 p01 = d3d9_read_texel(s.format, s.row(yb), xa), p11 = d3d9_read_texel(s.format, s.row(yb), xb);
    float4 out;
    for (int i = 0; i < 4; ++i) {
        const float top = p00[i] + (p10[i] - p00[i]) * ax;
        const float bottom = p01[i] + (p11[i] - p01[i]) * ax;
        out[i] = top + (bottom - top) * ay;
    }
    return out;
}

// Picks the level or levels to read and the filter for them. A level of detail of 0 or less means
// magnification and uses the mag filter on level 0; above 0 the min filter applies. A missing
// texture reads as opaque black. Levels come from sample_level(), the chain meant for sampling,
// and not from the levels the application addresses.
float4 sample_texture(d3d9_texture* t, const sampler_states& st, float u, float v, float lod) {
    if (!t) return {0, 0, 0, 1};
    // With one level, or with mip filtering off, level 0 is the only choice whatever the level of
    // detail. A NaN also ends here, before it could reach the integer casts further down.
    if (!std::isfinite(lod) || lod <= 0.0f || t->sample_levels() == 1 || st.mip == D3DTEXF_NONE)
        return sample_store(t->sample_level(0), st, (lod <= 0.0f ? st.mag : st.min) == D3DTEXF_LINEAR, u, v);
    const bool min_linear = st.min == D3DTEXF_LINEAR;
    const float top = static_cast<float>(t->sample_levels() - 1);
    // Clamping to the last level keeps the indices below in range. With 4 levels, a level of
    // detail of 7 becomes 3.
    lod = std::min(lod, top);
    if (st.mip == D3DTEXF_POINT)
        return sample_store(t->sample_level(static_cast<UINT>(std::floor(lod + 0.5f))), st, min_linear, u, v);
    // Blends between two neighbouring levels. A level of detail of 1.25 reads levels 1 and 2 with
    // f = 64/256, so the result is three quarters level 1. On the last level l1 equals l0, and the
    // second read is skipped.
    const auto l0 = static_cast<UINT>(std::floor(lod));
    const UINT l1 = std::min<UINT>(l0 + 1, static_cast<UINT>(t->sample_levels() - 1));
    const float f = std::floor((lod - static_cast<float>(l0)) * 256.0f + 0.5f) / 256.0f;
    const float4 a = sample_store(t->sample_level(l0), st, min_linear, u, v);
    if (l1 == l0 || f == 0.0f) return a;
    const float4 b = sample_store(t->sample_level(l1), st, min_linear, u, v);
    float4 out;
    for (int i = 0; i < 4; ++i) out[i] = a[i] + (b[i] - a[i]) * f;
    return out;
}

// Gives the multiplier for one channel; the colour factors depend on the channel, the alpha
// factors do not. Values not listed count as one.
float blend_factor(DWORD f, int channel, const float4& src, const float4& dst) {
    switch (f) {
        case D3DBLEND_ZERO: return 0;
        case D3DBLEND_ONE: return 1;
        case D3DBLEND_SRCCOLOR: return src[channel];
        case D3DBLEND_INVSRCCOLOR: return 1 - src[channel];
        case D3DBLEND_SRCALPHA: return src.w;
        case D3DBLEND_INVSRCALPHA: return 1 - src.w;
        case D3DBLEND_DESTALPHA: return dst.w;
        case D3DBLEND_INVDESTALPHA: return 1 - dst.w;
        case D3DBLEND_DESTCOLOR: return dst[channel];
        case D3DBLEND_INVDESTCOLOR: return 1 - dst[channel];
        default: return 1;
    }
}

// Splits a packed ARGB colour into red, green, blue, alpha order with each byte scaled to 0..1.
// For example 0x80FF4000 gives red 1, green 64/255, blue 0 and alpha 128/255.
float4 unpack_color(D3DCOLOR c) {
    constexpr float k = 1.0f / 255.0f;
    return {((c >> 16) & 0xFF) * k, ((c >> 8) & 0xFF) * k, (c & 0xFF) * k, (c >> 24) * k};
}

class device;

// What a pixel program reads while a triangle is drawn.
class program_env final : public shader_env {
public:
    // Keeps only a reference, so an env must not outlive the device. The drawing code makes one on
    // its stack per triangle or rectangle.
    explicit program_env(device& d) : d_(d) {}
    float4 sample(UINT t, UINT s, float u, float v) const override;
    float4 sample_level(UINT t, UINT s, float u, float v, float lod) const override;
    float4 load(UINT t, int32_t x, int32_t y, UINT level) const override;
    bool resource_size(UINT t, UINT level, UINT& width, UINT& height) const override;
    float4 constant(UINT slot, UINT index) const override;
    int32_t constant_int(UINT slot, UINT index, UINT component) const override {
        return static_cast<int32_t>(constant(slot, index)[static_cast<int>(component & 3)]);
    }
    // Pixel programs here cannot write to resources: a store is dropped without an error, and
    // target_size reports that there is no such target.
    void store(UINT, int32_t, int32_t, const float4&) const override {}
    bool target_size(UINT, UINT&, UINT&) const override { return false; }
    const uint8_t* texel_row(UINT t, UINT level, int32_t y, DXGI_FORMAT* format) const override;
    bool sampler_desc(UINT s, D3D11_SAMPLER_DESC& out) const override;
    // Level of detail per stage, filled in before the first pixel is shaded and only read
    // afterwards. The row bands of draw_rectangle share one env, so it must not change while they
    // run.
    float lod[kStages] = {};

private:
    device& d_;
};

// The device object. It starts with one reference, owned by whoever created it, and deletes itself
// when the count reaches zero. Its raw interface pointers (back buffer, target, textures, stream,
// shader, parent) each stand for one counted reference, so an assignment to one of them must be
// paired with AddRef and Release.
class device final : public IDirect3DDevice9Ex {
public:
    device(bool ex, IDirect3D9* parent, std::shared_ptr<d3d9_core> core, HWND window, DWORD behavior)
        : core_(std::move(core)), parent_(parent), window_(window), behavior_(behavior), ex_(ex) {
        parent_->AddRef();
        // The core gets a plain back pointer, not a counted one, so that the two do not keep each
        // other alive. The destructor clears it.
        core_->device = this;
        reset_states();
    }
    ~device() {
        // Bindings and the back buffer go first, while core_->device still points at this object;
        // the parent is released last.
        drop_bindings();
        release(back_buffer_);
        core_->device = nullptr;
        parent_->Release();
    }

    HRESULT QueryInterface(const IID& iid, void** out) override {
        if (!out) return E_POINTER;
        // The Ex interface is offered only when the device was created as Ex, although the class
        // implements it either way.
        if (iid == IID_IUnknown || iid == IID_IDirect3DDevice9 || (ex_ && iid == IID_IDirect3DDevice9Ex)) {
            *out = static_cast<IDirect3DDevice9Ex*>(this);
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    UINT AddRef() override { return ++refs_; }
    UINT Release() override {
        const UINT left = --refs_;
        if (left == 0) delete this;
        return left;
    }

    // Sets up the back buffer; false when the parameters cannot be met.
    HRESULT apply_params(D3DPRESENT_PARAMETERS* p) {
        // The parameters are resolved in place, so the caller reads back the format, size and
        // buffer count really used. Full-screen modes are refused. The old back buffer is released
        // only after the new store has been allocated, which means a failing call leaves it in
        // place.
        if (!p->Windowed) return D3DERR_NOTAVAILABLE;
        if (p->BackBufferFormat == D3DFMT_UNKNOWN) p->BackBufferFormat = D3DFMT_X8R8G8B8;
        if (p->BackBufferFormat != D3DFMT_X8R8G8B8 && p->BackBufferFormat != D3DFMT_A8R8G8B8)
            return D3DERR_NOTAVAILABLE;
        if (p->hDeviceWindow && !compat::win::is_window(p->hDeviceWindow)) return D3DERR_INVALIDCALL;
        if (p->hDeviceWindow) window_ = p->hDeviceWindow;
        // A zero width or height takes the window's client size, each separately and at least 1,
        // so a minimised or empty window still gets a buffer that can be allocated.
        if (p->BackBufferWidth == 0 || p->BackBufferHeight == 0) {
            compat::win::rect c;
            compat::win::get_client_rect(window_, c);
            if (p->BackBufferWidth == 0) p->BackBufferWidth = static_cast<UINT>(std::max(1, c.right - c.left));
            if (p->BackBufferHeight == 0) p->BackBufferHeight = static_cast<UINT>(std::max(1, c.bottom - c.top));
        }
        if (p->BackBufferCount == 0) p->BackBufferCount = 1;
        auto store = std::make_shared<d3d9_store>();
        store->format = p->BackBufferFormat;
        store->width = p->BackBufferWidth;
        store->height = p->BackBufferHeight;
        if (!store->allocate()) return D3DERR_INVALIDCALL;
        D3DSURFACE_DESC d;
        d.Format = p->BackBufferFormat;
        d.Usage = D3DUSAGE_RENDERTARGET;
        d.Pool = D3DPOOL_DEFAULT;
        d.Width = p->BackBufferWidth;
        d.Height = p->BackBufferHeight;
        release(back_buffer_);
        back_buffer_ = new d3d9_surface(core_, std::move(store), d, (p->Flags & 1) != 0, false);
        params_ = *p;
        // The target takes a second reference on the back buffer next to the one in back_buffer_.
        // reset() counts on this when it works out how many references belong to the device
        // itself.
        set_target(back_buffer_);
        return D3D_OK;
    }

    // IDirect3DDevice9
    HRESULT TestCooperativeLevel() override {
        switch (state()) {
            case d3d9_state::ok: return D3D_OK;
            case d3d9_state::lost: return D3DERR_DEVICELOST;
            case d3d9_state::not_reset: return D3DERR_DEVICENOTRESET;
            case d3d9_state::hung: return ex_ ? D3DERR_DEVICEHUNG : D3DERR_DEVICELOST;
            case d3d9_state::removed: return ex_ ? D3DERR_DEVICEREMOVED : D3DERR_DEVICELOST;
        }
        return D3D_OK;
    }

    HRESULT GetDeviceCaps(D3DCAPS9* out) override {
        if (!out) return D3DERR_INVALIDCALL;
        return parent_->GetDeviceCaps(adapter_ordinal_, D3DDEVTYPE_HAL, out);
    }

    HRESULT GetDirect3D(IDirect3D9** out) override {
        if (!out) return D3DERR_INVALIDCALL;
        *out = parent_;
        parent_->AddRef();
        return D3D_OK;
    }

    HRESULT Reset(D3DPRESENT_PARAMETERS* p) override { return reset(p, false); }

    HRESULT Present(const RECT* src, const RECT* dst, HWND override_window, const void*) override {
        // Failures can be scripted by call name. The check comes before the call's own work, so a
        // scripted failure changes nothing in the device. The other calls with a fault_point
        // follow the same pattern.
        if (HRESULT f = fault_point("IDirect3DDevice9::Present"); FAILED(f)) return f;
        const HRESULT s = present_state();
        if (s != D3D_OK) return s;
        return show(src, dst, override_window, false);
    }

    HRESULT GetBackBuffer(UINT chain, UINT index, D3DBACKBUFFER_TYPE, IDirect3DSurface9** out) override {
        if (!out) return D3DERR_INVALIDCALL;
        *out = nullptr;
        // Only buffer 0 of chain 0 can be fetched, whatever BackBufferCount says. The caller
        // receives its own reference, and holding on to it blocks a later Reset on a plain device.
        if (chain != 0 || index != 0 || !back_buffer_) return D3DERR_INVALIDCALL;
        *out = back_buffer_;
        back_buffer_->AddRef();
        return D3D_OK;
    }

    // Checks run from cheap to costly, and nothing is allocated until all of them have passed. The
    // limits come from the adapter's profile, so the same request can succeed on one adapter and
    // fail on another. *out is nulled first, so a failure after that point leaves null behind.
    HRESULT CreateTexture(UINT width, UINT height, UINT levels, DWORD usage, D3DFORMAT format, D3DPOOL pool,
                          IDirect3DTexture9** out, HANDLE* shared) override {
        if (!out) return D3DERR_INVALIDCALL;
        *out = nullptr;
        if (HRESULT f = fault_point("IDirect3DDevice9::CreateTexture"); FAILED(f)) return f;
        const d3d9_profile& p = core_->profile;
        if (!d3d9_texel_bytes(format) || std::find(p.refused_formats.begin(), p.refused_formats.end(), format) !=
                                             p.refused_formats.end())
            return D3DERR_INVALIDCALL;
        if (width == 0 || height == 0 || width > p.max_texture_width || height > p.max_texture_height)
            return D3DERR_INVALIDCALL;
        // The pool constants are ordered default 0, managed 1, system memory 2, scratch 3, so the
        // second test refuses every value above system memory.
        if (pool == D3DPOOL_SCRATCH || pool > D3DPOOL_SYSTEMMEM) return D3DERR_INVALIDCALL;
        if (ex_ && pool == D3DPOOL_MANAGED) return D3DERR_INVALIDCALL;
        // A render target must live in the default pool and use one of the two 32-bit formats, the
        // same pair the fill and copy calls accept as a destination.
        if ((usage & D3DUSAGE_RENDERTARGET) && (pool != D3DPOOL_DEFAULT ||
                                                (format != D3DFMT_A8R8G8B8 && format != D3DFMT_X8R8G8B8)))
            return D3DERR_INVALIDCALL;
        if ((usage & D3DUSAGE_DYNAMIC) && (!p.dynamic_textures || pool == D3DPOOL_MANAGED)) return D3DERR_INVALIDCALL;
        const bool autogen = (usage & D3DUSAGE_AUTOGENMIPMAP) != 0;
        // With automatic mips the caller may ask for 0 or 1 levels, since only level 0 is exposed.
        // The two 16-bit formats named here and system memory cannot have them.
        if (autogen && (levels > 1 || pool == D3DPOOL_SYSTEMMEM || format == D3DFMT_R5G6B5 ||
                        format == D3DFMT_X1R5G5B5))
            return D3DERR_INVALIDCALL;
        // Length of the full chain down to 1x1, where a side that has reached 1 stays there.
        // 256x64 needs 8 halvings and so has 9 levels; 5x3 goes through 2x1 to 1x1 and has 3.
        UINT full = 1;
        for (uint32_t w = width, h = height; w > 1 || h > 1; w = std::max(1u, w / 2), h = std::max(1u, h / 2)) ++full;
        // Zero levels asks for the full chain, except with automatic mips, where the application
        // sees one level only.
        const UINT count = autogen ? 1 : (levels == 0 ? full : levels);
        if (count > full) return D3DERR_INVALIDCALL;
        const bool square = width == height, pow2 = is_pow2(width) && is_pow2(height);
        if (p.square_only && !square) return D3DERR_INVALIDCALL;
        // A profile limited to powers of two may still allow other sizes conditionally, and then
        // only with a single level and no automatic mips: 100x50 passes with levels = 1 but not
        // with levels = 0.
        if (p.pow2 && !pow2 && !(p.nonpow2_conditional && count == 1 && !autogen)) return D3DERR_INVALIDCALL;
        uint8_t* user = nullptr;
        bool share = false;
        // The handle argument has two meanings, decided by the pool. In the default pool it is an
        // output and must come in as null; in system memory it is an input that carries the
        // address of the caller's pixels.
        if (shared) {
            if (!ex_) return D3DERR_INVALIDCALL;
            if (pool == D3DPOOL_DEFAULT) {
                // 9Ex: a new shared texture; opening one by its handle is not offered.
                if (*shared) return D3DERR_INVALIDCALL;
                share = true;
            } else {
                // 9Ex: a one-level system-memory texture over the caller's pixels.
                if (pool != D3DPOOL_SYSTEMMEM || count != 1 || !*shared) return D3DERR_INVALIDCALL;
                user = static_cast<uint8_t*>(*shared);
            }
        }
        std::vector<std::shared_ptr<d3d9_store>> stores;
        uint32_t w = width, h = height;
        for (UINT i = 0; i < count; ++i) {
            auto s = std::make_shared<d3d9_store>();
            s->format = format;
            s->width = w;
            s->height = h;
            if (user) {
                // Caller pixels are used in place with tightly packed rows, so a 10-pixel row of a
                // 4-byte format is taken as 40 bytes. The store points straight at that memory,
                // which must therefore stay valid for as long as the texture is used.
                s->pitch = w * d3d9_texel_bytes(format);
                s->bytes = size_t{s->pitch} * h;
                s->data = user;
                s->caller_pixels = true;
            } else if (!s->allocate()) {
                // Levels already built are freed by their shared pointers when this returns.
                return D3DERR_OUTOFVIDEOMEMORY;
            }
            stores.push_back(std::move(s));
            w = std::max(1u, w / 2);
            h = std::max(1u, h / 2);
        }
        D3DSURFACE_DESC d;
        d.Format = format;
        d.Type = D3DRTYPE_TEXTURE;
        d.Usage = usage;
        d.Pool = pool;
        d.Width = width;
        d.Height = height;
        auto* texture = new d3d9_texture(core_, d, std::move(stores));
        if (share) {
            texture->shared_handle = add_shared_handle(nullptr);
            *shared = texture->shared_handle;
        }
        *out = texture;
        return D3D_OK;
    }

    HRESULT CreateVertexBuffer(UINT length, DWORD usage, DWORD fvf, D3DPOOL pool, IDirect3DVertexBuffer9** out,
                               HANDLE* shared) override {
        if (!out) return D3DERR_INVALIDCALL;
        *out = nullptr;
        if (HRESULT f = fault_point("IDirect3DDevice9::CreateVertexBuffer"); FAILED(f)) return f;
        // No shared buffers, no empty ones and none above 64 MiB (67,108,864 bytes). Managed
        // buffers are refused on Ex devices, as managed textures are.
        if (shared || length == 0 || length > (64u << 20) || (ex_ && pool == D3DPOOL_MANAGED))
            return D3DERR_INVALIDCALL;
        D3DVERTEXBUFFER_DESC d;
        d.Format = D3DFMT_UNKNOWN;
        d.Usage = usage;
        d.Pool = pool;
        d.Size = length;
        d.FVF = fvf;
        *out = new d3d9_vertex_buffer(core_, d);
        return D3D_OK;
    }

    HRESULT CreateRenderTarget(UINT width, UINT height, D3DFORMAT format, DWORD multisample, DWORD, BOOL lockable,
                               IDirect3DSurface9** out, HANDLE* shared) override {
        if (!out) return D3DERR_INVALIDCALL;
        *out = nullptr;
        if (HRESULT f = fault_point("IDirect3DDevice9::CreateRenderTarget"); FAILED(f)) return f;
        if (shared || multisample || (format != D3DFMT_A8R8G8B8 && format != D3DFMT_X8R8G8B8))
            return D3DERR_INVALIDCALL;
        return make_surface(width, height, format, D3DPOOL_DEFAULT, D3DUSAGE_RENDERTARGET, lockable != 0, out);
    }

    HRESULT CreateOffscreenPlainSurface(UINT width, UINT height, D3DFORMAT format, D3DPOOL pool,
                                        IDirect3DSurface9** out, HANDLE* shared) override {
        if (!out) return D3DERR_INVALIDCALL;
        *out = nullptr;
        if (HRESULT f = fault_point("IDirect3DDevice9::CreateOffscreenPlainSurface"); FAILED(f)) return f;
        if (shared || pool == D3DPOOL_MANAGED) return D3DERR_INVALIDCALL;
        const d3d9_profile& p = core_->profile;
        // Only the profile's refusals are tested here. make_surface then decides whether the
        // format is known at all and whether the pool suits it.
        if (std::find(p.refused_formats.begin(), p.refused_formats.end(), format) != p.refused_formats.end())
            return D3DERR_INVALIDCALL;
        return make_surface(width, height, format, pool, 0, true, out);
    }

    // Copies only what changed since the last update. A wholly dirty source copies every
    // destination level in full; otherwise the dirty rectangles are copied for level 0 and the
    // smaller levels are copied whole. The dirty state belongs to the source, so a second update
    // from an unchanged source copies no pixels, even into another texture.
    HRESULT UpdateTexture(IDirect3DResource9* src_r, IDirect3DResource9* dst_r) override {
        if (HRESULT f = fault_point("IDirect3DDevice9::UpdateTexture"); FAILED(f)) return f;
        d3d9_texture* src = as_d3d9_texture(src_r);
        d3d9_texture* dst = as_d3d9_texture(dst_r);
        if (!src || !dst || src == dst) return D3DERR_INVALIDCALL;
        if (src->desc().Pool != D3DPOOL_SYSTEMMEM || dst->desc().Pool != D3DPOOL_DEFAULT) return D3DERR_INVALIDCALL;
        // Both textures must agree in format and size. The source may have more levels than the
        // destination; levels are paired by index from the largest, and the surplus is ignored.
        if (src->desc().Format != dst->desc().Format || src->desc().Width != dst->desc().Width ||
            src->desc().Height != dst->desc().Height || src->levels() < dst->levels())
            return D3DERR_INVALIDCALL;
        // Every level is checked for a lock before the first byte moves, so a refusal never leaves
        // the destination half updated.
        for (size_t i = 0; i < dst->levels(); ++i)
            if (src->level(static_cast<UINT>(i)).locked || dst->level(static_cast<UINT>(i)).locked)
                return D3DERR_INVALIDCALL;
        dst->updated.clear();
        dst->updated_from_caller_pixels = src->level(0).caller_pixels;
        const uint32_t b = d3d9_texel_bytes(src->desc().Format);
        auto copy = [&](UINT level, const RECT& r) {
            d3d9_store& s = src->level(level);
            d3d9_store& d = dst->level(level);
            // Dirty rectangles are cut to the level first. On a 4x4 level {-2, 0, 5, 4} becomes
            // {0, 0, 4, 4}, and an empty result copies nothing.
            const RECT c{std::max(r.left, 0), std::max(r.top, 0), std::min<int32_t>(r.right, static_cast<int32_t>(d.width)),
                         std::min<int32_t>(r.bottom, static_cast<int32_t>(d.height))};
            if (c.left >= c.right || c.top >= c.bottom) return;
            for (int32_t y = c.top; y < c.bottom; ++y)
                std::memcpy(d.row(static_cast<uint32_t>(y)) + size_t(c.left) * b,
                            s.row(static_cast<uint32_t>(y)) + size_t(c.left) * b, size_t(c.right - c.left) * b);
            // Only level 0 rectangles are recorded in dst->updated, already clipped. The list was
            // cleared above, so it describes this one update.
            if (level == 0) dst->updated.push_back(c);
        };
        if (src->whole_dirty) {
            for (UINT l = 0; l < dst->levels(); ++l)
                copy(l, {0, 0, static_cast<int32_t>(dst->level(l).width), static_cast<int32_t>(dst->level(l).height)});
        } else if (!src->dirty.empty()) {
            for (const RECT& r : src->dirty) copy(0, r);
            for (UINT l = 1; l < dst->levels(); ++l)
                copy(l, {0, 0, static_cast<int32_t>(dst->level(l).width), static_cast<int32_t>(dst->level(l).height)});
        }
        src->dirty.clear();
        src->whole_dirty = false;
        // Tells the texture its top level changed. draw() later calls refresh_mips on bound
        // textures before any of them is sampled.
        dst->level0_written();
        return D3D_OK;
    }

    // Converts the source rectangle to ARGB in a temporary array, then resamples it into the
    // destination. Reading everything first means that no write can alter a pixel still to be
    // read.
    HRESULT StretchRect(IDirect3DSurface9* src_i, const RECT* src_rect, IDirect3DSurface9* dst_i,
                        const RECT* dst_rect, D3DTEXTUREFILTERTYPE filter) override {
        if (HRESULT f = fault_point("IDirect3DDevice9::StretchRect"); FAILED(f)) return f;
        if (!src_i || !dst_i || src_i == dst_i) return D3DERR_INVALIDCALL;
        d3d9_surface* src = as_d3d9_surface(src_i);
        d3d9_surface* dst = as_d3d9_surface(dst_i);
        if (src->desc().Pool != D3DPOOL_DEFAULT || dst->desc().Pool != D3DPOOL_DEFAULT) return D3DERR_INVALIDCALL;
        d3d9_store& ds = dst->store();
        if (ds.format != D3DFMT_A8R8G8B8 && ds.format != D3DFMT_X8R8G8B8) return D3DERR_INVALIDCALL;
        if (src->store().locked || ds.locked) return D3DERR_INVALIDCALL;
        const RECT sr = src_rect ? *src_rect : whole(src->store());
        const RECT dr = dst_rect ? *dst_rect : whole(ds);
        if (!inside(dr, ds)) return D3DERR_INVALIDCALL;
        std::vector<uint32_t> pixels;
        if (!d3d9_read_argb(src->store(), sr, pixels)) return D3DERR_INVALIDCALL;
        // A device that is not ok accepts a valid call and does nothing. The argument checks stay
        // above this line, so bad calls fail in every device state.
        if (lost()) return D3D_OK;
        if (dst->texture()) dst->texture()->level0_written();
        const int32_t sw = sr.right - sr.left, sh = sr.bottom - sr.top;
        const int32_t dw = dr.right - dr.left, dh = dr.bottom - dr.top;
        // Filtering applies only when the sizes differ. At equal sizes each destination centre
        // falls exactly on a source centre, and the nearest read gives an exact copy.
        const bool linear = filter == D3DTEXF_LINEAR && (sw != dw || sh != dh);
        // Clamps to the source rectangle, so the neighbours x0 - 1 or x0 + 1 at an edge repeat the
        // edge pixel and nothing outside the rectangle bleeds in.
        auto at = [&](int32_t x, int32_t y) {
            return unpack_color(pixels[size_t(std::clamp(y, 0, sh - 1)) * size_t(sw) + size_t(std::clamp(x, 0, sw - 1))]);
        };
        for (int32_t j = 0; j < dh; ++j) {
            uint8_t* row = ds.row(static_cast<uint32_t>(dr.top + j));
            const double fy = (j + 0.5) * sh / dh - 0.5;
            for (int32_t i = 0; i < dw; ++i) {
                // Maps destination centres to source centres. Shrinking 4 pixels to 2 gives fx =
                // 0.5 and 2.5, so the nearest read takes pixels 1 and 3. Growing 2 to 4 gives
                // -0.25 for the first pixel; the linear read then blends pixel 0 with itself
                // through the clamp.
                const double fx = (i + 0.5) * sw / dw - 0.5;
                float4 c;
                if (!linear) {
                    c = at(static_cast<int32_t>(std::floor(fx + 0.5)), static_cast<int32_t>(std::floor(fy + 0.5)));
                } else {
                    const auto x0 = static_cast<int32_t>(std::floor(fx)), y0 = static_cast<int32_t>(std::floor(fy));
                    const auto ax = static_cast<float>(fx - x0), ay = static_cast<float>(fy - y0);
                    const float4 a = at(x0, y0), b = at(x0 + 1, y0), e = at(x0, y0 + 1), g = at(x0 + 1, y0 + 1);
                    for (int k = 0; k < 4; ++k) {
                        const float top = a[k] + (b[k] - a[k]) * ax, bottom = e[k] + (g[k] - e[k]) * ax;
                        c[k] = top + (bottom - top) * ay;
                    }
                }
                d3d9_write_texel(ds.format, row, static_cast<uint32_t>(dr.left + i), c);
            }
        }
        return D3D_OK;
    }

    HRESULT ColorFill(IDirect3DSurface9* surface, const RECT* rect, D3DCOLOR color) override {
        if (HRESULT f = fault_point("IDirect3DDevice9::ColorFill"); FAILED(f)) return f;
        if (!surface) return D3DERR_INVALIDCALL;
        d3d9_surface* s = as_d3d9_surface(surface);
        d3d9_store& st = s->store();
        if (s->desc().Pool != D3DPOOL_DEFAULT || (st.format != D3DFMT_A8R8G8B8 && st.format != D3DFMT_X8R8G8B8))
            return D3DERR_INVALIDCALL;
        const RECT r = rect ? *rect : whole(st);
        // The rectangle is refused, not clipped, when it is empty or reaches outside the surface;
        // fill() does no bounds check of its own.
        if (!inside(r, st)) return D3DERR_INVALIDCALL;
        if (!lost()) fill(st, r, color);
        if (s->texture()) s->texture()->level0_written();
        return D3D_OK;
    }

    HRESULT SetRenderTarget(DWORD index, IDirect3DSurface9* surface) override {
        if (index != 0 || !surface) return D3DERR_INVALIDCALL;
        if (!as_d3d9_surface(surface)->render_target()) return D3DERR_INVALIDCALL;
        // Binding a target also resets the viewport and the scissor to its full size, so both have
        // to be set again after this call.
        set_target(as_d3d9_surface(surface));
        return D3D_OK;
    }

    HRESULT GetRenderTarget(DWORD index, IDirect3DSurface9** out) override {
        if (!out) return D3DERR_INVALIDCALL;
        *out = nullptr;
        if (index != 0 || !target_) return D3DERR_INVALIDCALL;
        *out = target_;
        target_->AddRef();
        return D3D_OK;
    }

    HRESULT BeginScene() override {
        if (HRESULT f = fault_point("IDirect3DDevice9::BeginScene"); FAILED(f)) return f;
        // Scenes do not nest: a second BeginScene, or an EndScene without one, is an error.
        // reset() also ends an open scene.
        if (in_scene_) return D3DERR_INVALIDCALL;
        in_scene_ = true;
        return D3D_OK;
    }

    HRESULT EndScene() override {
        if (HRESULT f = fault_point("IDirect3DDevice9::EndScene"); FAILED(f)) return f;
        if (!in_scene_) return D3DERR_INVALIDCALL;
        in_scene_ = false;
        return D3D_OK;
    }

    HRESULT Clear(DWORD count, const D3DRECT* rects, DWORD flags, D3DCOLOR color, float, DWORD) override {
        if (HRESULT f = fault_point("IDirect3DDevice9::Clear"); FAILED(f)) return f;
        // There is no depth or stencil surface here, so asking to clear one fails outright, even
        // when the colour target is requested as well. The depth and stencil values are ignored.
        if ((count && !rects) || (flags & (D3DCLEAR_ZBUFFER | D3DCLEAR_STENCIL)) || !target_)
            return D3DERR_INVALIDCALL;
        if (!(flags & D3DCLEAR_TARGET) || lost()) return D3D_OK;
        // The viewport has been checked against the target and the scissor can only shrink it, so
        // this area stays inside the target and fill() can write it unchecked. If the scissor
        // misses the viewport the area is empty or inverted, and the loops in fill() do not run.
        const RECT area = clip_area();
        if (count == 0) {
            fill(target_->store(), area, color);
            return D3D_OK;
        }
        for (DWORD i = 0; i < count; ++i) {
            const RECT r{std::max(rects[i].x1, area.left), std::max(rects[i].y1, area.top),
                         std::min(rects[i].x2, area.right), std::min(rects[i].y2, area.bottom)};
            if (r.left < r.right && r.top < r.bottom) fill(target_->store(), r, color);
        }
        return D3D_OK;
    }

    HRESULT SetViewport(const D3DVIEWPORT9* v) override {
        if (!v || !target_) return D3DERR_INVALIDCALL;
        const d3d9_store& s = target_->store();
        // Summed in 64 bits: in 32 bits X = 0xFFFFFFFF with Width = 1 would wrap to 0 and pass the
        // test.
        if (uint64_t{v->X} + v->Width > s.width || uint64_t{v->Y} + v->Height > s.height) return D3DERR_INVALIDCALL;
        viewport_ = *v;
        return D3D_OK;
    }

    HRESULT GetViewport(D3DVIEWPORT9* out) override {
        if (!out) return D3DERR_INVALIDCALL;
        *out = viewport_;
        return D3D_OK;
    }

    HRESULT SetRenderState(D3DRENDERSTATETYPE state, DWORD value) override {
        // Any state number is stored, including those the drawing code does not look at, so
        // GetRenderState returns what was set. States never set read as 0.
        render_states_[state] = value;
        return D3D_OK;
    }

    HRESULT GetRenderState(D3DRENDERSTATETYPE state, DWORD* out) override {
        if (!out) return D3DERR_INVALIDCALL;
        auto it = render_states_.find(state);
        *out = it == render_states_.end() ? 0 : it->second;
        return D3D_OK;
    }

    HRESULT SetTexture(DWORD stage, IDirect3DResource9* texture) override {
        if (stage >= kStages) return D3DERR_INVALIDCALL;
        d3d9_texture* t = texture ? as_d3d9_texture(texture) : nullptr;
        if (texture && !t) return D3DERR_INVALIDCALL;
        if (t && t->desc().Pool == D3DPOOL_SYSTEMMEM) return D3DERR_INVALIDCALL;  // not readable by the device
        // The new texture is counted before the old one is released. Binding the same texture
        // again could otherwise drop its last reference in between. SetStreamSource,
        // SetPixelShader and set_target use the same order.
        if (t) t->AddRef();
        if (textures_[stage]) textures_[stage]->Release();
        textures_[stage] = t;
        return D3D_OK;
    }

    HRESULT SetTextureStageState(DWORD stage, D3DTEXTURESTAGESTATETYPE type, DWORD value) override {
        if (stage >= kStages) return D3DERR_INVALIDCALL;
        // States are kept for all eight stages, but the fixed-function colour is computed from
        // stage 0 alone.
        stage_states_[stage][type] = value;
        return D3D_OK;
    }

    HRESULT SetSamplerState(DWORD sampler, D3DSAMPLERSTATETYPE type, DWORD value) override {
        if (sampler >= kStages) return D3DERR_INVALIDCALL;
        sampler_states& s = samplers_[sampler];
        switch (type) {
            case D3DSAMP_ADDRESSU: s.address_u = value; break;
            case D3DSAMP_ADDRESSV: s.address_v = value; break;
            // The W address mode is accepted and not stored, as the textures are two-dimensional;
            // GetSamplerState answers with wrap for it.
            case D3DSAMP_ADDRESSW: break;
            case D3DSAMP_MAGFILTER: s.mag = value; break;
            case D3DSAMP_MINFILTER: s.min = value; break;
            case D3DSAMP_MIPFILTER: s.mip = value; break;
            default: return D3DERR_INVALIDCALL;
        }
        return D3D_OK;
    }

    HRESULT GetSamplerState(DWORD sampler, D3DSAMPLERSTATETYPE type, DWORD* out) override {
        if (sampler >= kStages || !out) return D3DERR_INVALIDCALL;
        const sampler_states& s = samplers_[sampler];
        switch (type) {
            case D3DSAMP_ADDRESSU: *out = s.address_u; break;
            case D3DSAMP_ADDRESSV: *out = s.address_v; break;
            case D3DSAMP_ADDRESSW: *out = D3DTADDRESS_WRAP; break;
            case D3DSAMP_MAGFILTER: *out = s.mag; break;
            case D3DSAMP_MINFILTER: *out = s.min; break;
            case D3DSAMP_MIPFILTER: *out = s.mip; break;
            default: return D3DERR_INVALIDCALL;
        }
        return D3D_OK;
    }

    HRESULT SetScissorRect(const RECT* r) override {
        if (!r) return D3DERR_INVALIDCALL;
        // Stored as given, even if it lies outside the target. clip_area() intersects it with the
        // viewport, and only while the scissor test is enabled.
        scissor_ = *r;
        return D3D_OK;
    }

    HRESULT DrawPrimitive(D3DPRIMITIVETYPE type, UINT start, UINT count) override {
        if (HRESULT f = fault_point("IDirect3DDevice9::DrawPrimitive"); FAILED(f)) return f;
        if (!stream_ || !stride_) return D3DERR_INVALIDCALL;
        const auto& b = stream_->bytes();
        // Byte range of the draw, worked out in 64 bits. With stride 24, start 3 and two listed
        // triangles, it begins at 72 and needs 6 * 24 = 144 bytes, so the buffer must hold at
        // least 216.
        const uint64_t first = uint64_t{stream_offset_} + uint64_t{start} * stride_;
        const uint64_t n = vertex_count(type, count);
        // vertex_count returns 0 for a zero or too large count and for unsupported primitive
        // types, so this one test covers them all.
        if (n == 0 || first + n * stride_ > b.size()) return D3DERR_INVALIDCALL;
        return draw(type, count, b.data() + first, stride_);
    }

    HRESULT DrawPrimitiveUP(D3DPRIMITIVETYPE type, UINT count, const void* vertices, UINT stride) override {
        if (HRESULT f = fault_point("IDirect3DDevice9::DrawPrimitiveUP"); FAILED(f)) return f;
        // The caller's memory has no known size here, so it must hold vertex_count * stride
        // readable bytes.
        if (!vertices || !stride || vertex_count(type, count) == 0) return D3DERR_INVALIDCALL;
        // As on the platform, the up-pointer call unbinds stream 0.
        release(stream_);
        // With the stream gone, DrawPrimitive fails until SetStreamSource is called again.
        return draw(type, count, static_cast<const uint8_t*>(vertices), stride);
    }

    HRESULT SetFVF(DWORD fvf) override {
        fvf_ = fvf;
        return D3D_OK;
    }

    HRESULT SetStreamSource(UINT stream, IDirect3DVertexBuffer9* buffer, UINT offset, UINT stride) override {
        if (stream != 0) return D3DERR_INVALIDCALL;
        auto* b = static_cast<d3d9_vertex_buffer*>(buffer);
        if (b) b->AddRef();
        release(stream_);
        stream_ = b;
        stream_offset_ = offset;
        stride_ = stride;
        return D3D_OK;
    }

    // Does not run shader bytecode. The code block only identifies a built-in program by name, and
    // the shader made here points at that program's description.
    HRESULT CreatePixelShader(const DWORD* code, IDirect3DPixelShader9** out) override {
        if (!out) return D3DERR_INVALIDCALL;
        *out = nullptr;
        if (HRESULT f = fault_point("IDirect3DDevice9::CreatePixelShader"); FAILED(f)) return f;
        if (!code) return D3DERR_INVALIDCALL;
        const auto* p = reinterpret_cast<const uint8_t*>(code);
        // Bytes 6 and 7 hold a length, low byte first; the block passed on is that length plus 8
        // bytes before and 4 after. With 0x10 and 0x01 the length is 272 and the block 284 bytes.
        const size_t n = p[6] | (size_t{p[7]} << 8);
        std::string name;
        program_stage stage{};
        if (!parse_program_code(p, 8 + n + 4, name, stage) || stage != program_stage::pixel) return D3DERR_INVALIDCALL;
        const program_desc* prog = find_program(name);
        if (!prog || !prog->pixel || prog->shader_model == 0 || !program_buildable(name)) return D3DERR_INVALIDCALL;
        // Major and minor are packed so that one comparison orders versions: 2.0 is 0x200 and 3.0
        // is 0x300, so a 3.0 program is refused on a 2.0 profile.
        const uint32_t have = (core_->profile.ps_major << 8) | core_->profile.ps_minor;
        if (prog->shader_model > have) return D3DERR_INVALIDCALL;
        *out = new d3d9_pixel_shader(core_, prog);
        return D3D_OK;
    }

    HRESULT SetPixelShader(IDirect3DPixelShader9* shader) override {
        auto* s = static_cast<d3d9_pixel_shader*>(shader);
        if (s) s->AddRef();
        release(shader_);
        shader_ = s;
        return D3D_OK;
    }

    HRESULT SetPixelShaderConstantF(UINT start, const float* data, UINT count) override {
        // Written as a subtraction so that start + count cannot overflow. With start = 250 only 6
        // registers are left, so a count of 7 fails and no register is changed.
        if (!data || start > kConstants || count > kConstants - start) return D3DERR_INVALIDCALL;
        for (UINT i = 0; i < count; ++i)
            for (int k = 0; k < 4; ++k) constants_[start + i][k] = data[4 * i + static_cast<UINT>(k)];
        return D3D_OK;
    }

    HRESULT CreateQuery(D3DQUERYTYPE type, IDirect3DQuery9** out) override {
        if (HRESULT f = fault_point("IDirect3DDevice9::CreateQuery"); FAILED(f)) return f;
        if (type != D3DQUERYTYPE_EVENT) return D3DERR_NOTAVAILABLE;
        // A null out only asks whether the query type is supported, so it succeeds without
        // creating anything.
        if (!out) return D3D_OK;
        return make_d3d9_event_query(core_, out);
    }

    // IDirect3DDevice9Ex
    HRESULT PresentEx(const RECT* src, const RECT* dst, HWND override_window, const void*, DWORD) override {
        if (HRESULT f = fault_point("IDirect3DDevice9Ex::PresentEx"); FAILED(f)) return f;
        const HRESULT s = present_state();
        if (s != D3D_OK) return s;
        return show(src, dst, override_window, true);
    }

    HRESULT CheckDeviceState(HWND window) override {
        if (HRESULT f = fault_point("IDirect3DDevice9Ex::CheckDeviceState"); FAILED(f)) return f;
        // The device state outranks the window's: a lost device is reported before occlusion, and
        // occlusion before a changed display mode.
        const HRESULT s = TestCooperativeLevel();
        if (s != D3D_OK) return s;
        if (window && window_occluded(window)) return S_PRESENT_OCCLUDED;
        if (core_->mode_changed) return S_PRESENT_MODE_CHANGED;
        return D3D_OK;
    }

    HRESULT ResetEx(D3DPRESENT_PARAMETERS* p, D3DDISPLAYMODEEX* mode) override {
        // A display mode only makes sense for full screen, so giving one together with windowed
        // parameters is an error. Null parameters are left for reset() to refuse.
        if (p && p->Windowed && mode) return D3DERR_INVALIDCALL;
        return reset(p, true);
    }

    // Creation helpers.
    void set_adapter(UINT ordinal) { adapter_ordinal_ = ordinal; }

    // What program_env reads.
    d3d9_texture* texture(UINT stage) const { return stage < kStages ? textures_[stage] : nullptr; }
    // An index past the last stage reads the last stage's states, so there is always a valid
    // reference to return.
    const sampler_states& sampler(UINT s) const { return samplers_[std::min<UINT>(s, kStages - 1)]; }
    // Constants beyond the register file read as zero, so a program with a bad index does not read
    // outside the array.
    float4 constant(UINT i) const { return i < kConstants ? constants_[i] : float4{}; }

private:
    d3d9_state state() const { return static_cast<d3d9_state>(core_->state.load()); }
    bool lost() const { return state() != d3d9_state::ok; }

    // Differs from TestCooperativeLevel in one case: a device waiting for a reset also answers
    // lost when it presents.
    HRESULT present_state() {
        switch (state()) {
            case d3d9_state::ok: break;
            case d3d9_state::hung: return ex_ ? D3DERR_DEVICEHUNG : D3DERR_DEVICELOST;
            case d3d9_state::removed: return ex_ ? D3DERR_DEVICEREMOVED : D3DERR_DEVICELOST;
            default: return D3DERR_DEVICELOST;
        }
        return D3D_OK;
    }

    // Only the ok and not_reset states can be reset; the others return their error before anything
    // is touched. Bindings are dropped and the states restored before apply_params, which binds
    // the new back buffer as target. If that fails, no target is bound, so draws and clears are
    // refused until a reset succeeds.
    HRESULT reset(D3DPRESENT_PARAMETERS* p, bool ex_call) {
        if (HRESULT f = fault_point(ex_call ? "IDirect3DDevice9Ex::ResetEx" : "IDirect3DDevice9::Reset"); FAILED(f))
            return f;
        if (!p) return D3DERR_INVALIDCALL;
        switch (state()) {
            case d3d9_state::lost: return D3DERR_DEVICELOST;
            case d3d9_state::hung: return ex_ ? D3DERR_DEVICEHUNG : D3DERR_DEVICELOST;
            case d3d9_state::removed: return ex_ ? D3DERR_DEVICEREMOVED : D3DERR_DEVICELOST;
            default: break;
        }
        // A plain device resets only when nothing of the DEFAULT pool is left
        // and its back buffer is no longer held.
        const UINT own_refs = target_ == back_buffer_ ? 2 : 1;
        // The device holds one reference on its back buffer, or two while it is also the target.
        // If the application kept one from GetBackBuffer the count is 3, and the reset is refused
        // with nothing changed. A different bound target is refused too. Ex devices skip all of
        // this.
        if (!ex_ && (core_->live_default.load() > 0 || back_buffer_->references() > own_refs ||
                     (target_ && target_ != back_buffer_)))
            return D3DERR_INVALIDCALL;
        in_scene_ = false;
        drop_bindings();
        reset_states();
        const HRESULT h = apply_params(p);
        if (h != D3D_OK) {
            // From here a plain device answers DEVICENOTRESET until a reset with usable parameters
            // succeeds. An Ex device keeps the state it had.
            if (!ex_) core_->state = static_cast<int>(d3d9_state::not_reset);
            return h;
        }
        core_->state = static_cast<int>(d3d9_state::ok);
        core_->mode_changed = false;
        return D3D_OK;
    }

    // Shared by Present and PresentEx. The only difference is in the success codes: occlusion and
    // a changed mode are reported to PresentEx, while Present gets a plain D3D_OK.
    HRESULT show(const RECT* src, const RECT* dst, HWND override_window, bool ex_call) {
        HWND w = override_window ? override_window : window_;
        if (!w || !compat::win::is_window(w)) return D3DERR_INVALIDCALL;
        // A covered window skips the copy, and such a present is not counted either, because the
        // counter is raised further down.
        if (window_occluded(w)) return ex_call ? S_PRESENT_OCCLUDED : D3D_OK;
        d3d9_store& b = back_buffer_->store();
        const RECT sr = src ? *src : whole(b);
        if (!inside(sr, b)) return D3DERR_INVALIDCALL;
        compat::win::rect client;
        compat::win::get_client_rect(w, client);
        const RECT dr = dst ? *dst : RECT{0, 0, client.right - client.left, client.bottom - client.top};
        const int32_t dw = dr.right - dr.left, dh = dr.bottom - dr.top;
        const int32_t sw = sr.right - sr.left, sh = sr.bottom - sr.top;
        ++core_->presents;
        if (dw <= 0 || dh <= 0) return ex_call && core_->mode_changed ? S_PRESENT_MODE_CHANGED : D3D_OK;
        // The window-sized surface is kept between presents and rebuilt only when the destination
        // size changes.
        if (shown_.width() != dw || shown_.height() != dh) shown_ = compat::win::surface(dw, dh);
        for (int32_t y = 0; y < dh; ++y) {
            // Stretched by point sampling (1:1 copies exactly).
            const int32_t sy = sr.top + static_cast<int32_t>((int64_t{y} * sh) / dh);
            // Rows are read as 32-bit pixels, which holds because apply_params accepts only the
            // two 32-bit back buffer formats.
            const auto* row = reinterpret_cast<const uint32_t*>(b.row(static_cast<uint32_t>(sy)));
            uint32_t* out = shown_.row(y);
            // Equal widths copy the row and then set alpha to 255; otherwise each column is picked
            // as x * sw / dw. Showing 2 columns on 4 takes columns 0, 0, 1, 1. Alpha is forced
            // because the buffer's own alpha must not reach the window.
            if (sw == dw) {
                std::memcpy(out, row + sr.left, size_t(dw) * 4);
                for (int32_t x = 0; x < dw; ++x) out[x] |= 0xFF000000u;
            } else {
                for (int32_t x = 0; x < dw; ++x)
                    out[x] = row[sr.left + static_cast<int32_t>((int64_t{x} * sw) / dw)] | 0xFF000000u;
            }
        }
        compat::win::present(w, shown_, shown_.bounds(), {dr.left, dr.top});
        return ex_call && core_->mode_changed ? S_PRESENT_MODE_CHANGED : D3D_OK;
    }

    HRESULT make_surface(UINT width, UINT height, D3DFORMAT format, D3DPOOL pool, DWORD usage, bool lockable,
                         IDirect3DSurface9** out) {
        // Four-character formats count as known even without a texel size, but only in the default
        // pool. The store is allocated before the surface object is made, so a failure leaves
        // nothing to undo.
        const bool fourcc = d3d9_is_fourcc(format);
        if (!fourcc && !d3d9_texel_bytes(format)) return D3DERR_INVALIDCALL;
        if (fourcc && pool != D3DPOOL_DEFAULT) return D3DERR_INVALIDCALL;
        auto s = std::make_shared<d3d9_store>();
        s->format = format;
        s->width = width;
        s->height = height;
        if (!s->allocate()) return D3DERR_INVALIDCALL;
        D3DSURFACE_DESC d;
        d.Format = format;
        d.Usage = usage;
        d.Pool = pool;
        d.Width = width;
        d.Height = height;
        *out = new d3d9_surface(core_, std::move(s), d, lockable);
        return D3D_OK;
    }

    static RECT whole(const d3d9_store& s) {
        return {0, 0, static_cast<int32_t>(s.width), static_cast<int32_t>(s.height)};
    }
    // Also false for empty and inverted rectangles, so callers need no separate test for those.
    // The right and bottom edges are exclusive and may equal the size. The 64-bit comparison keeps
    // a large unsigned width from turning negative.
    static bool inside(const RECT& r, const d3d9_store& s) {
        return r.left >= 0 && r.top >= 0 && r.left < r.right && r.top < r.bottom &&
               int64_t{r.right} <= int64_t{s.width} && int64_t{r.bottom} <= int64_t{s.height};
    }
    static void fill(d3d9_store& s, const RECT& r, D3DCOLOR color) {
        const float4 c = unpack_color(color);
        for (int32_t y = r.top; y < r.bottom; ++y)
            for (int32_t x = r.left; x < r.right; ++x)
                d3d9_write_texel(s.format, s.row(static_cast<uint32_t>(y)), static_cast<uint32_t>(x), c);
    }

    // The region that clears and draws may touch. It can come out empty or inverted when the
    // scissor misses the viewport, so users must test left < right and top < bottom, or loop in a
    // way that does nothing then.
    RECT clip_area() const {
        RECT r{static_cast<int32_t>(viewport_.X), static_cast<int32_t>(viewport_.Y),
               static_cast<int32_t>(viewport_.X + viewport_.Width), static_cast<int32_t>(viewport_.Y + viewport_.Height)};
        if (render_state(D3DRS_SCISSORTESTENABLE)) {
            r.left = std::max(r.left, scissor_.left);
            r.top = std::max(r.top, scissor_.top);
            r.right = std::min(r.right, scissor_.right);
            r.bottom = std::min(r.bottom, scissor_.bottom);
        }
        return r;
    }

    DWORD render_state(D3DRENDERSTATETYPE s) const {
        auto it = render_states_.find(s);
        return it == render_states_.end() ? 0 : it->second;
    }

    void set_target(d3d9_surface* s) {
        if (s) s->AddRef();
        release(target_);
        target_ = s;
        viewport_ = {0, 0, s ? s->store().width : 0, s ? s->store().height : 0, 0, 1};
        scissor_ = {0, 0, static_cast<int32_t>(viewport_.Width), static_cast<int32_t>(viewport_.Height)};
    }

    // Restores the defaults for a new or reset device. Viewport and scissor are not included,
    // since set_target derives them from the target. Culling starts as counter-clockwise, so the
    // rectangle path cannot be taken until the application turns culling off.
    void reset_states() {
        render_states_.clear();
        render_states_[D3DRS_ZENABLE] = 0;
        render_states_[D3DRS_SRCBLEND] = D3DBLEND_ONE;
        render_states_[D3DRS_DESTBLEND] = D3DBLEND_ZERO;
        render_states_[D3DRS_BLENDOP] = D3DBLENDOP_ADD;
        render_states_[D3DRS_CULLMODE] = D3DCULL_CCW;
        render_states_[D3DRS_ALPHABLENDENABLE] = 0;
        render_states_[D3DRS_LIGHTING] = 1;
        render_states_[D3DRS_COLORWRITEENABLE] = 0xF;
        for (int s = 0; s < kStages; ++s) {
            samplers_[s] = {};
            stage_states_[s].clear();
            // By default stage 0 multiplies texture and current colour but takes alpha from the
            // texture alone; the later stages are disabled.
            stage_states_[s][D3DTSS_COLOROP] = s == 0 ? D3DTOP_MODULATE : D3DTOP_DISABLE;
            stage_states_[s][D3DTSS_COLORARG1] = D3DTA_TEXTURE;
            stage_states_[s][D3DTSS_COLORARG2] = D3DTA_CURRENT;
            stage_states_[s][D3DTSS_ALPHAOP] = s == 0 ? D3DTOP_SELECTARG1 : D3DTOP_DISABLE;
            stage_states_[s][D3DTSS_ALPHAARG1] = D3DTA_TEXTURE;
            stage_states_[s][D3DTSS_ALPHAARG2] = D3DTA_CURRENT;
        }
        for (auto& c : constants_) c = {};
        fvf_ = 0;
    }

    // Releases everything the application bound, including the target, but keeps the back buffer,
    // which the destructor and apply_params handle themselves.
    void drop_bindings() {
        for (auto*& t : textures_) {
            if (t) t->Release();
            t = nullptr;
        }
        release(stream_);
        release(shader_);
        release(target_);
    }

    template <class T>
    static void release(T*& p) {
        // The pointer is nulled before Release runs, so code reached from a destructor never sees
        // a pointer to a dying object.
        if (p) std::exchange(p, nullptr)->Release();
    }

    // Vertices needed for count triangles: two take 6 as a list and 4 as a strip or fan. Zero
    // means the draw must be refused.
    static uint64_t vertex_count(D3DPRIMITIVETYPE type, UINT count) {
        if (count == 0 || count > (1u << 24)) return 0;
        switch (type) {
            case D3DPT_TRIANGLELIST: return uint64_t{count} * 3;
            case D3DPT_TRIANGLESTRIP:
            case D3DPT_TRIANGLEFAN: return uint64_t{count} + 2;
            default: return 0;
        }
    }

    // Decodes pre-transformed vertices only. The fields follow in a fixed order: 16 bytes of
    // position, then optional diffuse, optional specular, then 8 bytes per texture set. A format
    // with diffuse and one set needs 16 + 4 + 8 = 28 bytes, and a larger stride is fine because
    // the rest is skipped.
    bool read_vertices(const uint8_t* data, uint64_t n, UINT stride, std::vector<vertex>& out) const {
        if ((fvf_ & D3DFVF_POSITION_MASK) != D3DFVF_XYZRHW) return false;
        const UINT sets = (fvf_ & D3DFVF_TEXCOUNT_MASK) >> D3DFVF_TEXCOUNT_SHIFT;
        const bool diffuse = (fvf_ & D3DFVF_DIFFUSE) != 0, specular = (fvf_ & D3DFVF_SPECULAR) != 0;
        const UINT need = 16 + (diffuse ? 4 : 0) + (specular ? 4 : 0) + 8 * sets;
        if (stride < need || sets > 8) return false;
        out.resize(static_cast<size_t>(n));
        for (uint64_t i = 0; i < n; ++i) {
            const uint8_t* p = data + i * stride;
            vertex& v = out[static_cast<size_t>(i)];
            // Copied bytewise because nothing guarantees that vertex data is aligned for floats.
            std::memcpy(&v.x, p, 16);
            p += 16;
            if (diffuse) {
                DWORD c;
                std::memcpy(&c, p, 4);
                v.diffuse = unpack_color(c);
                p += 4;
            }
            // Specular is stepped over but not used; skipping the step would shift the texture
            // coordinates by 4 bytes. Sets 4 to 7 are passed over in the same way.
            if (specular) p += 4;
            for (UINT t = 0; t < sets; ++t) {
                if (t < kTexSets) std::memcpy(v.tex[t], p, 8);
                p += 8;
            }
        }
        return true;
    }

    // Common end of both draw calls. Invalid input fails first, then a device that is not ok
    // returns success without drawing, and only after that are textures or the target touched.
    HRESULT draw(D3DPRIMITIVETYPE type, UINT count, const uint8_t* data, UINT stride) {
        if (!in_scene_ || !target_) return D3DERR_INVALIDCALL;
        std::vector<vertex> v;
        if (!read_vertices(data, vertex_count(type, count), stride, v)) return D3DERR_INVALIDCALL;
        if (lost()) return D3D_OK;
        // Every bound texture is refreshed, used or not, and before any pixel is shaded. On the
        // rectangle path several threads may read the levels at once, so they have to be complete
        // by then.
        for (d3d9_texture* tex : textures_)
            if (tex && !tex->refresh_mips()) return D3DERR_OUTOFVIDEOMEMORY;
        if (target_->texture()) target_->texture()->level0_written();
        // A four-vertex strip is the usual full quad. If it qualifies it is finished here;
        // otherwise draw_rectangle has drawn nothing and the triangle loop takes over.
        if (type == D3DPT_TRIANGLESTRIP && count == 2 && draw_rectangle(v)) return D3D_OK;
        // Triangle i by type: a list uses vertices 3i to 3i + 2, a fan keeps vertex 0 and so gives
        // (0, 1, 2) and (0, 2, 3), and a strip gives (0, 1, 2) and then (2, 1, 3).
        for (UINT i = 0; i < count; ++i) {
            std::array<const vertex*, 3> t;
            if (type == D3DPT_TRIANGLELIST) t = {&v[3 * i], &v[3 * i + 1], &v[3 * i + 2]};
            else if (type == D3DPT_TRIANGLEFAN) t = {&v[0], &v[i + 1], &v[i + 2]};
            else if (i % 2 == 0) t = {&v[i], &v[i + 1], &v[i + 2]};
            else t = {&v[i + 1], &v[i], &v[i + 2]};  // odd strip triangles keep the winding
            triangle(t);
        }
        return D3D_OK;
    }

    // A strip of four vertices on pixel edges (x - 0.5, y - 0.5) forming an
    // axis-aligned rectangle with affine attributes, drawn by a pixel
    // program with a span form, without blending or culling: shaded row by
    // row (span runs first, the rows shared among threads). False, with
    // nothing drawn, when the strip is not such a quad.
    bool draw_rectangle(const std::vector<vertex>& v) {
        const program_desc* prog = shader_ ? shader_->program() : nullptr;
        // The span form writes whole pixels straight into the target without reading what was
        // there, so blending or a partial write mask rules it out. Culling must be off because the
        // winding is not examined here.
        if (!prog || !prog->span || machine_pixel_by_pixel() || render_state(D3DRS_ALPHABLENDENABLE) ||
            (render_state(D3DRS_COLORWRITEENABLE) & 0xF) != 0xF || render_state(D3DRS_CULLMODE) != D3DCULL_NONE)
            return false;
        d3d9_store& s = target_->store();
        DXGI_FORMAT out_format = DXGI_FORMAT_UNKNOWN;
        if (s.format == D3DFMT_A8R8G8B8) out_format = DXGI_FORMAT_B8G8R8A8_UNORM;
        else if (s.format == D3DFMT_X8R8G8B8) out_format = DXGI_FORMAT_B8G8R8X8_UNORM;
        else return false;
        // True when c + 0.5 is a whole number: -0.5 and 639.5 pass, 0 does not. The size limit
        // keeps the later conversions to int32 in range and rejects coordinates too large to carry
        // a half reliably.
        auto on_edge = [](float c) { return std::isfinite(c) && std::fabs(c) < 1e7f && c + 0.5f == std::floor(c + 0.5f); };
        for (int i = 0; i < 4; ++i)
            if (!on_edge(v[i].x) || !on_edge(v[i].y) || v[i].rhw != v[0].rhw) return false;
        // Expects v0 and v1 on one row, v2 and v3 on the other, with v0 above or below v2.
        // Mirrored quads pass, so widths may be negative, but never zero; dx and dy are divisors
        // further down.
        if (v[0].y != v[1].y || v[2].y != v[3].y || v[0].x != v[2].x || v[1].x != v[3].x || v[0].x == v[1].x ||
            v[0].y == v[2].y)
            return false;
        // The fourth corner must continue the plane through the other three, a3 = a1 + a2 - a0,
        // within a small relative tolerance. Otherwise the strip's two triangles would have
        // different gradients and a single plane could not stand in for both.
        auto affine = [](float a0, float a1, float a2, float a3) {
            const float scale = 1.0f + std::max({std::fabs(a0), std::fabs(a1), std::fabs(a2), std::fabs(a3)});
            return std::fabs(a3 - (a1 + a2 - a0)) <= 1e-6f * scale;
        };
        for (int k = 0; k < 4; ++k)
            if (!affine(v[0].diffuse[k], v[1].diffuse[k], v[2].diffuse[k], v[3].diffuse[k])) return false;
        for (int t = 0; t < kTexSets; ++t)
            for (int c = 0; c < 2; ++c)
                if (!affine(v[0].tex[t][c], v[1].tex[t][c], v[2].tex[t][c], v[3].tex[t][c])) return false;
        const RECT a = clip_area();
        // Adding 0.5 turns corner positions into pixel edges: corners at -0.5 and 639.5 cover
        // pixels 0 to 639, so x0 = 0 and x1 = 640, with x1 exclusive.
        const int32_t x0 = std::max({a.left, 0, static_cast<int32_t>(std::min(v[0].x, v[1].x) + 0.5f)});
        const int32_t x1 = std::min({a.right, static_cast<int32_t>(s.width), static_cast<int32_t>(std::max(v[0].x, v[1].x) + 0.5f)});
        const int32_t y0 = std::max({a.top, 0, static_cast<int32_t>(std::min(v[0].y, v[2].y) + 0.5f)});
        const int32_t y1 = std::min({a.bottom, static_cast<int32_t>(s.height), static_cast<int32_t>(std::max(v[0].y, v[2].y) + 0.5f)});
        // A quad that is clipped away entirely counts as drawn; returning false would send it
        // through the triangle path for nothing.
        if (x0 >= x1 || y0 >= y1) return true;
        // Inputs (position, diffuse, t0..t3) as planes over the target.
        constexpr int kInputs = 2 + kTexSets;
        // Signed distances, negative for a mirrored quad, so that the gradients below get the
        // right sign.
        const double dx = double(v[1].x) - v[0].x, dy = double(v[2].y) - v[0].y;
        float4 base[kInputs], ddx[kInputs], ddy[kInputs];
        for (int k = 0; k < 4; ++k) {
            base[1][k] = v[0].diffuse[k];
            ddx[1][k] = static_cast<float>((double(v[1].diffuse[k]) - v[0].diffuse[k]) / dx);
            ddy[1][k] = static_cast<float>((double(v[2].diffuse[k]) - v[0].diffuse[k]) / dy);
        }
        for (int t = 0; t < kTexSets; ++t) {
            for (int c = 0; c < 2; ++c) {
                base[2 + t][c] = v[0].tex[t][c];
                ddx[2 + t][c] = static_cast<float>((double(v[1].tex[t][c]) - v[0].tex[t][c]) / dx);
                ddy[2 + t][c] = static_cast<float>((double(v[2].tex[t][c]) - v[0].tex[t][c]) / dy);
            }
            base[2 + t].w = 1;
        }
        // Position moves one pixel in x per step. Its start is set directly for each row, so it
        // needs no plane of its own.
        ddx[0] = {1, 0, 0, 0};
        program_env env(*this);
        for (UINT st = 0; st < kStages && st < kTexSets; ++st) {
            env.lod[st] = 0;
            d3d9_texture* tex = textures_[st];
            if (!tex) continue;
            const double W = tex->level(0).width, H = tex->level(0).height;
            // Length in texels of one pixel step in x and in y; the larger one decides. A
            // 512-texel texture spread over 128 pixels moves 4 texels per pixel, so log2 gives
            // level 2. triangle() uses the same rule.
            const double rx = std::hypot(double(ddx[2 + st].x) * W, double(ddx[2 + st].y) * H);
            const double ry = std::hypot(double(ddy[2 + st].x) * W, double(ddy[2 + st].y) * H);
            const double rho = std::max(rx, ry);
            env.lod[st] = rho > 0 ? static_cast<float>(std::log2(rho)) : 0.0f;
        }
        // Shades a range of rows. Each row computes its start values from the planes and not from
        // the row before, so the bands can run in any order and still give the same pixels.
        auto rows = [&](int32_t from, int32_t to) {
            float4 start[kInputs], in[kInputs];
            for (int32_t y = from; y < to; ++y) {
                // Offset of the first pixel from corner v0. With x0 = 0 and v0.x = -0.5 it is 0.5,
                // so attributes are taken half a pixel inside the edge, at the pixel's centre.
                const double px = x0 - double(v[0].x), py = y - double(v[0].y);
                for (int i = 1; i < kInputs; ++i)
                    for (int c = 0; c < 4; ++c)
                        start[i][c] = static_cast<float>(base[i][c] + ddx[i][c] * px + ddy[i][c] * py);
                for (int t = 0; t < kTexSets; ++t) start[2 + t].w = 1;
                start[0] = {static_cast<float>(x0), static_cast<float>(y), 0, 1};
                uint8_t* row = s.row(static_cast<uint32_t>(y));
                pixel_span span;
                span.x = x0;
                span.y = y;
                span.count = x1 - x0;
                span.start = start;
                span.step = ddx;
                // Both accepted target formats take 4 bytes per pixel.
                span.out = row + static_cast<size_t>(x0) * 4;
                span.format = out_format;
                // The span form may decline a row. That row is then shaded pixel by pixel from the
                // same start values and steps.
                if (prog->span(env, span)) continue;
                for (int32_t x = x0; x < x1; ++x) {
                    const float k = static_cast<float>(x - x0);
                    for (int i = 1; i < kInputs; ++i)
                        for (int c = 0; c < 4; ++c) in[i][c] = start[i][c] + ddx[i][c] * k;
                    in[0] = {static_cast<float>(x), static_cast<float>(y), 0, 1};
                    float4 out;
                    prog->pixel(env, in, out);
                    d3d9_write_texel(s.format, row, static_cast<uint32_t>(x), out);
                }
            }
        };
        // Small areas run on one thread; from 65536 pixels on, which is 256x256, the rows are
        // shared out.
        const int64_t pixels = int64_t{x1 - x0} * (y1 - y0);
        run_row_bands(y0, y1, pixels >= 65536 ? row_threads() : 1, rows);
        return true;
    }

    void triangle(const std::array<const vertex*, 3>& t) {
        d3d9_store& s = target_->store();
        const RECT a = clip_area();
        // clip_area() covers viewport and scissor; the target's bounds are applied on top, so the
        // rasteriser's callback can index rows without checks.
        pixel_clip clip{std::max(a.left, 0), std::max(a.top, 0), std::min<int32_t>(a.right, static_cast<int32_t>(s.width)),
                        std::min<int32_t>(a.bottom, static_cast<int32_t>(s.height))};
        if (clip.left >= clip.right || clip.top >= clip.bottom) return;
        // Pixel centres lie at integer positions: shift onto the rasteriser's half-pixel centres.
        const float xy[3][2] = {{t[0]->x + 0.5f, t[0]->y + 0.5f},
                                {t[1]->x + 0.5f, t[1]->y + 0.5f},
                                {t[2]->x + 0.5f, t[2]->y + 0.5f}};
        // Winding first (culling), then the level of detail per stage.
        const double area = double(xy[1][0] - xy[0][0]) * (xy[2][1] - xy[0][1]) -
                            double(xy[1][1] - xy[0][1]) * (xy[2][0] - xy[0][0]);
        // A triangle without area covers nothing, and area is the divisor in derivs.
        if (area == 0) return;
        const DWORD cull = render_state(D3DRS_CULLMODE);
        // With y pointing down, a positive area is clockwise on screen: (0,0), (1,0), (0,1) goes
        // right and then down and gives +1. Clockwise culling therefore drops positive areas and
        // counter-clockwise culling drops negative ones.
        if ((cull == D3DCULL_CW && area > 0) || (cull == D3DCULL_CCW && area < 0)) return;
        program_env env(*this);
        // d(attribute)/dx and /dy from the plane through the three vertices.
        auto derivs = [&](float a0, float a1, float a2, double& ddx, double& ddy) {
            // Solves for the gradient from two edges. With edges (4, 0) and (0, 2) the area is 8;
            // an attribute of 0, 1, 0 at the corners gives ddx = 1 * 2 / 8 = 0.25 and ddy = 0.
            const double e1x = xy[1][0] - xy[0][0], e1y = xy[1][1] - xy[0][1];
            const double e2x = xy[2][0] - xy[0][0], e2y = xy[2][1] - xy[0][1];
            const double d1 = a1 - a0, d2 = a2 - a0;
            ddx = (d1 * e2y - d2 * e1y) / area;
            ddy = (d2 * e1x - d1 * e2x) / area;
        };
        for (UINT st = 0; st < kStages; ++st) {
            env.lod[st] = 0;
            d3d9_texture* tex = textures_[st];
            // A stage with no texture, or with no coordinate set of its own, keeps level of detail
            // 0 and so reads level 0.
            if (!tex || st >= kTexSets) continue;
            double ux, uy, vx, vy;
            derivs(t[0]->tex[st][0], t[1]->tex[st][0], t[2]->tex[st][0], ux, uy);
            derivs(t[0]->tex[st][1], t[1]->tex[st][1], t[2]->tex[st][1], vx, vy);
            const double W = tex->level(0).width, H = tex->level(0).height;
            const double rx = std::hypot(ux * W, vx * H), ry = std::hypot(uy * W, vy * H);
            const double rho = std::max(rx, ry);
            env.lod[st] = rho > 0 ? static_cast<float>(std::log2(rho)) : 0.0f;
        }
        // States are looked up in a map, so they are fetched once per triangle and not for each
        // pixel.
        const bool blend = render_state(D3DRS_ALPHABLENDENABLE) != 0;
        const DWORD src_f = render_state(D3DRS_SRCBLEND), dst_f = render_state(D3DRS_DESTBLEND);
        const DWORD op = render_state(D3DRS_BLENDOP);
        const DWORD write_mask = render_state(D3DRS_COLORWRITEENABLE);
        const program_desc* prog = shader_ ? shader_->program() : nullptr;
        // Called once per covered pixel with the weights of the three vertices; each input is the
        // weighted sum of the corner values. A corner weight of 1 gives back that vertex's own
        // value.
        rasterise_triangle(xy, clip, [&](int32_t x, int32_t y, double w0, double w1, double w2) {
            // Same layout as in draw_rectangle: position, diffuse, then the texture sets with w =
            // 1. Both paths must keep to it because they feed the same programs.
            float4 in[2 + kTexSets];
            in[0] = {static_cast<float>(x), static_cast<float>(y), 0, 1};
            for (int k = 0; k < 4; ++k)
                in[1][k] = static_cast<float>(w0 * t[0]->diffuse[k] + w1 * t[1]->diffuse[k] + w2 * t[2]->diffuse[k]);
            for (int s2 = 0; s2 < kTexSets; ++s2) {
                in[2 + s2].x = static_cast<float>(w0 * t[0]->tex[s2][0] + w1 * t[1]->tex[s2][0] + w2 * t[2]->tex[s2][0]);
                in[2 + s2].y = static_cast<float>(w0 * t[0]->tex[s2][1] + w1 * t[1]->tex[s2][1] + w2 * t[2]->tex[s2][1]);
                in[2 + s2].w = 1;
            }
            float4 out;
            if (prog) prog->pixel(env, in, out);
            else out = fixed_function(env, in);
            uint8_t* row = s.row(static_cast<uint32_t>(y));
            // The old pixel is read even without blending, since channels masked off below must be
            // written back with their old value.
            const float4 dst = d3d9_read_texel(s.format, row, static_cast<uint32_t>(x));
            if (blend) {
                float4 b;
                for (int k = 0; k < 4; ++k) {
                    // Example with source alpha and its inverse: source 0.8 at alpha 0.5 over 0.4
                    // gives 0.4 + 0.2 = 0.6. Minimum and maximum compare the plain colours and
                    // ignore both factors. Alpha is blended with the same factors as the colours.
                    const float sv = out[k] * blend_factor(src_f, k, out, dst);
                    const float dv = dst[k] * blend_factor(dst_f, k, out, dst);
                    switch (op) {
                        case D3DBLENDOP_SUBTRACT: b[k] = sv - dv; break;
                        case D3DBLENDOP_REVSUBTRACT: b[k] = dv - sv; break;
                        case D3DBLENDOP_MIN: b[k] = std::min(out[k], dst[k]); break;
                        case D3DBLENDOP_MAX: b[k] = std::max(out[k], dst[k]); break;
                        default: b[k] = sv + dv; break;
                    }
                }
                // The result is collected in b and assigned only now. Overwriting out inside the
                // loop would change the source colour and alpha that the factors of the remaining
                // channels read.
                out = b;
            }
            // Write mask bits: 1 red, 2 green, 4 blue, 8 alpha.
            for (int k = 0; k < 4; ++k)
                if (!(write_mask & (1u << k))) out[k] = dst[k];
            d3d9_write_texel(s.format, row, static_cast<uint32_t>(x), out);
        });
    }

    DWORD stage_state(int stage, D3DTEXTURESTAGESTATETYPE t) const {
        auto it = stage_states_[stage].find(t);
        return it == stage_states_[stage].end() ? 0 : it->second;
    }

    // Texture stage 0 of the fixed-function pipeline.
    float4 fixed_function(const program_env& env, const float4* in) const {
        const float4 diffuse = in[1];
        // Without a texture, stage 0 sees white, so modulating leaves the diffuse colour
        // unchanged. This differs from a program's read of an empty stage, which gives opaque
        // black.
        const float4 tex = textures_[0] ? env.sample(0, 0, in[2].x, in[2].y) : float4{1, 1, 1, 1};
        // Only the low four bits choose the source. Anything other than the texture means diffuse,
        // which is also what the current colour is at the first stage.
        auto arg = [&](DWORD a) { return (a & 0xF) == D3DTA_TEXTURE ? tex : diffuse; };
        auto apply = [&](DWORD op, DWORD a1, DWORD a2, int k) {
            switch (op) {
                case D3DTOP_SELECTARG1: return arg(a1)[k];
                case D3DTOP_SELECTARG2: return arg(a2)[k];
                case D3DTOP_MODULATE: return arg(a1)[k] * arg(a2)[k];
                // Disabled and unlisted operations pass the diffuse channel through.
                default: return diffuse[k];
            }
        };
        float4 out;
        const DWORD cop = stage_state(0, D3DTSS_COLOROP), aop = stage_state(0, D3DTSS_ALPHAOP);
        for (int k = 0; k < 3; ++k)
            out[k] = apply(cop, stage_state(0, D3DTSS_COLORARG1), stage_state(0, D3DTSS_COLORARG2), k);
        // Disabling the colour operation switches off the whole stage, so alpha falls back to
        // diffuse too, whatever the alpha operation says.
        out.w = cop == D3DTOP_DISABLE ? diffuse.w
                                      : apply(aop, stage_state(0, D3DTSS_ALPHAARG1), stage_state(0, D3DTSS_ALPHAARG2), 3);
        return out;
    }

    std::atomic<UINT> refs_{1};
    // Shared with the objects created by this device: health state, profile and counters. Code
    // outside the class reads the counters through a child surface.
    std::shared_ptr<d3d9_core> core_;
    IDirect3D9* parent_;
    // Window used when a present names no other; hDeviceWindow in the parameters replaces it.
    HWND window_;
    DWORD behavior_;
    bool ex_;
    UINT adapter_ordinal_ = 0;
    D3DPRESENT_PARAMETERS params_;
    d3d9_surface* back_buffer_ = nullptr;
    // Current render target. Null only after a failed reset or while one is running; drawing,
    // clearing and setting a viewport check for that.
    d3d9_surface* target_ = nullptr;
    D3DVIEWPORT9 viewport_;
    RECT scissor_;
    bool in_scene_ = false;
    // Ordered by state number. An absent key reads as 0, so defaults other than 0 must be entered
    // in reset_states.
    std::map<DWORD, DWORD> render_states_;
    std::map<DWORD, DWORD> stage_states_[kStages];
    sampler_states samplers_[kStages];
    d3d9_texture* textures_[kStages] = {};
    float4 constants_[kConstants];
    DWORD fvf_ = 0;
    d3d9_vertex_buffer* stream_ = nullptr;
    // These stay set when the stream is unbound; DrawPrimitive checks stream_ first.
    UINT stream_offset_ = 0, stride_ = 0;
    d3d9_pixel_shader* shader_ = nullptr;
    compat::win::surface shown_;
};

// The level of detail belongs to the texture slot t, while the filter and address modes come from
// the sampler s, which may be a different index.
float4 program_env::sample(UINT t, UINT s, float u, float v) const {
    return d_.texture(t) ? sample_texture(d_.texture(t), d_.sampler(s), u, v, t < kStages ? lod[t] : 0.0f)
                         : float4{0, 0, 0, 1};
}

float4 program_env::sample_level(UINT t, UINT s, float u, float v, float level) const {
    return d_.texture(t) ? sample_texture(d_.texture(t), d_.sampler(s), u, v, level) : float4{0, 0, 0, 1};
}

// Reads one texel by integer position, with no filtering or address mode. Positions outside the
// level, missing levels and empty stages all give zero, alpha included, unlike sample(), which
// answers opaque black for an empty stage.
float4 program_env::load(UINT t, int32_t x, int32_t y, UINT level) const {
    d3d9_texture* tex = d_.texture(t);
    if (!tex || level >= tex->levels()) return {};
    d3d9_store& s = tex->level(level);
    if (x < 0 || y < 0 || static_cast<uint32_t>(x) >= s.width || static_cast<uint32_t>(y) >= s.height) return {};
    return d3d9_read_texel(s.format, s.row(static_cast<uint32_t>(y)), static_cast<uint32_t>(x));
}

bool program_env::resource_size(UINT t, UINT level, UINT& width, UINT& height) const {
    d3d9_texture* tex = d_.texture(t);
    if (!tex || level >= tex->levels()) return false;
    width = tex->level(level).width;
    height = tex->level(level).height;
    return true;
}

// The device has a single bank of constants, which appears to programs as slot 0; other slots read
// as zero.
float4 program_env::constant(UINT slot, UINT index) const { return slot == 0 ? d_.constant(index) : float4{}; }

// Gives programs direct access to a row of texels, so they can avoid a call per sample. Null means
// the row does not exist or its format has no counterpart in the list below, and the caller must
// then read another way. The pointer leads into the texture's own storage and must not be kept
// beyond the draw.
const uint8_t* program_env::texel_row(UINT t, UINT level, int32_t y, DXGI_FORMAT* format) const {
    d3d9_texture* tex = d_.texture(t);
    if (!tex || level >= tex->sample_levels()) return nullptr;
    d3d9_store& s = tex->sample_level(level);
    if (y < 0 || static_cast<uint32_t>(y) >= s.height) return nullptr;
    DXGI_FORMAT f = DXGI_FORMAT_UNKNOWN;
    switch (s.format) {
        case D3DFMT_L8: f = DXGI_FORMAT_R8_UNORM; break;
        case D3DFMT_A8L8: f = DXGI_FORMAT_R8G8_UNORM; break;
        case D3DFMT_A8R8G8B8: f = DXGI_FORMAT_B8G8R8A8_UNORM; break;
        case D3DFMT_X8R8G8B8: f = DXGI_FORMAT_B8G8R8X8_UNORM; break;
        default: return nullptr;
    }
    if (format) *format = f;
    return s.row(static_cast<uint32_t>(y));
}

// Stage s's states in the Direct3D 11 form (filter bits: 0x10 linear
// minification, 0x4 linear magnification, 0x1 linear between levels; the
// address modes have the same numbers).
bool program_env::sampler_desc(UINT s, D3D11_SAMPLER_DESC& out) const {
    if (s >= kStages) return false;
    const sampler_states& st = d_.sampler(s);
    out = {};
    // Linear for all three filters gives 0x15; linear within a level only gives 0x14.
    out.Filter = static_cast<D3D11_FILTER>((st.min == D3DTEXF_LINEAR ? 0x10 : 0) | (st.mag == D3DTEXF_LINEAR ? 0x4 : 0) |
                                           (st.mip == D3DTEXF_LINEAR ? 0x1 : 0));
    out.AddressU = static_cast<D3D11_TEXTURE_ADDRESS_MODE>(st.address_u);
    out.AddressV = static_cast<D3D11_TEXTURE_ADDRESS_MODE>(st.address_v);
    out.AddressW = D3D11_TEXTURE_ADDRESS_CLAMP;
    out.MipLODBias = 0;
    out.MinLOD = 0;
    // The largest finite float, so the description sets no upper limit on the level.
    out.MaxLOD = 3.402823466e+38f;
    return true;
}

}  // namespace

// Creates the device for one adapter and monitor pair. On success the caller owns the single
// reference, and params holds the resolved values. params must not be null, because apply_params
// reads it without a check.
HRESULT make_d3d9_device(bool ex, IDirect3D9* parent, int adapter_index, int monitor_index, HWND window,
                         DWORD behavior, D3DPRESENT_PARAMETERS* params, IDirect3DDevice9** out) {
    const machine_model m = get_machine_model();
    if (adapter_index < 0 || static_cast<size_t>(adapter_index) >= m.adapters.size()) return D3DERR_INVALIDCALL;
    auto core = std::make_shared<d3d9_core>();
    core->adapter_luid = m.adapters[static_cast<size_t>(adapter_index)].luid;
    core->profile = m.adapters[static_cast<size_t>(adapter_index)].d3d9;
    core->ex = ex;
    auto* d = new device(ex, parent, core, window, behavior);
    // The ordinal of this adapter-monitor pair, for GetDeviceCaps.
    const UINT ordinal = [&] {
        // Counts pairs in list order: if adapter 0 has two monitors, the first monitor of adapter
        // 1 is ordinal 2. An unknown monitor yields the total number of pairs.
        UINT n = 0;
        for (size_t a = 0; a < m.adapters.size(); ++a)
            for (int mon : m.adapters[a].monitors) {
                if (static_cast<int>(a) == adapter_index && mon == monitor_index) return n;
                ++n;
            }
        return n;
    }();
    d->set_adapter(ordinal);
    const HRESULT h = d->apply_params(params);
    if (h != D3D_OK) {
        // Drops the only reference, which destroys the device and gives back its hold on the
        // parent. Registration comes later, so a failed device is never listed.
        d->Release();
        return h;
    }
    register_d3d9_device(core);
    *out = d;
    return D3D_OK;
}

}  // namespace compat::gpu::detail

namespace compat::gpu {

// Number of presents that got past the window, occlusion and source rectangle checks. Returns 0
// for a null device or when no back buffer can be fetched.
uint64_t d3d9_present_count(IDirect3DDevice9* device) {
    if (!device) return 0;
    // The device is ours: its core is reachable through a child's link only,
    // so count through a probe surface.
    IDirect3DSurface9* s = nullptr;
    // GetBackBuffer has no fault point, so the probe neither uses up a scripted failure nor is
    // stopped by one. It adds a reference, which is released after the counter has been read.
    if (device->GetBackBuffer(0, 0, D3DBACKBUFFER_TYPE_MONO, &s) != D3D_OK) return 0;
    const uint64_t n = static_cast<detail::d3d9_surface*>(s)->core()->presents.load();
    s->Release();
    return n;
}

// Uses the same probe as d3d9_present_count. The back buffer exists in every device that answers,
// so one is taken off and a device with no other live objects reports 0.
int64_t d3d9_live_objects(IDirect3DDevice9* device) {
    if (!device) return 0;
    IDirect3DSurface9* s = nullptr;
    if (device->GetBackBuffer(0, 0, D3DBACKBUFFER_TYPE_MONO, &s) != D3D_OK) return 0;
    // Not counting the back buffer itself.
    const int64_t n = static_cast<detail::d3d9_surface*>(s)->core()->live.load() - 1;
    s->Release();
    return n;
}

}  // namespace compat::gpu
