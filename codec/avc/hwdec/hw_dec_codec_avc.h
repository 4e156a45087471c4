// The H.264 translator of a hardware decode core: checks that the video
// device decodes H.264 (VLD, no film grain, NV12 surfaces), creates the
// device's decoder and, for every picture the core's parse-only decoder core
// walks, fills the four device buffers (picture parameters, inverse
// quantisation matrices, bitstream, slice control) from the parser's state,
// picks the output surface, builds the slices' reference lists and submits
// the picture.
//
// The parser tells the translator where it stands through ViewInfo: event 0
// sizes the slice arrays and the bitstream, event 1 fills the picture
// parameters, matrices, slice entries and bitstream and picks the surface,
// event 2 builds a slice's reference list.
//
// Device kinds: 16 (DXVA2 on the core's decoder service and 20 surfaces)
// and 32 (Direct3D 11 video on the core's video device and context, with 20
// decoder output views over the slices of one texture array).
//
// Threads: events run on the decoding thread inside the parser's Decode;
// SubmitPicture runs on the core's worker while the decoding thread waits.
// Never used by two threads at once.
#pragma once

#include "codec/avc/decoder/decoder_core.h"
#include "codec/avc/hwdec/dxva_h264.h"
#include "codec/util/aligned_memory.h"
#include "codec/util/result.h"
#include "compat/gpu/d3d11_video.h"
#include "compat/gpu/dxva2.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace ns_codec {

inline constexpr int32_t kHwApiDxva2 = 16;
inline constexpr int32_t kHwApiD3d11 = 32;
inline constexpr int32_t kHwSurfaceCount = 20;

// The surface tag a picture of the parser carries: 'W' 'H' in bytes 3 and 2,
// the surface index (0 to 19) in byte 0.
constexpr uint64_t rvcHwSurfaceTag(uint32_t index) { return 0x57480000u | index; }
constexpr bool rvcHwSurfaceTagValid(uint64_t tag) {
    return ((tag >> 16) & 0xFFFF) == 0x5748 && (tag & 0xFF) <= 19;
}

// The positions of a slice NAL unit (`length` bytes from its header byte,
// emulation prevention removed) after which the bitstream buffer inserts an
// 0x03: the second zero of each 00 00 pair followed by a byte of at most 3.
// A pair at the very end of the unit gets none.
std::vector<int32_t> rvcDxvaEscapePositions(const uint8_t* bytes, int32_t length);

class rvcCWinHwDecSpecificCodec {
public:
    virtual ~rvcCWinHwDecSpecificCodec() = default;
    virtual ns_util::rvcResult BeginPicture() = 0;
    virtual ns_util::rvcResult SubmitPicture() = 0;
    virtual ns_util::rvcResult CreateDecoder(int32_t kind, int32_t width, int32_t height) = 0;
    virtual void DestroyDecoder(int32_t kind) = 0;
    virtual ns_util::rvcResult OpenDecoder(int32_t kind, int32_t width, int32_t height) = 0;
    virtual void CloseDecoder(int32_t kind) = 0;
    virtual void EndPicture() = 0;
    virtual ns_util::rvcResult ViewInfo(int32_t event, void* data, int32_t index) = 0;
    virtual ns_util::rvcResult CheckSupport(int32_t kind) = 0;
    virtual int32_t GetSurfaceIndex() const = 0;
    virtual uint32_t GetRenderTargetFormat() const = 0;
    virtual uint32_t GetDxgiFormat() const = 0;

    // Set by the owning core (not owned).
    compat::gpu::IDirectXVideoDecoderService* dxva2Service = nullptr;
    compat::gpu::IDirect3DSurface9** surfaces = nullptr;  // kHwSurfaceCount of them
    compat::gpu::ID3D11VideoDevice* d3d11VideoDevice = nullptr;
    compat::gpu::ID3D11VideoContext* d3d11VideoContext = nullptr;
    compat::gpu::ID3D11VideoDecoderOutputView** outputViews = nullptr;  // kHwSurfaceCount of them
    ns_avc::rvcCDecoderCore* parser = nullptr;
    int32_t submitFailures = 0;
    int32_t usable = 1;
};

class rvcCWinHwDecSpecificCodecAVC final : public rvcCWinHwDecSpecificCodec {
public:
    static constexpr int32_t kBuiltInSlices = 10;

    rvcCWinHwDecSpecificCodecAVC();
    ~rvcCWinHwDecSpecificCodecAVC() override;
    rvcCWinHwDecSpecificCodecAVC(const rvcCWinHwDecSpecificCodecAVC&) = delete;
    rvcCWinHwDecSpecificCodecAVC& operator=(const rvcCWinHwDecSpecificCodecAVC&) = delete;

    ns_util::rvcResult BeginPicture() override;
    ns_util::rvcResult SubmitPicture() override;
    ns_util::rvcResult CreateDecoder(int32_t kind, int32_t width, int32_t height) override;
    void DestroyDecoder(int32_t kind) override;
    ns_util::rvcResult OpenDecoder(int32_t kind, int32_t width, int32_t height) override;
    void CloseDecoder(int32_t kind) override;
    void EndPicture() override;
    ns_util::rvcResult ViewInfo(int32_t event, void* data, int32_t index) override;
    ns_util::rvcResult CheckSupport(int32_t kind) override;
    int32_t GetSurfaceIndex() const override { return surfaceIndex_; }
    uint32_t GetRenderTargetFormat() const override { return renderTargetFormat_; }
    uint32_t GetDxgiFormat() const override { return dxgiFormat_; }

    // The pause between two frame starts the device answered "pending"
    // (10 ms); tests count the pauses instead.
    void SetSleep(void (*sleep_ms)(int32_t)) { sleep_ = sleep_ms; }
    // The descriptions the last submission gave the device.
    const compat::gpu::DXVA2_DecodeBufferDesc* bufferDescs2() const { return bufferDescs2_; }
    const compat::gpu::D3D11_VIDEO_DECODER_BUFFER_DESC* bufferDescs11() const { return bufferDescs11_; }

    // What the last picture filled (tests and the fuzz target read them).
    const rvcDxvaPicParamsH264& picParams() const { return picParams_; }
    const rvcDxvaQmatrixH264& qmatrix() const { return qmatrix_; }
    int32_t sliceCount() const { return sliceCount_; }
    int32_t sliceCapacity() const { return sliceCapacity_; }
    const rvcDxvaSliceH264Short* shortSlices() const { return shortSlices_; }
    const rvcDxvaSliceH264Long* longSlices() const { return longSlices_; }
    const uint8_t* bitstream() const { return bitstream_.get(); }
    int32_t bitstreamSize() const { return bitstreamSize_; }
    uint32_t usedSurfaces() const { return usedSurfaces_; }
    const compat::gpu::DXVA2_ConfigPictureDecode& config() const { return config_; }
    uint64_t decodeCounter() const { return decodeCounter_; }
    compat::gpu::HRESULT lastDeviceError() const { return lastDeviceError_; }
    int32_t apiKind() const { return apiKind_; }
    // For tests: the used-surface mask the next picture starts from is
    // rebuilt from its references; this forces extra bits into it.
    void ForceUsedSurfaces(uint32_t mask) { forcedUsed_ = mask; }

private:
    bool LongForm() const { return config_.ConfigBitstreamRaw != 2; }
    ns_util::rvcResult Prepare();
    ns_util::rvcResult FillPicture();
    ns_util::rvcResult FillPicParams();
    void FillQmatrix();
    void FillSlicesAndBitstream();
    ns_util::rvcResult FillRefList(int32_t slice);
    ns_util::rvcResult Fail(ns_util::rvcResult code, compat::gpu::HRESULT h);
    ns_util::rvcResult CheckSupportDxva2();
    ns_util::rvcResult CheckSupportD3d11();
    ns_util::rvcResult CreateDecoderOfKind(int32_t kind, int32_t width, int32_t height);
    void ResetSliceArrays();

    std::vector<std::vector<int32_t>> escapeLists_;
    int32_t apiKind_ = 0;
    uint32_t renderTargetFormat_ = 0;
    compat::gpu::IDirectXVideoDecoder* dxva2Decoder_ = nullptr;
    compat::gpu::DXVA2_DecodeBufferDesc bufferDescs2_[4];
    uint32_t dxgiFormat_ = 0;
    compat::gpu::ID3D11VideoDecoder* d3d11Decoder_ = nullptr;
    compat::gpu::D3D11_VIDEO_DECODER_BUFFER_DESC bufferDescs11_[4];
    int32_t surfaceIndex_ = 0;
    uint32_t usedSurfaces_ = 0;
    uint32_t forcedUsed_ = 0;
    compat::gpu::DXVA2_ConfigPictureDecode config_;
    int32_t sliceCount_ = 0;
    uint32_t feedbackCounter_ = 0;
    rvcDxvaPicParamsH264 picParams_{};
    rvcDxvaQmatrixH264 qmatrix_{};
    rvcDxvaSliceH264Short* shortSlices_;
    rvcDxvaSliceH264Long* longSlices_;
    int32_t sliceCapacity_ = kBuiltInSlices;
    rvcDxvaSliceH264Short shortStore_[kBuiltInSlices]{};
    rvcDxvaSliceH264Long longStore_[kBuiltInSlices]{};
    compat::gpu::HRESULT lastDeviceError_ = 0;
    int32_t width_ = 0, height_ = 0, mbCount_ = 0;
    uint64_t decodeCounter_ = 0;
    std::unique_ptr<uint8_t, ns_util::rvcAlignedDeleter> bitstream_;
    int32_t bitstreamSize_ = 0;
    int64_t bitstreamCapacity_ = 0;
    int64_t bitstreamNeeded_ = 0;
    void (*sleep_)(int32_t) = nullptr;
};

}  // namespace ns_codec
