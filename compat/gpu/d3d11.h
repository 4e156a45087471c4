// The Direct3D 11 interfaces of the software device, with the platform's
// method names. Objects are reference-counted (the count starts at 1 when a
// creation call hands one out) and answer QueryInterface for their own
// interfaces.
//
// Threads: the device and its creation calls may be used from any thread;
// an immediate context is used by one thread at a time (overlapping calls
// are counted, see machine_model.h).
#pragma once

#include "compat/gpu/types.h"

namespace compat::gpu {

// Declares abstract interfaces, identifiers and constants, and apart from the constants it defines
// no behaviour. Control starts at D3D11CreateDevice, which gives a device and its context; the
// device creates resources, then views over them, plus shaders, state objects and queries, and the
// context binds those and runs copies, draws and dispatches. Resources, views, states, shaders,
// queries and the context derive from one device-child base, so each can name its device. Bindings
// are state on the context, so they must be set before the Draw or Dispatch that uses them.
inline constexpr IID IID_IUnknown{0x00000000, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
// The identifiers from here on share their leading fields and differ in two bytes of the last
// array: the third byte is the group (1 for Direct3D 11, 2 for DXGI) and the last byte numbers the
// interface within it. ID3D11Texture2D and IDXGIFactory1 both end in 4 and differ only by group,
// so a new identifier needs an unused pair.
inline constexpr IID IID_ID3D11Device{0x5B1C6A90, 0x1D34, 0x4E0B, {0x9B, 0x11, 0x01, 0x00, 0x00, 0x00, 0x00, 0x01}};
inline constexpr IID IID_ID3D11DeviceContext{0x5B1C6A90, 0x1D34, 0x4E0B, {0x9B, 0x11, 0x01, 0, 0, 0, 0, 0x02}};
inline constexpr IID IID_ID3D11Resource{0x5B1C6A90, 0x1D34, 0x4E0B, {0x9B, 0x11, 0x01, 0, 0, 0, 0, 0x03}};
inline constexpr IID IID_ID3D11Texture2D{0x5B1C6A90, 0x1D34, 0x4E0B, {0x9B, 0x11, 0x01, 0, 0, 0, 0, 0x04}};
inline constexpr IID IID_ID3D11Buffer{0x5B1C6A90, 0x1D34, 0x4E0B, {0x9B, 0x11, 0x01, 0, 0, 0, 0, 0x05}};
inline constexpr IID IID_ID3D11View{0x5B1C6A90, 0x1D34, 0x4E0B, {0x9B, 0x11, 0x01, 0, 0, 0, 0, 0x06}};
inline constexpr IID IID_ID3D11DeviceChild{0x5B1C6A90, 0x1D34, 0x4E0B, {0x9B, 0x11, 0x01, 0, 0, 0, 0, 0x07}};
inline constexpr IID IID_ID3D11Asynchronous{0x5B1C6A90, 0x1D34, 0x4E0B, {0x9B, 0x11, 0x01, 0, 0, 0, 0, 0x08}};
inline constexpr IID IID_ID3D11Query{0x5B1C6A90, 0x1D34, 0x4E0B, {0x9B, 0x11, 0x01, 0, 0, 0, 0, 0x09}};
inline constexpr IID IID_IDXGIDevice{0x5B1C6A90, 0x1D34, 0x4E0B, {0x9B, 0x11, 0x02, 0, 0, 0, 0, 0x01}};
inline constexpr IID IID_IDXGIResource{0x5B1C6A90, 0x1D34, 0x4E0B, {0x9B, 0x11, 0x02, 0, 0, 0, 0, 0x02}};
inline constexpr IID IID_IDXGIFactory{0x5B1C6A90, 0x1D34, 0x4E0B, {0x9B, 0x11, 0x02, 0, 0, 0, 0, 0x03}};
inline constexpr IID IID_IDXGIFactory1{0x5B1C6A90, 0x1D34, 0x4E0B, {0x9B, 0x11, 0x02, 0, 0, 0, 0, 0x04}};
inline constexpr IID IID_IDXGIFactory2{0x5B1C6A90, 0x1D34, 0x4E0B, {0x9B, 0x11, 0x02, 0, 0, 0, 0, 0x05}};
inline constexpr IID IID_IDXGIAdapter{0x5B1C6A90, 0x1D34, 0x4E0B, {0x9B, 0x11, 0x02, 0, 0, 0, 0, 0x06}};
inline constexpr IID IID_IDXGIOutput{0x5B1C6A90, 0x1D34, 0x4E0B, {0x9B, 0x11, 0x02, 0, 0, 0, 0, 0x07}};
inline constexpr IID IID_IDXGISwapChain{0x5B1C6A90, 0x1D34, 0x4E0B, {0x9B, 0x11, 0x02, 0, 0, 0, 0, 0x08}};
inline constexpr IID IID_IDXGISwapChain1{0x5B1C6A90, 0x1D34, 0x4E0B, {0x9B, 0x11, 0x02, 0, 0, 0, 0, 0x09}};
inline constexpr IID IID_IDXGIObject{0x5B1C6A90, 0x1D34, 0x4E0B, {0x9B, 0x11, 0x02, 0, 0, 0, 0, 0x0A}};

class IUnknown {
public:
    // The void** carries no type, so the compiler cannot check it: the pointer behind out must be
    // of the interface that iid names. By COM convention a successful call adds a reference that
    // the caller must release.
    virtual HRESULT QueryInterface(const IID& iid, void** out) = 0;
    virtual UINT AddRef() = 0;
    virtual UINT Release() = 0;

protected:
    // Protected and non-virtual, so deleting through an interface pointer does not compile and
    // lifetime goes through Release. Each derived interface repeats this, because an implicitly
    // declared destructor would be public again.
    ~IUnknown() = default;
};

// Declared ahead because children return their device while the device's creation calls name the
// child types; pointers need only the name.
class ID3D11Device;

class ID3D11DeviceChild : public IUnknown {
public:
    virtual void GetDevice(ID3D11Device** out) = 0;

protected:
    ~ID3D11DeviceChild() = default;
};

// The values are the platform's numbers. The gap at 2 belongs to its one-dimensional texture, so
// the entries must not be renumbered.
enum D3D11_RESOURCE_DIMENSION : uint32_t { D3D11_RESOURCE_DIMENSION_BUFFER = 1, D3D11_RESOURCE_DIMENSION_TEXTURE2D = 3 };

class ID3D11Resource : public ID3D11DeviceChild {
public:
    // Lets code that holds only the base pointer tell a buffer from a texture before it asks for
    // the derived interface, whose GetDesc fills a different structure.
    virtual void GetType(D3D11_RESOURCE_DIMENSION* out) = 0;

protected:
    ~ID3D11Resource() = default;
};

class ID3D11Texture2D : public ID3D11Resource {
public:
    virtual void GetDesc(D3D11_TEXTURE2D_DESC* out) = 0;

protected:
    ~ID3D11Texture2D() = default;
};

class ID3D11Buffer : public ID3D11Resource {
public:
    virtual void GetDesc(D3D11_BUFFER_DESC* out) = 0;

protected:
    ~ID3D11Buffer() = default;
};

class ID3D11View : public ID3D11DeviceChild {
public:
    // Adds a reference to the viewed resource.
    virtual void GetResource(ID3D11Resource** out) = 0;

protected:
    ~ID3D11View() = default;
};

class ID3D11ShaderResourceView : public ID3D11View {
public:
    virtual void GetDesc(D3D11_SHADER_RESOURCE_VIEW_DESC* out) = 0;

protected:
    ~ID3D11ShaderResourceView() = default;
};

class ID3D11RenderTargetView : public ID3D11View {
public:
    virtual void GetDesc(D3D11_RENDER_TARGET_VIEW_DESC* out) = 0;

protected:
    ~ID3D11RenderTargetView() = default;
};

class ID3D11UnorderedAccessView : public ID3D11View {
public:
    virtual void GetDesc(D3D11_UNORDERED_ACCESS_VIEW_DESC* out) = 0;

protected:
    ~ID3D11UnorderedAccessView() = default;
};

// This and the following state, layout and shader interfaces add no methods. They are separate
// types so that passing, say, a blend state to RSSetState fails to compile. Their descriptions
// cannot be read back, so a caller that needs one later must keep its own copy.
class ID3D11SamplerState : public ID3D11DeviceChild {
protected:
    ~ID3D11SamplerState() = default;
};
class ID3D11BlendState : public ID3D11DeviceChild {
protected:
    ~ID3D11BlendState() = default;
};
class ID3D11RasterizerState : public ID3D11DeviceChild {
protected:
    ~ID3D11RasterizerState() = default;
};
class ID3D11InputLayout : public ID3D11DeviceChild {
protected:
    ~ID3D11InputLayout() = default;
};
class ID3D11VertexShader : public ID3D11DeviceChild {
protected:
    ~ID3D11VertexShader() = default;
};
class ID3D11PixelShader : public ID3D11DeviceChild {
protected:
    ~ID3D11PixelShader() = default;
};
class ID3D11ComputeShader : public ID3D11DeviceChild {
protected:
    ~ID3D11ComputeShader() = default;
};
class ID3D11ClassLinkage : public ID3D11DeviceChild {
protected:
    ~ID3D11ClassLinkage() = default;
};

inline constexpr UINT D3D11_CLEAR_ALL = 0;

// Queries: only the event query, which answers once the device has done
// everything issued before its End (the software device finishes every call
// before it returns, so an ended query is done at once; a fault rule on
// "ID3D11DeviceContext::GetData" answering S_FALSE stands for a busy device).
enum D3D11_QUERY : uint32_t { D3D11_QUERY_EVENT = 0 };
// A default-constructed description already asks for the event query.
struct D3D11_QUERY_DESC {
    D3D11_QUERY Query = D3D11_QUERY_EVENT;
    UINT MiscFlags = 0;
};
// For GetData: on the platform, polling without this flag also flushes queued commands. With it,
// the caller must flush itself, or a query whose End is still queued may stay pending.
inline constexpr UINT D3D11_ASYNC_GETDATA_DONOTFLUSH = 0x1;

// Begin, End and GetData take this base type, so they need not know the kind of query.
class ID3D11Asynchronous : public ID3D11DeviceChild {
public:
    // The number of bytes GetData writes for this object, for sizing the buffer passed to it.
    virtual UINT GetDataSize() = 0;

protected:
    ~ID3D11Asynchronous() = default;
};

class ID3D11Query : public ID3D11Asynchronous {
public:
    virtual void GetDesc(D3D11_QUERY_DESC* out) = 0;

protected:
    ~ID3D11Query() = default;
};

class ID3D11DeviceContext : public ID3D11DeviceChild {
public:
    // The pointer and pitches in out are valid only until the matching Unmap. Step between rows by
    // the returned row pitch, not by the width, since rows may be padded. A subresource index is
    // mip + slice * mip levels: mip 1 of slice 2 in a texture with 4 levels is 1 + 2 * 4 = 9.
    virtual HRESULT Map(ID3D11Resource* resource, UINT subresource, D3D11_MAP type, UINT flags,
                        D3D11_MAPPED_SUBRESOURCE* out) = 0;
    virtual void Unmap(ID3D11Resource* resource, UINT subresource) = 0;
    virtual void CopyResource(ID3D11Resource* dst, ID3D11Resource* src) = 0;
    // The destination comes first, as in CopyResource. A null box means the whole source
    // subresource; otherwise its right and bottom edges are exclusive, so left 16 and right 48
    // copy 32 texels.
    virtual void CopySubresourceRegion(ID3D11Resource* dst, UINT dst_subresource, UINT x, UINT y, UINT z,
                                       ID3D11Resource* src, UINT src_subresource, const D3D11_BOX* box) = 0;
    // row_pitch is the distance in bytes between rows of data: 64 texels of 4 bytes need at least
    // 256. depth_pitch matters only for volume data.
    virtual void UpdateSubresource(ID3D11Resource* dst, UINT subresource, const D3D11_BOX* box, const void* data,
                                   UINT row_pitch, UINT depth_pitch) = 0;
    virtual void GenerateMips(ID3D11ShaderResourceView* view) = 0;
    virtual void ClearRenderTargetView(ID3D11RenderTargetView* view, const float rgba[4]) = 0;
    // Drops every binding and returns the pipeline to its defaults, so shaders, views, targets and
    // viewports must be set again before the next Draw.
    virtual void ClearState() = 0;
    virtual void Flush() = 0;
    // Event queries are not opened with Begin; End alone marks the point they wait for.
    virtual void Begin(ID3D11Asynchronous* query) = 0;
    virtual void End(ID3D11Asynchronous* query) = 0;
    // S_OK and the result (an event query's BOOL TRUE) once done, S_FALSE
    // while pending.
    virtual HRESULT GetData(ID3D11Asynchronous* query, void* data, UINT size, UINT flags) = 0;

    virtual void IASetInputLayout(ID3D11InputLayout* layout) = 0;
    virtual void IASetPrimitiveTopology(D3D11_PRIMITIVE_TOPOLOGY topology) = 0;
    // The three arrays run in parallel, with count entries each. Entry i goes to slot start + i,
    // so start 1 and count 2 set slots 1 and 2.
    virtual void IASetVertexBuffers(UINT start, UINT count, ID3D11Buffer* const* buffers, const UINT* strides,
                                    const UINT* offsets) = 0;
    virtual void VSSetShader(ID3D11VertexShader* shader, ID3D11ClassLinkage* const* instances, UINT count) = 0;
    virtual void VSSetConstantBuffers(UINT start, UINT count, ID3D11Buffer* const* buffers) = 0;
    virtual void PSSetShader(ID3D11PixelShader* shader, ID3D11ClassLinkage* const* instances, UINT count) = 0;
    // On the platform a resource cannot be read and written by the pipeline at once, so unbind a
    // texture here, with a null entry, before making it a render target.
    virtual void PSSetShaderResources(UINT start, UINT count, ID3D11ShaderResourceView* const* views) = 0;
    virtual void PSSetSamplers(UINT start, UINT count, ID3D11SamplerState* const* samplers) = 0;
    virtual void PSSetConstantBuffers(UINT start, UINT count, ID3D11Buffer* const* buffers) = 0;
    virtual void CSSetShader(ID3D11ComputeShader* shader, ID3D11ClassLinkage* const* instances, UINT count) = 0;
    virtual void CSSetShaderResources(UINT start, UINT count, ID3D11ShaderResourceView* const* views) = 0;
    // initial_counts applies only to views with a hidden counter, where -1 keeps the current
    // value.
    virtual void CSSetUnorderedAccessViews(UINT start, UINT count, ID3D11UnorderedAccessView* const* views,
                                           const UINT* initial_counts) = 0;
    virtual void CSSetConstantBuffers(UINT start, UINT count, ID3D11Buffer* const* buffers) = 0;
    virtual void RSSetState(ID3D11RasterizerState* state) = 0;
    virtual void RSSetViewports(UINT count, const D3D11_VIEWPORT* viewports) = 0;
    // Scissor rectangles take effect only when the bound rasterizer state enables them.
    virtual void RSSetScissorRects(UINT count, const D3D11_RECT* rects) = 0;
    // Replaces the whole set of targets: slots at or past count become unbound. depth_view is an
    // untyped pointer because this header declares no depth view interface.
    virtual void OMSetRenderTargets(UINT count, ID3D11RenderTargetView* const* views, void* depth_view) = 0;
    virtual void OMSetBlendState(ID3D11BlendState* state, const float factor[4], UINT sample_mask) = 0;

    virtual void Draw(UINT vertex_count, UINT start_vertex) = 0;
    // Counts thread groups, not pixels, so round up: covering 100 x 50 pixels with 8 x 8 groups
    // takes 13 x 7 x 1.
    virtual void Dispatch(UINT x, UINT y, UINT z) = 0;

protected:
    ~ID3D11DeviceContext() = default;
};

class ID3D11Device : public IUnknown {
public:
    virtual HRESULT CreateBuffer(const D3D11_BUFFER_DESC* desc, const D3D11_SUBRESOURCE_DATA* initial,
                                 ID3D11Buffer** out) = 0;
    // initial points to one entry per subresource, not a single one: 2 slices with 3 levels need
    // 6, ordered by level within each slice.
    virtual HRESULT CreateTexture2D(const D3D11_TEXTURE2D_DESC* desc, const D3D11_SUBRESOURCE_DATA* initial,
                                    ID3D11Texture2D** out) = 0;
    // A null desc gives a view of the whole resource in its own format; a typeless resource
    // therefore needs an explicit one.
    virtual HRESULT CreateShaderResourceView(ID3D11Resource* resource, const D3D11_SHADER_RESOURCE_VIEW_DESC* desc,
                                             ID3D11ShaderResourceView** out) = 0;
    virtual HRESULT CreateRenderTargetView(ID3D11Resource* resource, const D3D11_RENDER_TARGET_VIEW_DESC* desc,
                                           ID3D11RenderTargetView** out) = 0;
    virtual HRESULT CreateUnorderedAccessView(ID3D11Resource* resource, const D3D11_UNORDERED_ACCESS_VIEW_DESC* desc,
                                              ID3D11UnorderedAccessView** out) = 0;
    virtual HRESULT CreateSamplerState(const D3D11_SAMPLER_DESC* desc, ID3D11SamplerState** out) = 0;
    virtual HRESULT CreateBlendState(const D3D11_BLEND_DESC* desc, ID3D11BlendState** out) = 0;
    virtual HRESULT CreateRasterizerState(const D3D11_RASTERIZER_DESC* desc, ID3D11RasterizerState** out) = 0;
    // code is the vertex shader the layout will feed, because the elements are matched against
    // that shader's inputs.
    virtual HRESULT CreateInputLayout(const D3D11_INPUT_ELEMENT_DESC* elements, UINT count, const void* code,
                                      size_t size, ID3D11InputLayout** out) = 0;
    virtual HRESULT CreateVertexShader(const void* code, size_t size, ID3D11ClassLinkage* linkage,
                                       ID3D11VertexShader** out) = 0;
    virtual HRESULT CreatePixelShader(const void* code, size_t size, ID3D11ClassLinkage* linkage,
                                      ID3D11PixelShader** out) = 0;
    virtual HRESULT CreateComputeShader(const void* code, size_t size, ID3D11ClassLinkage* linkage,
                                        ID3D11ComputeShader** out) = 0;
    virtual HRESULT CreateQuery(const D3D11_QUERY_DESC* desc, ID3D11Query** out) = 0;
    // A texture made with D3D11_RESOURCE_MISC_SHARED, by the handle that
    // IDXGIResource::GetSharedHandle gave (also from another device).
    virtual HRESULT OpenSharedResource(HANDLE handle, const IID& iid, void** out) = 0;
    // Hands out the device's one immediate context with an added reference, so each call needs its
    // own Release.
    virtual void GetImmediateContext(ID3D11DeviceContext** out) = 0;
    virtual D3D_FEATURE_LEVEL GetFeatureLevel() = 0;
    // S_OK while the device works. After another call reports the device as removed, this gives
    // the cause.
    virtual HRESULT GetDeviceRemovedReason() = 0;

protected:
    ~ID3D11Device() = default;
};

// Only a pointer to the adapter is needed below, so the name is enough and its full definition
// need not be included.
class IDXGIAdapter;

// D3D11CreateDevice with the platform's arguments; the software module must
// be null. Feature levels: the first of the list the adapter supports.
HRESULT D3D11CreateDevice(IDXGIAdapter* adapter, D3D_DRIVER_TYPE driver_type, void* software, UINT flags,
                          const D3D_FEATURE_LEVEL* levels, UINT level_count, UINT sdk_version,
                          ID3D11Device** device, D3D_FEATURE_LEVEL* level, ID3D11DeviceContext** context);
using PFN_D3D11_CREATE_DEVICE = decltype(&D3D11CreateDevice);

}  // namespace compat::gpu
