// Direct3D 9 resources of the software device: texel formats, FOURCC surface
// layouts, surfaces, textures with their dirty areas, vertex buffers and
// pixel shaders.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "compat/gpu/detail/d3d9_objects.h"
#include "compat/gpu/formats.h"

namespace compat::gpu {

namespace {

// The sum is taken in 64 bits before rounding, so v near the 32-bit limit does not wrap: 400 with
// a = 64 gives 463 / 64 * 64 = 448. The quotient form works for any nonzero a, not only powers of
// two.
uint32_t align_up(uint64_t v, uint32_t a) { return static_cast<uint32_t>((v + a - 1) / a * a); }

}  // namespace

// Folds aliases of one byte layout onto a single code, so later code compares against one name.
// Zero means "not a FOURCC surface format"; d3d9_is_fourcc and the texel branch of d3d9_read_argb
// rest on that. YV12 stays apart from I420 because its chroma planes come in the other order.
DWORD canonical_fourcc(DWORD f) {
    switch (f) {
        case D3DFMT_YUY2: case kFourccYUYV: case kFourccYUNV: case kFourccV422: return D3DFMT_YUY2;
        case D3DFMT_UYVY: case kFourccY422: case kFourccUYNV: case kFourccHDYC: return D3DFMT_UYVY;
        case kFourccI420: case kFourccIYUV: return kFourccI420;
        case kFourccNV12: case kFourccYV12: case kFourccIMC1: case kFourccIMC2: case kFourccIMC3: case kFourccIMC4:
            return f;
        default: return 0;
    }
}

// Places the planes of a FOURCC surface in one block of memory. A refused format or size returns
// the layout before any size is set, and d3d9_store::allocate takes zero bytes as the refusal.
d3d9_fourcc_layout describe_fourcc(DWORD format, UINT width, UINT height) {
    d3d9_fourcc_layout l;
    const DWORD f = canonical_fourcc(format);
    if (!f || width == 0 || height == 0 || width > 16384 || height > 16384) return l;
    if (f == D3DFMT_YUY2 || f == D3DFMT_UYVY) {
        // Two neighbouring pixels share one U and one V, so a packed row needs an even width; an
        // odd height is fine.
        if (width % 2) return l;
        l.packed = true;
        l.pitch = align_up(uint64_t{width} * 2, 64);
        l.bytes = size_t{l.pitch} * height;
        return l;
    }
    // Planar chroma covers 2 x 2 pixels, so both sides must be even.
    if (width % 2 || height % 2) return l;
    // P is a multiple of 64 and H is even, so the halves and quarters taken below divide without
    // remainder.
    const uint32_t P = align_up(width, 64), H = height;
    const size_t rows16 = (size_t{H} + 15) / 16 * 16;
    l.pitch = P;
    switch (f) {
        case kFourccI420:
            l.u_offset = size_t{H} * P;
            // For 100 x 50, P is 128: U starts at 6400, V at 8000 after 25 rows of 64 bytes, and
            // the whole takes 9600 bytes.
            l.v_offset = size_t{H} * P * 5 / 4;
            l.chroma_pitch = P / 2;
            l.bytes = size_t{H} * P * 3 / 2;
            break;
        case kFourccYV12:
            l.v_offset = size_t{H} * P;
            l.u_offset = size_t{H} * P * 5 / 4;
            l.chroma_pitch = P / 2;
            l.bytes = size_t{H} * P * 3 / 2;
            break;
        case kFourccNV12:
            l.interleaved = true;
            // Both offsets name the one shared plane; the reader takes U from the even byte of a
            // pair and V from the byte after it.
            l.u_offset = l.v_offset = size_t{H} * P;
            l.chroma_pitch = P;
            l.bytes = size_t{H} * P * 3 / 2;
            break;
        case kFourccIMC1:
        case kFourccIMC3: {
            // The second chroma plane starts on the next 16-row boundary after
            // the first one's rows (16-row aligned chroma planes).
            const size_t first = rows16 * P, second = (rows16 + (size_t{H / 2} + 15) / 16 * 16) * P;
            // Chroma rows step by the full luma pitch although only their first half carries
            // samples. With H = 50 and P = 128 the planes start at 8192 and 12288, and the total
            // is 15488 bytes.
            l.chroma_pitch = P;
            if (f == kFourccIMC1) l.v_offset = first, l.u_offset = second;
            else l.u_offset = first, l.v_offset = second;
            l.bytes = second + size_t{H / 2} * P;
            break;
        }
        case kFourccIMC2:
        case kFourccIMC4: {
            const size_t first = rows16 * P;
            l.chroma_pitch = P;
            // The two chroma planes lie side by side: each row of P bytes holds one plane's row in
            // its left half and the other's in its right half. That is why the second offset is
            // only P / 2 further on, and why one run of H / 2 rows is enough for both.
            if (f == kFourccIMC2) l.v_offset = first, l.u_offset = first + P / 2;
            else l.u_offset = first, l.v_offset = first + P / 2;
            l.bytes = first + size_t{H / 2} * P;
            break;
        }
        default: return {};
    }
    return l;
}

namespace detail {

// Zero marks a format without a plain texel size, FOURCC codes and D24S8 among them; allocate and
// refresh_mips both refuse on it.
uint32_t d3d9_texel_bytes(D3DFORMAT f) {
    switch (f) {
        case D3DFMT_L8: case D3DFMT_A8: return 1;
        case D3DFMT_A8L8: case D3DFMT_R5G6B5: case D3DFMT_X1R5G5B5: return 2;
        case D3DFMT_R8G8B8: return 3;
        case D3DFMT_A8R8G8B8: case D3DFMT_X8R8G8B8: return 4;
        default: return 0;
    }
}

bool d3d9_is_fourcc(D3DFORMAT f) { return canonical_fourcc(f) != 0; }

// Gives 1 for 0 and 1, and 128 for 100. The bound at 2^31 ends the loop for larger values, where
// another shift would turn p into zero and never reach v.
uint32_t d3d9_pow2_ceil(uint32_t v) {
    uint32_t p = 1;
    while (p < v && p < (1u << 31)) p <<= 1;
    return p;
}

// Returns red, green, blue, alpha as 0 to 1 whatever the storage order. Formats without alpha read
// as opaque, luminance is copied to all three colours, and A8 gives black with its alpha. The
// caller must keep x inside the row, since nothing here checks it.
float4 d3d9_read_texel(D3DFORMAT f, const uint8_t* row, uint32_t x) {
    constexpr float k = 1.0f / 255.0f;
    switch (f) {
        case D3DFMT_L8: {
            const float l = row[x] * k;
            return {l, l, l, 1};
        }
        case D3DFMT_A8: return {0, 0, 0, row[x] * k};
        case D3DFMT_A8L8: {
            const float l = row[2 * x] * k;
            return {l, l, l, row[2 * x + 1] * k};
        }
        case D3DFMT_A8R8G8B8: {
            // The 32-bit value 0xAARRGGBB lies in memory low byte first, as blue, green, red,
            // alpha, hence the reversed indices.
            const uint8_t* p = row + 4 * x;
            return {p[2] * k, p[1] * k, p[0] * k, p[3] * k};
        }
        case D3DFMT_X8R8G8B8: {
            const uint8_t* p = row + 4 * x;
            return {p[2] * k, p[1] * k, p[0] * k, 1};
        }
        case D3DFMT_R8G8B8: {
            const uint8_t* p = row + 3 * x;
            return {p[2] * k, p[1] * k, p[0] * k, 1};
        }
        case D3DFMT_R5G6B5: {
            // Built from single bytes, low one first, so neither the host's byte order nor
            // alignment matters. 0xF800 gives red 31 / 31 = 1 with green and blue 0.
            const uint32_t v = row[2 * x] | (uint32_t{row[2 * x + 1]} << 8);
            return {((v >> 11) & 31) / 31.0f, ((v >> 5) & 63) / 63.0f, (v & 31) / 31.0f, 1};
        }
        case D3DFMT_X1R5G5B5: {
            const uint32_t v = row[2 * x] | (uint32_t{row[2 * x + 1]} << 8);
            return {((v >> 10) & 31) / 31.0f, ((v >> 5) & 31) / 31.0f, (v & 31) / 31.0f, 1};
        }
        default: return {};
    }
}

// Only the two 32-bit formats can be written; for others the call leaves the row as it was. The
// spare byte of X8R8G8B8 is set to 255, so raw copies of it read as opaque.
void d3d9_write_texel(D3DFORMAT f, uint8_t* row, uint32_t x, const float4& v) {
    if (f != D3DFMT_A8R8G8B8 && f != D3DFMT_X8R8G8B8) return;
    uint8_t* p = row + 4 * x;
    p[0] = unorm8(v.z);
    p[1] = unorm8(v.y);
    p[2] = unorm8(v.x);
    p[3] = f == D3DFMT_X8R8G8B8 ? 255 : unorm8(v.w);
}

// Needs format, width and height set beforehand; derives pitch and size from them and fills the
// texels with zero. On failure the old buffer and data pointer stay in place.
bool d3d9_store::allocate() {
    if (d3d9_is_fourcc(format)) {
        fourcc = describe_fourcc(format, width, height);
        if (!fourcc.bytes) return false;
        pitch = fourcc.pitch;
        bytes = fourcc.bytes;
    } else {
        const uint32_t b = d3d9_texel_bytes(format);
        if (!b || width == 0 || height == 0 || width > 16384 || height > 16384) return false;
        // Rows are padded to 64 bytes: 100 texels of R8G8B8 need 300 bytes and get a pitch of 320.
        // Walk rows by pitch, never by width times texel size.
        pitch = align_up(uint64_t{width} * b, 64);
        bytes = size_t{pitch} * height;
    }
    own.assign(bytes, 0);
    // data points into own, so whatever resizes or replaces own must set data again.
    data = own.data();
    return true;
}

d3d9_child::d3d9_child(std::shared_ptr<d3d9_core> core, bool default_pool)
    : core_(std::move(core)), default_pool_(default_pool) {
    // The parameter has been moved from by now, so the counting has to go through core_.
    // default_pool_ is kept so that the destructor takes off exactly what was added here.
    ++core_->live;
    if (default_pool_) ++core_->live_default;
}

d3d9_child::~d3d9_child() {
    --core_->live;
    if (default_pool_) --core_->live_default;
}

// Hands out the device with a reference the caller must release. The core's pointer may be null,
// in which case the caller gets null and D3DERR_INVALIDCALL.
HRESULT d3d9_child::device(IDirect3DDevice9** out) const {
    if (!out) return D3DERR_INVALIDCALL;
    *out = core_->device.load();
    if (!*out) return D3DERR_INVALIDCALL;
    (*out)->AddRef();
    return D3D_OK;
}

namespace {

// Right and bottom are exclusive, so they may equal w and h; empty and inverted rectangles fail.
// The comparison is done in 64 bits so that signed and unsigned values do not mix.
bool rect_in(const RECT& r, uint32_t w, uint32_t h) {
    return r.left >= 0 && r.top >= 0 && r.left < r.right && r.top < r.bottom &&
           static_cast<int64_t>(r.right) <= int64_t{w} && static_cast<int64_t>(r.bottom) <= int64_t{h};
}

// The shared QueryInterface: a match adds a reference before it returns, as COM expects, and a
// mismatch leaves null in *out.
template <class I>
HRESULT answer(const IID& iid, const IID& own, I* self, void** out) {
    if (!out) return E_POINTER;
    if (iid == IID_IUnknown || iid == own) {
        *out = self;
        self->AddRef();
        return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
}

// A lock's first byte: the rectangle's top-left (luma for FOURCC surfaces).
HRESULT lock_store(d3d9_store& s, D3DLOCKED_RECT* out, const RECT* rect, const char* call) {
    if (!out) return D3DERR_INVALIDCALL;
    *out = {};
    // Only failing codes stop here. S_FALSE passes on and is looked at again once the lock is
    // taken.
    const HRESULT f = fault_point(call);
    if (FAILED(f)) return f;
    // A store carries one lock at a time, even for rectangles that do not overlap.
    if (s.locked) return D3DERR_INVALIDCALL;
    RECT r{0, 0, static_cast<int32_t>(s.width), static_cast<int32_t>(s.height)};
    if (rect) {
        if (!rect_in(*rect, s.width, s.height)) return D3DERR_INVALIDCALL;
        r = *rect;
    }
    // Set only after all checks, so a refused call leaves nothing to unlock. The scripted S_FALSE
    // case comes after it: the caller sees success with null pBits and still owes an unlock.
    s.locked = true;
    out->Pitch = static_cast<int32_t>(s.pitch);
    if (f == S_FALSE) return D3D_OK;  // a scripted lock that gives no bits
    // Packed FOURCC formats take 2 bytes per pixel and planar ones 1, the luma. For A8R8G8B8 at
    // pitch 448, a rectangle starting at (10, 5) gives 5 * 448 + 10 * 4 = 2280.
    const uint32_t b = s.fourcc.bytes ? (s.fourcc.packed ? 2 : 1) : d3d9_texel_bytes(s.format);
    out->pBits = s.data + static_cast<size_t>(r.top) * s.pitch + static_cast<size_t>(r.left) * b;
    return D3D_OK;
}

}  // namespace

// With counted false, even a default-pool surface stays out of live_default, though it still
// counts as live.
d3d9_surface::d3d9_surface(std::shared_ptr<d3d9_core> core, std::shared_ptr<d3d9_store> store,
                           const D3DSURFACE_DESC& desc, bool lockable, bool counted)
    : d3d9_child(std::move(core), counted && desc.Pool == D3DPOOL_DEFAULT), store_(std::move(store)), desc_(desc),
      lockable_(lockable) {}

// A view of one texture level: it shares the level's store and holds a reference on the texture,
// so the texture outlives it. It passes false for the pool count because the texture is already
// counted itself.
d3d9_surface::d3d9_surface(d3d9_texture* texture, UINT level)
    : d3d9_child(texture->core(), false), store_(texture->level_ptr(level)), desc_(texture->level_desc(level)),
      texture_(texture), level_(level) {
    texture_->AddRef();
    lockable_ = false;
}

// Pays back the reference taken by the level constructor, which may be the texture's last.
d3d9_surface::~d3d9_surface() {
    if (texture_) texture_->Release();
}

HRESULT d3d9_surface::QueryInterface(const IID& iid, void** out) {
    return answer(iid, IID_IDirect3DSurface9, static_cast<IDirect3DSurface9*>(this), out);
}

HRESULT d3d9_surface::GetDesc(D3DSURFACE_DESC* out) {
    if (!out) return D3DERR_INVALIDCALL;
    *out = desc_;
    return D3D_OK;
}

HRESULT d3d9_surface::LockRect(D3DLOCKED_RECT* out, const RECT* rect, DWORD flags) {
    // Goes through the texture so that its rules on pool, usage and dirty areas hold for level
    // surfaces too; lockable_ is not consulted on this path.
    if (texture_) return texture_->LockRect(level_, out, rect, flags);
    if (!lockable_) {
        if (out) *out = {};
        return D3DERR_INVALIDCALL;
    }
    return lock_store(*store_, out, rect, "IDirect3DSurface9::LockRect");
}

HRESULT d3d9_surface::UnlockRect() {
    // The texture's own unlock is needed here, since it also reports writes to level 0.
    if (texture_) return texture_->UnlockRect(level_);
    if (!store_->locked) return D3DERR_INVALIDCALL;
    store_->locked = false;
    return D3D_OK;
}

d3d9_texture::d3d9_texture(std::shared_ptr<d3d9_core> core, const D3DSURFACE_DESC& desc,
                           std::vector<std::shared_ptr<d3d9_store>> levels)
    : d3d9_child(std::move(core), desc.Pool == D3DPOOL_DEFAULT), desc_(desc), levels_(std::move(levels)) {}

d3d9_texture::~d3d9_texture() {
    if (shared_handle) drop_shared_handle(shared_handle);
}

HRESULT d3d9_texture::QueryInterface(const IID& iid, void** out) {
    return answer(iid, IID_IDirect3DTexture9, static_cast<IDirect3DTexture9*>(this), out);
}

// Level must be below levels_.size(); callers check it. Format, usage and pool come from the
// texture, while type and size are those of the level.
D3DSURFACE_DESC d3d9_texture::level_desc(UINT level) const {
    D3DSURFACE_DESC d = desc_;
    d.Type = D3DRTYPE_SURFACE;
    d.Width = levels_[level]->width;
    d.Height = levels_[level]->height;
    return d;
}

HRESULT d3d9_texture::GetLevelDesc(UINT level, D3DSURFACE_DESC* out) {
    if (!out || level >= levels_.size()) return D3DERR_INVALIDCALL;
    *out = level_desc(level);
    return D3D_OK;
}

// Each call makes a new surface object, so two calls for one level give different pointers onto
// the same texels.
HRESULT d3d9_texture::GetSurfaceLevel(UINT level, IDirect3DSurface9** out) {
    if (!out) return D3DERR_INVALIDCALL;
    *out = nullptr;
    if (level >= levels_.size()) return D3DERR_INVALIDCALL;
    *out = new d3d9_surface(this, level);
    return D3D_OK;
}

HRESULT d3d9_texture::LockRect(UINT level, D3DLOCKED_RECT* out, const RECT* rect, DWORD flags) {
    // Cleared before the checks, so a refusal that never reaches lock_store also leaves no stale
    // pointer behind.
    if (out) *out = {};
    if (level >= levels_.size()) return D3DERR_INVALIDCALL;
    const bool dynamic = (desc_.Usage & D3DUSAGE_DYNAMIC) != 0;
    // Video-memory textures are written only when they are dynamic.
    if (desc_.Pool == D3DPOOL_DEFAULT && !dynamic) return D3DERR_INVALIDCALL;
    if ((flags & D3DLOCK_DISCARD) && !dynamic) return D3DERR_INVALIDCALL;
    const HRESULT h = lock_store(*levels_[level], out, rect, "IDirect3DTexture9::LockRect");
    if (h != D3D_OK) return h;
    // Dirty areas are noted at lock time and only for level 0 outside the default pool. A lock
    // without a rectangle marks the whole level; rectangles are appended as they come, duplicates
    // and overlaps included.
    if (level == 0 && desc_.Pool != D3DPOOL_DEFAULT && !(flags & (D3DLOCK_NO_DIRTY_UPDATE | D3DLOCK_READONLY))) {
        if (rect) dirty.push_back(*rect);
        else whole_dirty = true;
    }
    return D3D_OK;
}

HRESULT d3d9_texture::UnlockRect(UINT level) {
    if (level >= levels_.size() || !levels_[level]->locked) return D3DERR_INVALIDCALL;
    levels_[level]->locked = false;
    // The lock's flags are not remembered, so a read-only lock of level 0 ends up here as well.
    if (level == 0) level0_written();
    return D3D_OK;
}

// Rebuilds the generated levels on demand, and returns true at once when there is nothing to do.
// They live in mips_, apart from levels_, so GetSurfaceLevel and LockRect do not reach them.
bool d3d9_texture::refresh_mips() {
    if (!autogen() || !mips_stale_) return true;
    const uint32_t b = d3d9_texel_bytes(desc_.Format);
    if (!b) return false;
    if (mips_.empty()) {
        // Each side is halved, rounding down but not below 1, until both are 1: 5 x 3 gives 2 x 1,
        // then 1 x 1.
        for (uint32_t w = levels_[0]->width, h = levels_[0]->height; w > 1 || h > 1;) {
            w = std::max(1u, w / 2);
            h = std::max(1u, h / 2);
            auto s = std::make_shared<d3d9_store>();
            s->format = desc_.Format;
            s->width = w;
            s->height = h;
            if (!s->allocate()) {
                // A half-built chain must not stay, as the emptiness test above would take it for
                // complete next time.
                mips_.clear();
                return false;
            }
            mips_.push_back(std::move(s));
        }
    }
    // Each level from the one above: the mean of each byte over the 2 x 2
    // block (the last row or column repeated where the level above is odd-sized
    // in that direction), rounded.
    d3d9_store* above = levels_[0].get();
    for (auto& m : mips_) {
        for (uint32_t y = 0; y < m->height; ++y) {
            // The clamp takes hold when the level above is one row high, where both source rows
            // become row 0. With 5 rows above, the two rows here read rows 0 to 3.
            const uint8_t* r0 = above->row(std::min(2 * y, above->height - 1));
            const uint8_t* r1 = above->row(std::min(2 * y + 1, above->height - 1));
            uint8_t* out = m->row(y);
            for (uint32_t x = 0; x < m->width; ++x) {
                const size_t a = size_t{std::min(2 * x, above->width - 1)} * b;
                const size_t c = size_t{std::min(2 * x + 1, above->width - 1)} * b;
                // Adding 2 before the division rounds to nearest: bytes 10, 11, 12 and 14 sum to
                // 47, and 49 / 4 gives 12.
                for (uint32_t k = 0; k < b; ++k)
                    out[size_t{x} * b + k] = static_cast<uint8_t>((r0[a + k] + r0[c + k] + r1[a + k] + r1[c + k] + 2) / 4);
            }
        }
        above = m.get();
    }
    // Cleared only after the last level is filled, so a failed call is tried again next time.
    mips_stale_ = false;
    return true;
}

HRESULT d3d9_texture::AddDirtyRect(const RECT* rect) {
    if (!rect) {
        whole_dirty = true;
        return D3D_OK;
    }
    // Rectangles are in level 0 texels; one that is empty or reaches outside is refused and not
    // stored.
    if (!rect_in(*rect, levels_[0]->width, levels_[0]->height)) return D3DERR_INVALIDCALL;
    dirty.push_back(*rect);
    return D3D_OK;
}

HRESULT d3d9_vertex_buffer::QueryInterface(const IID& iid, void** out) {
    return answer(iid, IID_IDirect3DVertexBuffer9, static_cast<IDirect3DVertexBuffer9*>(this), out);
}

HRESULT d3d9_vertex_buffer::Lock(UINT offset, UINT size, void** out, DWORD flags) {
    (void)flags;
    if (!out) return D3DERR_INVALIDCALL;
    *out = nullptr;
    if (HRESULT f = fault_point("IDirect3DVertexBuffer9::Lock"); FAILED(f)) return f;
    // The offset is tested first, so the subtraction cannot wrap. In a 100-byte buffer, offset 80
    // takes a size of up to 20. A size of 0 skips the length test.
    if (locked_ || offset > bytes_.size() || (size && size > bytes_.size() - offset)) return D3DERR_INVALIDCALL;
    locked_ = true;
    *out = bytes_.data() + offset;
    return D3D_OK;
}

HRESULT d3d9_vertex_buffer::Unlock() {
    if (!locked_) return D3DERR_INVALIDCALL;
    locked_ = false;
    return D3D_OK;
}

HRESULT d3d9_pixel_shader::QueryInterface(const IID& iid, void** out) {
    return answer(iid, IID_IDirect3DPixelShader9, static_cast<IDirect3DPixelShader9*>(this), out);
}

// The type is asked before the downcast because static_cast checks nothing; the resource must be
// one made by this device. Null and other resource types give null.
d3d9_texture* as_d3d9_texture(IDirect3DResource9* resource) {
    if (!resource || resource->GetType() != D3DRTYPE_TEXTURE) return nullptr;
    return static_cast<d3d9_texture*>(static_cast<IDirect3DTexture9*>(resource));
}

// Unchecked, so the surface must be a d3d9_surface; null stays null.
d3d9_surface* as_d3d9_surface(IDirect3DSurface9* surface) { return static_cast<d3d9_surface*>(surface); }

namespace {

uint32_t argb_of(int y, int u, int v) {
    // BT.601 limited range in 6-bit fixed point: luma scaled by 1.164 x 64
    // (y x 257 x 18997 / 65536), chroma by 2.018 (held at 128/64), 0.391,
    // 0.813 and 1.596 x 64, rounded by adding half before the shift; this is
    // exactly what libyuv's I420ToARGB gives.
    const int yy = static_cast<int>((static_cast<uint32_t>(y) * 0x0101u * 18997u) >> 16) - 1192 + 32;
    // Drops the 6 fraction bits and clamps, since strong chroma pushes sums out of range. With
    // neutral chroma, y = 16 gives 31 >> 6 = 0 and y = 235 gives 16346 >> 6 = 255.
    auto q = [](int x) { return static_cast<uint32_t>(std::clamp(x >> 6, 0, 255)); };
    const int d = u - 128, e = v - 128;
    return 0xFF000000u | (q(yy + 102 * e) << 16) | (q(yy - 25 * d - 52 * e) << 8) | q(yy + 128 * d);
}

}  // namespace

// Reads a rectangle as tightly packed 0xAARRGGBB values, row j starting at j * w. A bad rectangle
// returns false with out untouched. Chroma is taken from the pixel's own block without blending
// between neighbours.
bool d3d9_read_argb(d3d9_store& s, const RECT& r, std::vector<uint32_t>& out) {
    if (!rect_in(r, s.width, s.height)) return false;
    const uint32_t w = static_cast<uint32_t>(r.right - r.left), h = static_cast<uint32_t>(r.bottom - r.top);
    out.assign(size_t{w} * h, 0);
    const DWORD f = canonical_fourcc(s.format);
    for (uint32_t j = 0; j < h; ++j) {
        const uint32_t y = static_cast<uint32_t>(r.top) + j;
        uint32_t* o = out.data() + size_t{j} * w;
        for (uint32_t i = 0; i < w; ++i) {
            const uint32_t x = static_cast<uint32_t>(r.left) + i;
            if (!f) {
                const float4 t = d3d9_read_texel(s.format, s.row(y), x);
                o[i] = (uint32_t{unorm8(t.w)} << 24) | (uint32_t{unorm8(t.x)} << 16) | (uint32_t{unorm8(t.y)} << 8) |
                       unorm8(t.z);
                continue;
            }
            const uint8_t* row = s.row(y);
            if (s.fourcc.packed) {
                // For x = 5 the pair starts at byte 8: YUY2 has Y at 10, U at 9 and V at 11, while
                // UYVY has Y at 11, U at 8 and V at 10.
                const uint8_t* g = row + (x & ~1u) * 2;  // one pair: four bytes
                const bool yuy2 = f == D3DFMT_YUY2;
                const int Y = yuy2 ? g[(x & 1) * 2] : g[(x & 1) * 2 + 1];
                const int U = yuy2 ? g[1] : g[0], V = yuy2 ? g[3] : g[2];
                o[i] = argb_of(Y, U, V);
                continue;
            }
            const int Y = row[x];
            int U, V;
            if (s.fourcc.interleaved) {
                // Clearing the low bit of x lands on the U of the pair: pixel (5, 3) reads bytes 4
                // and 5 of chroma row 1.
                const uint8_t* c = s.data + s.fourcc.u_offset + size_t{y / 2} * s.fourcc.chroma_pitch + (x & ~1u);
                U = c[0];
                V = c[1];
            } else {
                // The plane order of I420, YV12 and the IMC formats is already settled in the
                // offsets, so one formula serves them all. Pixel (5, 3) reads sample 2 of chroma
                // row 1 in each plane.
                U = s.data[s.fourcc.u_offset + size_t{y / 2} * s.fourcc.chroma_pitch + x / 2];
                V = s.data[s.fourcc.v_offset + size_t{y / 2} * s.fourcc.chroma_pitch + x / 2];
            }
            o[i] = argb_of(Y, U, V);
        }
    }
    return true;
}

}  // namespace detail
}  // namespace compat::gpu
