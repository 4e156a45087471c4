// A scripted Direct3D 11 video-decode device for the hardware decode tests,
// beside the software Direct3D 11 device of compat/gpu (which makes the
// textures, copies and maps them and answers the event query): the video
// device answers with scripted decoder profiles, NV12 support and
// configurations and makes decoders and output views over a texture
// array's slices; the video context records every frame (the target slice,
// the four buffers' bytes and descriptions) and can answer "pending" to
// DecoderBeginFrame a number of times, fail a named call, throw from one,
// hand out buffers that are too small, and decode the bitstream buffer with
// libavcodec into the target slice (through the software device's
// UpdateSubresource) or write a pattern of the frame's number there.
//
// Threads: frames are submitted from the hardware core's worker while the
// test thread waits; the records are read after the submission returned.
#pragma once

#include "codec/avc/hwdec/hw_decode_core.h"
#include "compat/gpu/d3d11_video.h"
#include "tests/codec/hwdec/fake_video_device_support.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace hw_test {

class FakeOutputView final : public ID3D11VideoDecoderOutputView {
public:
    FakeOutputView(ID3D11Resource* resource, const D3D11_VIDEO_DECODER_OUTPUT_VIEW_DESC& desc);
    ~FakeOutputView();
    HRESULT QueryInterface(const IID&, void** out) override;
    UINT AddRef() override;
    UINT Release() override;
    void GetDevice(ID3D11Device** out) override;
    void GetResource(ID3D11Resource** out) override;
    void GetDesc(D3D11_VIDEO_DECODER_OUTPUT_VIEW_DESC* out) override { *out = desc_; }

    ID3D11Resource* resource() const { return resource_; }
    UINT slice() const { return desc_.Texture2D.ArraySlice; }

private:
    ID3D11Resource* resource_;
    D3D11_VIDEO_DECODER_OUTPUT_VIEW_DESC desc_;
    int32_t refs_ = 1;
};

class FakeVideoDecoder final : public ID3D11VideoDecoder {
public:
    FakeVideoDecoder(const D3D11_VIDEO_DECODER_DESC& desc, const D3D11_VIDEO_DECODER_CONFIG& config)
        : desc_(desc), config_(config) {}
    HRESULT QueryInterface(const IID&, void** out) override;
    UINT AddRef() override { return UINT(++refs_); }
    UINT Release() override;
    void GetDevice(ID3D11Device** out) override { *out = nullptr; }
    HRESULT GetCreationParameters(D3D11_VIDEO_DECODER_DESC* desc, D3D11_VIDEO_DECODER_CONFIG* config) override;
    int32_t refs() const { return refs_; }

private:
    D3D11_VIDEO_DECODER_DESC desc_;
    D3D11_VIDEO_DECODER_CONFIG config_;
    int32_t refs_ = 1;
};

// Calls named in `failures`: "DecoderBeginFrame", "GetDecoderBuffer:<type>",
// "ReleaseDecoderBuffer:<type>", "SubmitDecoderBuffers", "DecoderEndFrame";
// in `throws`, the same names raise a C++ exception instead.
struct VideoContextScript {
    int32_t pendingBegins = 0;
    std::map<std::string, HRESULT> failures;
    std::vector<std::string> throws;
    std::map<UINT, UINT> bufferSizes;  // size handed out per type (default 256 KiB)
    std::vector<uint8_t> libavcodecParameterSets;
};

class FakeVideoContext final : public ID3D11VideoContext {
public:
    explicit FakeVideoContext(VideoContextScript script) : script(std::move(script)) {}
    HRESULT QueryInterface(const IID&, void** out) override;
    UINT AddRef() override { return UINT(++refs_); }
    UINT Release() override { return UINT(--refs_); }  // owned by the test
    void GetDevice(ID3D11Device** out) override { *out = nullptr; }
    HRESULT GetDecoderBuffer(ID3D11VideoDecoder* decoder, D3D11_VIDEO_DECODER_BUFFER_TYPE type, UINT* size,
                             void** buffer) override;
    HRESULT ReleaseDecoderBuffer(ID3D11VideoDecoder* decoder, D3D11_VIDEO_DECODER_BUFFER_TYPE type) override;
    HRESULT DecoderBeginFrame(ID3D11VideoDecoder* decoder, ID3D11VideoDecoderOutputView* view, UINT key_size,
                              const void* key) override;
    HRESULT DecoderEndFrame(ID3D11VideoDecoder* decoder) override;
    HRESULT SubmitDecoderBuffers(ID3D11VideoDecoder* decoder, UINT count,
                                 const D3D11_VIDEO_DECODER_BUFFER_DESC* descs) override;

    VideoContextScript script;
    std::vector<RecordedFrame> frames;  // surface = the target's array slice
    std::vector<D3D11_VIDEO_DECODER_BUFFER_DESC> lastDescs;
    int32_t beginCalls = 0;
    int32_t endCalls = 0;

private:
    HRESULT Scripted(const std::string& call) const;
    void WriteTarget(RecordedFrame& frame);
    FakeOutputView* target_ = nullptr;
    std::map<UINT, std::vector<uint8_t>> handedOut_;
    LibavPictures libav_;
    int32_t refs_ = 1;
};

// Calls named in `failures` / `throws`: "GetVideoDecoderProfile",
// "CheckVideoDecoderFormat", "GetVideoDecoderConfigCount",
// "GetVideoDecoderConfig", "CreateVideoDecoder", "CreateVideoDecoderOutputView".
struct VideoDeviceScript {
    std::vector<GUID> profiles{D3D11_DECODER_PROFILE_H264_VLD_NOFGT};
    bool nv12 = true;
    std::vector<D3D11_VIDEO_DECODER_CONFIG> configs;  // default: one unencrypted ConfigBitstreamRaw 1
    std::map<std::string, HRESULT> failures;
    std::vector<std::string> throws;
};

class FakeVideoDevice final : public ID3D11VideoDevice {
public:
    explicit FakeVideoDevice(VideoDeviceScript script);
    ~FakeVideoDevice();
    HRESULT QueryInterface(const IID&, void** out) override;
    UINT AddRef() override { return UINT(++refs_); }
    UINT Release() override { return UINT(--refs_); }  // owned by the test
    HRESULT CreateVideoDecoder(const D3D11_VIDEO_DECODER_DESC* desc, const D3D11_VIDEO_DECODER_CONFIG* config,
                               ID3D11VideoDecoder** out) override;
    HRESULT CreateVideoDecoderOutputView(ID3D11Resource* resource, const D3D11_VIDEO_DECODER_OUTPUT_VIEW_DESC* desc,
                                         ID3D11VideoDecoderOutputView** out) override;
    UINT GetVideoDecoderProfileCount() override { return UINT(script.profiles.size()); }
    HRESULT GetVideoDecoderProfile(UINT index, GUID* out) override;
    HRESULT CheckVideoDecoderFormat(const GUID* profile, DXGI_FORMAT format, BOOL* supported) override;
    HRESULT GetVideoDecoderConfigCount(const D3D11_VIDEO_DECODER_DESC* desc, UINT* count) override;
    HRESULT GetVideoDecoderConfig(const D3D11_VIDEO_DECODER_DESC* desc, UINT index,
                                  D3D11_VIDEO_DECODER_CONFIG* out) override;

    VideoDeviceScript script;
    D3D11_VIDEO_DECODER_DESC decoderDesc;
    D3D11_VIDEO_DECODER_CONFIG decoderConfig;
    int32_t decodersMade = 0;
    int32_t viewsMade = 0;
    std::vector<UINT> viewSlices;  // of the views made, in order
    int32_t configsRead = 0;
    std::vector<FakeVideoDecoder*> decoders;  // a reference kept here

private:
    HRESULT Scripted(const std::string& call) const;
    int32_t refs_ = 1;
};

// A platform with both interfaces: the DXVA2 service (optional) and the
// Direct3D 11 video device and context (optional: without them the device's
// own answer, E_NOINTERFACE, stands).
class FakeBothPlatform final : public ns_codec::rvcIHwVideoPlatform, public FakeDxva2Provider {
public:
    FakeBothPlatform(FakeService* service, FakeVideoDevice* device, FakeVideoContext* context)
        : FakeDxva2Provider(service), device_(device), context_(context) {}
    HRESULT QueryVideoDevice(ID3D11Device* device, ID3D11VideoDevice** out) override;
    HRESULT QueryVideoContext(ID3D11DeviceContext* context, ID3D11VideoContext** out) override;
    int32_t d3d11Queried = 0;
    bool throwOnQuery = false;
    ID3D11Device* deviceSeen = nullptr;

private:
    FakeVideoDevice* device_;
    FakeVideoContext* context_;
};

}  // namespace hw_test
