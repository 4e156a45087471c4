// The DirectX Video Acceleration 2 decoding interfaces, with the platform's
// names and numbers, as the hardware decode core uses them: the Direct3D 9
// device manager (dxva2_manager.cpp), the decoder service (device GUIDs,
// render-target formats, configurations, decode surfaces, decoder creation)
// and the video decoder (frames, buffers, execution).
//
// The device manager is real: it shares one Direct3D 9 device between
// handles, with the reset token, the device lock and stale handles after a
// reset. Its GetVideoService hands out the decoder service of the installed
// video-decode provider (set_dxva2_video_provider). This system has no
// video-decode hardware, so production installs none and the manager
// answers E_NOINTERFACE; tests install the scripted fake device of
// tests/codec/hwdec/fake_video_device_support.h.
//
// Fault rules name "DXVA2CreateDirect3DDeviceManager9" and
// "IDirect3DDeviceManager9::<Method>".
//
// Threads: a manager may be called from any thread; LockDevice with block
// set waits (without a time-out) until the holder unlocks or closes its
// handle.
#pragma once

#include "compat/gpu/d3d9.h"

#include <cstdlib>

namespace compat::gpu {

using GUID = IID;
using REFGUID = const GUID&;

inline constexpr HRESULT E_PENDING = hr(0x8000000A);
inline constexpr HRESULT E_HANDLE = hr(0x80070006);
inline constexpr HRESULT DXVA2_E_NOT_INITIALIZED = hr(0x80041000);
inline constexpr HRESULT DXVA2_E_NEW_VIDEO_DEVICE = hr(0x80041001);
inline constexpr HRESULT DXVA2_E_VIDEO_DEVICE_LOCKED = hr(0x80041002);
inline constexpr HRESULT DXVA2_E_NOT_AVAILABLE = hr(0x80041003);

// H.264 variable-length decoding without film grain.
inline constexpr GUID DXVA2_ModeH264_E{0x1B81BE68, 0xA0C7, 0x11D3, {0xB9, 0x84, 0x00, 0xC0, 0x4F, 0x2E, 0x73, 0xC5}};
inline constexpr GUID DXVA_NoEncrypt{0x1B81BED0, 0xA0C7, 0x11D3, {0xB9, 0x84, 0x00, 0xC0, 0x4F, 0x2E, 0x73, 0xC5}};
inline constexpr IID IID_IDirectXVideoDecoderService{
    0xFC51A551, 0xD5E7, 0x11D9, {0xAF, 0x55, 0x00, 0x05, 0x4E, 0x43, 0xFF, 0x02}};
inline constexpr IID IID_IDirect3DDeviceManager9{0x5B1C6A90, 0x1D34, 0x4E0B, {0x9B, 0x11, 0x09, 0, 0, 0, 0, 0x20}};

inline constexpr D3DFORMAT D3DFMT_NV12 = static_cast<D3DFORMAT>(MAKEFOURCC('N', 'V', '1', '2'));

// Surface types of CreateSurface.
inline constexpr DWORD DXVA2_VideoDecoderRenderTarget = 0;

// Compressed buffer types.
inline constexpr UINT DXVA2_PictureParametersBufferType = 0;
inline constexpr UINT DXVA2_InverseQuantizationMatrixBufferType = 4;
inline constexpr UINT DXVA2_SliceControlBufferType = 5;
inline constexpr UINT DXVA2_BitStreamDateBufferType = 6;

struct DXVA2_Frequency {
    UINT Numerator = 0;
    UINT Denominator = 0;
};

struct DXVA2_VideoDesc {
    UINT SampleWidth = 0;
    UINT SampleHeight = 0;
    UINT SampleFormat = 0;  // DXVA2_ExtendedFormat as one word
    D3DFORMAT Format = D3DFMT_UNKNOWN;
    DXVA2_Frequency InputSampleFreq;
    DXVA2_Frequency OutputFrameFreq;
    UINT UABProtectionLevel = 0;
    UINT Reserved = 0;
};

struct DXVA2_ConfigPictureDecode {
    GUID guidConfigBitstreamEncryption{};
    GUID guidConfigMBcontrolEncryption{};
    GUID guidConfigResidDiffEncryption{};
    UINT ConfigBitstreamRaw = 0;
    UINT ConfigMBcontrolRasterOrder = 0;
    UINT ConfigResidDiffHost = 0;
    UINT ConfigSpatialResid8 = 0;
    UINT ConfigResid8Subtraction = 0;
    UINT ConfigSpatialHost8or9Clipping = 0;
    UINT ConfigSpatialResidInterleaved = 0;
    UINT ConfigIntraResidUnsigned = 0;
    UINT ConfigResidDiffAccelerator = 0;
    UINT ConfigHostInverseScan = 0;
    UINT ConfigSpecificIDCT = 0;
    UINT Config4GroupedCoefs = 0;
    uint16_t ConfigMinRenderTargetBuffCount = 0;
    uint16_t ConfigDecoderSpecific = 0;
};
static_assert(sizeof(DXVA2_ConfigPictureDecode) == 100);

struct DXVA2_DecodeBufferDesc {
    DWORD CompressedBufferType = 0;
    UINT BufferIndex = 0;
    UINT DataOffset = 0;
    UINT DataSize = 0;
    UINT FirstMBaddress = 0;
    UINT NumMBsInBuffer = 0;
    UINT Width = 0;
    UINT Height = 0;
    UINT Stride = 0;
    UINT ReservedBits = 0;
    void* pvPVPState = nullptr;
};

struct DXVA2_DecodeExtensionData {
    UINT Function = 0;
    void* pPrivateInputData = nullptr;
    UINT PrivateInputDataSize = 0;
    void* pPrivateOutputData = nullptr;
    UINT PrivateOutputDataSize = 0;
};

struct DXVA2_DecodeExecuteParams {
    UINT NumCompBuffers = 0;
    DXVA2_DecodeBufferDesc* pCompressedBuffers = nullptr;
    DXVA2_DecodeExtensionData* pExtensionData = nullptr;
};

// Arrays handed out by the service belong to the caller, who frees them with
// CoTaskMemFree.
inline void* CoTaskMemAlloc(size_t size) { return std::malloc(size); }
inline void CoTaskMemFree(void* p) { std::free(p); }

class IDirectXVideoDecoder : public IUnknown {
public:
    virtual HRESULT GetBuffer(UINT type, void** buffer, UINT* size) = 0;
    virtual HRESULT ReleaseBuffer(UINT type) = 0;
    virtual HRESULT BeginFrame(IDirect3DSurface9* target, void* data) = 0;
    virtual HRESULT EndFrame(HANDLE* handle) = 0;
    virtual HRESULT Execute(const DXVA2_DecodeExecuteParams* params) = 0;

protected:
    ~IDirectXVideoDecoder() = default;
};

class IDirectXVideoDecoderService : public IUnknown {
public:
    virtual HRESULT CreateSurface(UINT width, UINT height, UINT backBuffers, D3DFORMAT format, D3DPOOL pool,
                                  DWORD usage, DWORD type, IDirect3DSurface9** surfaces, HANDLE* shared) = 0;
    virtual HRESULT GetDecoderDeviceGuids(UINT* count, GUID** guids) = 0;
    virtual HRESULT GetDecoderRenderTargets(REFGUID device, UINT* count, D3DFORMAT** formats) = 0;
    virtual HRESULT GetDecoderConfigurations(REFGUID device, const DXVA2_VideoDesc* desc, void* reserved, UINT* count,
                                             DXVA2_ConfigPictureDecode** configs) = 0;
    virtual HRESULT CreateVideoDecoder(REFGUID device, const DXVA2_VideoDesc* desc,
                                       const DXVA2_ConfigPictureDecode* config, IDirect3DSurface9** targets,
                                       UINT count, IDirectXVideoDecoder** decoder) = 0;

protected:
    ~IDirectXVideoDecoderService() = default;
};

// Shares a Direct3D 9 device between the components of one process. A
// handle opened before the last ResetDevice is stale: TestDevice, LockDevice
// and GetVideoService answer DXVA2_E_NEW_VIDEO_DEVICE for it until it is
// closed and a new one opened. The lock belongs to one handle at a time; a
// handle that holds it and locks again is refused with
// DXVA2_E_VIDEO_DEVICE_LOCKED (a wait would never end).
class IDirect3DDeviceManager9 : public IUnknown {
public:
    // E_INVALIDARG for a null device or a token other than the manager's.
    virtual HRESULT ResetDevice(IDirect3DDevice9* device, UINT reset_token) = 0;
    // DXVA2_E_NOT_INITIALIZED before the first ResetDevice.
    virtual HRESULT OpenDeviceHandle(HANDLE* out) = 0;
    // Closing a handle that holds the lock unlocks the device.
    virtual HRESULT CloseDeviceHandle(HANDLE device) = 0;
    virtual HRESULT TestDevice(HANDLE device) = 0;
    // The device with a reference the caller releases. Another handle's
    // lock: DXVA2_E_VIDEO_DEVICE_LOCKED, or with `block` a wait for it.
    virtual HRESULT LockDevice(HANDLE device, IDirect3DDevice9** out, BOOL block) = 0;
    // E_INVALIDARG when the handle does not hold the lock.
    virtual HRESULT UnlockDevice(HANDLE device, BOOL save_state) = 0;
    // IID_IDirectXVideoDecoderService from the installed provider;
    // E_NOINTERFACE for other services and when no provider is installed.
    virtual HRESULT GetVideoService(HANDLE device, const IID& iid, void** out) = 0;

protected:
    ~IDirect3DDeviceManager9() = default;
};

HRESULT DXVA2CreateDirect3DDeviceManager9(UINT* reset_token, IDirect3DDeviceManager9** out);

// The video-decode face of the adapters, which GetVideoService asks for the
// decoder service of the manager's device. Implemented by tests only.
class dxva2_video_provider {
public:
    // A service with a reference the caller releases, or a failure.
    virtual HRESULT CreateDecoderService(IDirect3DDevice9* device, IDirectXVideoDecoderService** out) = 0;

protected:
    ~dxva2_video_provider() = default;
};

// Installs the process's provider (null: none) and answers the previous
// one. The provider must stay alive until it is replaced; calls into it are
// made under the registry's lock, so replacing waits for them.
dxva2_video_provider* set_dxva2_video_provider(dxva2_video_provider* provider);

}  // namespace compat::gpu
