// Internal objects of the software device (not for use outside compat/gpu).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "compat/gpu/d3d11.h"
#include "compat/gpu/dxgi.h"
#include "compat/memory/large_block.h"
#include "compat/gpu/formats.h"
#include "compat/gpu/machine_model.h"
#include "compat/gpu/program.h"

namespace compat::gpu::detail {

std::atomic<uint64_t>& overlap_count();

// A reference holder for the device's own objects.
template <class T>
class ref {
public:
    ref() = default;
    explicit ref(T* p) : p_(p) {
        if (p_) p_->AddRef();
    }
    ref(const ref& o) : ref(o.p_) {}
    ref(ref&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
    ref& operator=(ref o) noexcept {
        std::swap(p_, o.p_);
        return *this;
    }
    ~ref() { reset(); }
    void reset() {
        if (p_) std::exchange(p_, nullptr)->Release();
    }
    static ref adopt(T* p) {
        ref r;
        r.p_ = p;
        return r;
    }
    T* get() const { return p_; }
    T* operator->() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }
    T* detach() { return std::exchange(p_, nullptr); }

private:
    T* p_ = nullptr;
};

// What outlives the device object itself: the live-object count of its
// children, its adapter and its removal state.
struct device_core {
    std::atomic<int64_t> live{0};
    // Every object made on the device and still in existence, so objects a
    // caller abandons after a driver fault stay reachable from the device.
    std::set<const void*> objects;
    std::atomic<HRESULT> removed{S_OK};
    LUID adapter_luid;
    int adapter_index = -1;
    D3D_FEATURE_LEVEL level = D3D_FEATURE_LEVEL_11_0;
    std::mutex lock;
    ID3D11Device* device = nullptr;  // null once the device is gone
};

void register_live_device(const std::shared_ptr<device_core>& core);
void remove_live_devices(const LUID* adapter, HRESULT reason);
// The live-object count of a device (children in existence).
int64_t live_children(ID3D11Device* device);

// Reference count and QueryInterface for one object with several interfaces.
class object_base {
public:
    virtual ~object_base() = default;
    UINT add_ref() { return ++count_; }
    UINT references() const { return count_.load(); }
    UINT release() {
        const UINT left = --count_;
        if (left == 0) delete this;
        return left;
    }

private:
    std::atomic<UINT> count_{1};
};

#define VGPU_REFCOUNT                                          \
    UINT AddRef() override { return object_base::add_ref(); } \
    UINT Release() override { return object_base::release(); }

class device_child_base : public object_base {
public:
    explicit device_child_base(std::shared_ptr<device_core> core) : core_(std::move(core)) {
        ++core_->live;
        std::lock_guard lock(core_->lock);
        core_->objects.insert(this);
    }
    ~device_child_base() override {
        --core_->live;
        std::lock_guard lock(core_->lock);
        core_->objects.erase(this);
    }
    const std::shared_ptr<device_core>& core() const { return core_; }
    void get_device(ID3D11Device** out);

private:
    std::shared_ptr<device_core> core_;
};

// A texture's bytes, held as whole 32-bit words so that a swap chain's
// buffer can trade its memory with a window's pixels (DXGI flip present).
class texture_bytes {
public:
    using words = std::vector<uint32_t, compat::large_allocator<uint32_t>>;
    uint8_t* data() { return reinterpret_cast<uint8_t*>(words_.data()); }
    const uint8_t* data() const { return reinterpret_cast<const uint8_t*>(words_.data()); }
    size_t size() const { return size_; }
    // `n` bytes of value `v` (the last word padded with it).
    void assign(size_t n, uint8_t v) {
        words_.assign((n + 3) / 4, uint32_t{v} * 0x01010101u);
        size_ = n;
    }
    // The memory itself, for a trade of equal sizes.
    words& memory() { return words_; }

private:
    words words_;
    size_t size_ = 0;
};

// Texture contents, shared by every texture object opened on it.
struct texture_storage {
    struct level {
        uint32_t width = 0, height = 0;  // pixels
        uint32_t pitch = 0;              // bytes per row
        size_t offset = 0;
        size_t bytes = 0;  // all rows, both planes for NV12
    };
    D3D11_TEXTURE2D_DESC desc;
    std::vector<level> levels;  // one a subresource: slice by slice, the levels of each
    // Large blocks (compat/memory/large_block.h): a window-sized target made
    // anew at every resize reuses memory already written.
    texture_bytes bytes;
    HANDLE shared_handle = nullptr;
    // Every texel of level 0 is known to have alpha 255 (B8G8R8A8_UNORM
    // storage only): set by an opaque clear, kept by draws whose program
    // writes opaque pixels unblended, dropped by every other write. A swap
    // chain whose buffer is opaque can hand its memory to the window as it
    // is (the window's pixels are always opaque). Same thread rules as `bytes`.
    bool opaque = false;
    std::atomic<int> mapped{0};  // bit per mapped level (first 31)
    ~texture_storage();

    // Clears are lazy: ClearRenderTargetView notes the encoded colour of one
    // level's plane, and the texels are written only when the storage is read
    // or drawn on. Every reader of `bytes` (map, copies, mips, views bound for
    // a draw or dispatch, present) calls settle_clear() first; a draw that
    // overwrites a rectangle of the plane calls settle_clear_outside() and
    // the clear is written only around it, so a picture covering the target
    // writes each texel once. The storage's owner thread rules apply (the
    // same as for `bytes`); the lock only keeps two readers of a shared
    // texture from settling at once.
    void note_clear(uint32_t level, uint32_t plane, uint32_t width, uint32_t height, const uint8_t* texel,
                    uint32_t texel_bytes);
    void settle_clear() {
        if (window_order_.load(std::memory_order_acquire)) settle_order();
        if (clear_pending_.load(std::memory_order_acquire)) settle_clear_outside(0, 0, 0, 0, 0, 0);
    }
    // Writes a pending clear of level/plane except in [x0, x1) x [y0, y1),
    // which the caller overwrites next; a clear of another level or plane is
    // written whole.
    void settle_clear_outside(uint32_t level, uint32_t plane, int32_t x0, int32_t y0, int32_t x1, int32_t y1);
    // The caller overwrites every texel: a pending clear is dropped unwritten.
    void drop_clear() {
        if (!clear_pending_.load(std::memory_order_acquire)) return;
        std::lock_guard lock(clear_lock_);
        clear_pending_.store(false, std::memory_order_release);
    }
    bool clear_pending() const { return clear_pending_.load(std::memory_order_acquire); }

    // A swap chain's R8G8B8A8 back buffer under a discard effect
    // (`window_target`): a draw that covers level 0 whole with opaque pixels
    // writes them in the window's form (B, G, R, 255) and notes it here, so
    // that the present hands them over without a reorder pass. Everything
    // else that reads or writes the texels goes through settle_clear(), which
    // puts them back in R, G, B, A order first; a present reads them as they
    // are. Same thread rules as the clear.
    bool window_target = false;
    bool window_order() const { return window_order_.load(std::memory_order_acquire); }
    void note_window_order() { window_order_.store(true, std::memory_order_release); }
    // The caller overwrites every texel (or hands the memory away): no reorder.
    void drop_window_order() { window_order_.store(false, std::memory_order_release); }
    // Level 0 back from the window's form to R, G, B, A (alpha stays 255).
    void settle_order();

    // Row y of a plane of a level (plane 1: the NV12 chroma rows).
    uint8_t* row(uint32_t level, uint32_t plane, uint32_t y) {
        const auto& l = levels[level];
        return bytes.data() + l.offset + static_cast<size_t>(plane ? l.height + y : y) * l.pitch;
    }

private:
    struct pending_clear {
        uint32_t level = 0, plane = 0;
        uint32_t width = 0, height = 0;  // texels of the plane
        uint32_t texel_bytes = 0;
        uint8_t texel[16] = {};
    };
    // Writes the clear's texels [x0, x1) of rows [y0, y1).
    void fill_clear(int32_t x0, int32_t y0, int32_t x1, int32_t y1);
    std::atomic<bool> clear_pending_{false};
    std::atomic<bool> window_order_{false};
    std::mutex clear_lock_;
    pending_clear clear_;
};

// Threads that shade the rows of a large quad (both faces): the machine
// model's count, or the processors available (at most 4).
unsigned row_threads();

HANDLE add_shared_handle(const std::shared_ptr<texture_storage>& storage);
std::shared_ptr<texture_storage> find_shared_handle(HANDLE handle);
void drop_shared_handle(HANDLE handle);

// Checks a description and lays the levels out; E_INVALIDARG when it cannot be made.
HRESULT make_texture_storage(const D3D11_TEXTURE2D_DESC& desc, std::shared_ptr<texture_storage>& out);

class texture_object final : public device_child_base, public ID3D11Texture2D, public IDXGIResource {
public:
    texture_object(std::shared_ptr<device_core> core, std::shared_ptr<texture_storage> storage)
        : device_child_base(std::move(core)), storage_(std::move(storage)) {}
    HRESULT QueryInterface(const IID& iid, void** out) override;
    VGPU_REFCOUNT
    void GetDevice(ID3D11Device** out) override { get_device(out); }
    void GetType(D3D11_RESOURCE_DIMENSION* out) override { *out = D3D11_RESOURCE_DIMENSION_TEXTURE2D; }
    void GetDesc(D3D11_TEXTURE2D_DESC* out) override { *out = storage_->desc; }
    HRESULT GetParent(const IID& iid, void** out) override;
    HRESULT GetSharedHandle(HANDLE* out) override;
    texture_storage& storage() { return *storage_; }
    const std::shared_ptr<texture_storage>& storage_ptr() { return storage_; }

private:
    std::shared_ptr<texture_storage> storage_;
};

class buffer_object final : public device_child_base, public ID3D11Buffer {
public:
    buffer_object(std::shared_ptr<device_core> core, const D3D11_BUFFER_DESC& desc)
        : device_child_base(std::move(core)), desc_(desc), bytes_(desc.ByteWidth) {}
    HRESULT QueryInterface(const IID& iid, void** out) override;
    VGPU_REFCOUNT
    void GetDevice(ID3D11Device** out) override { get_device(out); }
    void GetType(D3D11_RESOURCE_DIMENSION* out) override { *out = D3D11_RESOURCE_DIMENSION_BUFFER; }
    void GetDesc(D3D11_BUFFER_DESC* out) override { *out = desc_; }
    const D3D11_BUFFER_DESC& desc() const { return desc_; }
    std::vector<uint8_t>& bytes() { return bytes_; }
    bool mapped = false;

private:
    D3D11_BUFFER_DESC desc_;
    std::vector<uint8_t> bytes_;
};

// Which part of a texture a view sees.
struct view_range {
    DXGI_FORMAT format = DXGI_FORMAT_UNKNOWN;
    uint32_t plane = 0;  // 1: the NV12 chroma plane
    uint32_t first_level = 0;
    uint32_t levels = 1;
};

texture_object* as_texture(ID3D11Resource* resource);
buffer_object* as_buffer(ID3D11Resource* resource);
// Size of a level of the view (halved for the chroma plane).
void view_level_size(texture_storage& s, const view_range& v, uint32_t level, uint32_t& w, uint32_t& h);

template <class Interface, class Desc>
class view_object final : public device_child_base, public Interface {
public:
    view_object(std::shared_ptr<device_core> core, texture_object* texture, const view_range& range, const Desc& desc)
        : device_child_base(std::move(core)), texture_(texture), range_(range), desc_(desc) {}
    HRESULT QueryInterface(const IID& iid, void** out) override {
        if (!out) return E_POINTER;
        if (iid == IID_IUnknown || iid == IID_ID3D11View || iid == IID_ID3D11DeviceChild) {
            *out = static_cast<Interface*>(this);
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    VGPU_REFCOUNT
    void GetDevice(ID3D11Device** out) override { get_device(out); }
    void GetResource(ID3D11Resource** out) override {
        *out = texture_.get();
        texture_->AddRef();
    }
    void GetDesc(Desc* out) override { *out = desc_; }
    texture_object* texture() const { return texture_.get(); }
    const view_range& range() const { return range_; }

private:
    ref<texture_object> texture_;
    view_range range_;
    Desc desc_;
};

using srv_object = view_object<ID3D11ShaderResourceView, D3D11_SHADER_RESOURCE_VIEW_DESC>;
using rtv_object = view_object<ID3D11RenderTargetView, D3D11_RENDER_TARGET_VIEW_DESC>;
using uav_object = view_object<ID3D11UnorderedAccessView, D3D11_UNORDERED_ACCESS_VIEW_DESC>;

template <class Interface, class Desc>
class state_object final : public device_child_base, public Interface {
public:
    state_object(std::shared_ptr<device_core> core, const Desc& desc)
        : device_child_base(std::move(core)), desc_(desc) {}
    HRESULT QueryInterface(const IID& iid, void** out) override {
        if (!out) return E_POINTER;
        if (iid == IID_IUnknown || iid == IID_ID3D11DeviceChild) {
            *out = static_cast<Interface*>(this);
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    VGPU_REFCOUNT
    void GetDevice(ID3D11Device** out) override { get_device(out); }
    const Desc& desc() const { return desc_; }

private:
    Desc desc_;
};

using sampler_object = state_object<ID3D11SamplerState, D3D11_SAMPLER_DESC>;
using blend_object = state_object<ID3D11BlendState, D3D11_BLEND_DESC>;
using rasterizer_object = state_object<ID3D11RasterizerState, D3D11_RASTERIZER_DESC>;

// An event query: done once ended (the device finishes every call before it
// returns).
class query_object final : public device_child_base, public ID3D11Query {
public:
    query_object(std::shared_ptr<device_core> core, const D3D11_QUERY_DESC& desc)
        : device_child_base(std::move(core)), desc_(desc) {}
    HRESULT QueryInterface(const IID& iid, void** out) override {
        if (!out) return E_POINTER;
        if (iid == IID_IUnknown || iid == IID_ID3D11Query || iid == IID_ID3D11Asynchronous ||
            iid == IID_ID3D11DeviceChild) {
            *out = static_cast<ID3D11Query*>(this);
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    VGPU_REFCOUNT
    void GetDevice(ID3D11Device** out) override { get_device(out); }
    UINT GetDataSize() override { return sizeof(BOOL); }
    void GetDesc(D3D11_QUERY_DESC* out) override {
        if (out) *out = desc_;
    }
    std::atomic<bool> ended{false};

private:
    D3D11_QUERY_DESC desc_;
};

struct layout_element {
    std::string semantic;
    DXGI_FORMAT format;
    UINT slot;
    UINT offset;
};
using layout_object = state_object<ID3D11InputLayout, std::vector<layout_element>>;
using vertex_shader_object = state_object<ID3D11VertexShader, const program_desc*>;
using pixel_shader_object = state_object<ID3D11PixelShader, const program_desc*>;
using compute_shader_object = state_object<ID3D11ComputeShader, const program_desc*>;

// Box-filters level n into level n + 1 for every level the view covers.
void generate_mips(texture_storage& s, const view_range& v);

// Filtered and unfiltered reads through a shader resource view.
float4 sample_view(srv_object* view, const D3D11_SAMPLER_DESC& sampler, float u, float v, float lod);
float4 load_view(srv_object* view, int32_t x, int32_t y, uint32_t level);
// The level sample_view reads at `lod` from a view of `levels` levels and
// whether it filters there (true: linear); false when it blends two levels.
bool sample_level_choice(const D3D11_SAMPLER_DESC& sampler, uint32_t levels, float lod, uint32_t& level, bool& linear);

// Device factory for D3D11CreateDevice and the DXGI face of a device.
HRESULT create_device(int adapter_index, D3D_FEATURE_LEVEL level, ID3D11Device** device,
                      ID3D11DeviceContext** context);
ID3D11DeviceContext* make_immediate_context(ID3D11Device* device, std::shared_ptr<device_core> core);
std::shared_ptr<device_core> core_of(IUnknown* device);
// Adapter objects of the model.
HRESULT make_adapter(int index, IDXGIAdapter** out);
int adapter_index_of(IDXGIAdapter* adapter);

}  // namespace compat::gpu::detail
