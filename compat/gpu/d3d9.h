// The Direct3D 9 / 9Ex face of the software device, with the platform's
// method names. Adapters, capabilities and accepted formats come from the
// machine model's per-adapter profiles (machine_model.h); device states
// (lost, not reset, hung, removed, mode changed) are scripted with
// script_d3d9_devices below, occlusion with set_window_occluded.
//
// Adapter ordinals: one per monitor an adapter of the model drives, in the
// model's adapter order (an adapter without monitors has none).
//
// Drawing: pre-transformed (XYZRHW) vertices with an optional diffuse colour
// and up to four texture-coordinate pairs; pixel centres at integer
// coordinates (a vertex at x - 0.5 lies on the left edge of pixel x);
// attributes interpolated affinely (every vertex the pictures draw has the
// same rhw). Without a pixel shader texture stage 0 runs the fixed-function
// operations DISABLE, SELECTARG1/2 and MODULATE; stages 1..7 are ignored.
//
// Pixel shaders are the device's programs (program.h) with a shader model of
// 2.0 or 3.0; a program's inputs are always, in this order: the pixel's
// position (x, y of its centre, integers), the diffuse colour, texture
// coordinate sets 0..3. Sampler s reads the texture of stage s with that
// stage's sampler states; constant(0, i) reads register c<i>.
//
// Texel reads follow Direct3D 9: L8 gives (l, l, l, 1), A8L8 (l, l, l, a),
// A8R8G8B8 in memory order b0 b1 b2 b3 gives (b2, b1, b0, b3), X8R8G8B8 the
// same with alpha 1, A8 (0, 0, 0, a).
//
// FOURCC offscreen surfaces (YUY2/UYVY and aliases, NV12, I420/IYUV, YV12,
// IMC1..IMC4) keep the layouts a driver gives them: one block of rows of
// pitch P = the luma row rounded up to 64 bytes, chroma planes placed as
// d3d9_fourcc_layout says (the IMC layouts' chroma planes on 16-row
// boundaries). StretchRect from them into an RGB surface converts with
// BT.601 limited range in the 6-bit fixed point that libyuv's I420ToARGB
// uses (the same bytes), chroma taken per 2 x 2 block (per pair for 4:2:2),
// then stretches by point or linear filtering: a surface carries no range,
// so full-range frames come out as if they were limited range.
//
// Fault rules (machine_model.h) name calls as "IDirect3DDevice9::Clear",
// "IDirect3DDevice9Ex::PresentEx", "IDirect3DTexture9::LockRect" and so on;
// a LockRect rule answering S_FALSE makes the lock succeed without bits.
//
// Threads: a device is used by one thread at a time; the scripting calls and
// Direct3DCreate9(Ex) may come from any thread.
#pragma once

#include <cstddef>
#include <vector>

#include "compat/gpu/d3d11.h"
#include "compat/gpu/d3d9_types.h"

namespace compat::gpu {

inline constexpr IID IID_IDirect3D9{0x5B1C6A90, 0x1D34, 0x4E0B, {0x9B, 0x11, 0x09, 0, 0, 0, 0, 0x01}};
inline constexpr IID IID_IDirect3D9Ex{0x5B1C6A90, 0x1D34, 0x4E0B, {0x9B, 0x11, 0x09, 0, 0, 0, 0, 0x02}};
inline constexpr IID IID_IDirect3DDevice9{0x5B1C6A90, 0x1D34, 0x4E0B, {0x9B, 0x11, 0x09, 0, 0, 0, 0, 0x03}};
inline constexpr IID IID_IDirect3DDevice9Ex{0x5B1C6A90, 0x1D34, 0x4E0B, {0x9B, 0x11, 0x09, 0, 0, 0, 0, 0x04}};
inline constexpr IID IID_IDirect3DTexture9{0x5B1C6A90, 0x1D34, 0x4E0B, {0x9B, 0x11, 0x09, 0, 0, 0, 0, 0x05}};
inline constexpr IID IID_IDirect3DSurface9{0x5B1C6A90, 0x1D34, 0x4E0B, {0x9B, 0x11, 0x09, 0, 0, 0, 0, 0x06}};
inline constexpr IID IID_IDirect3DVertexBuffer9{0x5B1C6A90, 0x1D34, 0x4E0B, {0x9B, 0x11, 0x09, 0, 0, 0, 0, 0x07}};
inline constexpr IID IID_IDirect3DPixelShader9{0x5B1C6A90, 0x1D34, 0x4E0B, {0x9B, 0x11, 0x09, 0, 0, 0, 0, 0x08}};
inline constexpr IID IID_IDirect3DQuery9{0x5B1C6A90, 0x1D34, 0x4E0B, {0x9B, 0x11, 0x09, 0, 0, 0, 0, 0x09}};

class IDirect3DDevice9;

// Queries: only the event query exists. It is done once the device has done
// everything issued before its end; the software device finishes every call
// before returning, so an issued end is done at once, unless a fault rule on
// "IDirect3DQuery9::GetData" answering S_FALSE stands for a busy device.
enum D3DQUERYTYPE : uint32_t { D3DQUERYTYPE_EVENT = 8 };
inline constexpr DWORD D3DISSUE_END = 1u << 0;
inline constexpr DWORD D3DGETDATA_FLUSH = 1u << 0;

class IDirect3DQuery9 : public IUnknown {
public:
    virtual HRESULT GetDevice(IDirect3DDevice9** out) = 0;
    virtual D3DQUERYTYPE GetType() = 0;
    virtual DWORD GetDataSize() = 0;
    virtual HRESULT Issue(DWORD flags) = 0;
    // S_OK once the device has done everything issued before the end (an
    // event query writes TRUE as a BOOL when `size` holds one), S_FALSE while pending.
    virtual HRESULT GetData(void* data, DWORD size, DWORD flags) = 0;

protected:
    ~IDirect3DQuery9() = default;
};

class IDirect3DResource9 : public IUnknown {
public:
    virtual HRESULT GetDevice(IDirect3DDevice9** out) = 0;
    virtual D3DRESOURCETYPE GetType() = 0;

protected:
    ~IDirect3DResource9() = default;
};

class IDirect3DSurface9 : public IDirect3DResource9 {
public:
    virtual HRESULT GetDesc(D3DSURFACE_DESC* out) = 0;
    virtual HRESULT LockRect(D3DLOCKED_RECT* out, const RECT* rect, DWORD flags) = 0;
    virtual HRESULT UnlockRect() = 0;

protected:
    ~IDirect3DSurface9() = default;
};

class IDirect3DTexture9 : public IDirect3DResource9 {
public:
    virtual DWORD GetLevelCount() = 0;
    virtual HRESULT GetLevelDesc(UINT level, D3DSURFACE_DESC* out) = 0;
    virtual HRESULT GetSurfaceLevel(UINT level, IDirect3DSurface9** out) = 0;
    virtual HRESULT LockRect(UINT level, D3DLOCKED_RECT* out, const RECT* rect, DWORD flags) = 0;
    virtual HRESULT UnlockRect(UINT level) = 0;
    virtual HRESULT AddDirtyRect(const RECT* rect) = 0;

protected:
    ~IDirect3DTexture9() = default;
};

class IDirect3DVertexBuffer9 : public IDirect3DResource9 {
public:
    virtual HRESULT Lock(UINT offset, UINT size, void** out, DWORD flags) = 0;
    virtual HRESULT Unlock() = 0;
    virtual HRESULT GetDesc(D3DVERTEXBUFFER_DESC* out) = 0;

protected:
    ~IDirect3DVertexBuffer9() = default;
};

class IDirect3DPixelShader9 : public IUnknown {
public:
    virtual HRESULT GetDevice(IDirect3DDevice9** out) = 0;

protected:
    ~IDirect3DPixelShader9() = default;
};

class IDirect3D9 : public IUnknown {
public:
    virtual UINT GetAdapterCount() = 0;
    virtual HRESULT GetAdapterIdentifier(UINT adapter, DWORD flags, D3DADAPTER_IDENTIFIER9* out) = 0;
    virtual HRESULT GetAdapterDisplayMode(UINT adapter, D3DDISPLAYMODE* out) = 0;
    virtual HMONITOR GetAdapterMonitor(UINT adapter) = 0;
    virtual HRESULT GetDeviceCaps(UINT adapter, D3DDEVTYPE type, D3DCAPS9* out) = 0;
    virtual HRESULT CheckDeviceFormat(UINT adapter, D3DDEVTYPE type, D3DFORMAT adapter_format, DWORD usage,
                                      D3DRESOURCETYPE resource_type, D3DFORMAT format) = 0;
    virtual HRESULT CreateDevice(UINT adapter, D3DDEVTYPE type, HWND focus, DWORD behavior,
                                 D3DPRESENT_PARAMETERS* params, IDirect3DDevice9** out) = 0;

protected:
    ~IDirect3D9() = default;
};

class IDirect3DDevice9Ex;

class IDirect3D9Ex : public IDirect3D9 {
public:
    virtual HRESULT GetAdapterDisplayModeEx(UINT adapter, D3DDISPLAYMODEEX* mode, D3DDISPLAYROTATION* rotation) = 0;
    virtual HRESULT GetAdapterLUID(UINT adapter, LUID* out) = 0;
    // `fullscreen_mode` must be null for a windowed device.
    virtual HRESULT CreateDeviceEx(UINT adapter, D3DDEVTYPE type, HWND focus, DWORD behavior,
                                   D3DPRESENT_PARAMETERS* params, D3DDISPLAYMODEEX* fullscreen_mode,
                                   IDirect3DDevice9Ex** out) = 0;

protected:
    ~IDirect3D9Ex() = default;
};

class IDirect3DDevice9 : public IUnknown {
public:
    virtual HRESULT TestCooperativeLevel() = 0;
    virtual HRESULT GetDeviceCaps(D3DCAPS9* out) = 0;
    virtual HRESULT GetDirect3D(IDirect3D9** out) = 0;
    virtual HRESULT Reset(D3DPRESENT_PARAMETERS* params) = 0;
    virtual HRESULT Present(const RECT* src, const RECT* dst, HWND override_window, const void* dirty_region) = 0;
    virtual HRESULT GetBackBuffer(UINT chain, UINT index, D3DBACKBUFFER_TYPE type, IDirect3DSurface9** out) = 0;

    // `shared` must be null, except on 9Ex: for a SYSTEMMEM texture of one
    // level it points at the caller's pixel pointer (rows of width x bytes
    // per texel, kept by the caller for the texture's life); for a DEFAULT
    // texture it points at a null handle and receives the new texture's
    // shared handle (a process-unique name; opening by it is not offered).
    virtual HRESULT CreateTexture(UINT width, UINT height, UINT levels, DWORD usage, D3DFORMAT format, D3DPOOL pool,
                                  IDirect3DTexture9** out, HANDLE* shared) = 0;
    virtual HRESULT CreateVertexBuffer(UINT length, DWORD usage, DWORD fvf, D3DPOOL pool,
                                       IDirect3DVertexBuffer9** out, HANDLE* shared) = 0;
    virtual HRESULT CreateRenderTarget(UINT width, UINT height, D3DFORMAT format, DWORD multisample,
                                       DWORD quality, BOOL lockable, IDirect3DSurface9** out, HANDLE* shared) = 0;
    virtual HRESULT CreateOffscreenPlainSurface(UINT width, UINT height, D3DFORMAT format, D3DPOOL pool,
                                                IDirect3DSurface9** out, HANDLE* shared) = 0;
    // Copies the source's dirty areas (level 0; whole lower levels) into the
    // destination and clears them. Source SYSTEMMEM, destination DEFAULT.
    virtual HRESULT UpdateTexture(IDirect3DResource9* src, IDirect3DResource9* dst) = 0;
    virtual HRESULT StretchRect(IDirect3DSurface9* src, const RECT* src_rect, IDirect3DSurface9* dst,
                                const RECT* dst_rect, D3DTEXTUREFILTERTYPE filter) = 0;
    virtual HRESULT ColorFill(IDirect3DSurface9* surface, const RECT* rect, D3DCOLOR color) = 0;
    virtual HRESULT SetRenderTarget(DWORD index, IDirect3DSurface9* surface) = 0;
    virtual HRESULT GetRenderTarget(DWORD index, IDirect3DSurface9** out) = 0;
    virtual HRESULT BeginScene() = 0;
    virtual HRESULT EndScene() = 0;
    virtual HRESULT Clear(DWORD count, const D3DRECT* rects, DWORD flags, D3DCOLOR color, float z, DWORD stencil) = 0;
    virtual HRESULT SetViewport(const D3DVIEWPORT9* viewport) = 0;
    virtual HRESULT GetViewport(D3DVIEWPORT9* out) = 0;
    virtual HRESULT SetRenderState(D3DRENDERSTATETYPE state, DWORD value) = 0;
    virtual HRESULT GetRenderState(D3DRENDERSTATETYPE state, DWORD* out) = 0;
    virtual HRESULT SetTexture(DWORD stage, IDirect3DResource9* texture) = 0;
    virtual HRESULT SetTextureStageState(DWORD stage, D3DTEXTURESTAGESTATETYPE type, DWORD value) = 0;
    virtual HRESULT SetSamplerState(DWORD sampler, D3DSAMPLERSTATETYPE type, DWORD value) = 0;
    virtual HRESULT GetSamplerState(DWORD sampler, D3DSAMPLERSTATETYPE type, DWORD* out) = 0;
    virtual HRESULT SetScissorRect(const RECT* rect) = 0;
    virtual HRESULT DrawPrimitive(D3DPRIMITIVETYPE type, UINT start, UINT count) = 0;
    virtual HRESULT DrawPrimitiveUP(D3DPRIMITIVETYPE type, UINT count, const void* vertices, UINT stride) = 0;
    virtual HRESULT SetFVF(DWORD fvf) = 0;
    virtual HRESULT SetStreamSource(UINT stream, IDirect3DVertexBuffer9* buffer, UINT offset, UINT stride) = 0;
    virtual HRESULT CreatePixelShader(const DWORD* code, IDirect3DPixelShader9** out) = 0;
    virtual HRESULT SetPixelShader(IDirect3DPixelShader9* shader) = 0;
    virtual HRESULT SetPixelShaderConstantF(UINT start, const float* data, UINT count) = 0;
    // D3DQUERYTYPE_EVENT only (others D3DERR_NOTAVAILABLE); a null `out`
    // asks whether the type is supported.
    virtual HRESULT CreateQuery(D3DQUERYTYPE type, IDirect3DQuery9** out) = 0;

protected:
    ~IDirect3DDevice9() = default;
};

class IDirect3DDevice9Ex : public IDirect3DDevice9 {
public:
    virtual HRESULT PresentEx(const RECT* src, const RECT* dst, HWND override_window, const void* dirty_region,
                              DWORD flags) = 0;
    virtual HRESULT CheckDeviceState(HWND window) = 0;
    virtual HRESULT ResetEx(D3DPRESENT_PARAMETERS* params, D3DDISPLAYMODEEX* fullscreen_mode) = 0;

protected:
    ~IDirect3DDevice9Ex() = default;
};

// Null when the model says the module is absent.
IDirect3D9* Direct3DCreate9(UINT sdk_version);
// D3DERR_NOTAVAILABLE when 9Ex (or the module) is absent.
HRESULT Direct3DCreate9Ex(UINT sdk_version, IDirect3D9Ex** out);

// Scripted device states, applied to every live Direct3D 9 device (of the
// adapter with this LUID, or all when null):
//  lose        - plain devices: TestCooperativeLevel and Present answer DEVICELOST,
//                Reset fails with DEVICELOST; 9Ex devices are never lost;
//  allow_reset - a lost device now answers DEVICENOTRESET and Reset brings it back;
//  hang        - DEVICEHUNG from TestCooperativeLevel, Present(Ex), CheckDeviceState
//                and Reset(Ex) (DEVICELOST on plain devices) until re-created;
//  remove      - DEVICEREMOVED the same way (DEVICELOST on plain devices);
//  change_mode - 9Ex: CheckDeviceState and PresentEx answer S_PRESENT_MODE_CHANGED
//                until the next ResetEx.
enum class d3d9_event { lose, allow_reset, hang, remove, change_mode };
void script_d3d9_devices(d3d9_event event, const LUID* adapter = nullptr);

// The rectangles the last UpdateTexture copied into this texture's level 0.
std::vector<RECT> d3d9_updated_rects(IDirect3DTexture9* texture);
// Whether the last UpdateTexture into this texture read a 9Ex system-memory
// texture lying over the caller's pixels (nothing was copied before it).
bool d3d9_updated_from_caller_pixels(IDirect3DTexture9* texture);
// The bytes of a texture level, rows packed (for tests: render targets and
// video-memory textures cannot be locked). Empty for a bad level.
std::vector<uint8_t> d3d9_texture_bytes(IDirect3DTexture9* texture, UINT level, UINT* width = nullptr,
                                        UINT* height = nullptr);
// Presents of a device that reached the window (for tests).
uint64_t d3d9_present_count(IDirect3DDevice9* device);
// Live textures, surfaces, buffers and shaders of a device.
int64_t d3d9_live_objects(IDirect3DDevice9* device);

// Where the planes of a FOURCC surface lie: offsets from its first byte and
// pitches. Zero `bytes` for an unknown format or a size it cannot have.
struct d3d9_fourcc_layout {
    size_t bytes = 0;
    uint32_t pitch = 0;  // luma (or packed) rows
    // Chroma: U and V start offsets and their pitch; NV12 has UV at u_offset.
    size_t u_offset = 0, v_offset = 0;
    uint32_t chroma_pitch = 0;
    bool packed = false;       // 4:2:2 in one plane
    bool interleaved = false;  // NV12
};
d3d9_fourcc_layout describe_fourcc(DWORD format, UINT width, UINT height);
// The layout's canonical FOURCC (an alias gives the format it stands for), or 0.
DWORD canonical_fourcc(DWORD format);

}  // namespace compat::gpu
