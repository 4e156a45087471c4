// Internal objects of the software device's Direct3D 9 face (not for use
// outside compat/gpu).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "compat/gpu/d3d9.h"
#include "compat/gpu/detail/objects.h"
#include "compat/gpu/machine_model.h"

namespace compat::gpu::detail {

enum class d3d9_state : int { ok, lost, not_reset, hung, removed };

// What outlives a Direct3D 9 device object: its children's count, its
// scripted state and its adapter. Children may be released on any thread, so
// counters, state and the device link are atomics; the rest is fixed when the
// device is created.
struct d3d9_core {
    std::atomic<int64_t> live{0};
    std::atomic<int64_t> live_default{0};  // DEFAULT-pool resources (Reset of plain devices needs none)
    std::atomic<int> state{static_cast<int>(d3d9_state::ok)};
    std::atomic<bool> mode_changed{false};
    std::atomic<uint64_t> presents{0};
    std::atomic<IDirect3DDevice9*> device{nullptr};  // null once the device is gone
    LUID adapter_luid;
    bool ex = false;
    d3d9_profile profile;
};

void register_d3d9_device(const std::shared_ptr<d3d9_core>& core);

// Bytes per texel of a plain format (0 for FOURCC and unknown formats).
uint32_t d3d9_texel_bytes(D3DFORMAT format);
bool d3d9_is_fourcc(D3DFORMAT format);
// A texel as Direct3D 9 samples it (channels r, g, b, a in 0..1).
float4 d3d9_read_texel(D3DFORMAT format, const uint8_t* row, uint32_t x);
// Writes a render-target texel (A8R8G8B8 / X8R8G8B8, alpha 255 for X8).
void d3d9_write_texel(D3DFORMAT format, uint8_t* row, uint32_t x, const float4& value);
uint32_t d3d9_pow2_ceil(uint32_t v);

// The pixels of one surface or texture level.
struct d3d9_store {
    D3DFORMAT format = D3DFMT_UNKNOWN;
    uint32_t width = 0, height = 0, pitch = 0;
    size_t bytes = 0;
    d3d9_fourcc_layout fourcc;  // bytes != 0 for FOURCC surfaces
    std::vector<uint8_t> own;
    uint8_t* data = nullptr;  // own.data() or the caller's pixels
    bool caller_pixels = false;
    bool locked = false;

    uint8_t* row(uint32_t y) { return data + static_cast<size_t>(y) * pitch; }
    // Lays out `own` (64-byte aligned rows); false when the size cannot be held.
    bool allocate();
};

// Reference count and the device link shared by every Direct3D 9 child.
class d3d9_child : public object_base {
public:
    d3d9_child(std::shared_ptr<d3d9_core> core, bool default_pool);
    ~d3d9_child() override;
    const std::shared_ptr<d3d9_core>& core() const { return core_; }
    HRESULT device(IDirect3DDevice9** out) const;

private:
    std::shared_ptr<d3d9_core> core_;
    bool default_pool_;
};

#define VGPU9_REFCOUNT                                         \
    UINT AddRef() override { return object_base::add_ref(); } \
    UINT Release() override { return object_base::release(); }

class d3d9_texture;

class d3d9_surface final : public d3d9_child, public IDirect3DSurface9 {
public:
    // A standalone surface (offscreen plain, render target, back buffer).
    // `counted`: whether it keeps a plain device from resetting (the back
    // buffer does not).
    d3d9_surface(std::shared_ptr<d3d9_core> core, std::shared_ptr<d3d9_store> store, const D3DSURFACE_DESC& desc,
                 bool lockable, bool counted = true);
    // A level of a texture (holds the texture).
    d3d9_surface(d3d9_texture* texture, UINT level);
    ~d3d9_surface() override;
    HRESULT QueryInterface(const IID& iid, void** out) override;
    VGPU9_REFCOUNT
    HRESULT GetDevice(IDirect3DDevice9** out) override { return device(out); }
    D3DRESOURCETYPE GetType() override { return D3DRTYPE_SURFACE; }
    HRESULT GetDesc(D3DSURFACE_DESC* out) override;
    HRESULT LockRect(D3DLOCKED_RECT* out, const RECT* rect, DWORD flags) override;
    HRESULT UnlockRect() override;

    d3d9_store& store() { return *store_; }
    const D3DSURFACE_DESC& desc() const { return desc_; }
    // The texture this surface is a level of (null for standalone surfaces).
    d3d9_texture* texture() const { return texture_; }
    bool render_target() const { return (desc_.Usage & D3DUSAGE_RENDERTARGET) != 0; }

private:
    std::shared_ptr<d3d9_store> store_;
    D3DSURFACE_DESC desc_;
    bool lockable_ = true;
    d3d9_texture* texture_ = nullptr;
    UINT level_ = 0;
};

class d3d9_texture final : public d3d9_child, public IDirect3DTexture9 {
public:
    d3d9_texture(std::shared_ptr<d3d9_core> core, const D3DSURFACE_DESC& desc,
                 std::vector<std::shared_ptr<d3d9_store>> levels);
    ~d3d9_texture() override;
    HRESULT QueryInterface(const IID& iid, void** out) override;
    VGPU9_REFCOUNT
    HRESULT GetDevice(IDirect3DDevice9** out) override { return device(out); }
    D3DRESOURCETYPE GetType() override { return D3DRTYPE_TEXTURE; }
    DWORD GetLevelCount() override { return static_cast<DWORD>(levels_.size()); }
    HRESULT GetLevelDesc(UINT level, D3DSURFACE_DESC* out) override;
    HRESULT GetSurfaceLevel(UINT level, IDirect3DSurface9** out) override;
    HRESULT LockRect(UINT level, D3DLOCKED_RECT* out, const RECT* rect, DWORD flags) override;
    HRESULT UnlockRect(UINT level) override;
    HRESULT AddDirtyRect(const RECT* rect) override;

    const D3DSURFACE_DESC& desc() const { return desc_; }
    D3DSURFACE_DESC level_desc(UINT level) const;
    d3d9_store& level(UINT i) { return *levels_[i]; }
    const std::shared_ptr<d3d9_store>& level_ptr(UINT i) { return levels_[i]; }
    size_t levels() const { return levels_.size(); }
    // Level 0's dirty areas (whole_dirty: all of every level).
    std::vector<RECT> dirty;
    bool whole_dirty = true;
    std::vector<RECT> updated;  // what the last UpdateTexture copied in
    bool updated_from_caller_pixels = false;  // ... out of a texture over the caller's pixels

    // AUTOGENMIPMAP: one visible level; the lower levels live here and are
    // rebuilt (2 x 2 box means) before the texture is next sampled after
    // level 0 changed.
    bool autogen() const { return (desc_.Usage & D3DUSAGE_AUTOGENMIPMAP) != 0; }
    void level0_written() { mips_stale_ = true; }
    // Levels that sampling sees: the visible ones, or level 0 with the
    // generated chain.
    size_t sample_levels() const { return autogen() ? 1 + mips_.size() : levels_.size(); }
    d3d9_store& sample_level(size_t i) { return autogen() && i > 0 ? *mips_[i - 1] : *levels_[i]; }
    // Rebuilds the generated chain when level 0 changed; false when it cannot be held.
    bool refresh_mips();

    // 9Ex DEFAULT textures made with a shared-handle out: a process-unique
    // name (from the Direct3D 11 face's table, which opens no texture by it).
    HANDLE shared_handle = nullptr;

private:
    std::vector<std::shared_ptr<d3d9_store>> mips_;
    bool mips_stale_ = true;
    D3DSURFACE_DESC desc_;
    std::vector<std::shared_ptr<d3d9_store>> levels_;
};

class d3d9_vertex_buffer final : public d3d9_child, public IDirect3DVertexBuffer9 {
public:
    d3d9_vertex_buffer(std::shared_ptr<d3d9_core> core, const D3DVERTEXBUFFER_DESC& desc)
        : d3d9_child(std::move(core), desc.Pool == D3DPOOL_DEFAULT), desc_(desc), bytes_(desc.Size) {}
    HRESULT QueryInterface(const IID& iid, void** out) override;
    VGPU9_REFCOUNT
    HRESULT GetDevice(IDirect3DDevice9** out) override { return device(out); }
    D3DRESOURCETYPE GetType() override { return D3DRTYPE_VERTEXBUFFER; }
    HRESULT Lock(UINT offset, UINT size, void** out, DWORD flags) override;
    HRESULT Unlock() override;
    HRESULT GetDesc(D3DVERTEXBUFFER_DESC* out) override {
        if (!out) return D3DERR_INVALIDCALL;
        *out = desc_;
        return D3D_OK;
    }
    const std::vector<uint8_t>& bytes() const { return bytes_; }

private:
    D3DVERTEXBUFFER_DESC desc_;
    std::vector<uint8_t> bytes_;
    bool locked_ = false;
};

class d3d9_pixel_shader final : public d3d9_child, public IDirect3DPixelShader9 {
public:
    d3d9_pixel_shader(std::shared_ptr<d3d9_core> core, const program_desc* program)
        : d3d9_child(std::move(core), false), program_(program) {}
    HRESULT QueryInterface(const IID& iid, void** out) override;
    VGPU9_REFCOUNT
    HRESULT GetDevice(IDirect3DDevice9** out) override { return device(out); }
    const program_desc* program() const { return program_; }

private:
    const program_desc* program_;
};

// The texture (or standalone surface) behind a resource pointer; null for others.
d3d9_texture* as_d3d9_texture(IDirect3DResource9* resource);
d3d9_surface* as_d3d9_surface(IDirect3DSurface9* surface);

// Converts the rectangle of a surface into A8R8G8B8 words (0xAARRGGBB), FOURCC
// surfaces with BT.601 limited range. False for formats it cannot read.
bool d3d9_read_argb(d3d9_store& s, const RECT& r, std::vector<uint32_t>& out);

// A new Direct3D 9 device.
// An event query of the device (d3d9_query.cpp).
HRESULT make_d3d9_event_query(const std::shared_ptr<d3d9_core>& core, IDirect3DQuery9** out);

HRESULT make_d3d9_device(bool ex, IDirect3D9* parent, int adapter_index, int monitor_index, HWND window,
                         DWORD behavior, D3DPRESENT_PARAMETERS* params, IDirect3DDevice9** out);

}  // namespace compat::gpu::detail
