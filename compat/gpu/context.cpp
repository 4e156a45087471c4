// The immediate context: bound state, Map with the usage rules, copies,
// mip generation, clears, Draw through the quad rasteriser, Dispatch.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <thread>

#include "compat/gpu/detail/objects.h"
#include "compat/gpu/raster.h"
#include "compat/gpu/detail/row_bands.h"

namespace compat::gpu::detail {

// One counter for the whole process, shared by every context. It is returned by reference, so
// call_guard can raise it and other code can read it.
std::atomic<uint64_t>& overlap_count() {
    static std::atomic<uint64_t> count{0};
    return count;
}

// A nonzero machine_row_threads() decides alone. Otherwise the processor count is held between 1
// and 4: 16 processors give 4, and the 0 that hardware_concurrency may return when it cannot tell
// gives 1.
unsigned row_threads() {
    const unsigned model = machine_row_threads();
    if (model) return model;
    return std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
}

namespace {

constexpr UINT kSlots = 16;
constexpr UINT kBuffers = 14;
// Also the number of unordered access slots: uavs_ has this size, and store and target_size check
// their slot against it.
constexpr UINT kTargets = 8;

template <class T, size_t N>
void bind_range(ref<T> (&slots)[N], UINT start, UINT count, T* const* items) {
    for (UINT i = 0; i < count && start + i < N; ++i) slots[start + i] = ref<T>(items ? items[i] : nullptr);
}

// Marks one call into the context; two at once are counted as an overlap.
class call_guard {
public:
    // fetch_add returns the count before this call, so a nonzero result means another call is
    // still inside. The guard only counts and does not block. A guarded method that called another
    // guarded one on the same thread would count as an overlap too, which is why helpers such as
    // draw_rectangle take no guard.
    explicit call_guard(std::atomic<int>& busy) : busy_(busy) {
        if (busy_.fetch_add(1) != 0) ++overlap_count();
    }
    ~call_guard() { --busy_; }

private:
    std::atomic<int>& busy_;
};

// What one shader stage has bound. The setters below give the vertex stage constant buffers only,
// the compute stage constant buffers and views, and the pixel stage all three kinds.
struct stage_bindings {
    ref<srv_object> views[kSlots];
    ref<sampler_object> samplers[kSlots];
    ref<buffer_object> constants[kBuffers];
};

srv_object* srv_cast(ID3D11ShaderResourceView* v) { return static_cast<srv_object*>(v); }

// The view of the bound state that a shader program gets while it runs. It borrows the bindings
// and the array of unordered access views, so it must not outlive the Draw or Dispatch that built
// it. The row threads of one draw share a single instance, so the derivative fields have to be set
// before shading starts and stay unchanged until it ends.
class program_env final : public shader_env {
public:
    program_env(const stage_bindings& b, uav_object* const* uavs) : b_(b), uavs_(uavs) {}

    // Mip level selection for sample(): derivatives of the coordinate input.
    bool has_derivatives = false;
    float dudx = 0, dvdx = 0, dudy = 0, dvdy = 0;

    // Scales the coordinate steps per pixel by the size of the view's first level, which gives the
    // texels crossed per pixel in x and in y; the longer one decides. With a width of 512 and
    // du/dx of 1/128 that is 4 texels, so level 2. The view in slot t must be bound, which the
    // callers check first.
    float lod_for(UINT t, float du_dx, float dv_dx, float du_dy, float dv_dy) const {
        srv_object* v = b_.views[t].get();
        uint32_t w, h;
        view_level_size(v->texture()->storage(), v->range(), 0, w, h);
        const float ax = du_dx * static_cast<float>(w), ay = dv_dx * static_cast<float>(h);
        const float bx = du_dy * static_cast<float>(w), by = dv_dy * static_cast<float>(h);
        const float rho = std::max(std::sqrt(ax * ax + ay * ay), std::sqrt(bx * bx + by * by));
        // A coordinate that does not change has no finite logarithm; -100 stands in as a finite
        // value far below level 0.
        return rho > 0 ? std::log2(rho) : -100.0f;
    }

    float4 sample(UINT t, UINT s, float u, float v) const override {
        if (t >= kSlots || s >= kSlots || !b_.views[t] || !b_.samplers[s]) return {};
        // The level comes from the derivatives of the draw's one coordinate input, whatever u and
        // v the program passes. Without derivatives, as in the vertex and compute stages, it is
        // level 0.
        const float lod = has_derivatives ? lod_for(t, dudx, dvdx, dudy, dvdy) : 0.0f;
        return sample_view(b_.views[t].get(), b_.samplers[s]->desc(), u, v, lod);
    }
    float4 sample_level(UINT t, UINT s, float u, float v, float lod) const override {
        if (t >= kSlots || s >= kSlots || !b_.views[t] || !b_.samplers[s]) return {};
        return sample_view(b_.views[t].get(), b_.samplers[s]->desc(), u, v, lod);
    }
    float4 load(UINT t, int32_t x, int32_t y, UINT level) const override {
        if (t >= kSlots) return {};
        return load_view(b_.views[t].get(), x, y, level);
    }
    bool resource_size(UINT t, UINT level, UINT& w, UINT& h) const override {
        if (t >= kSlots || !b_.views[t] || level >= b_.views[t]->range().levels) return false;
        view_level_size(b_.views[t]->texture()->storage(), b_.views[t]->range(), level, w, h);
        return true;
    }
    float4 constant(UINT slot, UINT index) const override {
        float4 out;
        if (slot >= kBuffers || !b_.constants[slot]) return out;
        const auto& bytes = b_.constants[slot]->bytes();
        const size_t at = static_cast<size_t>(index) * 16;
        // Registers are 16 bytes, and one that does not lie whole inside the buffer keeps the
        // default value: in a 40-byte buffer index 2 would need bytes 32 to 47.
        if (at + 16 <= bytes.size()) std::memcpy(&out, bytes.data() + at, 16);
        return out;
    }
    int32_t constant_int(UINT slot, UINT index, UINT component) const override {
        if (slot >= kBuffers || !b_.constants[slot] || component >= 4) return 0;
        const auto& bytes = b_.constants[slot]->bytes();
        // A register holds four 4-byte components, so index 1 with component 2 reads from byte 24.
        const size_t at = static_cast<size_t>(index) * 16 + component * 4;
        int32_t v = 0;
        if (at + 4 <= bytes.size()) std::memcpy(&v, bytes.data() + at, 4);
        return v;
    }
    void store(UINT u, int32_t x, int32_t y, const float4& value) const override {
        if (!uavs_ || u >= kTargets || !uavs_[u]) return;
        UINT w, h;
        // target_size repeats the checks made just above, so it succeeds here and w and h are set.
        target_size(u, w, h);
        // Writes outside the view are dropped. The negative tests come first because the casts
        // would turn -1 into a huge unsigned number.
        if (x < 0 || y < 0 || static_cast<UINT>(x) >= w || static_cast<UINT>(y) >= h) return;
        uav_object* view = uavs_[u];
        auto& s = view->texture()->storage();
        write_texel(view->range().format, s.row(view->range().first_level, view->range().plane, static_cast<uint32_t>(y)),
                    static_cast<uint32_t>(x), value);
    }
    bool target_size(UINT u, UINT& w, UINT& h) const override {
        if (!uavs_ || u >= kTargets || !uavs_[u]) return false;
        view_level_size(uavs_[u]->texture()->storage(), uavs_[u]->range(), 0, w, h);
        return true;
    }
    const uint8_t* texel_row(UINT t, UINT level, int32_t y, DXGI_FORMAT* format) const override {
        // `level` counts from the view's first level, not the texture's; the storage row is found
        // by adding first_level.
        if (t >= kSlots || !b_.views[t] || level >= b_.views[t]->range().levels || y < 0) return nullptr;
        srv_object* v = b_.views[t].get();
        UINT w, h;
        view_level_size(v->texture()->storage(), v->range(), level, w, h);
        if (static_cast<UINT>(y) >= h) return nullptr;
        if (format) *format = v->range().format;
        return v->texture()->storage().row(v->range().first_level + level, v->range().plane, static_cast<uint32_t>(y));
    }
    // Hands out the first row and the pitch, so a program can walk the rows itself instead of
    // calling texel_row for each one.
    bool texel_rows(UINT t, UINT level, texel_plane& out) const override {
        if (t >= kSlots || !b_.views[t] || level >= b_.views[t]->range().levels) return false;
        srv_object* v = b_.views[t].get();
        texture_storage& s = v->texture()->storage();
        view_level_size(s, v->range(), level, out.width, out.height);
        out.first = s.row(v->range().first_level + level, v->range().plane, 0);
        out.pitch = s.levels[v->range().first_level + level].pitch;
        out.format = v->range().format;
        return true;
    }
    bool sampler_desc(UINT s, D3D11_SAMPLER_DESC& out) const override {
        if (s >= kSlots || !b_.samplers[s]) return false;
        out = b_.samplers[s]->desc();
        return true;
    }
    // Works out the level of detail in the same way as sample(), so a program that reads texels
    // itself can ask which level and filter that value selects.
    bool sample_choice(UINT t, UINT s, UINT& level, bool& linear) const override {
        if (t >= kSlots || s >= kSlots || !b_.views[t] || !b_.samplers[s]) return false;
        const float lod = has_derivatives ? lod_for(t, dudx, dvdx, dudy, dvdy) : 0.0f;
        return sample_level_choice(b_.samplers[s]->desc(), b_.views[t]->range().levels, lod, level, linear);
    }

private:
    const stage_bindings& b_;
    uav_object* const* uavs_;
};

float blend_factor(D3D11_BLEND f, const float4& src, const float4& dst, int channel, bool alpha) {
    const float sa = src.w, da = dst.w;
    // For the alpha channel the colour factors mean alpha as well: SRC_COLOR yields src.w there,
    // and `channel` is not used.
    const float s = alpha ? src.w : src[channel], d = alpha ? dst.w : dst[channel];
    switch (f) {
        case D3D11_BLEND_ZERO: return 0;
        case D3D11_BLEND_ONE: return 1;
        case D3D11_BLEND_SRC_COLOR: return s;
        case D3D11_BLEND_INV_SRC_COLOR: return 1 - s;
        case D3D11_BLEND_SRC_ALPHA: return sa;
        case D3D11_BLEND_INV_SRC_ALPHA: return 1 - sa;
        case D3D11_BLEND_DEST_ALPHA: return da;
        case D3D11_BLEND_INV_DEST_ALPHA: return 1 - da;
        case D3D11_BLEND_DEST_COLOR: return d;
        case D3D11_BLEND_INV_DEST_COLOR: return 1 - d;
    }
    // A factor not listed above counts as 0, which removes its term from the blend.
    return 0;
}

float blend_op(D3D11_BLEND_OP op, float s, float d) {
    switch (op) {
        case D3D11_BLEND_OP_ADD: return s + d;
        case D3D11_BLEND_OP_SUBTRACT: return s - d;
        case D3D11_BLEND_OP_REV_SUBTRACT: return d - s;
        case D3D11_BLEND_OP_MIN: return std::min(s, d);
        case D3D11_BLEND_OP_MAX: return std::max(s, d);
    }
    return s;
}

float4 blend(const D3D11_RENDER_TARGET_BLEND_DESC& b, const float4& src_in, const float4& dst) {
    float4 src;
    // Clamping alone would let NaN through, because its comparisons are false, so it is turned
    // into 0 first.
    for (int i = 0; i < 4; ++i) src[i] = std::clamp(std::isnan(src_in[i]) ? 0.0f : src_in[i], 0.0f, 1.0f);
    float4 out;
    // Colour and alpha have separate factors and operations. With SRC_ALPHA, INV_SRC_ALPHA and
    // ADD, a source red of 1 at alpha 0.25 over a red of 0.5 gives 0.25 + 0.375 = 0.625.
    for (int c = 0; c < 3; ++c)
        out[c] = blend_op(b.BlendOp, src[c] * blend_factor(b.SrcBlend, src, dst, c, false),
                          dst[c] * blend_factor(b.DestBlend, src, dst, c, false));
    out.w = blend_op(b.BlendOpAlpha, src.w * blend_factor(b.SrcBlendAlpha, src, dst, 3, true),
                     dst.w * blend_factor(b.DestBlendAlpha, src, dst, 3, true));
    return out;
}

// The setters only record state; Draw and Dispatch read it and run the programs at once on the
// processor. Methods that touch a texture also keep its storage's bookkeeping true: a noted clear
// must be written before its texels are read or partly overwritten, `opaque` must be dropped when
// alpha may change, and the window byte order must be dropped or settled. A new method that writes
// texels has to do the same.
class context_object final : public ID3D11DeviceContext {
public:
    context_object(ID3D11Device* device, std::shared_ptr<device_core> core) : device_(device), core_(std::move(core)) {}

    HRESULT QueryInterface(const IID& iid, void** out) override {
        if (!out) return E_POINTER;
        if (iid == IID_IUnknown || iid == IID_ID3D11DeviceContext || iid == IID_ID3D11DeviceChild) {
            *out = static_cast<ID3D11DeviceContext*>(this);
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    // The immediate context lives and dies with its device.
    UINT AddRef() override { return device_->AddRef(); }
    UINT Release() override { return device_->Release(); }
    void GetDevice(ID3D11Device** out) override {
        if (!out) return;
        *out = device_;
        device_->AddRef();
    }

    HRESULT Map(ID3D11Resource* resource, UINT subresource, D3D11_MAP type, UINT, D3D11_MAPPED_SUBRESOURCE* out) override {
        call_guard g(busy_);
        // Cleared before anything can fail, so a refused Map leaves a null pData.
        if (out) *out = {};
        if (HRESULT f = fault_point("ID3D11DeviceContext::Map"); FAILED(f)) return f;
        // Removal is tested before the arguments, so on a removed device a bad call reports the
        // removal too.
        if (FAILED(core_->removed.load())) return core_->removed.load();
        if (!out) return E_INVALIDARG;
        UINT usage, cpu;
        if (texture_object* t = as_texture(resource)) {
            usage = t->storage().desc.Usage;
            cpu = t->storage().desc.CPUAccessFlags;
            if (!map_allowed(usage, cpu, type, false)) return E_INVALIDARG;
            auto& s = t->storage();
            if (subresource >= s.levels.size()) return E_INVALIDARG;
            // The caller gets a pointer straight into the bytes, so a clear still pending has to
            // be written into them before that pointer is handed out.
            s.settle_clear();
            // One bit per subresource: number 2 uses the value 4. Numbers from 30 upward share bit
            // 30, which keeps the shift inside a signed int.
            const int bit = 1 << std::min<UINT>(subresource, 30);
            // fetch_or marks the subresource and returns the old mask in one atomic step, so a
            // second Map before Unmap is refused and leaves the mask as it was.
            if (s.mapped.fetch_or(bit) & bit) return E_INVALIDARG;
            if (type != D3D11_MAP_READ) s.opaque = false;  // the caller may write any alpha
            const auto& l = s.levels[subresource];
            out->pData = s.bytes.data() + l.offset;
            out->RowPitch = l.pitch;
            out->DepthPitch = static_cast<UINT>(l.bytes);
            return S_OK;
        }
        if (buffer_object* b = as_buffer(resource)) {
            if (subresource != 0) return E_INVALIDARG;
            if (!map_allowed(b->desc().Usage, b->desc().CPUAccessFlags, type, true)) return E_INVALIDARG;
            if (b->mapped) return E_INVALIDARG;
            // Buffers have only subresource 0, so one flag does what the bit mask does for
            // textures.
            b->mapped = true;
            out->pData = b->bytes().data();
            out->RowPitch = out->DepthPitch = b->desc().ByteWidth;
            return S_OK;
        }
        return E_INVALIDARG;
    }

    static bool map_allowed(UINT usage, UINT cpu, D3D11_MAP type, bool buffer) {
        switch (usage) {
            case D3D11_USAGE_DYNAMIC:
                // Dynamic textures can only be mapped with WRITE_DISCARD; NO_OVERWRITE is for
                // buffers.
                return type == D3D11_MAP_WRITE_DISCARD || (buffer && type == D3D11_MAP_WRITE_NO_OVERWRITE);
            case D3D11_USAGE_STAGING:
                switch (type) {
                    case D3D11_MAP_READ: return cpu & D3D11_CPU_ACCESS_READ;
                    case D3D11_MAP_WRITE: return cpu & D3D11_CPU_ACCESS_WRITE;
                    // Read-write needs both access flags, so a staging resource made for reading
                    // alone refuses it.
                    case D3D11_MAP_READ_WRITE: return (cpu & D3D11_CPU_ACCESS_READ) && (cpu & D3D11_CPU_ACCESS_WRITE);
                    default: return false;
                }
            default: return false;
        }
    }

    void Unmap(ID3D11Resource* resource, UINT subresource) override {
        call_guard g(busy_);
        if (texture_object* t = as_texture(resource)) {
            // The bit has to be worked out exactly as in Map, or the subresource would stay marked
            // and refuse its next Map. Nothing is copied back, since the caller wrote into the
            // storage itself.
            if (subresource < t->storage().levels.size()) t->storage().mapped &= ~(1 << std::min<UINT>(subresource, 30));
        } else if (buffer_object* b = as_buffer(resource)) {
            b->mapped = false;
        }
    }

    static bool writable_by_gpu(UINT usage) { return usage != D3D11_USAGE_IMMUTABLE; }

    // Storage whose alpha is tracked (texture_storage::opaque), seen whole
    // through the view.
    static bool opaque_target(const texture_storage& s, const view_range& v) {
        return s.desc.Format == DXGI_FORMAT_B8G8R8A8_UNORM && v.format == DXGI_FORMAT_B8G8R8A8_UNORM;
    }
    // A draw leaves level 0 opaque: its program writes alpha 1 and the blend
    // takes the source's alpha, or alpha is not written at all.
    static bool keeps_opaque(const program_desc& ps, const D3D11_RENDER_TARGET_BLEND_DESC& bd, const view_range& v) {
        if (v.format != DXGI_FORMAT_B8G8R8A8_UNORM) return false;
        // Bit 8 of the mask is alpha. With it off the draw cannot change alpha, so a target that
        // was opaque stays so whatever the program writes.
        if (!(bd.RenderTargetWriteMask & 8)) return true;
        // With blending on, the stored alpha equals the source's only for source * 1 + destination
        // * 0.
        const bool source_alpha =
            !bd.BlendEnable || (bd.SrcBlendAlpha == D3D11_BLEND_ONE && bd.DestBlendAlpha == D3D11_BLEND_ZERO &&
                                bd.BlendOpAlpha == D3D11_BLEND_OP_ADD);
        return ps.opaque && source_alpha;
    }

    void CopyResource(ID3D11Resource* dst, ID3D11Resource* src) override {
        call_guard g(busy_);
        fault_point("ID3D11DeviceContext::CopyResource");
        if (!dst || !src || dst == src) return;
        texture_object* td = as_texture(dst);
        texture_object* ts = as_texture(src);
        if (td && ts) {
            auto& a = td->storage();
            auto& b = ts->storage();
            // The whole byte array is replaced, so size, format and level count must match, and
            // neither texture may be mapped. A copy that breaks a rule does nothing and reports
            // nothing.
            if (&a == &b || a.desc.Width != b.desc.Width || a.desc.Height != b.desc.Height ||
                a.desc.Format != b.desc.Format || a.levels.size() != b.levels.size() || !writable_by_gpu(a.desc.Usage) ||
                a.mapped.load() || b.mapped.load())
                return;
            // The source's clear must be in its bytes before they are copied. The destination's
            // pending clear is dropped instead, because the copy replaces every byte it would have
            // written.
            b.settle_clear();
            a.drop_clear();
            a.drop_window_order();
            a.bytes = b.bytes;
            a.opaque = b.opaque;
            return;
        }
        buffer_object* bd = as_buffer(dst);
        buffer_object* bs = as_buffer(src);
        if (bd && bs && bd->bytes().size() == bs->bytes().size() && !bd->mapped && !bs->mapped) bd->bytes() = bs->bytes();
    }

    void CopySubresourceRegion(ID3D11Resource* dst, UINT dst_sub, UINT x, UINT y, UINT, ID3D11Resource* src,
                               UINT src_sub, const D3D11_BOX* box) override {
        call_guard g(busy_);
        fault_point("ID3D11DeviceContext::CopySubresourceRegion");
        texture_object* td = as_texture(dst);
        texture_object* ts = as_texture(src);
        if (td && ts) {
            auto& a = td->storage();
            auto& b = ts->storage();
            if (a.desc.Format != b.desc.Format || dst_sub >= a.levels.size() || src_sub >= b.levels.size() ||
                !writable_by_gpu(a.desc.Usage))
                return;
            // The copy may cover only part of the level. A clear written later would wipe out the
            // copied texels, so it is written first.
            a.settle_clear();
            b.settle_clear();
            a.opaque = false;
            const auto& sl = b.levels[src_sub];
            const auto& dl = a.levels[dst_sub];
            D3D11_BOX r = box ? *box : D3D11_BOX{0, 0, 0, sl.width, sl.height, 1};
            r.right = std::min(r.right, sl.width);
            r.bottom = std::min(r.bottom, sl.height);
            // This must come before the unsigned subtractions below, which would wrap to huge
            // sizes for an empty box or a position beyond the level.
            if (r.left >= r.right || r.top >= r.bottom || x >= dl.width || y >= dl.height) return;
            // The size is cut to what the destination can hold: 100 texels placed at x 16 in a
            // level 64 wide become 48.
            const UINT w = std::min(r.right - r.left, dl.width - x), h = std::min(r.bottom - r.top, dl.height - y);
            const format_info f = describe_format(a.desc.Format);
            // In a planar format one sample of the second plane serves a 2 by 2 group of texels,
            // so odd positions or sizes cannot be expressed there and the whole copy is dropped.
            if (f.planar && ((r.left | r.top | x | y | w | h) & 1)) return;
            if (f.block_width == 2 && ((r.left | x | w) & 1)) return;
            // Texel positions become byte offsets by whole blocks: with two texels in a 4-byte
            // block, left 6 is byte 12.
            const size_t bx = r.left / f.block_width * f.block_bytes, dx = x / f.block_width * f.block_bytes;
            const size_t row = w / f.block_width * f.block_bytes;
            // memmove and not memcpy, because source and destination may be the same row of one
            // texture.
            for (UINT i = 0; i < h; ++i) std::memmove(a.row(dst_sub, 0, y + i) + dx, b.row(src_sub, 0, r.top + i) + bx, row);
            // The second plane has half the rows but as many bytes per row, so the offsets and the
            // row length are used again while the row numbers are halved.
            if (f.planar)
                for (UINT i = 0; i < h / 2; ++i)
                    std::memmove(a.row(dst_sub, 1, y / 2 + i) + dx, b.row(src_sub, 1, r.top / 2 + i) + bx, row);
            return;
        }
        buffer_object* bd = as_buffer(dst);
        buffer_object* bs = as_buffer(src);
        if (bd && bs && dst_sub == 0 && src_sub == 0) {
            const UINT n = static_cast<UINT>(bs->bytes().size());
            // For buffers the box is measured in bytes and x is the destination byte. From a
            // 64-byte source a box of 48 to 80 is cut to 48 to 64, which copies 16 bytes.
            const UINT left = box ? std::min(box->left, n) : 0, right = box ? std::min(box->right, n) : n;
            if (left >= right || x >= bd->bytes().size()) return;
            const size_t len = std::min<size_t>(right - left, bd->bytes().size() - x);
            std::memmove(bd->bytes().data() + x, bs->bytes().data() + left, len);
        }
    }

    void UpdateSubresource(ID3D11Resource* dst, UINT subresource, const D3D11_BOX* box, const void* data,
                           UINT row_pitch, UINT) override {
        call_guard g(busy_);
        fault_point("ID3D11DeviceContext::UpdateSubresource");
        if (!dst || !data) return;
        if (buffer_object* b = as_buffer(dst)) {
            if (b->desc().Usage != D3D11_USAGE_DEFAULT || subresource != 0) return;
            // A constant buffer can only be updated whole, so any box is refused.
            if ((b->desc().BindFlags & D3D11_BIND_CONSTANT_BUFFER) && box) return;
            const UINT n = b->desc().ByteWidth;
            const UINT left = box ? std::min(box->left, n) : 0, right = box ? std::min(box->right, n) : n;
            // `data` starts with the first byte of the box, not of the buffer: a box of 16 to 32
            // reads bytes 0 to 15 of data.
            if (left < right) std::memcpy(b->bytes().data() + left, data, right - left);
            return;
        }
        texture_object* t = as_texture(dst);
        if (!t) return;
        auto& s = t->storage();
        if (s.desc.Usage != D3D11_USAGE_DEFAULT || subresource >= s.levels.size()) return;
        const auto& l = s.levels[subresource];
        const format_info f = describe_format(s.desc.Format);
        D3D11_BOX r = box ? *box : D3D11_BOX{0, 0, 0, l.width, l.height, 1};
        r.right = std::min(r.right, l.width);
        r.bottom = std::min(r.bottom, l.height);
        if (r.left >= r.right || r.top >= r.bottom) return;
        if ((f.planar && ((r.left | r.top | r.right | r.bottom) & 1)) || (f.block_width == 2 && ((r.left | r.right) & 1)))
            return;
        const size_t row = (r.right - r.left) / f.block_width * f.block_bytes;
        const size_t dx = r.left / f.block_width * f.block_bytes;
        // A short pitch would make the source rows overlap. It does not matter for a single row,
        // whose offset is 0 times the pitch.
        if (row_pitch < row && r.bottom - r.top > 1) return;
        // Placed after the last check, so a refused update leaves the storage as it was. The box
        // may cover only part of the level, so the pending clear goes in first.
        s.settle_clear();
        s.opaque = false;
        const auto* src = static_cast<const uint8_t*>(data);
        const UINT h = r.bottom - r.top;
        for (UINT i = 0; i < h; ++i) std::memcpy(s.row(subresource, 0, r.top + i) + dx, src + size_t{i} * row_pitch, row);
        // In the caller's data the second plane follows directly after the h rows of the first:
        // with h of 4 its rows are numbers 4 and 5.
        if (f.planar)
            for (UINT i = 0; i < h / 2; ++i)
                std::memcpy(s.row(subresource, 1, r.top / 2 + i) + dx, src + size_t{h + i} * row_pitch, row);
    }

    void GenerateMips(ID3D11ShaderResourceView* view) override {
        call_guard g(busy_);
        srv_object* v = srv_cast(view);
        if (!v || !(v->texture()->storage().desc.MiscFlags & D3D11_RESOURCE_MISC_GENERATE_MIPS)) return;
        // The smaller levels are computed from stored texels, so a pending clear has to be among
        // them first.
        v->texture()->storage().settle_clear();
        generate_mips(v->texture()->storage(), v->range());
    }

    void ClearRenderTargetView(ID3D11RenderTargetView* view, const float rgba[4]) override {
        call_guard g(busy_);
        auto* v = static_cast<rtv_object*>(view);
        if (!v || !rgba) return;
        auto& s = v->texture()->storage();
        UINT w, h;
        view_level_size(s, v->range(), 0, w, h);
        const float4 c{rgba[0], rgba[1], rgba[2], rgba[3]};
        // One texel encoded; the storage writes it over the view when it is
        // next read or drawn on (and not where a draw then covers it).
        uint8_t texel[16] = {};
        write_texel(v->range().format, texel, 0, c);
        // A clear of level 0 can turn `opaque` on as well as off, while a draw can only keep it or
        // drop it. Byte 3 is alpha in B8G8R8A8, and an alpha of 1 encodes as 255. The byte is
        // looked at only once opaque_target has confirmed that format.
        if (v->range().first_level == 0) s.opaque = opaque_target(s, v->range()) && texel[3] == 255;
        s.note_clear(v->range().first_level, v->range().plane, w, h, texel,
                     describe_format(v->range().format).block_bytes);
    }

    void ClearState() override {
        call_guard g(busy_);
        layout_.reset();
        topology_ = D3D11_PRIMITIVE_TOPOLOGY_UNDEFINED;
        for (auto& v : vertex_buffers_) v = {};
        vs_.reset();
        ps_.reset();
        cs_.reset();
        vs_bind_ = {};
        ps_bind_ = {};
        cs_bind_ = {};
        for (auto& u : uavs_) u.reset();
        rasterizer_.reset();
        // With the count at 0 Draw returns early until a viewport is set again, so the old
        // rectangle left in viewport_ is not read.
        viewport_count_ = 0;
        scissor_count_ = 0;
        for (auto& t : targets_) t.reset();
        blend_.reset();
    }
    void Flush() override { call_guard g(busy_); }

    static query_object* as_query(ID3D11Asynchronous* query) {
        return query ? static_cast<query_object*>(static_cast<ID3D11Query*>(query)) : nullptr;
    }
    void Begin(ID3D11Asynchronous*) override { call_guard g(busy_); }  // event queries have no begin
    void End(ID3D11Asynchronous* query) override {
        call_guard g(busy_);
        // Draw and Dispatch finish their work before they return, so everything issued before End
        // is done by now and GetData can answer as soon as this flag is set.
        if (query_object* q = as_query(query)) q->ended = true;
    }
    HRESULT GetData(ID3D11Asynchronous* query, void* data, UINT size, UINT) override {
        call_guard g(busy_);
        // A rule answering S_FALSE keeps the query pending (a busy device).
        if (HRESULT f = fault_point("ID3D11DeviceContext::GetData"); f != S_OK) return f;
        if (FAILED(core_->removed.load())) return core_->removed.load();
        query_object* q = as_query(query);
        // A null `data` or a size of 0 is allowed and only asks whether the query is done.
        if (!q || (data && size != 0 && size < sizeof(BOOL))) return E_INVALIDARG;
        if (!q->ended) return S_FALSE;
        if (data && size) *static_cast<BOOL*>(data) = 1;
        return S_OK;
    }

    void IASetInputLayout(ID3D11InputLayout* layout) override {
        call_guard g(busy_);
        layout_ = ref<layout_object>(static_cast<layout_object*>(layout));
    }
    void IASetPrimitiveTopology(D3D11_PRIMITIVE_TOPOLOGY topology) override {
        call_guard g(busy_);
        topology_ = topology;
    }
    void IASetVertexBuffers(UINT start, UINT count, ID3D11Buffer* const* buffers, const UINT* strides,
                            const UINT* offsets) override {
        call_guard g(busy_);
        // Only the slots from start to start + count are touched, and those beyond the last are
        // ignored. A null `buffers` unbinds the range; null strides or offsets count as 0.
        for (UINT i = 0; i < count && start + i < kSlots; ++i) {
            auto& slot = vertex_buffers_[start + i];
            slot.buffer = ref<buffer_object>(buffers ? static_cast<buffer_object*>(buffers[i]) : nullptr);
            slot.stride = strides ? strides[i] : 0;
            slot.offset = offsets ? offsets[i] : 0;
        }
    }
    void VSSetShader(ID3D11VertexShader* shader, ID3D11ClassLinkage* const*, UINT) override {
        call_guard g(busy_);
        vs_ = ref<vertex_shader_object>(static_cast<vertex_shader_object*>(shader));
    }
    void VSSetConstantBuffers(UINT start, UINT count, ID3D11Buffer* const* buffers) override {
        call_guard g(busy_);
        bind_buffers(vs_bind_, start, count, buffers);
    }
    void PSSetShader(ID3D11PixelShader* shader, ID3D11ClassLinkage* const*, UINT) override {
        call_guard g(busy_);
        ps_ = ref<pixel_shader_object>(static_cast<pixel_shader_object*>(shader));
    }
    void PSSetShaderResources(UINT start, UINT count, ID3D11ShaderResourceView* const* views) override {
        call_guard g(busy_);
        fault_point("ID3D11DeviceContext::PSSetShaderResources");
        bind_views(ps_bind_, start, count, views);
    }
    void PSSetSamplers(UINT start, UINT count, ID3D11SamplerState* const* samplers) override {
        call_guard g(busy_);
        for (UINT i = 0; i < count && start + i < kSlots; ++i)
            ps_bind_.samplers[start + i] =
                ref<sampler_object>(samplers ? static_cast<sampler_object*>(samplers[i]) : nullptr);
    }
    void PSSetConstantBuffers(UINT start, UINT count, ID3D11Buffer* const* buffers) override {
        call_guard g(busy_);
        bind_buffers(ps_bind_, start, count, buffers);
    }
    void CSSetShader(ID3D11ComputeShader* shader, ID3D11ClassLinkage* const*, UINT) override {
        call_guard g(busy_);
        cs_ = ref<compute_shader_object>(static_cast<compute_shader_object*>(shader));
    }
    void CSSetShaderResources(UINT start, UINT count, ID3D11ShaderResourceView* const* views) override {
        call_guard g(busy_);
        bind_views(cs_bind_, start, count, views);
    }
    void CSSetUnorderedAccessViews(UINT start, UINT count, ID3D11UnorderedAccessView* const* views,
                                   const UINT*) override {
        call_guard g(busy_);
        for (UINT i = 0; i < count && start + i < kTargets; ++i)
            uavs_[start + i] = ref<uav_object>(views ? static_cast<uav_object*>(views[i]) : nullptr);
    }
    void CSSetConstantBuffers(UINT start, UINT count, ID3D11Buffer* const* buffers) override {
        call_guard g(busy_);
        bind_buffers(cs_bind_, start, count, buffers);
    }
    void RSSetState(ID3D11RasterizerState* state) override {
        call_guard g(busy_);
        rasterizer_ = ref<rasterizer_object>(static_cast<rasterizer_object*>(state));
    }
    void RSSetViewports(UINT count, const D3D11_VIEWPORT* viewports) override {
        call_guard g(busy_);
        // Only the first viewport is kept, whatever the count. A null array or a count of 0 leaves
        // none, and Draw then does nothing.
        viewport_count_ = viewports ? std::min<UINT>(count, 1) : 0;
        if (viewport_count_) viewport_ = viewports[0];
    }
    void RSSetScissorRects(UINT count, const D3D11_RECT* rects) override {
        call_guard g(busy_);
        // A count of 0 does not mean unlimited: with scissoring enabled, Draw draws nothing until
        // a rectangle is set.
        scissor_count_ = rects ? std::min<UINT>(count, 1) : 0;
        if (scissor_count_) scissor_ = rects[0];
    }
    void OMSetRenderTargets(UINT count, ID3D11RenderTargetView* const* views, void*) override {
        call_guard g(busy_);
        // Unlike the other range setters this one visits all slots, so targets at or beyond
        // `count` are unbound. Draw itself writes to slot 0 only.
        for (UINT i = 0; i < kTargets; ++i)
            targets_[i] = ref<rtv_object>(i < count && views ? static_cast<rtv_object*>(views[i]) : nullptr);
    }
    void OMSetBlendState(ID3D11BlendState* state, const float*, UINT) override {
        call_guard g(busy_);
        blend_ = ref<blend_object>(static_cast<blend_object*>(state));
    }

    void Draw(UINT vertex_count, UINT start_vertex) override;
    void Dispatch(UINT x, UINT y, UINT z) override;

private:
    // A strip of four vertices that forms an axis-aligned rectangle with
    // inputs linear over it: shaded row by row (span programs first), the
    // rows shared among threads. False when the strip is not such a quad.
    bool draw_rectangle(const program_desc& vs, const program_desc& ps, const std::vector<int>& feed,
                        const std::vector<float4>& outputs, size_t outs, size_t pos_index,
                        const std::vector<std::array<float, 4>>& screen, UINT vertex_count, const pixel_clip& clip,
                        const D3D11_RASTERIZER_DESC& rs, const D3D11_RENDER_TARGET_BLEND_DESC& bd,
                        program_env& ps_env, rtv_object* rt);
    static void bind_buffers(stage_bindings& b, UINT start, UINT count, ID3D11Buffer* const* buffers) {
        for (UINT i = 0; i < count && start + i < kBuffers; ++i)
            b.constants[start + i] = ref<buffer_object>(buffers ? static_cast<buffer_object*>(buffers[i]) : nullptr);
    }
    // Clears still pending on textures a stage reads are written first.
    static void settle_views(const stage_bindings& b) {
        // This happens before the programs start because they read rows directly, and the row
        // threads of one draw may read the same texture at the same time.
        for (const auto& v : b.views)
            if (v) v->texture()->storage().settle_clear();
    }
    static void bind_views(stage_bindings& b, UINT start, UINT count, ID3D11ShaderResourceView* const* views) {
        for (UINT i = 0; i < count && start + i < kSlots; ++i)
            b.views[start + i] = ref<srv_object>(views ? srv_cast(views[i]) : nullptr);
    }

    struct vertex_slot {
        ref<buffer_object> buffer;
        UINT stride = 0, offset = 0;
    };

    // Plain and uncounted: AddRef and Release pass to the device, so a reference held here would
    // be one on the device itself and would keep it from reaching zero.
    ID3D11Device* device_;
    std::shared_ptr<device_core> core_;
    std::atomic<int> busy_{0};
    ref<layout_object> layout_;
    D3D11_PRIMITIVE_TOPOLOGY topology_ = D3D11_PRIMITIVE_TOPOLOGY_UNDEFINED;
    vertex_slot vertex_buffers_[kSlots];
    ref<vertex_shader_object> vs_;
    ref<pixel_shader_object> ps_;
    ref<compute_shader_object> cs_;
    stage_bindings vs_bind_, ps_bind_, cs_bind_;
    ref<uav_object> uavs_[kTargets];
    ref<rasterizer_object> rasterizer_;
    UINT viewport_count_ = 0, scissor_count_ = 0;
    // Meaningful only while viewport_count_ is not 0; the same holds for scissor_ and its count.
    D3D11_VIEWPORT viewport_;
    D3D11_RECT scissor_;
    ref<rtv_object> targets_[kTargets];
    ref<blend_object> blend_;
    // Work space of Draw, kept between draws (a context draws on one thread
    // at a time), so drawing allocates nothing once it has its size.
    std::vector<int> draw_feed_;
    // Points into the element list of layout_, so the entries are good only within the Draw that
    // filled them.
    std::vector<const layout_element*> draw_layout_;
    // Outputs are stored vertex after vertex: output o of vertex i is at i * outs + o. The inputs
    // are those of one vertex, and draw_pin_ holds the interpolated inputs of one pixel.
    std::vector<float4> draw_outputs_, draw_inputs_, draw_pin_;
    // Per vertex: x and y in pixels, depth, and 1/w.
    std::vector<std::array<float, 4>> draw_screen_;
    std::vector<float4> rect_base_, rect_ddx_, rect_ddy_, rect_first_;
};

// Matches the stages by semantic name, runs the vertex program over the vertices, narrows the clip
// rectangle, then tries draw_rectangle and falls back to single triangles. State that is missing
// or does not match ends the draw silently, and those checks come before any texel of the target
// is written.
void context_object::Draw(UINT vertex_count, UINT start_vertex) {
    call_guard g(busy_);
    fault_point("ID3D11DeviceContext::Draw");
    if (FAILED(core_->removed.load())) return;
    if (!vs_ || !ps_ || !layout_ || viewport_count_ == 0 || vertex_count < 3) return;
    const program_desc& vs = *vs_->desc();
    const program_desc& ps = *ps_->desc();
    settle_views(vs_bind_);
    settle_views(ps_bind_);
    // The pixel stage reads the vertex stage's outputs by name, in its own order.
    std::vector<int>& feed = draw_feed_;
    feed.clear();
    // feed[i] is the vertex output that pixel input i reads. With outputs SV_POSITION, TEXCOORD
    // and inputs TEXCOORD, SV_POSITION it becomes 1, 0. An input without a matching output ends
    // the draw.
    for (const auto& in : ps.inputs) {
        auto it = std::find_if(vs.outputs.begin(), vs.outputs.end(), [&](const auto& o) { return o.semantic == in.semantic; });
        if (it == vs.outputs.end()) return;
        feed.push_back(static_cast<int>(it - vs.outputs.begin()));
    }
    auto pos_it = std::find_if(vs.outputs.begin(), vs.outputs.end(), [](const auto& o) { return o.semantic == "SV_POSITION"; });
    if (pos_it == vs.outputs.end()) return;
    const size_t pos_index = static_cast<size_t>(pos_it - vs.outputs.begin());
    // The layout's elements in the vertex program's input order (matched by name).
    std::vector<const layout_element*>& layout = draw_layout_;
    layout.clear();
    for (const auto& in : vs.inputs) {
        auto it = std::find_if(layout_->desc().begin(), layout_->desc().end(),
                               [&](const layout_element& l) { return l.semantic == in.semantic; });
        if (it == layout_->desc().end()) return;
        layout.push_back(&*it);
    }
    // Run the vertex stage.
    const size_t outs = vs.outputs.size();
    std::vector<float4>& outputs = draw_outputs_;
    // The vector is kept between draws, so every element is reset; otherwise an output the program
    // leaves unwritten would carry a value from the last draw.
    outputs.assign(static_cast<size_t>(vertex_count) * outs, float4{});
    std::vector<float4>& inputs = draw_inputs_;
    inputs.assign(layout.size(), float4{});
    program_env vs_env(vs_bind_, nullptr);
    for (UINT i = 0; i < vertex_count; ++i) {
        for (size_t e = 0; e < layout.size(); ++e) {
            const auto& el = *layout[e];
            const vertex_slot& slot = vertex_buffers_[el.slot];
            // Components the buffer does not supply keep these defaults: a two-float position
            // arrives as x, y, 0, 1.
            float4 v{0, 0, 0, 1};
            const UINT n = el.format == DXGI_FORMAT_R32G32B32A32_FLOAT ? 4
                           : el.format == DXGI_FORMAT_R32G32B32_FLOAT  ? 3
                           : el.format == DXGI_FORMAT_R32G32_FLOAT     ? 2
                                                                       : 1;
            if (!slot.buffer) return;
            // With offset 0, stride 20, start_vertex 4, i 1 and an element offset of 12 this is
            // byte 5 * 20 + 12 = 112.
            const size_t at = size_t{slot.offset} + size_t{start_vertex + i} * slot.stride + el.offset;
            // One vertex that reaches past its buffer drops the whole draw, not just its own
            // triangle.
            if (at + n * 4 > slot.buffer->bytes().size()) return;
            std::memcpy(&v, slot.buffer->bytes().data() + at, n * 4);
            inputs[e] = v;
        }
        vs.vertex(vs_env, inputs.data(), outputs.data() + i * outs);
    }
    // Render target 0 and the clip rectangle.
    rtv_object* rt = targets_[0].get();
    if (!rt) return;
    texture_storage& target = rt->texture()->storage();
    UINT tw, th;
    view_level_size(target, rt->range(), 0, tw, th);
    pixel_clip clip{0, 0, static_cast<int32_t>(tw), static_cast<int32_t>(th)};
    // A pixel belongs to the range when its centre lies in [lo, hi). With lo 10.5 and hi 20.25 the
    // bounds are 10 and 20, so pixels 10 to 19 remain, the last with its centre at 19.5.
    auto narrow = [&](float lo, float hi) {
        clip.left = std::max(clip.left, static_cast<int32_t>(std::ceil(lo - 0.5f)));
        clip.right = std::min(clip.right, static_cast<int32_t>(std::ceil(hi - 0.5f)));
    };
    narrow(viewport_.TopLeftX, viewport_.TopLeftX + viewport_.Width);
    clip.top = std::max(clip.top, static_cast<int32_t>(std::ceil(viewport_.TopLeftY - 0.5f)));
    clip.bottom = std::min(clip.bottom, static_cast<int32_t>(std::ceil(viewport_.TopLeftY + viewport_.Height - 0.5f)));
    const D3D11_RASTERIZER_DESC rs = rasterizer_ ? rasterizer_->desc() : D3D11_RASTERIZER_DESC{};
    if (rs.ScissorEnable) {
        // Scissoring without a rectangle lets nothing through.
        if (scissor_count_ == 0) return;
        clip.left = std::max(clip.left, scissor_.left);
        clip.top = std::max(clip.top, scissor_.top);
        clip.right = std::min(clip.right, scissor_.right);
        clip.bottom = std::min(clip.bottom, scissor_.bottom);
    }
    // An empty clip must leave before the next step, so that a draw without pixels does not cost
    // the target its `opaque` mark.
    if (clip.left >= clip.right || clip.top >= clip.bottom) return;
    const D3D11_RENDER_TARGET_BLEND_DESC bd = blend_ ? blend_->desc().RenderTarget[0] : D3D11_RENDER_TARGET_BLEND_DESC{};
    // The flag is only ever narrowed here: a draw may cover part of the target, so it cannot prove
    // the remaining texels opaque. Both drawing paths below rely on this one update.
    if (rt->range().first_level == 0) target.opaque = target.opaque && keeps_opaque(ps, bd, rt->range());
    program_env ps_env(ps_bind_, nullptr);
    const size_t ins = ps.inputs.size();
    std::vector<float4>& pin = draw_pin_;
    pin.assign(ins, float4{});
    // Screen positions.
    std::vector<std::array<float, 4>>& screen = draw_screen_;
    screen.assign(vertex_count, std::array<float, 4>{});
    for (UINT i = 0; i < vertex_count; ++i) {
        const float4& p = outputs[i * outs + pos_index];
        // A w of 0 is replaced by 1 so that the divisions below stay defined.
        const float w = p.w != 0 ? p.w : 1.0f;
        // Maps -1..1 onto the viewport with y turned over, since rows count downward. In a 640 by
        // 480 viewport at the origin, x 0.5 and y 0.5 with w 1 land at 480 and 120.
        screen[i] = {viewport_.TopLeftX + (p.x / w + 1.0f) * 0.5f * viewport_.Width,
                     viewport_.TopLeftY + (1.0f - p.y / w) * 0.5f * viewport_.Height,
                     viewport_.MinDepth + p.z / w * (viewport_.MaxDepth - viewport_.MinDepth), 1.0f / w};
    }
    auto triangle = [&](UINT a, UINT b, UINT c) {
        const UINT idx[3] = {a, b, c};
        float xy[3][2];
        for (int k = 0; k < 3; ++k) {
            xy[k][0] = screen[idx[k]][0];
            xy[k][1] = screen[idx[k]][1];
        }
        // Twice the signed area. Because y grows downward, a positive value means clockwise on the
        // screen: (0,0), (1,0), (0,1) gives 1. The sum is done in double so that little is lost
        // for thin triangles.
        const double area = (double{xy[1][0]} - xy[0][0]) * (double{xy[2][1]} - xy[0][1]) -
                            (double{xy[1][1]} - xy[0][1]) * (double{xy[2][0]} - xy[0][0]);
        const bool clockwise = area > 0;
        const bool front = rs.FrontCounterClockwise ? !clockwise : clockwise;
        if ((rs.CullMode == D3D11_CULL_BACK && !front) || (rs.CullMode == D3D11_CULL_FRONT && front)) return;
        // Derivatives of the coordinate input, for the mip level.
        triangle_weights tw_ = rasterise_triangle(xy, pixel_clip{0, 0, 0, 0}, [](int32_t, int32_t, double, double, double) {});
        // tw_ comes from a pass with an empty clip: it shades no pixel and serves only for how
        // much each vertex weight changes per pixel. Summing those steps times the vertices'
        // coordinates gives the four derivatives, which are constant over the triangle and so are
        // set once before shading.
        if (ps.coordinate_input >= 0 && static_cast<size_t>(ps.coordinate_input) < ins) {
            const int o = feed[static_cast<size_t>(ps.coordinate_input)];
            ps_env.has_derivatives = true;
            float d[4] = {0, 0, 0, 0};
            for (int k = 0; k < 3; ++k) {
                const float4& t = outputs[idx[k] * outs + static_cast<size_t>(o)];
                d[0] += static_cast<float>(tw_.ddx[k]) * t.x;
                d[1] += static_cast<float>(tw_.ddx[k]) * t.y;
                d[2] += static_cast<float>(tw_.ddy[k]) * t.x;
                d[3] += static_cast<float>(tw_.ddy[k]) * t.y;
            }
            ps_env.dudx = d[0];
            ps_env.dvdx = d[1];
            ps_env.dudy = d[2];
            ps_env.dvdy = d[3];
        }
        rasterise_triangle(xy, clip, [&](int32_t x, int32_t y, double w0, double w1, double w2) {
            const double w[3] = {w0, w1, w2};
            for (size_t i = 0; i < ins; ++i) {
                const int o = feed[i];
                if (static_cast<size_t>(o) == pos_index) {
                    // The position input is not interpolated like the others: the program gets the
                    // pixel centre, the depth, and 1/w in the last component.
                    pin[i] = {static_cast<float>(x) + 0.5f, static_cast<float>(y) + 0.5f,
                              static_cast<float>(w0 * screen[a][2] + w1 * screen[b][2] + w2 * screen[c][2]),
                              static_cast<float>(w0 * screen[a][3] + w1 * screen[b][3] + w2 * screen[c][3])};
                    continue;
                }
                float4 v;
                for (int comp = 0; comp < 4; ++comp) {
                    double s = 0;
                    for (int k = 0; k < 3; ++k) s += w[k] * outputs[idx[k] * outs + static_cast<size_t>(o)][comp];
                    v[comp] = static_cast<float>(s);
                }
                pin[i] = v;
            }
            float4 colour;
            ps.pixel(ps_env, pin.data(), colour);
            uint8_t* row = target.row(rt->range().first_level, rt->range().plane, static_cast<uint32_t>(y));
            // The stored texel is read only when blending needs it. The channel mask is applied in
            // the write, after blending.
            if (bd.BlendEnable) colour = blend(bd, colour, read_texel(rt->range().format, row, static_cast<uint32_t>(x)));
            write_texel(rt->range().format, row, static_cast<uint32_t>(x), colour, bd.RenderTargetWriteMask);
        });
    };
    // A true result means the quad is finished, even if it was culled or empty. On false nothing
    // has been written or settled, so the triangles below start from an untouched target.
    if (draw_rectangle(vs, ps, feed, outputs, outs, pos_index, screen, vertex_count, clip, rs, bd, ps_env, rt)) return;
    // Triangles may leave parts of the target uncovered, so a pending clear is written in full
    // before them.
    target.settle_clear();
    if (topology_ == D3D11_PRIMITIVE_TOPOLOGY_TRIANGLESTRIP) {
        for (UINT i = 0; i + 2 < vertex_count; ++i) {
            // Every second triangle swaps its first two vertices, so all turn the same way and one
            // culling rule fits them: four vertices give (0, 1, 2) and (2, 1, 3).
            if (i % 2 == 0)
                triangle(i, i + 1, i + 2);
            else
                triangle(i + 1, i, i + 2);
        }
    } else if (topology_ == D3D11_PRIMITIVE_TOPOLOGY_TRIANGLELIST) {
        // Vertices left over at the end are ignored: seven vertices make two triangles. Topologies
        // other than strip and list draw nothing.
        for (UINT i = 0; i + 2 < vertex_count; i += 3) triangle(i, i + 1, i + 2);
    }
}

bool context_object::draw_rectangle(const program_desc&, const program_desc& ps, const std::vector<int>& feed,
                                    const std::vector<float4>& outputs, size_t outs, size_t pos_index,
                                    const std::vector<std::array<float, 4>>& screen, UINT vertex_count,
                                    const pixel_clip& clip, const D3D11_RASTERIZER_DESC& rs,
                                    const D3D11_RENDER_TARGET_BLEND_DESC& bd, program_env& ps_env, rtv_object* rt) {
    if (topology_ != D3D11_PRIMITIVE_TOPOLOGY_TRIANGLESTRIP || vertex_count != 4) return false;
    int64_t sx[4], sy[4];
    for (int i = 0; i < 4; ++i) {
        // The bound keeps snapped positions and pixel numbers in range: 1e7 pixels are 2.56e9
        // steps of 1/256, hence the 64-bit integers. A 1/w of exactly 1 at each corner excludes
        // perspective, which the flat planes below could not follow.
        if (!std::isfinite(screen[i][0]) || !std::isfinite(screen[i][1]) || std::fabs(screen[i][0]) > 1e7f ||
            std::fabs(screen[i][1]) > 1e7f || screen[i][3] != 1.0f)
            return false;
        sx[i] = snap_subpixel(screen[i][0]);
        sy[i] = snap_subpixel(screen[i][1]);
    }
    // Vertices 0 and 1 share a row, 2 and 3 another; 0 and 2 share a column, 1 and 3 another.
    if (sy[0] != sy[1] || sy[2] != sy[3] || sx[0] != sx[2] || sx[1] != sx[3] || sx[0] == sx[1] || sy[0] == sy[2])
        return false;
    for (size_t o = 0; o < outs; ++o)
        for (int c = 0; c < 4; ++c) {
            const float a0 = outputs[o][c], a1 = outputs[outs + o][c], a2 = outputs[2 * outs + o][c],
                        a3 = outputs[3 * outs + o][c];
            // The fourth corner must lie on the plane through the other three: corners 0, 1, 0
            // predict 1 + 0 - 0 = 1. The tolerance grows with the size of the values, and the
            // negated test sends NaN to the triangle path.
            const float scale = 1.0f + std::max({std::fabs(a0), std::fabs(a1), std::fabs(a2), std::fabs(a3)});
            if (!(std::fabs(a3 - (a1 + a2 - a0)) <= 1e-6f * scale)) return false;
        }
    // Both triangles turn the same way; one culling test decides for the quad.
    const bool clockwise = (sx[1] - sx[0]) * (sy[2] - sy[0]) > 0;
    const bool front = rs.FrontCounterClockwise ? !clockwise : clockwise;
    // True, not false: a culled quad is finished, and returning false would only send it through
    // the triangles to be culled again.
    if ((rs.CullMode == D3D11_CULL_BACK && !front) || (rs.CullMode == D3D11_CULL_FRONT && front)) return true;
    // Pixel centres inside [left, right) x [top, bottom): the top and left edges hold them, the others not.
    auto first_centre = [](int64_t edge) { return static_cast<int32_t>(-((-(edge - 128)) >> 8)); };  // ceil((edge - 128) / 256)
    // A quad from 10.5 to 20.75 pixels has edges 2688 and 5312, which give 10 and 21, so pixels 10
    // to 20 are drawn. Two quads that share an edge neither overlap nor leave a gap, as the same
    // number ends one and begins the other.
    const int32_t x0 = std::max(clip.left, first_centre(std::min(sx[0], sx[1])));
    const int32_t x1 = std::min(clip.right, first_centre(std::max(sx[0], sx[1])));
    const int32_t y0 = std::max(clip.top, first_centre(std::min(sy[0], sy[2])));
    const int32_t y1 = std::min(clip.bottom, first_centre(std::max(sy[0], sy[2])));
    if (x0 >= x1 || y0 >= y1) return true;
    // Inputs as planes over the screen: value at vertex 0 plus the steps.
    const double vx = static_cast<double>(sx[0]) / 256, vy = static_cast<double>(sy[0]) / 256;
    // Both distances are signed. A quad given from right to left has a negative dx1, and the
    // quotients below still give the change per pixel to the right.
    const double dx1 = static_cast<double>(sx[1] - sx[0]) / 256, dy2 = static_cast<double>(sy[2] - sy[0]) / 256;
    const size_t ins = ps.inputs.size();
    std::vector<float4>& base = rect_base_;
    std::vector<float4>& ddx = rect_ddx_;
    std::vector<float4>& ddy = rect_ddy_;
    base.resize(ins);
    ddx.resize(ins);
    ddy.resize(ins);
    for (size_t i = 0; i < ins; ++i) {
        const size_t o = static_cast<size_t>(feed[i]);
        for (int c = 0; c < 4; ++c) {
            const double a0 = outputs[o][c];
            // Vertices 0 and 1 differ only in x, and 0 and 2 only in y, so each quotient is a pure
            // step: a coordinate going from 0 to 1 over 200 pixels steps by 0.005.
            ddx[i][c] = static_cast<float>((outputs[outs + o][c] - a0) / dx1);
            ddy[i][c] = static_cast<float>((outputs[2 * outs + o][c] - a0) / dy2);
            base[i][c] = static_cast<float>(a0);
        }
        // The vertex program's position is in clip space, so its plane is replaced by one in
        // pixels with the viewport's depth. The last component is 1 because the corners were
        // checked to have a 1/w of 1.
        if (o == pos_index) {
            const double dz = (screen[1][2] - screen[0][2]) / dx1, dzy = (screen[2][2] - screen[0][2]) / dy2;
            base[i] = {0, 0, screen[0][2], 1};
            ddx[i] = {1, 0, static_cast<float>(dz), 0};
            ddy[i] = {0, 1, static_cast<float>(dzy), 0};
        }
    }
    // One set of derivatives holds for the whole rectangle. It is stored now because the row
    // threads will read ps_env together.
    if (ps.coordinate_input >= 0 && static_cast<size_t>(ps.coordinate_input) < ins) {
        const size_t t = static_cast<size_t>(ps.coordinate_input);
        ps_env.has_derivatives = true;
        ps_env.dudx = ddx[t].x;
        ps_env.dvdx = ddx[t].y;
        ps_env.dudy = ddy[t].x;
        ps_env.dvdy = ddy[t].y;
    }
    texture_storage& target = rt->texture()->storage();
    const view_range range = rt->range();
    // When all four channels are written without blending, the old texels in the rectangle do not
    // matter, which allows the shortcuts below.
    const bool whole_writes = !bd.BlendEnable && (bd.RenderTargetWriteMask & 0xF) == 0xF;
    // A swap chain's R8G8B8A8 buffer covered whole by opaque pixels is
    // written in the window's form (B, G, R, 255), the bytes the present's
    // reorder would make of them.
    const bool window_form =
        whole_writes && ps.opaque && target.window_target && target.desc.Format == DXGI_FORMAT_R8G8B8A8_UNORM &&
        range.format == DXGI_FORMAT_R8G8B8A8_UNORM && range.first_level == 0 && range.plane == 0 &&
        target.levels.size() == 1 && x0 == 0 && y0 == 0 && static_cast<uint32_t>(x1) == target.levels[0].width &&
        static_cast<uint32_t>(y1) == target.levels[0].height;
    // Rows are still addressed through the view's own format. That works in the window's form too,
    // because both formats take four bytes per texel.
    const DXGI_FORMAT row_format = window_form ? DXGI_FORMAT_B8G8R8A8_UNORM : range.format;
    if (window_form) target.drop_window_order();  // every texel is written again
    // Every pixel of the rectangle is written whole: a pending clear is
    // needed only around it (texels left in the window's form are put back
    // in order first).
    if (whole_writes) {
        if (target.window_order()) target.settle_order();
        target.settle_clear_outside(range.first_level, range.plane, x0, y0, x1, y1);
    } else {
        // Blending or a channel mask mixes with what is already stored, so the cleared texels must
        // be there under the rectangle as well.
        target.settle_clear();
    }
    // A span program gets a pointer into the row and no blend state or channel mask, so it is used
    // only when pixels are written whole. machine_pixel_by_pixel() turns spans off.
    const bool spans = ps.span && whole_writes && !machine_pixel_by_pixel();
    const format_info f = describe_format(range.format);
    // The span program's set-up for every row of this draw, made once from
    // the first row's span.
    span_plan plan;
    bool planned = false;
    // The inputs at the first pixel centre of row y, and the span of row y.
    auto row_inputs = [&](int32_t y, std::vector<float4>& start) {
        // The distance from vertex 0 to the centre of the row's first pixel. Each row is worked
        // out from the vertex rather than from the row before, so errors do not add up and a
        // thread can begin at any row.
        const double px = x0 + 0.5 - vx, py = y + 0.5 - vy;
        for (size_t i = 0; i < ins; ++i) {
            for (int c = 0; c < 4; ++c) start[i][c] = static_cast<float>(base[i][c] + ddx[i][c] * px + ddy[i][c] * py);
            if (static_cast<size_t>(feed[i]) == pos_index) start[i] = {x0 + 0.5f, y + 0.5f, start[i].z, 1};
        }
    };
    auto row_span = [&](int32_t y, const std::vector<float4>& start) {
        pixel_span span;
        span.x = x0;
        span.y = y;
        span.count = x1 - x0;
        span.start = start.data();
        span.step = ddx.data();
        span.out = target.row(range.first_level, range.plane, static_cast<uint32_t>(y)) +
                   static_cast<size_t>(x0) * f.block_bytes;
        span.format = row_format;
        // Without a successful span_prepare the plan stays null, and the span program has to do
        // without one.
        span.plan = planned ? &plan : nullptr;
        return span;
    };
    // Runs on the calling thread before the rows are shared out, so every band finds the finished
    // plan and none of them changes it.
    if (spans && ps.span_prepare) {
        std::vector<float4>& first = rect_first_;
        first.resize(ins);
        row_inputs(y0, first);
        planned = ps.span_prepare(ps_env, row_span(y0, first), plan);
    }
    // Shades the rows from `from` up to but not including `to`. Bands can run at the same time, so
    // everything captured from outside is only read, apart from the target, where each band writes
    // its own rows.
    auto rows = [&](int32_t from, int32_t to) {
        // Each row thread's own interpolants, kept between draws.
        thread_local std::vector<float4> start, pin;
        // These vectors outlast the draw on their thread and may still have the size of a program
        // with a different number of inputs.
        start.resize(ins);
        pin.resize(ins);
        for (int32_t y = from; y < to; ++y) {
            row_inputs(y, start);
            uint8_t* row = target.row(range.first_level, range.plane, static_cast<uint32_t>(y));
            // A span program that returns false declines this row, which is then shaded pixel by
            // pixel from the same start values.
            if (spans && ps.span(ps_env, row_span(y, start))) continue;
            for (int32_t x = x0; x < x1; ++x) {
                // Each pixel is reached from the row's start in one multiplication, so rounding
                // does not build up along the row.
                const float k = static_cast<float>(x - x0);
                for (size_t i = 0; i < ins; ++i)
                    for (int c = 0; c < 4; ++c) pin[i][c] = start[i][c] + ddx[i][c] * k;
                for (size_t i = 0; i < ins; ++i)
                    if (static_cast<size_t>(feed[i]) == pos_index) pin[i] = {x + 0.5f, y + 0.5f, start[i].z, 1};
                float4 colour;
                ps.pixel(ps_env, pin.data(), colour);
                if (bd.BlendEnable) colour = blend(bd, colour, read_texel(range.format, row, static_cast<uint32_t>(x)));
                write_texel(row_format, row, static_cast<uint32_t>(x), colour, bd.RenderTargetWriteMask);
            }
        }
    };
    // Rows shared among the row helpers for large quads.
    const int64_t pixels = int64_t{x1 - x0} * (y1 - y0);
    // The limit is the area of a 256 by 256 quad: 200 by 100 is 20,000 pixels and runs as one
    // band, while 1920 by 1080 is 2,073,600 and is divided by row_threads().
    run_row_bands(y0, y1, pixels >= 65536 ? row_threads() : 1, rows);
    // Set only once all rows are written in B, G, R order; later readers of the storage depend on
    // this mark to interpret its bytes.
    if (window_form) target.note_window_order();
    return true;
}

void context_object::Dispatch(UINT x, UINT y, UINT z) {
    call_guard g(busy_);
    fault_point("ID3D11DeviceContext::Dispatch");
    if (FAILED(core_->removed.load()) || !cs_) return;
    // Direct3D 11 allows at most 65535 groups per dimension; a larger request runs nothing at all.
    if (x > 65535 || y > 65535 || z > 65535) return;
    // The programs receive plain pointers, and uavs_ goes on holding the views while they run.
    uav_object* uavs[kTargets];
    for (UINT i = 0; i < kTargets; ++i) uavs[i] = uavs_[i].get();
    settle_views(cs_bind_);
    for (uav_object* u : uavs)
        if (u) {
            // A program may write any texel with any alpha, so the clear must be in place
            // beforehand and the opaque mark is given up without looking at what is written.
            u->texture()->storage().settle_clear();
            u->texture()->storage().opaque = false;
        }
    program_env env(cs_bind_, uavs);
    const program_desc& cs = *cs_->desc();
    // One call per group, in order on this thread with x running fastest, so a later group sees
    // what earlier ones stored. A count of 0 in any dimension runs nothing.
    for (UINT k = 0; k < z; ++k)
        for (UINT j = 0; j < y; ++j)
            for (UINT i = 0; i < x; ++i) cs.compute(env, i, j, k);
}

}  // namespace

// The caller owns the result and has to end it with destroy_immediate_context: Release on the
// context only lowers the device's count and does not delete this object.
ID3D11DeviceContext* make_immediate_context(ID3D11Device* device, std::shared_ptr<device_core> core) {
    return new context_object(device, std::move(core));
}

// The cast back to the concrete type makes delete run the destructor that drops the bound objects;
// the pointer must have come from make_immediate_context.
void destroy_immediate_context(ID3D11DeviceContext* context) { delete static_cast<context_object*>(context); }

}  // namespace compat::gpu::detail
