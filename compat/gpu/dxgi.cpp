// DXGI: the factory, the machine model's adapters and their outputs on the
// display model's monitors, and swap chains that present into windows of the
// window layer (composition swap chains only count their presents).
#include <algorithm>
#include <cstring>
#include <functional>

#include "compat/gpu/detail/objects.h"
#include "compat/window/paint.h"
#include "compat/window/surface.h"
#include "compat/window/window_pos.h"
#include "compat/window/window_registry.h"

namespace compat::gpu::detail {
namespace {

// The window pixel (B, G, R, A bytes read as a little-endian word, alpha
// opaque) of an R, G, B, A texel read the same way, and of a B, G, R, A one.
uint32_t window_pixel_of_rgba(uint32_t v) {
    // Red and blue trade places while green stays put. A texel with R 0x11, G 0x22, B 0x33, A 0x44
    // is read as 0x44332211 and becomes 0xFF112233; its own alpha is dropped.
    return (v & 0x0000FF00u) | ((v & 0xFFu) << 16) | ((v >> 16) & 0xFFu) | 0xFF000000u;
}
uint32_t window_pixel_of_bgra(uint32_t v) { return v | 0xFF000000u; }

// The conversion is a template argument, so it is chosen once for a whole run of texels and not
// tested for each one.
template <uint32_t (*Pixel)(uint32_t)>
void window_pixels(const uint8_t* from, size_t count, uint32_t* out) {
    for (size_t i = 0; i < count; ++i) {
        uint32_t v;
        // The source is a plain byte pointer, so the word is copied out and not read through a
        // cast pointer, which would assume alignment and break aliasing rules.
        std::memcpy(&v, from + 4 * i, 4);
        out[i] = Pixel(v);
    }
}
template <uint32_t (*Pixel)(uint32_t)>
void window_pixels_in_place(uint32_t* p, size_t count) {
    for (size_t i = 0; i < count; ++i) p[i] = Pixel(p[i]);
}

// Answers the implementation object of an adapter made here.
constexpr IID kAdapterImpl{0x5B1C6A90, 0x1D34, 0x4E0B, {0x9B, 0x11, 0x03, 0, 0, 0, 0, 0x01}};

class output_object final : public object_base, public IDXGIOutput {
public:
    output_object(IDXGIAdapter* adapter, const DXGI_OUTPUT_DESC& desc) : adapter_(adapter), desc_(desc) {}
    HRESULT QueryInterface(const IID& iid, void** out) override {
        if (!out) return E_POINTER;
        if (iid == IID_IUnknown || iid == IID_IDXGIOutput || iid == IID_IDXGIObject) {
            *out = static_cast<IDXGIOutput*>(this);
            // The reference added here belongs to the caller, who releases it.
            add_ref();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    VGPU_REFCOUNT
    HRESULT GetParent(const IID& iid, void** out) override { return adapter_->QueryInterface(iid, out); }
    HRESULT GetDesc(DXGI_OUTPUT_DESC* out) override {
        if (!out) return E_INVALIDARG;
        *out = desc_;
        return S_OK;
    }

private:
    // Keeps the adapter within reach of GetParent after the caller has let go of its own adapter
    // pointer.
    ref<IDXGIAdapter> adapter_;
    DXGI_OUTPUT_DESC desc_;
};

class adapter_object final : public object_base, public IDXGIAdapter {
public:
    adapter_object(int index, const adapter_model& model) : index_(index), model_(model) {}
    HRESULT QueryInterface(const IID& iid, void** out) override {
        if (!out) return E_POINTER;
        if (iid == kAdapterImpl) {
            *out = this;
            // No reference is added for this private id, unlike the public ones below. The pointer
            // is only borrowed, and adapter_index_of therefore does not release it.
            return S_OK;
        }
        if (iid == IID_IUnknown || iid == IID_IDXGIAdapter || iid == IID_IDXGIObject) {
            *out = static_cast<IDXGIAdapter*>(this);
            add_ref();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    VGPU_REFCOUNT
    HRESULT GetParent(const IID& iid, void** out) override { return CreateDXGIFactory(iid, out); }
    // Counts only the monitors that the display model has at the moment of the call, so an index
    // can mean another output after the display model changes. With model monitors {0, 2, 5} and
    // three monitors in the display model, index 0 is monitor 0, index 1 is monitor 2 and index 2
    // answers DXGI_ERROR_NOT_FOUND.
    HRESULT EnumOutputs(UINT index, IDXGIOutput** out) override {
        if (!out) return E_INVALIDARG;
        *out = nullptr;
        if (HRESULT f = fault_point("IDXGIAdapter::EnumOutputs"); FAILED(f)) return f;
        const auto display = compat::win::get_display_model();
        // Outputs of monitors that exist, in the adapter's order.
        std::vector<int> present;
        for (int m : model_.monitors)
            if (m >= 0 && static_cast<size_t>(m) < display.monitors.size()) present.push_back(m);
        if (index >= present.size()) return DXGI_ERROR_NOT_FOUND;
        const int m = present[index];
        const auto& mon = display.monitors[static_cast<size_t>(m)];
        DXGI_OUTPUT_DESC d;
        // Names count from 1: monitor 2 is DISPLAY3.
        const std::string name = "\\\\.\\DISPLAY" + std::to_string(m + 1);
        // Stops at 31 characters so that the zero-filled 32-element array keeps its terminator.
        for (size_t i = 0; i < name.size() && i < 31; ++i) d.DeviceName[i] = static_cast<char16_t>(name[i]);
        d.DesktopCoordinates = {mon.area.left, mon.area.top, mon.area.right, mon.area.bottom};
        d.AttachedToDesktop = 1;
        // The handle is the monitor's index plus one, so that monitor 0 does not come out as a
        // null handle.
        d.Monitor = reinterpret_cast<HMONITOR>(static_cast<uintptr_t>(m + 1));
        *out = new output_object(this, d);
        return S_OK;
    }
    HRESULT GetDesc(DXGI_ADAPTER_DESC* out) override {
        if (!out) return E_INVALIDARG;
        if (HRESULT f = fault_point("IDXGIAdapter::GetDesc"); FAILED(f)) return f;
        *out = {};
        // At most 127 characters are copied; the structure was just cleared, so a zero always
        // follows the text.
        const size_t n = std::min<size_t>(model_.description.size(), 127);
        std::copy_n(model_.description.begin(), n, out->Description);
        out->VendorId = model_.vendor;
        out->DeviceId = model_.device;
        out->SubSysId = model_.subsys;
        out->Revision = model_.revision;
        // 256 shifted by 20 bits is 268435456 bytes (256 MiB), the same for every adapter. The two
        // system memory sizes stay 0.
        out->DedicatedVideoMemory = 256u << 20;
        out->AdapterLuid = model_.luid;
        return S_OK;
    }
    HRESULT CheckInterfaceSupport(const IID& iid, int64_t* version) override {
        if (!(iid == IID_IDXGIDevice)) return DXGI_ERROR_UNSUPPORTED;
        // A null version pointer is allowed and turns the call into a mere question of support.
        if (version) {
            uint64_t v = 0;
            // Each round pushes the earlier numbers up by 16 bits, so the first ends at the top:
            // {31, 0, 15, 1234} gives 0x001F0000000F04D2.
            for (int i = 0; i < 4; ++i) v = (v << 16) | model_.driver_version[i];
            *version = static_cast<int64_t>(v);
        }
        return S_OK;
    }
    int index() const { return index_; }

private:
    // Position in the machine model's adapter list, which adapter_index_of reads back.
    int index_;
    // A copy taken at creation, so later changes of the machine model do not reach an adapter
    // already handed out.
    adapter_model model_;
};

class swap_chain_object final : public object_base, public IDXGISwapChain1 {
public:
    // Enters the chain in the device core's object set, under the core's lock. No back buffer
    // exists yet: make_buffer must succeed before the chain is handed out, because Present,
    // GetBuffer and ResizeBuffers use buffer_ without a null test.
    swap_chain_object(ID3D11Device* device, const DXGI_SWAP_CHAIN_DESC1& desc, HWND window)
        : device_(device), desc_(desc), window_(window), core_(core_of(device)) {
        std::lock_guard lock(core_->lock);
        core_->objects.insert(this);
    }
    ~swap_chain_object() override {
        // The entry must go before the object does, or the core's set would keep a dangling
        // pointer.
        std::lock_guard lock(core_->lock);
        core_->objects.erase(this);
    }

    // Makes the single back buffer from desc_, whatever BufferCount says. The chain's hold on the
    // old buffer is dropped first, so after a failure buffer_ is empty and the caller has to deal
    // with that.
    HRESULT make_buffer() {
        buffer_.reset();
        D3D11_TEXTURE2D_DESC t;
        t.Width = desc_.Width;
        t.Height = desc_.Height;
        t.Format = desc_.Format;
        t.BindFlags = D3D11_BIND_RENDER_TARGET | D3D11_BIND_SHADER_RESOURCE;
        ID3D11Texture2D* raw = nullptr;
        const HRESULT h = device_->CreateTexture2D(&t, nullptr, &raw);
        if (FAILED(h)) return h;
        // Takes over the reference that CreateTexture2D returned without adding another.
        // ResizeBuffers relies on the chain holding exactly one.
        buffer_ = ref<ID3D11Texture2D>::adopt(raw);
        // Draws may leave an R8G8B8A8 buffer of a discard effect in the
        // window's form (texture_storage::window_target).
        static_cast<texture_object*>(raw)->storage().window_target =
            desc_.Format == DXGI_FORMAT_R8G8B8A8_UNORM &&
            (desc_.SwapEffect == DXGI_SWAP_EFFECT_DISCARD || desc_.SwapEffect == DXGI_SWAP_EFFECT_FLIP_DISCARD);
        return S_OK;
    }

    HRESULT QueryInterface(const IID& iid, void** out) override {
        if (!out) return E_POINTER;
        if (iid == IID_IUnknown || iid == IID_IDXGISwapChain || iid == IID_IDXGISwapChain1 || iid == IID_IDXGIObject) {
            *out = static_cast<IDXGISwapChain1*>(this);
            add_ref();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    VGPU_REFCOUNT
    HRESULT GetParent(const IID& iid, void** out) override { return CreateDXGIFactory(iid, out); }

    // The checks run in a fixed order: injected fault, removed device, sync interval, occlusion,
    // test flag. Only a present that passes them all is counted and shown. The window then gets
    // the picture either by an exchange of memory or, when that is refused, by a converting copy.
    HRESULT Present(UINT sync_interval, UINT flags) override {
        // DXGI_STATUS_OCCLUDED is a success code, so FAILED alone would let an injected occlusion
        // pass unnoticed.
        if (HRESULT f = fault_point("IDXGISwapChain::Present"); FAILED(f) || f == DXGI_STATUS_OCCLUDED) return f;
        const HRESULT removed = device_->GetDeviceRemovedReason();
        if (FAILED(removed)) return removed;
        if (sync_interval > 4) return DXGI_ERROR_INVALID_CALL;
        if (window_ && window_occluded(window_)) return DXGI_STATUS_OCCLUDED;
        // A test present reports the state found by the checks above and leaves the count and the
        // window alone.
        if (flags & DXGI_PRESENT_TEST) return S_OK;
        ++presents_;
        if (!window_) return S_OK;  // composition: what was presented is only counted
        auto* t = static_cast<texture_object*>(buffer_.get());
        texture_storage& s = t->storage();
        // Texels a draw left in the window's form are shown as they are.
        const bool window_form = s.window_order() && !s.clear_pending();
        // A pending clear has to be settled before either path below reads the texels. In the
        // other case nothing is pending, by the definition of window_form.
        if (!window_form) s.settle_clear();
        if (flip_into_window(s, window_form)) return S_OK;
        // The back buffer goes straight into the window's pixels, converted on
        // the way (no surface in between: one pass over the picture).
        const bool rgba = desc_.Format == DXGI_FORMAT_R8G8B8A8_UNORM && !window_form;
        const compat::win::size size{static_cast<int32_t>(desc_.Width), static_cast<int32_t>(desc_.Height)};
        // The window layer asks for runs of pixels: count of them in row y, starting at column x.
        // The callback writes them straight to out.
        compat::win::present_rows(window_, size, {0, 0}, [&](int32_t y, int32_t x, int32_t count, uint32_t* out) {
            // Four bytes per texel hold for both formats that check_swap_desc lets through: column
            // 10 starts 40 bytes into the row.
            const uint8_t* p = s.row(0, 0, static_cast<UINT>(y)) + size_t{static_cast<uint32_t>(x)} * 4;
            const auto n = static_cast<size_t>(count);
            // Texels already in the window's form take the second branch too, even in an R8G8B8A8
            // buffer, since swapping red and blue again would undo the earlier conversion.
            if (rgba)
                window_pixels<window_pixel_of_rgba>(p, n, out);
            else
                window_pixels<window_pixel_of_bgra>(p, n, out);
        });
        return S_OK;
    }

    HRESULT GetBuffer(UINT index, const IID& iid, void** out) override {
        if (!out) return E_INVALIDARG;
        *out = nullptr;
        // There is one texture behind the chain, so index 0 is the only valid one even when
        // BufferCount is larger.
        if (index != 0) return DXGI_ERROR_INVALID_CALL;
        // The caller gets a reference of its own and must release it before ResizeBuffers can
        // succeed.
        return buffer_->QueryInterface(iid, out);
    }

    // A count of 0 and DXGI_FORMAT_UNKNOWN keep the present values, and a zero size is taken from
    // the window. The picture in the old buffer is not carried over.
    HRESULT ResizeBuffers(UINT count, UINT width, UINT height, DXGI_FORMAT format, UINT) override {
        if (HRESULT f = fault_point("IDXGISwapChain::ResizeBuffers"); FAILED(f)) return f;
        if (FAILED(device_->GetDeviceRemovedReason())) return device_->GetDeviceRemovedReason();
        // Every reference to the buffers but the chain's own must be gone.
        if (static_cast<texture_object*>(buffer_.get())->references() != 1) return DXGI_ERROR_INVALID_CALL;
        if (width == 0 || height == 0) client_size(width, height);
        // Kept for the way back, because make_buffer reads its sizes and format from desc_ and so
        // desc_ must change before the outcome is known.
        const DXGI_SWAP_CHAIN_DESC1 previous = desc_;
        if (count) desc_.BufferCount = count;
        if (format != DXGI_FORMAT_UNKNOWN) desc_.Format = format;
        desc_.Width = width;
        desc_.Height = height;
        const HRESULT h = make_buffer();
        if (FAILED(h)) {
            desc_ = previous;
            // The first attempt already let go of the old buffer, so going back means making a new
            // one from the restored description. The caller still gets the first error.
            make_buffer();
        }
        return h;
    }

    HRESULT GetDesc(DXGI_SWAP_CHAIN_DESC* out) override {
        if (!out) return E_INVALIDARG;
        *out = {};
        // Only what the chain tracks is filled in. The refresh rate, scaling and scanline order
        // stay 0, and Windowed keeps its default of 1.
        out->BufferDesc.Width = desc_.Width;
        out->BufferDesc.Height = desc_.Height;
        out->BufferDesc.Format = desc_.Format;
        out->SampleDesc = desc_.SampleDesc;
        out->BufferUsage = desc_.BufferUsage;
        out->BufferCount = desc_.BufferCount;
        out->OutputWindow = window_;
        out->SwapEffect = desc_.SwapEffect;
        out->Flags = desc_.Flags;
        return S_OK;
    }
    HRESULT GetDesc1(DXGI_SWAP_CHAIN_DESC1* out) override {
        if (!out) return E_INVALIDARG;
        *out = desc_;
        return S_OK;
    }

    // Overwrites both sides with the window's client size. Each side is at least 1, since a
    // texture needs some extent: a client area of 0 by 300 gives 1 by 300. Without a window, or
    // when its rectangle cannot be had, the answer is 8 by 8.
    void client_size(UINT& w, UINT& h) const {
        compat::win::rect r;
        if (window_ && compat::win::get_client_rect(window_, r)) {
            w = static_cast<UINT>(std::max(1, r.width()));
            h = static_cast<UINT>(std::max(1, r.height()));
        } else {
            w = h = 8;
        }
    }

    // Presents that passed the checks; test and occluded ones are not included.
    uint64_t presents() const { return presents_; }

private:
    // The discard effects leave the back buffer undefined after a present, so
    // a buffer that is exactly the window's pixels trades memory with them
    // instead of being copied: its texels are put in the window's form where
    // they are (nothing to do for a B8G8R8A8 buffer known to be opaque), the
    // window shows the buffer's memory and the next frame is drawn into what
    // the window showed before. The sequential effects keep their buffer, and
    // other buffers (rows padded, shared, the window framed or covered) are
    // copied.
    bool flip_into_window(texture_storage& s, bool window_form) {
        const bool discard =
            desc_.SwapEffect == DXGI_SWAP_EFFECT_DISCARD || desc_.SwapEffect == DXGI_SWAP_EFFECT_FLIP_DISCARD;
        // The memory must be one tightly packed picture. At 640 by 480 that means a pitch of 2560
        // bytes and 307200 words. A mapped buffer is left out because the mapping's pointer would
        // then lead into memory the window owns.
        if (!discard || s.shared_handle || s.mapped.load() || s.levels.size() != 1 ||
            s.levels[0].pitch != desc_.Width * 4 || s.bytes.memory().size() != size_t{desc_.Width} * desc_.Height)
            return false;
        const compat::win::size size{static_cast<int32_t>(desc_.Width), static_cast<int32_t>(desc_.Height)};
        // Texels in the window's form (opaque) need no pass.
        std::function<void(uint32_t*, size_t)> finish;
        // An empty function means no pass. R8G8B8A8 texels need red and blue swapped; B8G8R8A8
        // texels need only their alpha filled, and not even that when the storage is known to be
        // opaque.
        if (!window_form && desc_.Format == DXGI_FORMAT_R8G8B8A8_UNORM)
            finish = window_pixels_in_place<window_pixel_of_rgba>;
        else if (!window_form && !s.opaque)
            finish = window_pixels_in_place<window_pixel_of_bgra>;
        // On a refusal Present goes on to copy, and that copy converts the texels itself, so it
        // expects them still unconverted.
        if (!compat::win::present_exchange(window_, size, s.bytes.memory(), finish)) return false;
        // The buffer now holds what the window showed, of any alpha.
        s.opaque = false;
        // The mark described the memory just given away. If it stayed, the next present could skip
        // the conversion for a newly drawn frame.
        s.drop_window_order();
        return true;
    }

    ref<ID3D11Device> device_;
    // Describes the current buffer_, so the two have to change together, as ResizeBuffers does.
    DXGI_SWAP_CHAIN_DESC1 desc_;
    // Null for a composition chain, which has nothing to draw into.
    HWND window_;
    ref<ID3D11Texture2D> buffer_;
    uint64_t presents_ = 0;
    // Shared ownership keeps the core and its lock alive for the destructor.
    std::shared_ptr<device_core> core_;
};

// The rules common to both ways of making a chain. Zero sizes are not refused here, because finish
// can fill them in for a window.
HRESULT check_swap_desc(const DXGI_SWAP_CHAIN_DESC1& d) {
    const machine_model m = get_machine_model();
    if (d.SampleDesc.Count != 1) return DXGI_ERROR_INVALID_CALL;
    // Present handles just these two layouts, both of four bytes per texel.
    if (d.Format != DXGI_FORMAT_B8G8R8A8_UNORM && d.Format != DXGI_FORMAT_R8G8B8A8_UNORM) return DXGI_ERROR_INVALID_CALL;
    switch (d.SwapEffect) {
        case DXGI_SWAP_EFFECT_DISCARD:
        case DXGI_SWAP_EFFECT_SEQUENTIAL:
            if (d.BufferCount < 1) return DXGI_ERROR_INVALID_CALL;
            break;
        case DXGI_SWAP_EFFECT_FLIP_DISCARD:
            // A machine model can stand for a system without this effect; there it is refused as
            // an unknown value would be.
            if (m.flip_discard_unknown) return DXGI_ERROR_INVALID_CALL;
            [[fallthrough]];
        case DXGI_SWAP_EFFECT_FLIP_SEQUENTIAL:
            // Flip effects need 2 to 16 buffers, so a count of 1 passes with DISCARD but not with
            // FLIP_DISCARD.
            if (d.BufferCount < 2 || d.BufferCount > 16) return DXGI_ERROR_INVALID_CALL;
            break;
        default: return DXGI_ERROR_INVALID_CALL;
    }
    return S_OK;
}

// Holds no state of its own. That is why GetParent of an adapter or a chain can answer with a
// newly made factory and not the one it came from.
class factory_object final : public object_base, public IDXGIFactory2 {
public:
    HRESULT QueryInterface(const IID& iid, void** out) override {
        if (!out) return E_POINTER;
        if (iid == IID_IUnknown || iid == IID_IDXGIFactory || iid == IID_IDXGIFactory1 || iid == IID_IDXGIFactory2 ||
            iid == IID_IDXGIObject) {
            *out = static_cast<IDXGIFactory2*>(this);
            add_ref();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    VGPU_REFCOUNT
    HRESULT GetParent(const IID&, void** out) override {
        if (out) *out = nullptr;
        return E_NOINTERFACE;
    }
    HRESULT EnumAdapters(UINT index, IDXGIAdapter** out) override {
        if (!out) return E_INVALIDARG;
        *out = nullptr;
        if (HRESULT f = fault_point("IDXGIFactory::EnumAdapters"); FAILED(f)) return f;
        // The clamp keeps large indexes positive: 0xFFFFFFFF cast directly would be -1. As
        // 0x7FFFFFFF it simply lies past the end of the list, and make_adapter answers
        // DXGI_ERROR_NOT_FOUND.
        return make_adapter(static_cast<int>(std::min<UINT>(index, 0x7FFFFFFF)), out);
    }
    // The window and flags are ignored; the result is whatever the fault point gives.
    HRESULT MakeWindowAssociation(HWND, UINT) override { return fault_point("IDXGIFactory::MakeWindowAssociation"); }

    HRESULT CreateSwapChain(IUnknown* device, DXGI_SWAP_CHAIN_DESC* desc, IDXGISwapChain** out) override {
        // Cleared ahead of the fault point and the argument checks, so that each failure leaves a
        // null pointer behind.
        if (out) *out = nullptr;
        if (HRESULT f = fault_point("IDXGIFactory::CreateSwapChain"); FAILED(f)) return f;
        if (!device || !desc || !out) return DXGI_ERROR_INVALID_CALL;
        auto core = core_of(device);
        if (!core || !compat::win::is_window(desc->OutputWindow)) return DXGI_ERROR_INVALID_CALL;
        // Rewritten as the newer description so that both creation calls share check_swap_desc and
        // finish. Stereo, Scaling and AlphaMode keep their defaults; the refresh rate and Windowed
        // are not passed on.
        DXGI_SWAP_CHAIN_DESC1 d;
        d.Width = desc->BufferDesc.Width;
        d.Height = desc->BufferDesc.Height;
        d.Format = desc->BufferDesc.Format;
        d.SampleDesc = desc->SampleDesc;
        d.BufferUsage = desc->BufferUsage;
        d.BufferCount = desc->BufferCount;
        d.SwapEffect = desc->SwapEffect;
        d.Flags = desc->Flags;
        if (HRESULT h = check_swap_desc(d); FAILED(h)) return h;
        return finish(device, d, desc->OutputWindow, reinterpret_cast<IDXGISwapChain1**>(out));
    }

    HRESULT CreateSwapChainForComposition(IUnknown* device, const DXGI_SWAP_CHAIN_DESC1* desc, IDXGIOutput*,
                                          IDXGISwapChain1** out) override {
        if (out) *out = nullptr;
        if (HRESULT f = fault_point("IDXGIFactory2::CreateSwapChainForComposition"); FAILED(f)) return f;
        if (!device || !desc || !out || !core_of(device)) return DXGI_ERROR_INVALID_CALL;
        // Narrower than check_swap_desc, which would also accept the two older effects.
        if (desc->SwapEffect != DXGI_SWAP_EFFECT_FLIP_DISCARD && desc->SwapEffect != DXGI_SWAP_EFFECT_FLIP_SEQUENTIAL)
            return DXGI_ERROR_INVALID_CALL;
        // There is no window whose client area could supply a missing size.
        if (desc->Width == 0 || desc->Height == 0) return DXGI_ERROR_INVALID_CALL;
        if (HRESULT h = check_swap_desc(*desc); FAILED(h)) return h;
        return finish(device, *desc, nullptr, out);
    }

private:
    // Takes the description by value, so sizes filled in here do not show in the caller's
    // structure. The chain is stored in *out only once it has a buffer.
    static HRESULT finish(IUnknown* device, DXGI_SWAP_CHAIN_DESC1 d, HWND window, IDXGISwapChain1** out) {
        void* p = nullptr;
        // The caller may pass any interface of the device, so the Direct3D one is asked for and
        // not cast to.
        if (FAILED(device->QueryInterface(IID_ID3D11Device, &p))) return DXGI_ERROR_INVALID_CALL;
        auto dev = ref<ID3D11Device>::adopt(static_cast<ID3D11Device*>(p));
        if (FAILED(dev->GetDeviceRemovedReason())) return dev->GetDeviceRemovedReason();
        auto* chain = new swap_chain_object(dev.get(), d, window);
        // The first chain serves only to ask for the client size; it is released and a second one
        // is made with the full description. A side that was given is kept: 800 by 0 in a client
        // area of 1024 by 600 becomes 800 by 600.
        if (d.Width == 0 || d.Height == 0) {
            UINT w, h;
            chain->client_size(w, h);
            d.Width = d.Width ? d.Width : w;
            d.Height = d.Height ? d.Height : h;
            chain->Release();
            chain = new swap_chain_object(dev.get(), d, window);
        }
        if (HRESULT h = chain->make_buffer(); FAILED(h)) {
            // Drops the only reference, which destroys the chain and takes it out of the core's
            // set.
            chain->Release();
            return h;
        }
        *out = chain;
        return S_OK;
    }
};

}  // namespace

// Makes a new object on each call, so two adapters with the same index are different pointers;
// compare them with adapter_index_of.
HRESULT make_adapter(int index, IDXGIAdapter** out) {
    const machine_model m = get_machine_model();
    if (index < 0 || static_cast<size_t>(index) >= m.adapters.size()) return DXGI_ERROR_NOT_FOUND;
    *out = new adapter_object(index, m.adapters[static_cast<size_t>(index)]);
    return S_OK;
}

// Answers -1 for null and for an adapter that does not know the private id. The pointer obtained
// is borrowed, so there is no Release here.
int adapter_index_of(IDXGIAdapter* adapter) {
    void* p = nullptr;
    if (!adapter || FAILED(adapter->QueryInterface(kAdapterImpl, &p)) || !p) return -1;
    return static_cast<adapter_object*>(p)->index();
}

}  // namespace compat::gpu::detail

namespace compat::gpu {

HRESULT CreateDXGIFactory(const IID& iid, void** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (HRESULT f = fault_point("CreateDXGIFactory"); FAILED(f)) return f;
    auto* f = new detail::factory_object();
    const HRESULT h = f->QueryInterface(iid, out);
    // Gives up the reference from creation. After a successful query the caller's reference keeps
    // the factory alive; after an unknown id this destroys it and *out stays null.
    f->Release();
    return h;
}

}  // namespace compat::gpu
