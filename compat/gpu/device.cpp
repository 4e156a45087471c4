// The device: creation of resources, views, states and shaders, shared
// resources, and D3D11CreateDevice over the machine model's adapters.
#include <algorithm>
#include <cstring>

#include "compat/gpu/detail/objects.h"

namespace compat::gpu::detail {
namespace {

// Holds weak references, so being listed here does not keep a core alive after its last user has
// gone.
struct live_devices {
    std::mutex lock;
    std::vector<std::weak_ptr<device_core>> cores;
};

// The list is allocated once and not freed, so it stays usable while other static objects are
// being destroyed at exit.
live_devices& devices() {
    static auto* d = new live_devices();
    return *d;
}

// Ends a create call that has passed its checks. The object's first reference goes to the caller,
// or is dropped at once when out is null, which destroys the object and reports S_FALSE.
template <class T>
HRESULT hand_out(T* object, T** out) {
    if (!out) {
        object->Release();
        return S_FALSE;  // valid parameters, nothing asked for
    }
    *out = object;
    return S_OK;
}

// The device and its DXGI face in one object with one reference count. State that other objects
// need sits in the shared core_, which is passed to the objects created here; the immediate
// context belongs to the device itself.
class device_object final : public object_base, public ID3D11Device, public IDXGIDevice {
public:
    explicit device_object(std::shared_ptr<device_core> core) : core_(std::move(core)) {
        core_->device = static_cast<ID3D11Device*>(this);
        context_ = make_immediate_context(static_cast<ID3D11Device*>(this), core_);
    }
    ~device_object() override {
        // Clearing the state unbinds what the context still holds, and this has to happen while
        // the context exists.
        context_->ClearState();
        delete_context();
        std::lock_guard lock(core_->lock);
        // The core is shared and can outlive the device, so its raw back pointer is cleared under
        // the core's lock.
        core_->device = nullptr;
    }

    // The two interface bases have different addresses, so each id needs its own cast. IUnknown
    // goes through the ID3D11Device base every time, because COM callers compare IUnknown pointers
    // to tell whether two interfaces belong to one object.
    HRESULT QueryInterface(const IID& iid, void** out) override {
        if (!out) return E_POINTER;
        if (iid == IID_IUnknown || iid == IID_ID3D11Device)
            *out = static_cast<ID3D11Device*>(this);
        else if (iid == IID_IDXGIDevice || iid == IID_IDXGIObject)
            *out = static_cast<IDXGIDevice*>(this);
        else {
            *out = nullptr;
            return E_NOINTERFACE;
        }
        add_ref();
        return S_OK;
    }
    VGPU_REFCOUNT

    HRESULT removed() const { return core_->removed.load(); }

    HRESULT CreateBuffer(const D3D11_BUFFER_DESC* desc, const D3D11_SUBRESOURCE_DATA* initial,
                         ID3D11Buffer** out) override {
        // Cleared before the first check, so a failed call leaves the caller with null and not a
        // stale pointer. The other create methods do the same.
        if (out) *out = nullptr;
        // A failing result from fault_point is returned unchanged, ahead of the removal and
        // argument checks.
        if (HRESULT f = fault_point("ID3D11Device::CreateBuffer"); FAILED(f)) return f;
        if (FAILED(removed())) return removed();
        // The upper limit is 128 * 1,048,576 = 134,217,728 bytes; a buffer of exactly that size is
        // still accepted.
        if (!desc || desc->ByteWidth == 0 || desc->ByteWidth > (128u << 20)) return E_INVALIDARG;
        // Shaders read constant buffers in 16-byte registers, so a size of 20 is refused and 32
        // passes.
        if ((desc->BindFlags & D3D11_BIND_CONSTANT_BUFFER) && desc->ByteWidth % 16) return E_INVALIDARG;
        if (desc->Usage == D3D11_USAGE_DEFAULT && desc->CPUAccessFlags) return E_INVALIDARG;
        if (desc->Usage == D3D11_USAGE_DYNAMIC && desc->CPUAccessFlags != D3D11_CPU_ACCESS_WRITE) return E_INVALIDARG;
        if (desc->Usage == D3D11_USAGE_STAGING && desc->BindFlags) return E_INVALIDARG;
        // An immutable buffer can't be written after creation, so it must get its contents here.
        if (desc->Usage == D3D11_USAGE_IMMUTABLE && (!initial || !initial->pSysMem)) return E_INVALIDARG;
        auto* b = new buffer_object(core_, *desc);
        // Reads ByteWidth bytes from the caller's memory, which must be at least that long; the
        // pitch fields are not used for buffers.
        if (initial && initial->pSysMem) std::memcpy(b->bytes().data(), initial->pSysMem, desc->ByteWidth);
        return hand_out<ID3D11Buffer>(b, out);
    }

    HRESULT CreateTexture2D(const D3D11_TEXTURE2D_DESC* desc, const D3D11_SUBRESOURCE_DATA* initial,
                            ID3D11Texture2D** out) override {
        if (out) *out = nullptr;
        if (HRESULT f = fault_point("ID3D11Device::CreateTexture2D"); FAILED(f)) return f;
        if (FAILED(removed())) return removed();
        if (!desc) return E_INVALIDARG;
        std::shared_ptr<texture_storage> s;
        if (HRESULT h = make_texture_storage(*desc, s); FAILED(h)) return h;
        if (initial) {
            // The array is indexed by mip level, so a caller that passes initial data must supply
            // one entry for each level of the storage, not just the first.
            for (uint32_t l = 0; l < s->levels.size(); ++l) {
                const D3D11_SUBRESOURCE_DATA& d = initial[l];
                if (!d.pSysMem) return E_INVALIDARG;
                const auto& lv = s->levels[l];
                const format_info f = describe_format(desc->Format);
                // Counts whole blocks: with one-pixel blocks of 4 bytes, a level 100 pixels wide
                // needs 400 bytes a row. The caller's pitch may be larger than this, but a smaller
                // one would make the rows overlap.
                const uint32_t row_bytes = lv.width / f.block_width * f.block_bytes;
                if (d.SysMemPitch < row_bytes) return E_INVALIDARG;
                // A planar level stores its half-height chroma rows straight after the luma rows,
                // so a height of 480 means 480 + 240 = 720 rows to copy.
                const uint32_t rows = f.planar ? lv.height + lv.height / 2 : lv.height;
                // Rows are copied one by one because the source and the storage may have different
                // pitches. The offsets are widened to size_t before multiplying so that they don't
                // wrap at 32 bits.
                for (uint32_t y = 0; y < rows; ++y)
                    std::memcpy(s->bytes.data() + lv.offset + static_cast<size_t>(y) * lv.pitch,
                                static_cast<const uint8_t*>(d.pSysMem) + static_cast<size_t>(y) * d.SysMemPitch,
                                row_bytes);
            }
        }
        // Registered after the initial data is in place, so whoever opens the handle finds filled
        // levels. It must also come before s is moved into the texture object below.
        if (desc->MiscFlags & D3D11_RESOURCE_MISC_SHARED) s->shared_handle = add_shared_handle(s);
        return hand_out<ID3D11Texture2D>(new texture_object(core_, std::move(s)), out);
    }

    // The view's range, or false when the format does not fit the texture.
    static bool resolve_view(texture_storage& s, DXGI_FORMAT requested, uint32_t first, uint32_t count, bool one_level,
                             view_range& r) {
        const DXGI_FORMAT tf = s.desc.Format;
        // This check comes first because the subtraction on the next line would wrap around if
        // first were past the last level.
        if (first >= s.levels.size()) return false;
        // Both 0 and -1 ask for the levels that remain: with 5 levels and first = 2, count becomes
        // 3.
        if (count == UINT(-1) || count == 0) count = static_cast<uint32_t>(s.levels.size()) - first;
        if (one_level) count = 1;
        if (first + count > s.levels.size()) return false;
        r.first_level = first;
        r.levels = count;
        // The view format selects the NV12 plane: R8 reads luma as plane 0 and R8G8 reads the
        // interleaved chroma as plane 1. UNKNOWN names no plane and returns false, so an NV12 view
        // needs an explicit desc.
        if (tf == DXGI_FORMAT_NV12) {
            if (requested == DXGI_FORMAT_R8_UNORM || requested == DXGI_FORMAT_UNKNOWN) {
                r.format = DXGI_FORMAT_R8_UNORM;
                r.plane = 0;
                return requested == DXGI_FORMAT_R8_UNORM;
            }
            if (requested == DXGI_FORMAT_R8G8_UNORM) {
                r.format = requested;
                r.plane = 1;
                return true;
            }
            return false;
        }
        // For the other formats UNKNOWN means the texture's own format, which is what a null desc
        // leads to.
        if (requested == DXGI_FORMAT_UNKNOWN) requested = tf;
        if (requested != tf) return false;  // no typeless families here
        r.format = requested;
        return true;
    }

    HRESULT CreateShaderResourceView(ID3D11Resource* resource, const D3D11_SHADER_RESOURCE_VIEW_DESC* desc,
                                     ID3D11ShaderResourceView** out) override {
        if (out) *out = nullptr;
        if (HRESULT f = fault_point("ID3D11Device::CreateShaderResourceView"); FAILED(f)) return f;
        if (FAILED(removed())) return removed();
        texture_object* t = as_texture(resource);
        if (!t || !(t->storage().desc.BindFlags & D3D11_BIND_SHADER_RESOURCE)) return E_INVALIDARG;
        // A null desc turns into zeros, which resolve_view takes as the texture's own format and
        // the whole mip chain from level 0.
        D3D11_SHADER_RESOURCE_VIEW_DESC d = desc ? *desc : D3D11_SHADER_RESOURCE_VIEW_DESC{};
        view_range r;
        if (!resolve_view(t->storage(), d.Format, d.Texture2D.MostDetailedMip, d.Texture2D.MipLevels, false, r))
            return E_INVALIDARG;
        // The resolved values are written back, so the view's desc holds a real format and level
        // count where the caller may have passed UNKNOWN, 0 or -1.
        d.Format = r.format;
        d.Texture2D.MipLevels = r.levels;
        return hand_out<ID3D11ShaderResourceView>(new srv_object(core_, t, r, d), out);
    }

    HRESULT CreateRenderTargetView(ID3D11Resource* resource, const D3D11_RENDER_TARGET_VIEW_DESC* desc,
                                   ID3D11RenderTargetView** out) override {
        if (out) *out = nullptr;
        if (HRESULT f = fault_point("ID3D11Device::CreateRenderTargetView"); FAILED(f)) return f;
        if (FAILED(removed())) return removed();
        texture_object* t = as_texture(resource);
        if (!t || !(t->storage().desc.BindFlags & D3D11_BIND_RENDER_TARGET)) return E_INVALIDARG;
        D3D11_RENDER_TARGET_VIEW_DESC d = desc ? *desc : D3D11_RENDER_TARGET_VIEW_DESC{};
        view_range r;
        // A render target covers a single mip level, so the count is fixed at 1 and MipSlice alone
        // picks the level.
        if (!resolve_view(t->storage(), d.Format, d.Texture2D.MipSlice, 1, true, r)) return E_INVALIDARG;
        // Tests the view's format, not the texture's, so an NV12 plane is judged as R8 or R8G8.
        if (!describe_format(r.format).renderable) return E_INVALIDARG;
        d.Format = r.format;
        return hand_out<ID3D11RenderTargetView>(new rtv_object(core_, t, r, d), out);
    }

    HRESULT CreateUnorderedAccessView(ID3D11Resource* resource, const D3D11_UNORDERED_ACCESS_VIEW_DESC* desc,
                                      ID3D11UnorderedAccessView** out) override {
        if (out) *out = nullptr;
        if (HRESULT f = fault_point("ID3D11Device::CreateUnorderedAccessView"); FAILED(f)) return f;
        if (FAILED(removed())) return removed();
        texture_object* t = as_texture(resource);
        if (!t || !(t->storage().desc.BindFlags & D3D11_BIND_UNORDERED_ACCESS)) return E_INVALIDARG;
        D3D11_UNORDERED_ACCESS_VIEW_DESC d = desc ? *desc : D3D11_UNORDERED_ACCESS_VIEW_DESC{};
        view_range r;
        if (!resolve_view(t->storage(), d.Format, d.Texture2D.MipSlice, 1, true, r)) return E_INVALIDARG;
        // Unordered access views have no separate capability flag here; they accept the same
        // formats as render targets.
        if (!describe_format(r.format).renderable) return E_INVALIDARG;
        d.Format = r.format;
        return hand_out<ID3D11UnorderedAccessView>(new uav_object(core_, t, r, d), out);
    }

    HRESULT CreateQuery(const D3D11_QUERY_DESC* desc, ID3D11Query** out) override {
        if (out) *out = nullptr;
        if (HRESULT f = fault_point("ID3D11Device::CreateQuery"); FAILED(f)) return f;
        if (FAILED(removed())) return removed();
        // Event queries without flags are the one supported kind; occlusion, timestamp and other
        // queries fail as invalid arguments.
        if (!desc || desc->Query != D3D11_QUERY_EVENT || desc->MiscFlags) return E_INVALIDARG;
        return hand_out<ID3D11Query>(new query_object(core_, *desc), out);
    }

    HRESULT CreateSamplerState(const D3D11_SAMPLER_DESC* desc, ID3D11SamplerState** out) override {
        if (out) *out = nullptr;
        if (HRESULT f = fault_point("ID3D11Device::CreateSamplerState"); FAILED(f)) return f;
        if (!desc) return E_INVALIDARG;
        const uint32_t filter = desc->Filter;
        // The mask keeps bits 0, 2 and 4, the linear switches for mip, mag and min. Anisotropic
        // filtering, 0x55, leaves 0x40 after masking and is refused, as are the comparison
        // filters, which set 0x80.
        if (filter & ~0x15u) return E_INVALIDARG;  // point/linear combinations only
        for (auto m : {desc->AddressU, desc->AddressV, desc->AddressW})
            if (m != D3D11_TEXTURE_ADDRESS_CLAMP && m != D3D11_TEXTURE_ADDRESS_WRAP) return E_INVALIDARG;
        return hand_out<ID3D11SamplerState>(new sampler_object(core_, *desc), out);
    }

    HRESULT CreateBlendState(const D3D11_BLEND_DESC* desc, ID3D11BlendState** out) override {
        if (out) *out = nullptr;
        if (HRESULT f = fault_point("ID3D11Device::CreateBlendState"); FAILED(f)) return f;
        if (!desc || desc->AlphaToCoverageEnable) return E_INVALIDARG;
        // Each render target entry is checked even where its blending is off, so a caller must
        // fill in the unused ones too. A zeroed entry fails, because the blend and operation enums
        // start at 1.
        for (const auto& rt : desc->RenderTarget) {
            // The range test relies on the enum values being consecutive. Factors above
            // INV_DEST_COLOR, such as the saturated alpha, constant blend factor and dual-source
            // ones, are refused.
            for (auto b : {rt.SrcBlend, rt.DestBlend, rt.SrcBlendAlpha, rt.DestBlendAlpha})
                if (b < D3D11_BLEND_ZERO || b > D3D11_BLEND_INV_DEST_COLOR) return E_INVALIDARG;
            for (auto o : {rt.BlendOp, rt.BlendOpAlpha})
                if (o < D3D11_BLEND_OP_ADD || o > D3D11_BLEND_OP_MAX) return E_INVALIDARG;
        }
        return hand_out<ID3D11BlendState>(new blend_object(core_, *desc), out);
    }

    HRESULT CreateRasterizerState(const D3D11_RASTERIZER_DESC* desc, ID3D11RasterizerState** out) override {
        if (out) *out = nullptr;
        if (HRESULT f = fault_point("ID3D11Device::CreateRasterizerState"); FAILED(f)) return f;
        if (!desc || desc->FillMode != D3D11_FILL_SOLID) return E_INVALIDARG;
        return hand_out<ID3D11RasterizerState>(new rasterizer_object(core_, *desc), out);
    }

    // The registered program a blob names, checked for its stage.
    static HRESULT program_of(const void* code, size_t size, program_stage stage, const program_desc*& out) {
        std::string name;
        program_stage s{};
        // A blob made for another stage is an invalid argument, so pixel code can't be passed off
        // as a vertex shader.
        if (!parse_program_code(code, size, name, s) || s != stage) return E_INVALIDARG;
        out = find_program(name);
        if (!out) return E_INVALIDARG;
        // A program that is known but can't be built gives E_FAIL, unlike the bad blobs above. out
        // is already set by then, so callers must go by the result and not the pointer.
        if (!program_buildable(name)) return E_FAIL;
        return S_OK;
    }

    // Translates the element list into layout entries with resolved offsets, then matches them
    // against the inputs of the vertex program named by the blob. Mismatches are thus reported
    // here and not at draw time.
    HRESULT CreateInputLayout(const D3D11_INPUT_ELEMENT_DESC* elements, UINT count, const void* code, size_t size,
                              ID3D11InputLayout** out) override {
        if (out) *out = nullptr;
        if (HRESULT f = fault_point("ID3D11Device::CreateInputLayout"); FAILED(f)) return f;
        const program_desc* vs = nullptr;
        if (HRESULT h = program_of(code, size, program_stage::vertex, vs); FAILED(h)) return h;
        if (!elements || count == 0 || count > 16) return E_INVALIDARG;
        std::vector<layout_element> layout;
        // Holds, for each input slot, the offset just past the element last placed there.
        UINT next[16] = {};
        for (UINT i = 0; i < count; ++i) {
            const auto& e = elements[i];
            // The slot is checked here before it is used as an index into next.
            if (!e.SemanticName || e.InputSlot >= 16 || e.InputSlotClass != D3D11_INPUT_PER_VERTEX_DATA)
                return E_INVALIDARG;
            UINT bytes = 0;
            switch (e.Format) {
                case DXGI_FORMAT_R32G32B32A32_FLOAT: bytes = 16; break;
                case DXGI_FORMAT_R32G32B32_FLOAT: bytes = 12; break;
                case DXGI_FORMAT_R32G32_FLOAT: bytes = 8; break;
                case DXGI_FORMAT_R32_FLOAT: bytes = 4; break;
                default: return E_INVALIDARG;
            }
            // Two appended elements in slot 0, of 12 and 8 bytes, land at 0 and 12 and leave next
            // at 20. An explicit offset moves the running end as well: 8 bytes placed at 32 make
            // the next append start at 40.
            const UINT offset = e.AlignedByteOffset == D3D11_APPEND_ALIGNED_ELEMENT ? next[e.InputSlot] : e.AlignedByteOffset;
            next[e.InputSlot] = offset + bytes;
            std::string semantic = e.SemanticName;
            // Index 0 adds no digit, so TEXCOORD with index 0 stays TEXCOORD and index 1 becomes
            // TEXCOORD1. Program inputs have to spell their semantics the same way to be found
            // below.
            if (e.SemanticIndex) semantic += std::to_string(e.SemanticIndex);
            layout.push_back({semantic, e.Format, e.InputSlot, offset});
        }
        // Every input of the program must be in the layout with its format.
        for (const auto& in : vs->inputs) {
            // Extra layout elements are allowed, since the search runs from the program's inputs.
            // If a semantic occurs twice, the first entry is the one compared.
            auto it = std::find_if(layout.begin(), layout.end(), [&](const layout_element& l) { return l.semantic == in.semantic; });
            if (it == layout.end() || it->format != in.format) return E_INVALIDARG;
        }
        return hand_out<ID3D11InputLayout>(new layout_object(core_, layout), out);
    }

    // Shared body of the three shader calls. Object is the class to create, Interface the type
    // handed out, and call the name given to fault_point. Class linkage is not supported, so a
    // non-null one is refused.
    template <class Object, class Interface>
    HRESULT make_shader(const char* call, const void* code, size_t size, ID3D11ClassLinkage* linkage,
                        program_stage stage, Interface** out) {
        if (out) *out = nullptr;
        if (HRESULT f = fault_point(call); FAILED(f)) return f;
        if (FAILED(removed())) return removed();
        if (linkage) return E_INVALIDARG;
        const program_desc* p = nullptr;
        if (HRESULT h = program_of(code, size, stage, p); FAILED(h)) return h;
        return hand_out<Interface>(new Object(core_, p), out);
    }

    HRESULT CreateVertexShader(const void* code, size_t size, ID3D11ClassLinkage* linkage,
                               ID3D11VertexShader** out) override {
        return make_shader<vertex_shader_object>("ID3D11Device::CreateVertexShader", code, size, linkage,
                                                 program_stage::vertex, out);
    }
    HRESULT CreatePixelShader(const void* code, size_t size, ID3D11ClassLinkage* linkage,
                              ID3D11PixelShader** out) override {
        return make_shader<pixel_shader_object>("ID3D11Device::CreatePixelShader", code, size, linkage,
                                                program_stage::pixel, out);
    }
    HRESULT CreateComputeShader(const void* code, size_t size, ID3D11ClassLinkage* linkage,
                                ID3D11ComputeShader** out) override {
        // Compute shaders need feature level 11_0 here. This refusal comes before make_shader, so
        // out has to be cleared separately and fault_point is not consulted.
        if (core_->level < D3D_FEATURE_LEVEL_11_0) {
            if (out) *out = nullptr;
            return E_INVALIDARG;
        }
        return make_shader<compute_shader_object>("ID3D11Device::CreateComputeShader", code, size, linkage,
                                                  program_stage::compute, out);
    }

    HRESULT OpenSharedResource(HANDLE handle, const IID& iid, void** out) override {
        if (!out) return E_INVALIDARG;
        *out = nullptr;
        if (HRESULT f = fault_point("ID3D11Device::OpenSharedResource"); FAILED(f)) return f;
        if (FAILED(removed())) return removed();
        std::shared_ptr<texture_storage> s = find_shared_handle(handle);
        if (!s) return E_INVALIDARG;
        // Wraps the existing storage in a new texture object that belongs to this device. The
        // pixels are shared and not copied, so both textures see the same memory.
        auto* t = new texture_object(core_, std::move(s));
        const HRESULT h = t->QueryInterface(iid, out);
        // QueryInterface took its own reference on success, so the creation reference is dropped
        // here. If the interface was refused, this frees the new object and the failure is
        // returned.
        t->Release();
        return h;
    }

    void GetImmediateContext(ID3D11DeviceContext** out) override {
        if (!out) return;
        *out = context_;
        // The device owns the context, so handing out the context counts as a reference on the
        // device and keeps both alive.
        add_ref();
    }
    D3D_FEATURE_LEVEL GetFeatureLevel() override { return core_->level; }
    HRESULT GetDeviceRemovedReason() override { return removed(); }

    // IDXGIDevice
    HRESULT GetParent(const IID& iid, void** out) override {
        if (!out) return E_POINTER;
        *out = nullptr;
        // The adapter is the one parent on offer, and this test is what makes the pointer cast
        // below valid.
        if (!(iid == IID_IDXGIAdapter)) return E_NOINTERFACE;
        return GetAdapter(reinterpret_cast<IDXGIAdapter**>(out));
    }
    HRESULT GetAdapter(IDXGIAdapter** out) override {
        if (!out) return E_POINTER;
        *out = nullptr;
        if (HRESULT f = fault_point("IDXGIDevice::GetAdapter"); FAILED(f)) return f;
        return make_adapter(core_->adapter_index, out);
    }

    const std::shared_ptr<device_core>& core() const { return core_; }

private:
    // Defined after the class, once destroy_immediate_context has been declared.
    void delete_context();
    std::shared_ptr<device_core> core_;
    ID3D11DeviceContext* context_ = nullptr;
};

}  // namespace

void destroy_immediate_context(ID3D11DeviceContext* context);

void device_object::delete_context() { destroy_immediate_context(context_); }

// Finds the core behind a device pointer, or null if there is none. The downcast is unchecked, so
// whatever answers to ID3D11Device must be a device_object. The returned shared pointer keeps the
// core alive after the temporary reference is released.
std::shared_ptr<device_core> core_of(IUnknown* device) {
    if (!device) return nullptr;
    void* p = nullptr;
    if (FAILED(device->QueryInterface(IID_ID3D11Device, &p)) || !p) return nullptr;
    auto* d = static_cast<device_object*>(static_cast<ID3D11Device*>(p));
    auto core = d->core();
    d->Release();
    return core;
}

int64_t live_children(ID3D11Device* device) {
    auto core = core_of(device);
    // Zero is also the answer for a pointer that has no device behind it.
    return core ? core->live.load() : 0;
}

void register_live_device(const std::shared_ptr<device_core>& core) {
    auto& d = devices();
    std::lock_guard lock(d.lock);
    // Dead entries are dropped at each registration, so the list doesn't grow as devices come and
    // go.
    d.cores.erase(std::remove_if(d.cores.begin(), d.cores.end(), [](auto& w) { return w.expired(); }), d.cores.end());
    d.cores.push_back(core);
}

// Marks the devices on one adapter as removed, or those on every adapter when the pointer is null.
// The create calls test the stored value with FAILED, so reason must be a failure code to have an
// effect on them.
void remove_live_devices(const LUID* adapter, HRESULT reason) {
    auto& d = devices();
    std::lock_guard lock(d.lock);
    for (auto& w : d.cores)
        if (auto c = w.lock())
            if (!adapter || c->adapter_luid == *adapter) c->removed = reason;
}

// Expects an adapter_index already checked against the machine model, as it is used as an index
// without a test.
HRESULT create_device(int adapter_index, D3D_FEATURE_LEVEL level, ID3D11Device** device,
                      ID3D11DeviceContext** context) {
    auto core = std::make_shared<device_core>();
    const machine_model m = get_machine_model();
    core->adapter_index = adapter_index;
    core->adapter_luid = m.adapters[static_cast<size_t>(adapter_index)].luid;
    core->level = level;
    auto* d = new device_object(core);
    register_live_device(core);
    // Taken before the Release below: if the caller wants just the context, its reference is what
    // keeps the device alive. With neither pointer given, the device is destroyed again and the
    // call still returns S_OK.
    if (context) d->GetImmediateContext(context);
    if (device)
        *device = d;
    else
        d->Release();
    return S_OK;
}

}  // namespace compat::gpu::detail

namespace compat::gpu {

// Settles on an adapter, then checks the requested levels, then creates the device at the first
// level the adapter can reach. The unnamed flags argument is ignored, and *level is written just
// when a level has been chosen.
HRESULT D3D11CreateDevice(IDXGIAdapter* adapter, D3D_DRIVER_TYPE driver_type, void* software, UINT,
                          const D3D_FEATURE_LEVEL* levels, UINT level_count, UINT sdk_version, ID3D11Device** device,
                          D3D_FEATURE_LEVEL* level, ID3D11DeviceContext** context) {
    if (device) *device = nullptr;
    if (context) *context = nullptr;
    if (HRESULT f = fault_point("D3D11CreateDevice"); FAILED(f)) return f;
    if (sdk_version != D3D11_SDK_VERSION || software) return E_INVALIDARG;
    const machine_model m = get_machine_model();
    int index = -1;
    if (adapter) {
        // As in Direct3D 11, an explicit adapter must come with driver type UNKNOWN, since the
        // adapter already decides the driver.
        if (driver_type != D3D_DRIVER_TYPE_UNKNOWN) return E_INVALIDARG;
        index = detail::adapter_index_of(adapter);
        if (index < 0 || static_cast<size_t>(index) >= m.adapters.size()) return E_INVALIDARG;
    } else {
        // Without an adapter the type must be HARDWARE. UNKNOWN is a contradictory request and so
        // an invalid argument, while the software and reference types are valid requests that
        // simply fail.
        if (driver_type != D3D_DRIVER_TYPE_HARDWARE) return driver_type == D3D_DRIVER_TYPE_UNKNOWN ? E_INVALIDARG : E_FAIL;
        // The default hardware adapter: the first that is not the software renderer.
        for (size_t i = 0; i < m.adapters.size() && index < 0; ++i)
            if (!(m.adapters[i].vendor == kBasicRenderVendor && m.adapters[i].device == kBasicRenderDevice))
                index = static_cast<int>(i);
        // Reached when the machine model has no adapters, or none besides the software renderer.
        if (index < 0) return DXGI_ERROR_UNSUPPORTED;
    }
    static constexpr D3D_FEATURE_LEVEL defaults[] = {D3D_FEATURE_LEVEL_11_0, D3D_FEATURE_LEVEL_10_1,
                                                     D3D_FEATURE_LEVEL_10_0};
    // 11_1 is absent from the defaults, so a caller gets it just by asking. Any level_count passed
    // along with a null list is overwritten.
    if (!levels) {
        levels = defaults;
        level_count = 3;
    }
    // The whole list is checked before a level is picked, so one unknown entry fails the call even
    // if an earlier entry would have worked.
    for (UINT i = 0; i < level_count; ++i) {
        const D3D_FEATURE_LEVEL l = levels[i];
        if (l != D3D_FEATURE_LEVEL_10_0 && l != D3D_FEATURE_LEVEL_10_1 && l != D3D_FEATURE_LEVEL_11_0 &&
            l != D3D_FEATURE_LEVEL_11_1)
            return E_INVALIDARG;
        // Models a system that doesn't know 11_1: its mere presence fails the call, and the caller
        // has to retry with a list that omits it.
        if (l == D3D_FEATURE_LEVEL_11_1 && m.level_11_1_refused) return E_INVALIDARG;
    }
    const D3D_FEATURE_LEVEL top = m.adapters[static_cast<size_t>(index)].max_level;
    for (UINT i = 0; i < level_count; ++i) {
        // The caller's order decides, not the highest value. With a maximum of 10_1, the list
        // 11_0, 10_1, 10_0 skips the first and yields 10_1, while 10_0, 10_1 yields 10_0.
        if (levels[i] > top) continue;
        if (level) *level = levels[i];
        return detail::create_device(index, levels[i], device, context);
    }
    return DXGI_ERROR_UNSUPPORTED;
}

}  // namespace compat::gpu
