// Textures and buffers in system memory, the process-wide shared-handle
// table, and mip generation.
#include <algorithm>
#include <cstring>
#include <map>

#include "compat/gpu/detail/objects.h"

namespace compat::gpu::detail {
namespace {

struct handle_table {
    std::mutex lock;
    // Weak references, so a handle does not keep its texture alive; the storage's destructor
    // removes the entry.
    std::map<uintptr_t, std::weak_ptr<texture_storage>> entries;
    // Starts above zero because a null handle means "not shared" in texture_storage and
    // GetSharedHandle.
    uintptr_t next = 0x1000;
};

handle_table& handles() {
    static auto* t = new handle_table();
    return *t;
}

// Rounds v up to a multiple of a, which must not be zero: align_up(100, 64) is 163 / 64 * 64 =
// 128.
uint32_t align_up(uint32_t v, uint32_t a) { return (v + a - 1) / a * a; }

}  // namespace

HANDLE add_shared_handle(const std::shared_ptr<texture_storage>& storage) {
    auto& t = handles();
    std::lock_guard lock(t.lock);
    const uintptr_t h = t.next;
    t.next += 4;
    t.entries[h] = storage;
    return reinterpret_cast<HANDLE>(h);
}

std::shared_ptr<texture_storage> find_shared_handle(HANDLE handle) {
    auto& t = handles();
    std::lock_guard lock(t.lock);
    auto it = t.entries.find(reinterpret_cast<uintptr_t>(handle));
    // lock() gives null when the last owner has gone but its destructor has not yet erased the
    // entry, so a dying texture is never revived.
    return it == t.entries.end() ? nullptr : it->second.lock();
}

void drop_shared_handle(HANDLE handle) {
    auto& t = handles();
    std::lock_guard lock(t.lock);
    t.entries.erase(reinterpret_cast<uintptr_t>(handle));
}

texture_storage::~texture_storage() {
    // This takes the table's lock, so the last reference to a shared storage must not be released
    // while that lock is held.
    if (shared_handle) drop_shared_handle(shared_handle);
}

// Only records the clear; no texel is written until it is settled. A later clear of the same level
// and plane simply replaces the recorded one, which makes repeated clears cheap.
void texture_storage::note_clear(uint32_t level, uint32_t plane, uint32_t width, uint32_t height, const uint8_t* texel,
                                 uint32_t texel_bytes) {
    // A pending clear of another level or plane is written first: one is kept.
    if (clear_pending() && (clear_.level != level || clear_.plane != plane)) settle_clear();
    std::lock_guard lock(clear_lock_);
    clear_.level = level;
    clear_.plane = plane;
    clear_.width = width;
    clear_.height = height;
    clear_.texel_bytes = std::min<uint32_t>(texel_bytes, sizeof clear_.texel);
    std::memcpy(clear_.texel, texel, clear_.texel_bytes);
    // Set last and with release order, so a thread that reads the flag with acquire order also
    // sees the fields written above.
    clear_pending_.store(true, std::memory_order_release);
}

// Settles the pending clear everywhere except the rectangle x0 .. x1 - 1, y0 .. y1 - 1, and then
// forgets it. Texels inside the rectangle keep their old bytes, so the caller must overwrite every
// one of them.
void texture_storage::settle_clear_outside(uint32_t level, uint32_t plane, int32_t x0, int32_t y0, int32_t x1,
                                           int32_t y1) {
    if (!clear_pending()) return;
    std::lock_guard lock(clear_lock_);
    // Checked again under the lock, because another thread may have settled the clear since the
    // unlocked test above.
    if (!clear_pending_.load(std::memory_order_relaxed)) return;
    const auto w = static_cast<int32_t>(clear_.width), h = static_cast<int32_t>(clear_.height);
    x0 = std::clamp(x0, 0, w);
    x1 = std::clamp(x1, 0, w);
    y0 = std::clamp(y0, 0, h);
    y1 = std::clamp(y1, 0, h);
    // When the rectangle is empty after clamping, or lies in another level or plane, it covers
    // nothing of the cleared area, so the whole area is filled.
    if (clear_.level != level || clear_.plane != plane || x0 >= x1 || y0 >= y1) {
        fill_clear(0, 0, w, h);
    } else {
        // Four strips surround the rectangle without overlapping: above, left, right and below.
        // For an 8 x 8 level and the rectangle (2, 2) to (6, 6) they hold 16 + 8 + 8 + 16 = 48
        // texels, leaving the 16 inside untouched.
        fill_clear(0, 0, w, y0);
        fill_clear(0, y0, x0, y1);
        fill_clear(x1, y0, w, y1);
        fill_clear(0, y1, w, h);
    }
    clear_pending_.store(false, std::memory_order_release);
}

// Swaps the first and third byte of each four-byte texel of level 0 in place. The flag is tested
// and reset under the lock, so two callers cannot both swap and thereby undo the change.
void texture_storage::settle_order() {
    std::lock_guard lock(clear_lock_);
    if (!window_order_.load(std::memory_order_relaxed)) return;
    const level& l = levels[0];
    for (uint32_t y = 0; y < l.height; ++y) {
        uint8_t* p = row(0, 0, y);
        for (uint32_t x = 0; x < l.width; ++x, p += 4) std::swap(p[0], p[2]);
    }
    window_order_.store(false, std::memory_order_release);
}

// Fills a half-open rectangle of the recorded level and plane. It takes no lock itself: the caller
// holds clear_lock_, so the recorded texel cannot change midway.
void texture_storage::fill_clear(int32_t x0, int32_t y0, int32_t x1, int32_t y1) {
    if (x0 >= x1 || y0 >= y1) return;
    const size_t n = clear_.texel_bytes, total = static_cast<size_t>(x1 - x0) * n;
    uint8_t* first = row(clear_.level, clear_.plane, static_cast<uint32_t>(y0)) + static_cast<size_t>(x0) * n;
    // One texel, then the run doubled until the row part is full; the other
    // rows copy it.
    std::memcpy(first, clear_.texel, n);
    // The copied length is capped at what is left. With 4-byte texels and a 20-byte run, the
    // copies after the first texel are 4, 8 and finally 4 bytes; source and destination never
    // overlap.
    for (size_t done = n; done < total; done *= 2) std::memcpy(first + done, first, std::min(done, total - done));
    for (int32_t y = y0 + 1; y < y1; ++y)
        std::memcpy(row(clear_.level, clear_.plane, static_cast<uint32_t>(y)) + static_cast<size_t>(x0) * n, first,
                    total);
}

// Checks the description first and allocates only once all of it is accepted, so on failure `out`
// is left as it was.
HRESULT make_texture_storage(const D3D11_TEXTURE2D_DESC& desc, std::shared_ptr<texture_storage>& out) {
    const format_info f = describe_format(desc.Format);
    if (f.block_bytes == 0 || (desc.Format == DXGI_FORMAT_R32_FLOAT && (desc.BindFlags & D3D11_BIND_RENDER_TARGET)))
        return E_INVALIDARG;
    if (desc.Width == 0 || desc.Height == 0 || desc.Width > D3D11_REQ_TEXTURE2D_U_OR_V_DIMENSION ||
        desc.Height > D3D11_REQ_TEXTURE2D_U_OR_V_DIMENSION)
        return E_INVALIDARG;
    if (desc.ArraySize == 0 || desc.ArraySize > 2048 || desc.SampleDesc.Count != 1 || desc.SampleDesc.Quality != 0)
        return E_INVALIDARG;
    if (desc.Width % f.block_width != 0) return E_INVALIDARG;
    if (f.planar && (desc.Width % 2 || desc.Height % 2)) return E_INVALIDARG;
    uint32_t full_chain = 1;
    // Counts the levels down to 1 x 1 along the longer side: 256 x 64 halves eight times, giving 9
    // levels. MipLevels 0 asks for this full chain.
    for (uint32_t m = std::max(desc.Width, desc.Height); m > 1; m >>= 1) ++full_chain;
    uint32_t levels = desc.MipLevels == 0 ? full_chain : desc.MipLevels;
    if (levels > full_chain) return E_INVALIDARG;
    if ((f.planar || f.block_width > 1) && levels != 1) return E_INVALIDARG;
    switch (desc.Usage) {
        case D3D11_USAGE_DEFAULT:
            if (desc.CPUAccessFlags) return E_INVALIDARG;
            break;
        case D3D11_USAGE_IMMUTABLE: return E_INVALIDARG;  // nothing here makes immutable textures
        case D3D11_USAGE_DYNAMIC:
            if (desc.CPUAccessFlags != D3D11_CPU_ACCESS_WRITE || levels != 1 ||
                (desc.BindFlags & (D3D11_BIND_RENDER_TARGET | D3D11_BIND_UNORDERED_ACCESS)))
                return E_INVALIDARG;
            break;
        case D3D11_USAGE_STAGING:
            if (desc.BindFlags || !(desc.CPUAccessFlags & (D3D11_CPU_ACCESS_READ | D3D11_CPU_ACCESS_WRITE)))
                return E_INVALIDARG;
            break;
        default: return E_INVALIDARG;
    }
    if (desc.MiscFlags & D3D11_RESOURCE_MISC_GENERATE_MIPS) {
        const UINT need = D3D11_BIND_RENDER_TARGET | D3D11_BIND_SHADER_RESOURCE;
        if ((desc.BindFlags & need) != need || !f.renderable) return E_INVALIDARG;
    }
    if ((desc.MiscFlags & D3D11_RESOURCE_MISC_SHARED) && desc.Usage != D3D11_USAGE_DEFAULT) return E_INVALIDARG;
    // Arrays (video-decode targets and their staging copies) have one level a
    // slice and no views: subresource k is slice k.
    if (desc.ArraySize > 1 &&
        (levels != 1 || (desc.MiscFlags & (D3D11_RESOURCE_MISC_SHARED | D3D11_RESOURCE_MISC_GENERATE_MIPS)) ||
         (desc.BindFlags & (D3D11_BIND_SHADER_RESOURCE | D3D11_BIND_RENDER_TARGET | D3D11_BIND_UNORDERED_ACCESS))))
        return E_INVALIDARG;
    auto s = std::make_shared<texture_storage>();
    s->desc = desc;
    // The resolved count replaces a requested 0, so readers of the stored description see the real
    // number of levels.
    s->desc.MipLevels = levels;
    size_t offset = 0;
    // Subresources are laid out one after another, level by level within a slice. Since arrays
    // were limited to one level above, `l` is 0 for each slice of an array.
    for (uint32_t sub = 0; sub < levels * desc.ArraySize; ++sub) {
        const uint32_t l = sub % levels;
        texture_storage::level lv;
        lv.width = std::max(1u, desc.Width >> l);
        lv.height = std::max(1u, desc.Height >> l);
        // Rows start on 64-byte boundaries, so code that assumes tight rows shows.
        lv.pitch = align_up(lv.width / f.block_width * f.block_bytes, 64);
        // A planar format keeps its second plane below the first at half the height and the same
        // pitch: a height of 480 takes 720 rows. The even sizes demanded above keep that halving
        // exact.
        const uint32_t rows = f.planar ? lv.height + lv.height / 2 : lv.height;
        lv.offset = offset;
        lv.bytes = static_cast<size_t>(lv.pitch) * rows;
        offset += lv.bytes;
        s->levels.push_back(lv);
    }
    s->bytes.assign(offset, 0);
    out = std::move(s);
    return S_OK;
}

void device_child_base::get_device(ID3D11Device** out) {
    if (!out) return;
    // The device pointer is read and its reference added under the same lock. The result can be
    // null; otherwise the caller owns one reference.
    std::lock_guard lock(core_->lock);
    *out = core_->device;
    if (*out) (*out)->AddRef();
}

HRESULT texture_object::QueryInterface(const IID& iid, void** out) {
    if (!out) return E_POINTER;
    // IUnknown is answered through the ID3D11Texture2D base, never the IDXGIResource one, because
    // COM requires the same IUnknown pointer from every query on an object.
    if (iid == IID_IUnknown || iid == IID_ID3D11Texture2D || iid == IID_ID3D11Resource ||
        iid == IID_ID3D11DeviceChild) {
        *out = static_cast<ID3D11Texture2D*>(this);
    } else if (iid == IID_IDXGIResource || iid == IID_IDXGIObject) {
        *out = static_cast<IDXGIResource*>(this);
    } else {
        *out = nullptr;
        return E_NOINTERFACE;
    }
    add_ref();
    return S_OK;
}

HRESULT texture_object::GetParent(const IID&, void** out) {
    if (out) *out = nullptr;
    return E_NOINTERFACE;
}

HRESULT texture_object::GetSharedHandle(HANDLE* out) {
    if (!out) return E_INVALIDARG;
    *out = storage_->shared_handle;
    return storage_->shared_handle ? S_OK : E_INVALIDARG;
}

HRESULT buffer_object::QueryInterface(const IID& iid, void** out) {
    if (!out) return E_POINTER;
    if (iid == IID_IUnknown || iid == IID_ID3D11Buffer || iid == IID_ID3D11Resource || iid == IID_ID3D11DeviceChild) {
        *out = static_cast<ID3D11Buffer*>(this);
        add_ref();
        return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
}

// The downcast is unchecked beyond the dimension, so the resource must be one of this device's own
// objects. It goes through ID3D11Texture2D because texture_object has more than one interface
// base. No reference is added.
texture_object* as_texture(ID3D11Resource* resource) {
    if (!resource) return nullptr;
    D3D11_RESOURCE_DIMENSION d{};
    resource->GetType(&d);
    return d == D3D11_RESOURCE_DIMENSION_TEXTURE2D ? static_cast<texture_object*>(static_cast<ID3D11Texture2D*>(resource))
                                                   : nullptr;
}

buffer_object* as_buffer(ID3D11Resource* resource) {
    if (!resource) return nullptr;
    D3D11_RESOURCE_DIMENSION d{};
    resource->GetType(&d);
    return d == D3D11_RESOURCE_DIMENSION_BUFFER ? static_cast<buffer_object*>(static_cast<ID3D11Buffer*>(resource))
                                                : nullptr;
}

// `level` counts from the view's first level, not the texture's. The second plane has half the
// width and height of the first.
void view_level_size(texture_storage& s, const view_range& v, uint32_t level, uint32_t& w, uint32_t& h) {
    const auto& l = s.levels[v.first_level + level];
    w = v.plane ? l.width / 2 : l.width;
    h = v.plane ? l.height / 2 : l.height;
}

void generate_mips(texture_storage& s, const view_range& v) {
    // Each texel of level n + 1 is the rounded mean of the 2 x 2 texels of
    // level n it covers (an odd last column or row repeats its edge).
    for (uint32_t l = v.first_level; l + 1 < v.first_level + v.levels && l + 1 < s.levels.size(); ++l) {
        const auto& src = s.levels[l];
        const auto& dst = s.levels[l + 1];
        for (uint32_t y = 0; y < dst.height; ++y) {
            // The clamp matters once a side is down to one texel: going from 4 x 1 to 2 x 1, both
            // source rows are row 0, so the mean is of two texels counted twice.
            const uint32_t y0 = std::min(2 * y, src.height - 1), y1 = std::min(2 * y + 1, src.height - 1);
            const uint8_t* r0 = s.row(l, 0, y0);
            const uint8_t* r1 = s.row(l, 0, y1);
            uint8_t* out = s.row(l + 1, 0, y);
            for (uint32_t x = 0; x < dst.width; ++x) {
                const uint32_t x0 = std::min(2 * x, src.width - 1), x1 = std::min(2 * x + 1, src.width - 1);
                const float4 a = read_texel(v.format, r0, x0), b = read_texel(v.format, r0, x1);
                const float4 c = read_texel(v.format, r1, x0), d = read_texel(v.format, r1, x1);
                float4 m;
                for (int i = 0; i < 4; ++i) m[i] = (a[i] + b[i] + c[i] + d[i]) * 0.25f;
                write_texel(v.format, out, x, m);
            }
        }
    }
}

}  // namespace compat::gpu::detail
