// The DirectX Video Acceleration 2 decoding interfaces, with the platform's
// names and numbers, as the hardware decode core uses them: the decoder
// service (device GUIDs, render-target formats, configurations, decode
// surfaces, decoder creation) and the video decoder (frames, buffers,
// execution).
//
// No implementation lives here: this system has no video-decode hardware, so
// production code never obtains these objects; tests implement them with a
// scripted fake device (tests/codec/hwdec/fake_video_device_support.h).
#pragma once

#include "compat/gpu/d3d9.h"

#include <cstdlib>

namespace compat::gpu {

using GUID = IID;
using REFGUID = const GUID&;

inline constexpr HRESULT E_PENDING = hr(0x8000000A);

// H.264 variable-length decoding without film grain.
inline constexpr GUID DXVA2_ModeH264_E{0x1B81BE68, 0xA0C7, 0x11D3, {0xB9, 0x84, 0x00, 0xC0, 0x4F, 0x2E, 0x73, 0xC5}};
inline constexpr GUID DXVA_NoEncrypt{0x1B81BED0, 0xA0C7, 0x11D3, {0xB9, 0x84, 0x00, 0xC0, 0x4F, 0x2E, 0x73, 0xC5}};
inline constexpr IID IID_IDirectXVideoDecoderService{
    0xFC51A551, 0xD5E7, 0x11D9, {0xAF, 0x55, 0x00, 0x05, 0x4E, 0x43, 0xFF, 0x02}};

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

// The event query of the Direct3D 9 device the decoder service belongs to
// (the device's CreateQuery(D3DQUERYTYPE_EVENT)); the software Direct3D 9
// device makes none, the video-decode platform hands it out with the service.
enum D3DQUERYTYPE : uint32_t { D3DQUERYTYPE_EVENT = 8 };
inline constexpr DWORD D3DISSUE_END = 1u << 0;
inline constexpr DWORD D3DGETDATA_FLUSH = 1u << 0;

class IDirect3DQuery9 : public IUnknown {
public:
    virtual HRESULT GetDevice(IDirect3DDevice9** out) = 0;
    virtual D3DQUERYTYPE GetType() = 0;
    virtual DWORD GetDataSize() = 0;
    virtual HRESULT Issue(DWORD flags) = 0;
    // S_OK once the device has done everything issued before the end, S_FALSE while pending.
    virtual HRESULT GetData(void* data, DWORD size, DWORD flags) = 0;

protected:
    ~IDirect3DQuery9() = default;
};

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

}  // namespace compat::gpu
