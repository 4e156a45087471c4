// Hardware H.264 decode cores.
//
// rvcCHwDecodeCore is the API-independent base: it owns a parse-only decoder
// core (work mode 2, headers only) that walks each access unit and tells the
// hardware core where it stands (rvcIInfoViewer), keeps the stream
// description, the picture handed out and a system-memory conversion buffer,
// and counts errors (the second makes the core unusable).
//
// rvcCWinHwDecodeCore is the hardware core over a video-decode device: it
// settles the API (Direct3D 11 video when asked for and the device offers
// it, else DXVA2), makes 20 NV12 decode targets (DXVA2 surfaces, or the
// slices of one Direct3D 11 texture array with their output views and a
// staging texture) and the H.264 translator's decoder per sequence, submits
// each completed picture on a worker thread of its own (at most 500 ms of
// waiting; a worker that does not come back leaves the core unusable), and
// hands the picture out either as an NV12 copy in system memory or as a
// descriptor of the device surface. Open makes the core's hidden window
// (the focus window of its Direct3D 9Ex device). The devices are the
// software devices of compat/gpu: DXVA2 opens a Direct3D 9Ex device and a
// DXVA2 device manager over it, whose video service comes from the
// installed video-decode provider (none in production; tests install a
// fake device); Direct3D 11 asks rvcIHwVideoPlatform for the video
// interfaces, which the software device does not offer.
//
// Threads: a core is lent to one decoder at a time and called from that
// decoder's thread; the submission and copy run on the core's worker while
// that thread waits. Destroying the core first waits for a worker still
// running (after a time-out) to return. The hidden window belongs to the
// thread that ran Open: Close on another thread cannot destroy it (the
// window layer, like the platform, refuses), and it goes with that thread.
#pragma once

#include "codec/avc/decoder/decoder_core.h"
#include "codec/avc/hwdec/com_ref.h"
#include "codec/avc/hwdec/hw_dec_codec_avc.h"
#include "codec/base/info_viewer.h"
#include "codec/util/aligned_memory.h"
#include "codec/util/err_help.h"
#include "codec/util/picture_desc.h"
#include "codec/util/result.h"
#include "codec/util/thread_pool.h"
#include "compat/gpu/d3d11_video.h"
#include "compat/gpu/dxva2.h"
#include "compat/window/types.h"

#include <cstdint>
#include <memory>

namespace ns_codec {

// The stream description the decoder's light parse fills for a unit that
// starts a sequence.
struct rvcHwStreamDesc {
    uint8_t codecKind = 0;  // 0 H.264
    int32_t width = 0;
    int32_t height = 0;
    int32_t crop[4] = {};  // x, y, width, height
    uint8_t sideInfo[72] = {};
};

// The parse-only decoder core every hardware core owns (codec id 32: work
// mode 2, no screen content).
class rvcCSwCoreParasiteAVC final : public ns_avc::rvcCDecoderCore {
public:
    explicit rvcCSwCoreParasiteAVC(uint32_t cpuWord) : rvcCDecoderCore(32, cpuWord) {}
};

class rvcCHwDecodeCore : public ns_base::rvcIInfoViewer {
public:
    static constexpr uint32_t kFrameComplete = 3;

    explicit rvcCHwDecodeCore(int32_t poolIndex) : poolIndex(poolIndex) {
        outputPicture.ext = outputExt;
        outputPicture.extSize = sizeof(outputExt);
    }
    virtual ~rvcCHwDecodeCore();
    rvcCHwDecodeCore(const rvcCHwDecodeCore&) = delete;
    rvcCHwDecodeCore& operator=(const rvcCHwDecodeCore&) = delete;

    ns_util::rvcResult ViewInfo(int32_t, void*, int32_t) override { return 0; }
    virtual ns_util::rvcResult Init(const rvcHwStreamDesc& desc);
    // Starts a sequence of the description's size (the base keeps the description).
    virtual ns_util::rvcResult StartSequence(const rvcHwStreamDesc& desc) { return Init(desc); }
    // Ends the unit: the parser's picture is released.
    virtual ns_util::rvcResult EndUnit() { return ReleasePicture(); }
    // Waits until the device is done with the picture handed out as a
    // surface (called by the thread that releases the picture).
    virtual ns_util::rvcResult WaitGpuIdle() { return 0; }
    virtual ns_util::rvcResult UpdateStreamInfo(const rvcHwStreamDesc& desc);
    // Keeps the record and marks it for lenient parsing (its second word, 2).
    virtual ns_util::rvcResult SetOutputInfo(ns_avc::rvcDecoderCoreSettings* record);
    virtual ns_util::rvcResult Decode(void* frameInfo, ns_avc::rvcNalDesc** nalList, int32_t nalCount,
                                      ns_util::rvcVppPicDesc** outPicture, int32_t* outDeviceError);
    virtual ns_util::rvcResult ReleasePicture();
    virtual ns_util::rvcResult Control(int32_t id, void* in, void* out);
    virtual ns_util::rvcResult Reset() { return ReleasePicture(); }
    virtual int32_t IsUsable() const { return usable; }
    virtual int32_t IsCodecUsable(uint32_t kind) const { return (kind & 0xFF) == 0 ? 1 : 0; }
    virtual uint8_t GetCodecKind() const { return codecKind; }
    virtual void SetUsable(int32_t flag) { usable = flag; }
    virtual int32_t GetCopyOut() const { return copyOut; }
    virtual void SetCopyOut(int32_t flag) { copyOut = flag; }
    virtual uint32_t SetSelector(const uint32_t* value) { return selector = *value; }
    virtual uint32_t* GetSelector() { return &selector; }
    virtual void OnPooled() {}
    virtual void OnPoolReady() {}
    virtual void SetSizeClass(int32_t value) { sizeClass = value; }
    virtual int32_t GetSizeClass() const { return sizeClass; }
    virtual void SetErrHelp(ns_util::rvcCErrHelp* reporter) { errHelp = reporter; }
    virtual ns_util::rvcResult DecodeHw(void* frameInfo, ns_avc::rvcNalDesc** nalList, int32_t nalCount,
                                        ns_util::rvcVppPicDesc** outPicture, int32_t* outDeviceError) = 0;
    virtual int32_t AddErrors(int32_t n);
    virtual ns_util::rvcResult Open();
    virtual ns_util::rvcResult Close();
    virtual ns_util::rvcResult AllocConvBuffer();
    virtual ns_util::rvcResult FreeConvBuffer();

    // The same operations under the names the pool and the decoder wrapper
    // use for them on the Windows core (each forwards to the slot above).
    int32_t IsAvailable() const { return IsUsable(); }
    void SetAvailable(int32_t flag) { SetUsable(flag); }
    uint8_t GetCodecIndex() const { return GetCodecKind(); }
    int32_t GetCopyBack() const { return GetCopyOut(); }
    void SetCopyBack(int32_t flag) { SetCopyOut(flag); }
    uint32_t SetOutputTag(const uint32_t* value) { return SetSelector(value); }
    uint32_t* GetOutputTag() { return GetSelector(); }
    void SetSizeClassMask(int32_t mask) { SetSizeClass(mask); }
    int32_t GetSizeClassMask() const { return GetSizeClass(); }
    ns_util::rvcResult SetSequenceInfo(const rvcHwStreamDesc& desc) { return UpdateStreamInfo(desc); }
    ns_util::rvcResult BindParserInput(ns_avc::rvcDecoderCoreSettings* record) { return SetOutputInfo(record); }
    ns_util::rvcResult DecodeUnit(void* frameInfo, ns_avc::rvcNalDesc** nalList, int32_t nalCount,
                                  ns_util::rvcVppPicDesc** outPicture, int32_t* outDeviceError) {
        return DecodeHw(frameInfo, nalList, nalCount, outPicture, outDeviceError);
    }
    ns_util::rvcResult AllocOutputBuffer() { return AllocConvBuffer(); }
    ns_util::rvcResult FreeOutputBuffer() { return FreeConvBuffer(); }

    uint32_t allocTag = 0;
    ns_util::rvcCErrHelp* errHelp = nullptr;
    int32_t poolIndex;
    int32_t sizeClass = 255;
    uint32_t cpuWord = 0;
    ns_avc::rvcDecoderCoreSettings* outputInfo = nullptr;
    uint8_t codecKind = 0;
    std::unique_ptr<rvcCSwCoreParasiteAVC> parserCore;
    ns_avc::rvcCDecoderCore* activeParser = nullptr;
    uint8_t picturePending = 0;
    ns_util::rvcVppPicDesc outputPicture;
    uint8_t outputExt[72] = {};
    uint8_t* convBuffer = nullptr;
    int32_t convSize = 0;
    int32_t errorCount = 0;
    int32_t usable = 1;
    int32_t copyOut = 0;
    uint32_t selector = 255;
    rvcHwStreamDesc streamDesc;

protected:
    // Settings the parser reads when the owner gave none.
    ns_avc::rvcDecoderCoreSettings ownSettings_;
};

// The Direct3D 11 video interfaces of a hardware core's device: they stand
// for the two QueryInterface calls on the device and its immediate context;
// by default they ask the objects, which the software device refuses
// (E_NOINTERFACE). (DXVA2's service comes from the device manager.)
class rvcIHwVideoPlatform {
public:
    virtual ~rvcIHwVideoPlatform() = default;
    virtual compat::gpu::HRESULT QueryVideoDevice(compat::gpu::ID3D11Device* device,
                                                  compat::gpu::ID3D11VideoDevice** out) {
        return device->QueryInterface(compat::gpu::IID_ID3D11VideoDevice, reinterpret_cast<void**>(out));
    }
    virtual compat::gpu::HRESULT QueryVideoContext(compat::gpu::ID3D11DeviceContext* context,
                                                   compat::gpu::ID3D11VideoContext** out) {
        return context->QueryInterface(compat::gpu::IID_ID3D11VideoContext, reinterpret_cast<void**>(out));
    }
};

// The process-wide capability flags the core reads.
struct rvcHwCoreCaps {
    int32_t os_vista_or_later = 1;
    int32_t gpu_accepted = 1;
    int32_t several_display_adapters = 0;
};

// The descriptor of a picture left in a device surface.
struct rvcHwSurfaceDesc {
    int32_t api = 0;
    int32_t format = 0;  // 2048: NV12
    int32_t width = 0, height = 0;
    int32_t crop[4] = {};
    compat::gpu::ID3D11Device* d3d11Device = nullptr;
    compat::gpu::ID3D11DeviceContext* d3d11Context = nullptr;
    compat::gpu::ID3D11Query* d3d11Query = nullptr;
    compat::gpu::ID3D11Texture2D* texture = nullptr;
    int32_t arraySlice = 0;
    compat::gpu::IDirect3DDevice9* d3d9Device = nullptr;
    compat::gpu::IDirect3DQuery9* d3d9Query = nullptr;
    compat::gpu::IDirect3DSurface9* surface = nullptr;
};

inline constexpr int32_t kVideoFmtNv12 = 2048;
// The class of the cores' hidden windows.
inline constexpr char kHwDecWindowClass[] = "rvc_rvc_hwdec_window";
inline constexpr int32_t kVideoFmtGpuI420 = 0x100500;

class rvcCWinHwDecodeCore final : public rvcCHwDecodeCore, public ns_util::rvcIThreadRoutine {
public:
    static constexpr int32_t kWorkerWaitMs = 500;

    // `platform` may be null (the Direct3D 11 video interfaces are then the
    // device's own answer).
    rvcCWinHwDecodeCore(int32_t poolIndex, rvcIHwVideoPlatform* platform, const rvcHwCoreCaps& caps);
    ~rvcCWinHwDecodeCore() override;

    ns_util::rvcResult ViewInfo(int32_t event, void* data, int32_t index) override;
    ns_util::rvcResult Open() override;
    ns_util::rvcResult Close() override;
    // 0 and the API settled (32 or 16), or a failure that leaves the core
    // unavailable.
    ns_util::rvcResult CheckApi(int32_t requested, int32_t* found);
    // Issues the device's event query and polls it (1 ms apart, at most 100
    // times) until the device is done.
    ns_util::rvcResult WaitGpuIdle() override;
    // Init, then the surfaces and decoder for the description's size.
    ns_util::rvcResult StartSequence(const rvcHwStreamDesc& desc) override;
    ns_util::rvcResult DecodeHw(void* frameInfo, ns_avc::rvcNalDesc** nalList, int32_t nalCount,
                                ns_util::rvcVppPicDesc** outPicture, int32_t* outDeviceError) override;
    ns_util::rvcResult EndUnit() override;
    // The worker's job: submits the picture and produces the output.
    ns_util::rvcResult Run(void* argument) override;
    int32_t SupportsCodec(uint8_t index) const;
    int32_t IsCodecUsable(uint32_t kind) const override { return SupportsCodec(uint8_t(kind & 0xFF)); }

    // The longest wait for the worker (500 ms); tests that are not about
    // the time-out lengthen it so that a loaded machine cannot trip it.
    void SetWorkerWait(int32_t milliseconds) { workerWaitMs_ = milliseconds; }
    // The pause between two polls of WaitGpuIdle (1 ms); tests count them.
    void SetSleep(void (*sleep_ms)(int32_t)) { sleep_ = sleep_ms; }

    int32_t apiInUse() const { return apiInUse_; }
    uint64_t adapterLuid() const { return adapterLuid_; }
    rvcCWinHwDecSpecificCodecAVC* codec() const { return codec_.get(); }
    const rvcHwSurfaceDesc& surfaceDesc() const { return surfaceDesc_; }
    compat::gpu::HRESULT lastPlatformError() const { return lastPlatformError_; }
    int32_t decoderWidth() const { return decoderWidth_; }
    int32_t decoderHeight() const { return decoderHeight_; }
    int32_t surfacesMade() const { return surfacesMade_; }
    compat::gpu::ID3D11Device* d3d11Device() const { return d3d11Device_.get(); }
    compat::gpu::ID3D11Texture2D* decoderTexture() const { return decoderTexture_.get(); }
    compat::gpu::ID3D11Texture2D* stagingTexture() const { return staging_.get(); }
    compat::win::hwnd hiddenWindow() const { return window_; }
    compat::gpu::IDirect3DDevice9Ex* d3d9Device() const { return d3d9Device_.get(); }
    compat::gpu::IDirect3DQuery9* d3d9Query() const { return d3d9Query_.get(); }
    compat::gpu::IDirect3DDeviceManager9* deviceManager() const { return deviceManager_.get(); }
    compat::gpu::HANDLE deviceHandle() const { return deviceHandle_; }
    compat::gpu::IDirectXVideoDecoderService* videoService() const { return service_; }

private:
    ns_util::rvcResult CheckApiOf(int32_t requested, int32_t* found);
    ns_util::rvcResult StartSequenceOf(const rvcHwStreamDesc& desc);
    ns_util::rvcResult RunOnWorker();
    ns_util::rvcResult OpenD3d11();
    ns_util::rvcResult OpenDxva2();
    ns_util::rvcResult OpenDxva2Device();
    ns_util::rvcResult MakeHiddenWindow();
    void DestroyHiddenWindow();
    void ReleaseDxva2();
    ns_util::rvcResult MakeSurfaces(int32_t width, int32_t height);
    ns_util::rvcResult MakeD3d11Surfaces(int32_t width, int32_t height);
    ns_util::rvcResult SurfaceFailure(ns_util::rvcResult code, compat::gpu::HRESULT h);
    void ReleaseSurfaces();
    void ReleaseD3d11();
    void ReleaseDevice();
    ns_util::rvcResult CopyBack();
    ns_util::rvcResult CopyBackD3d11();
    // The block copy or the row copy of a locked or mapped NV12 picture.
    void CopyPicture(const uint8_t* src, int64_t pitch);

    rvcIHwVideoPlatform* platform_;
    rvcHwCoreCaps caps_;
    std::unique_ptr<ns_util::rvcCThreadMgr> threads_;
    std::unique_ptr<rvcCWinHwDecSpecificCodecAVC> codec_;
    int32_t codecEnabled_ = 0;
    int32_t frameComplete_ = 0;
    int32_t apiInUse_ = 0;
    int32_t apiRequested_ = 0;
    uint64_t adapterLuid_ = 0;
    compat::win::hwnd window_ = nullptr;
    rvcComRef<compat::gpu::IDirect3D9Ex> d3d9_;
    rvcComRef<compat::gpu::IDirect3DDevice9Ex> d3d9Device_;
    rvcComRef<compat::gpu::IDirect3DDeviceManager9> deviceManager_;
    compat::gpu::UINT resetToken_ = 0;
    compat::gpu::HANDLE deviceHandle_ = nullptr;
    compat::gpu::IDirectXVideoDecoderService* service_ = nullptr;
    rvcComRef<compat::gpu::IDirect3DQuery9> d3d9Query_;
    compat::gpu::IDirect3DSurface9* surfaces_[kHwSurfaceCount] = {};
    rvcComRef<compat::gpu::ID3D11Device> d3d11Device_;
    rvcComRef<compat::gpu::ID3D11DeviceContext> d3d11Context_;
    rvcComRef<compat::gpu::ID3D11VideoDevice> videoDevice_;
    rvcComRef<compat::gpu::ID3D11VideoContext> videoContext_;
    rvcComRef<compat::gpu::ID3D11Query> d3d11Query_;
    rvcComRef<compat::gpu::ID3D11Texture2D> staging_;
    rvcComRef<compat::gpu::ID3D11Texture2D> decoderTexture_;
    compat::gpu::ID3D11VideoDecoderOutputView* views_[kHwSurfaceCount] = {};
    compat::gpu::HRESULT lastPlatformError_ = 0;
    int32_t decoderWidth_ = 0, decoderHeight_ = 0;
    uint8_t decoderKind_ = 0xFF;
    int32_t surfacesMade_ = 0;
    int32_t copyStride_ = 0;
    int32_t workerWaitMs_ = kWorkerWaitMs;
    void (*sleep_)(int32_t) = nullptr;
    rvcHwSurfaceDesc surfaceDesc_;
};

}  // namespace ns_codec
