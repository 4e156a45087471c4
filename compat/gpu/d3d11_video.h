// The Direct3D 11 video-decoding interfaces, with the platform's names and
// numbers, as the hardware decode core uses them: the video device (decoder
// profiles, output formats, configurations, decoders and decoder output
// views over a texture array's slices) and the video context (decoder
// buffers, frames, submission).
//
// No implementation lives here: the software device does not answer for
// these interfaces (this system has no video-decode hardware), so production
// code never obtains them; tests implement them with a scripted fake over the
// software device's textures (tests/codec/hwdec/fake_d3d11_video_support.h).
#pragma once

#include "compat/gpu/d3d11.h"
#include "compat/gpu/dxva2.h"

namespace compat::gpu {

// H.264 variable-length decoding without film grain (DXVA2_ModeH264_E).
inline constexpr GUID D3D11_DECODER_PROFILE_H264_VLD_NOFGT = DXVA2_ModeH264_E;
inline constexpr IID IID_ID3D11VideoDevice{0x10EC4D5B, 0x975A, 0x4689, {0xB9, 0xE4, 0xD0, 0xAA, 0xC3, 0x0F, 0xE3, 0x33}};
inline constexpr IID IID_ID3D11VideoContext{0x61F21C45, 0x3C0E, 0x4A74, {0x9C, 0xEA, 0x67, 0x10, 0x0D, 0x9A, 0xD5, 0xE4}};

struct D3D11_VIDEO_DECODER_DESC {
    GUID Guid{};
    UINT SampleWidth = 0;
    UINT SampleHeight = 0;
    DXGI_FORMAT OutputFormat = DXGI_FORMAT_UNKNOWN;
};

// The same 100 bytes as DXVA2's configuration.
using D3D11_VIDEO_DECODER_CONFIG = DXVA2_ConfigPictureDecode;

enum D3D11_VIDEO_DECODER_BUFFER_TYPE : UINT {
    D3D11_VIDEO_DECODER_BUFFER_PICTURE_PARAMETERS = 0,
    D3D11_VIDEO_DECODER_BUFFER_INVERSE_QUANTIZATION_MATRIX = 4,
    D3D11_VIDEO_DECODER_BUFFER_SLICE_CONTROL = 5,
    D3D11_VIDEO_DECODER_BUFFER_BITSTREAM = 6,
};

struct D3D11_ENCRYPTED_BLOCK_INFO {
    UINT NumEncryptedBytesAtBeginning = 0;
    UINT NumBytesInSkipPattern = 0;
    UINT NumBytesInEncryptPattern = 0;
};

struct D3D11_VIDEO_DECODER_BUFFER_DESC {
    D3D11_VIDEO_DECODER_BUFFER_TYPE BufferType = D3D11_VIDEO_DECODER_BUFFER_PICTURE_PARAMETERS;
    UINT BufferIndex = 0;
    UINT DataOffset = 0;
    UINT DataSize = 0;
    UINT FirstMBaddress = 0;
    UINT NumMBsInBuffer = 0;
    UINT Width = 0;
    UINT Height = 0;
    UINT Stride = 0;
    UINT ReservedBits = 0;
    void* pIV = nullptr;
    UINT IVSize = 0;
    BOOL PartialEncryption = 0;
    D3D11_ENCRYPTED_BLOCK_INFO EncryptedBlockInfo;
};

enum D3D11_VDOV_DIMENSION : UINT { D3D11_VDOV_DIMENSION_UNKNOWN = 0, D3D11_VDOV_DIMENSION_TEXTURE2D = 1 };

struct D3D11_VIDEO_DECODER_OUTPUT_VIEW_DESC {
    GUID DecodeProfile{};
    D3D11_VDOV_DIMENSION ViewDimension = D3D11_VDOV_DIMENSION_UNKNOWN;
    struct {
        UINT ArraySlice = 0;
    } Texture2D;
};

class ID3D11VideoDecoder : public ID3D11DeviceChild {
public:
    virtual HRESULT GetCreationParameters(D3D11_VIDEO_DECODER_DESC* desc, D3D11_VIDEO_DECODER_CONFIG* config) = 0;

protected:
    ~ID3D11VideoDecoder() = default;
};

// A decode target: one slice of a texture made with D3D11_BIND_DECODER.
class ID3D11VideoDecoderOutputView : public ID3D11View {
public:
    virtual void GetDesc(D3D11_VIDEO_DECODER_OUTPUT_VIEW_DESC* out) = 0;

protected:
    ~ID3D11VideoDecoderOutputView() = default;
};

class ID3D11VideoDevice : public IUnknown {
public:
    virtual HRESULT CreateVideoDecoder(const D3D11_VIDEO_DECODER_DESC* desc, const D3D11_VIDEO_DECODER_CONFIG* config,
                                       ID3D11VideoDecoder** out) = 0;
    virtual HRESULT CreateVideoDecoderOutputView(ID3D11Resource* resource,
                                                 const D3D11_VIDEO_DECODER_OUTPUT_VIEW_DESC* desc,
                                                 ID3D11VideoDecoderOutputView** out) = 0;
    virtual UINT GetVideoDecoderProfileCount() = 0;
    virtual HRESULT GetVideoDecoderProfile(UINT index, GUID* out) = 0;
    virtual HRESULT CheckVideoDecoderFormat(const GUID* profile, DXGI_FORMAT format, BOOL* supported) = 0;
    virtual HRESULT GetVideoDecoderConfigCount(const D3D11_VIDEO_DECODER_DESC* desc, UINT* count) = 0;
    virtual HRESULT GetVideoDecoderConfig(const D3D11_VIDEO_DECODER_DESC* desc, UINT index,
                                          D3D11_VIDEO_DECODER_CONFIG* out) = 0;

protected:
    ~ID3D11VideoDevice() = default;
};

class ID3D11VideoContext : public ID3D11DeviceChild {
public:
    virtual HRESULT GetDecoderBuffer(ID3D11VideoDecoder* decoder, D3D11_VIDEO_DECODER_BUFFER_TYPE type, UINT* size,
                                     void** buffer) = 0;
    virtual HRESULT ReleaseDecoderBuffer(ID3D11VideoDecoder* decoder, D3D11_VIDEO_DECODER_BUFFER_TYPE type) = 0;
    virtual HRESULT DecoderBeginFrame(ID3D11VideoDecoder* decoder, ID3D11VideoDecoderOutputView* view, UINT key_size,
                                      const void* key) = 0;
    virtual HRESULT DecoderEndFrame(ID3D11VideoDecoder* decoder) = 0;
    virtual HRESULT SubmitDecoderBuffers(ID3D11VideoDecoder* decoder, UINT count,
                                         const D3D11_VIDEO_DECODER_BUFFER_DESC* descs) = 0;

protected:
    ~ID3D11VideoContext() = default;
};

}  // namespace compat::gpu
