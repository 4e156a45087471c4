// The DXGI interfaces of the software device: factory, adapters and outputs
// (from the machine model and the window layer's display model), swap chains
// presenting into a window of the window layer, and the device's DXGI face.
#pragma once

#include <cstdint>

#include "compat/gpu/d3d11.h"
#include "compat/window/display.h"
#include "compat/window/types.h"

namespace compat::gpu {

using HWND = compat::win::hwnd;
using HMONITOR = compat::win::hmonitor;

struct DXGI_ADAPTER_DESC {
    // Zero-terminated UTF-16, which leaves 127 characters for the text.
    char16_t Description[128] = {};
    UINT VendorId = 0;
    UINT DeviceId = 0;
    UINT SubSysId = 0;
    UINT Revision = 0;
    // The three memory sizes are in bytes.
    size_t DedicatedVideoMemory = 0;
    size_t DedicatedSystemMemory = 0;
    size_t SharedSystemMemory = 0;
    LUID AdapterLuid;
};

enum DXGI_MODE_ROTATION : uint32_t { DXGI_MODE_ROTATION_UNSPECIFIED = 0, DXGI_MODE_ROTATION_IDENTITY = 1 };

// Filled by IDXGIAdapter::EnumOutputs when the output is made; the output's GetDesc returns that
// snapshot and does not look at the display model again.
struct DXGI_OUTPUT_DESC {
    char16_t DeviceName[32] = {};
    // In desktop coordinates, so left and top need not be 0.
    RECT DesktopCoordinates;
    BOOL AttachedToDesktop = 0;
    DXGI_MODE_ROTATION Rotation = DXGI_MODE_ROTATION_IDENTITY;
    HMONITOR Monitor = nullptr;
};

// The default 0/0 stands for no stated rate and must not be divided out.
struct DXGI_RATIONAL {
    UINT Numerator = 0;
    UINT Denominator = 0;
};

struct DXGI_MODE_DESC {
    UINT Width = 0;
    UINT Height = 0;
    DXGI_RATIONAL RefreshRate;
    DXGI_FORMAT Format = DXGI_FORMAT_UNKNOWN;
    UINT ScanlineOrdering = 0;
    UINT Scaling = 0;
};

// The numbers are the platform's and leave out 2, which check_swap_desc refuses like other unknown
// values. A description left at its defaults selects DISCARD.
enum DXGI_SWAP_EFFECT : uint32_t {
    DXGI_SWAP_EFFECT_DISCARD = 0,
    DXGI_SWAP_EFFECT_SEQUENTIAL = 1,
    DXGI_SWAP_EFFECT_FLIP_SEQUENTIAL = 3,
    DXGI_SWAP_EFFECT_FLIP_DISCARD = 4,
};
inline constexpr UINT DXGI_USAGE_RENDER_TARGET_OUTPUT = 0x20;
// Makes Present run its checks without showing or counting a frame.
inline constexpr UINT DXGI_PRESENT_TEST = 0x1;
inline constexpr UINT DXGI_MWA_NO_WINDOW_CHANGES = 0x1;

// The older description, used with a window. A width or height of 0 in BufferDesc is taken from
// the client area of OutputWindow.
struct DXGI_SWAP_CHAIN_DESC {
    DXGI_MODE_DESC BufferDesc;
    DXGI_SAMPLE_DESC SampleDesc;
    UINT BufferUsage = 0;
    // Starts at 0, which creation refuses; the caller has to set it, to at least 1 for the older
    // effects and 2 to 16 for the flip ones.
    UINT BufferCount = 0;
    HWND OutputWindow = nullptr;
    BOOL Windowed = 1;
    DXGI_SWAP_EFFECT SwapEffect = DXGI_SWAP_EFFECT_DISCARD;
    UINT Flags = 0;
};

enum DXGI_SCALING : uint32_t { DXGI_SCALING_STRETCH = 0, DXGI_SCALING_NONE = 1 };
enum DXGI_ALPHA_MODE : uint32_t {
    DXGI_ALPHA_MODE_UNSPECIFIED = 0,
    DXGI_ALPHA_MODE_PREMULTIPLIED = 1,
    DXGI_ALPHA_MODE_STRAIGHT = 2,
    DXGI_ALPHA_MODE_IGNORE = 3,
};

// The newer description, which carries no window. The swap chain keeps its state in this form and
// derives the older one from it in GetDesc.
struct DXGI_SWAP_CHAIN_DESC1 {
    UINT Width = 0;
    UINT Height = 0;
    DXGI_FORMAT Format = DXGI_FORMAT_UNKNOWN;
    BOOL Stereo = 0;
    DXGI_SAMPLE_DESC SampleDesc;
    UINT BufferUsage = 0;
    UINT BufferCount = 0;
    DXGI_SCALING Scaling = DXGI_SCALING_STRETCH;
    DXGI_SWAP_EFFECT SwapEffect = DXGI_SWAP_EFFECT_DISCARD;
    DXGI_ALPHA_MODE AlphaMode = DXGI_ALPHA_MODE_UNSPECIFIED;
    UINT Flags = 0;
};

class IDXGIObject : public IUnknown {
public:
    // The adapter of an output or a device, the factory of an adapter.
    virtual HRESULT GetParent(const IID& iid, void** out) = 0;

protected:
    // Protected and not virtual, here and in the interfaces below: deleting through an interface
    // pointer does not compile, so objects end through Release alone.
    ~IDXGIObject() = default;
};

class IDXGIOutput : public IDXGIObject {
public:
    virtual HRESULT GetDesc(DXGI_OUTPUT_DESC* out) = 0;

protected:
    ~IDXGIOutput() = default;
};

class IDXGIAdapter : public IDXGIObject {
public:
    // Callers enumerate by raising index from 0 until DXGI_ERROR_NOT_FOUND, which leaves *out
    // null.
    virtual HRESULT EnumOutputs(UINT index, IDXGIOutput** out) = 0;
    virtual HRESULT GetDesc(DXGI_ADAPTER_DESC* out) = 0;
    // IID_IDXGIDevice: the user-mode driver version (four 16-bit numbers, the
    // first in the high word) in *version; other ids DXGI_ERROR_UNSUPPORTED.
    virtual HRESULT CheckInterfaceSupport(const IID& iid, int64_t* version) = 0;

protected:
    ~IDXGIAdapter() = default;
};

class IDXGIDevice : public IDXGIObject {
public:
    virtual HRESULT GetAdapter(IDXGIAdapter** out) = 0;

protected:
    ~IDXGIDevice() = default;
};

class IDXGIResource : public IDXGIObject {
public:
    // The process-wide handle of a texture made with D3D11_RESOURCE_MISC_SHARED.
    virtual HRESULT GetSharedHandle(HANDLE* out) = 0;

protected:
    ~IDXGIResource() = default;
};

class IDXGISwapChain : public IDXGIObject {
public:
    // Can answer DXGI_STATUS_OCCLUDED, a success code, when nothing was shown; testing with FAILED
    // does not catch it.
    virtual HRESULT Present(UINT sync_interval, UINT flags) = 0;
    virtual HRESULT GetBuffer(UINT index, const IID& iid, void** out) = 0;
    // Fails with DXGI_ERROR_INVALID_CALL while the caller still holds a reference from GetBuffer.
    // After a success, buffers have to be fetched again.
    virtual HRESULT ResizeBuffers(UINT count, UINT width, UINT height, DXGI_FORMAT format, UINT flags) = 0;
    virtual HRESULT GetDesc(DXGI_SWAP_CHAIN_DESC* out) = 0;

protected:
    ~IDXGISwapChain() = default;
};

class IDXGISwapChain1 : public IDXGISwapChain {
public:
    virtual HRESULT GetDesc1(DXGI_SWAP_CHAIN_DESC1* out) = 0;

protected:
    ~IDXGISwapChain1() = default;
};

class IDXGIFactory : public IDXGIObject {
public:
    // Ends with DXGI_ERROR_NOT_FOUND past the last adapter, like EnumOutputs.
    virtual HRESULT EnumAdapters(UINT index, IDXGIAdapter** out) = 0;
    virtual HRESULT MakeWindowAssociation(HWND window, UINT flags) = 0;
    virtual HRESULT CreateSwapChain(IUnknown* device, DXGI_SWAP_CHAIN_DESC* desc, IDXGISwapChain** out) = 0;

protected:
    ~IDXGIFactory() = default;
};

// IID_IDXGIFactory1 has no interface of its own here; the factory answers all three factory ids
// with this one, which works because it derives from IDXGIFactory.
class IDXGIFactory2 : public IDXGIFactory {
public:
    // Accepts only the flip effects and needs a width and height above 0.
    virtual HRESULT CreateSwapChainForComposition(IUnknown* device, const DXGI_SWAP_CHAIN_DESC1* desc,
                                                  IDXGIOutput* restrict_to, IDXGISwapChain1** out) = 0;

protected:
    ~IDXGIFactory2() = default;
};

// IID_IDXGIFactory, IID_IDXGIFactory1 or IID_IDXGIFactory2.
HRESULT CreateDXGIFactory(const IID& iid, void** out);

}  // namespace compat::gpu
