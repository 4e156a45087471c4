#include "codec/avc/hwdec/hw_decode_core.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace ns_codec {

using namespace compat::gpu;
using ns_util::rvcFailed;
using ns_util::rvcResult;

namespace {

constexpr rvcResult Code(uint32_t pattern) { return static_cast<rvcResult>(pattern); }
constexpr uint32_t kConvSite = 0xAE;
// The largest picture a conversion buffer is made for (4096 x 2304 in
// 64 x 64 blocks).
constexpr int64_t kMaxConvBlocks = 64 * 36;

}  // namespace

// ---------------------------------------------------------------- base

rvcCHwDecodeCore::~rvcCHwDecodeCore() {
    activeParser = nullptr;
    parserCore.reset();
    FreeConvBuffer();
}

rvcResult rvcCHwDecodeCore::Init(const rvcHwStreamDesc& desc) {
    const bool need = convBuffer == nullptr || desc.width != streamDesc.width || desc.height != streamDesc.height;
    streamDesc = desc;
    if (need) {
        const rvcResult r = AllocConvBuffer();
        if (rvcFailed(r)) return r;
    }
    outputPicture.width = desc.width;
    outputPicture.height = desc.height;
    outputPicture.crop_x = desc.crop[0];
    outputPicture.crop_y = desc.crop[1];
    outputPicture.crop_w = desc.crop[2];
    outputPicture.crop_h = desc.crop[3];
    std::memcpy(outputExt, desc.sideInfo, sizeof(outputExt));
    codecKind = desc.codecKind;
    if (desc.codecKind == 0) activeParser = parserCore.get();
    return 0;
}

rvcResult rvcCHwDecodeCore::UpdateStreamInfo(const rvcHwStreamDesc& desc) {
    std::memcpy(outputExt, desc.sideInfo, sizeof(outputExt));
    return 0;
}

rvcResult rvcCHwDecodeCore::SetOutputInfo(ns_avc::rvcDecoderCoreSettings* record) {
    outputInfo = record;
    if (record) record->nalCheckMode = 2;
    return 0;
}

rvcResult rvcCHwDecodeCore::Decode(void* frameInfo, ns_avc::rvcNalDesc** nals, int32_t count,
                                   ns_util::rvcVppPicDesc** outPicture, int32_t* outDeviceError) {
    return DecodeHw(frameInfo, nals, count, outPicture, outDeviceError);
}

rvcResult rvcCHwDecodeCore::ReleasePicture() {
    if (!activeParser) return 0;
    const rvcResult r = picturePending ? activeParser->ReleasePicture() : activeParser->Reset();
    picturePending = 0;
    return r;
}

rvcResult rvcCHwDecodeCore::Control(int32_t id, void* in, void* out) {
    switch (id) {
        case ns_avc::decctl::wait_for_idr:
            if (in) Reset();
            return 0;
        case ns_avc::decctl::last_nal:
            // Without a parser there is nothing to report.
            if (!activeParser) return Code(0xfe5effc0);
            return activeParser->Control(id, in, nullptr);
        case ns_avc::decctl::side_info:
            if (!in || !activeParser) return Code(0xfe5cffc0);
            return activeParser->Control(id, in, out);
        default:
            return 0;
    }
}

int32_t rvcCHwDecodeCore::AddErrors(int32_t n) {
    errorCount += n;
    usable = errorCount < 2 ? 1 : 0;
    return usable;
}

rvcResult rvcCHwDecodeCore::Open() {
    Close();
    std::unique_ptr<rvcCSwCoreParasiteAVC> parser(new (std::nothrow) rvcCSwCoreParasiteAVC(cpuWord));
    if (!parser || rvcFailed(parser->Open())) {
        parser.reset();
        Close();
        return ns_util::rvcErrorClass(Code(0xff6cffee));
    }
    const uint16_t headersOnly = 2;
    const rvcResult r = parser->Control(ns_avc::decctl::parse_level, const_cast<uint16_t*>(&headersOnly), nullptr);
    if (rvcFailed(r)) {
        Close();
        return ns_util::rvcErrorClass(r);
    }
    parser->SetOutputInfo(&ownSettings_);
    parser->SetInfoViewer(this);
    parserCore = std::move(parser);
    return 0;
}

rvcResult rvcCHwDecodeCore::Close() {
    if (activeParser == parserCore.get()) activeParser = nullptr;
    parserCore.reset();
    return 0;
}

rvcResult rvcCHwDecodeCore::AllocConvBuffer() {
    FreeConvBuffer();
    const int64_t w = streamDesc.width, h = streamDesc.height;
    const int64_t blocks = w > 0 && h > 0 ? ((h + 63) / 64) * ((w + 63) / 64) : 0;
    // A size no decoder makes is refused like a failed allocation.
    if (blocks <= 0 || blocks > kMaxConvBlocks) return Code(0xff48ffef);
    const int64_t size = blocks * 12288;
    convBuffer = static_cast<uint8_t*>(ns_util::rvcAlignedMalloc(size_t(size), ns_util::rvcTag(kConvSite, allocTag)));
    if (!convBuffer) {
        FreeConvBuffer();
        return Code(0xff48ffef);
    }
    convSize = int32_t(size);
    return 0;
}

rvcResult rvcCHwDecodeCore::FreeConvBuffer() {
    ns_util::rvcAlignedFree(convBuffer);
    convBuffer = nullptr;
    convSize = 0;
    return 0;
}

// ---------------------------------------------------------------- DXVA2 core

rvcCDxvaHwDecodeCore::rvcCDxvaHwDecodeCore(int32_t poolIndex, rvcIHwVideoPlatform* platform,
                                           const rvcHwCoreCaps& caps)
    : rvcCHwDecodeCore(poolIndex), platform_(platform), caps_(caps) {}

rvcCDxvaHwDecodeCore::~rvcCDxvaHwDecodeCore() {
    // A worker that outlived its wait returns before anything it uses goes.
    threads_.reset();
    ReleasePicture();
    if (codec_) codec_->EndPicture();
    codec_.reset();
    ReleaseSurfaces();
    ReleaseDevice();
    Close();
}

rvcResult rvcCDxvaHwDecodeCore::ViewInfo(int32_t event, void* data, int32_t index) {
    if (event == ns_base::viewinfo::picture_complete) {
        frameComplete_ = 1;
        return 0;
    }
    return codec_ ? codec_->ViewInfo(event, data, index) : 0;
}

rvcResult rvcCDxvaHwDecodeCore::Open() {
    Close();
    rvcResult r = rvcCHwDecodeCore::Open();
    if (rvcFailed(r)) return r;
    threads_.reset(ns_util::rvcCreateThreadMgr(2, 1));
    if (!threads_) {
        Close();
        return Code(0xFE90FFEE);
    }
    if (caps_.os_vista_or_later && caps_.gpu_accepted) {
        codecEnabled_ = 1;
        codec_.reset(new (std::nothrow) rvcCWinHwDecSpecificCodecAVC());
        if (codec_) codec_->parser = parserCore.get();
    }
    if (codecEnabled_ && !codec_) {
        Close();
        return Code(0xFCC1FFEE);
    }
    return 0;
}

rvcResult rvcCDxvaHwDecodeCore::Close() {
    codec_.reset();
    codecEnabled_ = 0;
    threads_.reset();
    return rvcCHwDecodeCore::Close();
}

void rvcCDxvaHwDecodeCore::ReleaseDevice() {
    if (codec_) {
        codec_->CloseDecoder(apiInUse_);
        codec_->dxva2Service = nullptr;
    }
    decoderWidth_ = decoderHeight_ = 0;
    if (service_) service_->Release();
    service_ = nullptr;
}

void rvcCDxvaHwDecodeCore::ReleaseSurfaces() {
    for (IDirect3DSurface9*& s : surfaces_) {
        if (s) s->Release();
        s = nullptr;
    }
}

rvcResult rvcCDxvaHwDecodeCore::CheckApi(int32_t requested, int32_t* found) {
    if (found) *found = 0;
    ReleaseDevice();
    // No Direct3D 11 video device exists here: a request for it (32) goes on
    // to DXVA2 as a failed Direct3D 11 set-up does.
    if (!platform_) {
        usable = 0;
        return Code(0xFC7AFFF6);
    }
    uint64_t luid = 0;
    const HRESULT h = platform_->OpenDxva2(&service_, &luid);
    if (FAILED(h) || !service_) {
        lastPlatformError_ = FAILED(h) ? h : E_POINTER;
        service_ = nullptr;
        usable = 0;
        return Code(0xFF08FFCE);
    }
    adapterLuid_ = luid;
    rvcResult last = 0;
    bool passed = false;
    if (codecEnabled_ && codec_) {
        codec_->dxva2Service = service_;
        last = codec_->CheckSupport(kHwApiDxva2);
        if (rvcFailed(last)) {
            codecEnabled_ = 0;
            lastPlatformError_ = codec_->lastDeviceError();
        } else {
            passed = true;
        }
    }
    if (!passed) {
        ReleaseDevice();
        usable = 0;
        return last ? last : Code(0xFC59FFEE);
    }
    if (found) *found = kHwApiDxva2;
    apiInUse_ = kHwApiDxva2;
    apiRequested_ = requested;
    return 0;
}

int32_t rvcCDxvaHwDecodeCore::SupportsCodec(uint8_t index) const {
    return index == 0 && codecEnabled_ && codec_ && codec_->usable ? 1 : 0;
}

rvcResult rvcCDxvaHwDecodeCore::MakeSurfaces(int32_t width, int32_t height) {
    ReleaseSurfaces();
    HRESULT h = E_POINTER;
    if (service_)
        h = service_->CreateSurface(UINT(width), UINT(height), kHwSurfaceCount - 1,
                                    static_cast<D3DFORMAT>(codec_->GetRenderTargetFormat()), D3DPOOL_DEFAULT, 0,
                                    DXVA2_VideoDecoderRenderTarget, surfaces_, nullptr);
    bool complete = SUCCEEDED(h);
    for (IDirect3DSurface9* s : surfaces_) complete = complete && s != nullptr;
    if (!complete) {
        lastPlatformError_ = FAILED(h) ? h : E_POINTER;
        AddErrors(1);
        ReleaseSurfaces();
        return Code(0xFBF0FFCE);
    }
    ++surfacesMade_;
    return 0;
}

rvcResult rvcCDxvaHwDecodeCore::StartSequence(const rvcHwStreamDesc& desc) {
    rvcResult r = Init(desc);
    if (rvcFailed(r)) return r;
    if (decoderWidth_ == desc.width && decoderHeight_ == desc.height && decoderKind_ == desc.codecKind) return 0;
    if (!SupportsCodec(desc.codecKind) || apiInUse_ == 0) return Code(0xFB54FFEE);
    const bool sizeChanged = decoderWidth_ != desc.width || decoderHeight_ != desc.height || !surfaces_[0];
    codec_->CloseDecoder(apiInUse_);
    if (sizeChanged && rvcFailed(r = MakeSurfaces(desc.width, desc.height))) {
        decoderWidth_ = decoderHeight_ = 0;
        return r;
    }
    codec_->surfaces = surfaces_;
    r = codec_->OpenDecoder(apiInUse_, desc.width, desc.height);
    if (rvcFailed(r)) {
        lastPlatformError_ = codec_->lastDeviceError();
        decoderWidth_ = decoderHeight_ = 0;
        return r;
    }
    decoderWidth_ = desc.width;
    decoderHeight_ = desc.height;
    decoderKind_ = desc.codecKind;
    return 0;
}

rvcResult rvcCDxvaHwDecodeCore::DecodeHw(void*, ns_avc::rvcNalDesc** nals, int32_t count,
                                         ns_util::rvcVppPicDesc** outPicture, int32_t* outDeviceError) {
    if (outPicture) *outPicture = nullptr;
    frameComplete_ = 0;
    picturePending = 0;
    rvcResult r = 0;
    const auto fail = [&](rvcResult code) {
        if (lastPlatformError_ < 0 && outDeviceError) *outDeviceError = lastPlatformError_;
        if ((uint32_t(code) & 0xFFFF) == 0xFFCA) usable = 0;
        EndUnit();
        return code;
    };
    if (!activeParser || !codec_ || decoderWidth_ == 0) return fail(Code(0xFAE5FFF5));
    codec_->BeginPicture();
    ns_avc::rvcDecoderCoreSettings* settings = outputInfo ? outputInfo : &ownSettings_;
    settings->nalCheckMode = 1;
    activeParser->SetOutputInfo(settings);
    ns_util::rvcVppPicDesc frame;
    r = activeParser->Decode(nals, count, &frame);
    if (rvcFailed(r)) {
        AddErrors(1);
        return fail(r);
    }
    picturePending = frame.plane[0] ? 1 : 0;
    if (!frameComplete_) return 0;
    if (!threads_) return fail(Code(0xFAE3FFF5));
    if (rvcFailed(r = threads_->Run(this, this))) return fail(r);
    if (rvcFailed(threads_->WaitAll(workerWaitMs_))) {
        // The worker keeps running; the core is not used again, and its
        // teardown waits for the worker.
        usable = 0;
        return fail(Code(0xFAD4FBCE));
    }
    if (rvcFailed(r = threads_->TakeResult())) return fail(r);
    if (outPicture) *outPicture = &outputPicture;
    return 0;
}

rvcResult rvcCDxvaHwDecodeCore::EndUnit() {
    const rvcResult r = ReleasePicture();
    if (rvcFailed(r)) return r;
    if (codec_) codec_->EndPicture();
    return 0;
}

rvcResult rvcCDxvaHwDecodeCore::Run(void*) {
    rvcResult r = codec_->SubmitPicture();
    if (rvcFailed(r)) {
        lastPlatformError_ = codec_->lastDeviceError();
        return r;
    }
    if (copyOut || caps_.several_display_adapters) return CopyBack();
    const int32_t index = codec_->GetSurfaceIndex();
    surfaceDesc_ = rvcHwSurfaceDesc{};
    surfaceDesc_.api = apiInUse_;
    surfaceDesc_.format = codec_->GetRenderTargetFormat() == uint32_t(D3DFMT_NV12) ? kVideoFmtNv12 : 0;
    surfaceDesc_.width = decoderWidth_;
    surfaceDesc_.height = decoderHeight_;
    std::copy(std::begin(streamDesc.crop), std::end(streamDesc.crop), surfaceDesc_.crop);
    surfaceDesc_.surface = surfaces_[index];
    outputPicture.plane[0] = outputPicture.plane[1] = outputPicture.plane[2] = nullptr;
    outputPicture.format = kVideoFmtGpuI420;
    rvcHwSurfaceDesc* address = &surfaceDesc_;
    std::memcpy(outputExt + 48, &address, sizeof(address));
    return 0;
}

rvcResult rvcCDxvaHwDecodeCore::CopyBack() {
    IDirect3DSurface9* surface = surfaces_[codec_->GetSurfaceIndex()];
    D3DLOCKED_RECT locked;
    HRESULT h = surface->LockRect(&locked, nullptr, D3DLOCK_READONLY);
    const int64_t W = decoderWidth_, H = decoderHeight_, P = locked.Pitch;
    if (FAILED(h) || !locked.pBits || P < W) {
        lastPlatformError_ = FAILED(h) ? h : E_POINTER;
        if (SUCCEEDED(h)) surface->UnlockRect();
        return Code(0xFA63FFCE);
    }
    const auto* src = static_cast<const uint8_t*>(locked.pBits);
    const int64_t rows = H * 3 / 2;
    if (H * P * 3 / 2 <= convSize) {
        std::memcpy(convBuffer, src, size_t(H * P * 3 / 2));
        copyStride_ = int32_t(P);
    } else {
        for (int64_t y = 0; y < rows; ++y) std::memcpy(convBuffer + y * W, src + y * P, size_t(W));
        copyStride_ = int32_t(W);
    }
    h = surface->UnlockRect();
    if (FAILED(h)) {
        lastPlatformError_ = h;
        return Code(0xFA3BFFCE);
    }
    outputPicture.plane[0] = convBuffer;
    outputPicture.plane[1] = convBuffer + int64_t(copyStride_) * H;
    outputPicture.plane[2] = nullptr;
    outputPicture.plane_size[0] = int32_t(int64_t(copyStride_) * H);
    outputPicture.plane_size[1] = int32_t(int64_t(copyStride_) * H / 2);
    outputPicture.plane_size[2] = 0;
    outputPicture.stride[0] = outputPicture.stride[1] = copyStride_;
    outputPicture.stride[2] = 0;
    outputPicture.format = kVideoFmtNv12;
    return 0;
}

}  // namespace ns_codec
