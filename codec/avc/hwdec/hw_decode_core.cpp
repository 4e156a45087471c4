/*
 * Runs H.264 access units through a headers-only parser that calls back into the core, then has a
 * worker thread submit each completed picture to the video device and build the output. The order
 * is Open, CheckApi to settle the API and device, StartSequence to build targets and decoder, then
 * DecodeHw and EndUnit for each unit. The two threads share the core's members without a lock,
 * because the decoding thread waits while the worker runs. A zero decoderWidth_ marks that no
 * decoder is open, and both StartSequence and DecodeHw rely on it.
 */
#include "codec/avc/hwdec/hw_decode_core.h"

#include "compat/gpu/dxgi.h"
#include "compat/gpu/machine_model.h"
#include "compat/window/messages.h"
#include "compat/window/window_registry.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>
#include <thread>

namespace ns_codec {

using namespace compat::gpu;
using ns_util::rvcFailed;
using ns_util::rvcResult;

namespace {

// Results are written as 32-bit patterns. The low 16 bits matter to DecodeHw: 0xFFCA there is what
// the catch blocks below return for an exception.
constexpr rvcResult Code(uint32_t pattern) { return static_cast<rvcResult>(pattern); }
constexpr uint32_t kConvSite = 0xAE;
// The largest picture a conversion buffer is made for (4096 x 2304 in
// 64 x 64 blocks).
constexpr int64_t kMaxConvBlocks = 64 * 36;

void SleepMs(int32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// The Direct3D 11 video interfaces as the device itself answers them.
rvcIHwVideoPlatform g_deviceOwnVideo;

// Packs the two halves of an adapter id into one comparable number: HighPart 1 and LowPart 5 give
// 0x100000005.
uint64_t LuidWord(const LUID& l) { return (uint64_t(uint32_t(l.HighPart)) << 32) | l.LowPart; }

}  // namespace

// ---------------------------------------------------------------- base

rvcCHwDecodeCore::~rvcCHwDecodeCore() {
    // activeParser is a borrowed pointer into parserCore, so it is cleared before its target goes.
    activeParser = nullptr;
    parserCore.reset();
    FreeConvBuffer();
}

rvcResult rvcCHwDecodeCore::Init(const rvcHwStreamDesc& desc) {
    // The comparison has to come before streamDesc is overwritten on the next line. A failed
    // allocation leaves convBuffer null, so a later Init with the same size tries again.
    const bool need = convBuffer == nullptr || desc.width != streamDesc.width || desc.height != streamDesc.height;
    streamDesc = desc;
    if (need) {
        const rvcResult r = AllocConvBuffer();
        if (rvcFailed(r)) return r;
    }
    outputPicture.width = desc.width;
    outputPicture.height = desc.height;
    outputPicture.cropX = desc.crop[0];
    outputPicture.cropY = desc.crop[1];
    outputPicture.cropWidth = desc.crop[2];
    outputPicture.cropHeight = desc.crop[3];
    std::memcpy(outputExt, desc.sideInfo, sizeof(outputExt));
    codecKind = desc.codecKind;
    // Open creates the parser but does not activate it; until an Init has run, DecodeHw refuses
    // and ReleasePicture does nothing.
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

rvcResult rvcCHwDecodeCore::Decode(void* frameInfo, ns_avc::rvcNalDesc** nalList, int32_t nalCount,
                                   ns_util::rvcVppPicDesc** outPicture, int32_t* outDeviceError) {
    return DecodeHw(frameInfo, nalList, nalCount, outPicture, outDeviceError);
}

rvcResult rvcCHwDecodeCore::ReleasePicture() {
    if (!activeParser) return 0;
    // A picture the parser handed out is released; with none outstanding the parser is reset
    // instead. The flag drops even when the release fails, so a second call takes the Reset path.
    const rvcResult r = picturePending ? activeParser->ReleasePicture() : activeParser->Reset();
    picturePending = 0;
    return r;
}

rvcResult rvcCHwDecodeCore::Control(int32_t id, void* in, void* out) {
    switch (id) {
        case ns_avc::decctl::wait_for_idr:
            // The pointer serves only as a yes or no here and is not dereferenced.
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

// From a count of 0, the first AddErrors(1) returns 1 and the second returns 0. Open and Close
// leave the count alone, so an error from before a reopen still counts.
int32_t rvcCHwDecodeCore::AddErrors(int32_t n) {
    errorCount += n;
    usable = errorCount < 2 ? 1 : 0;
    return usable;
}

// The parser stays in a local until it is opened and configured, so parserCore never holds a
// half-prepared one. Close is virtual: on the hardware core this call also drops the codec, the
// worker threads and the hidden window.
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
    // The parser reports its progress to this core through ViewInfo while it parses, so the core
    // has to outlive it.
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
    // Rounds both sides up to whole 64 x 64 blocks: 1920 x 1080 gives 17 * 30 = 510. The 64-bit
    // arithmetic keeps a width or height near the int32 limit from overflowing before the range
    // check.
    const int64_t blocks = w > 0 && h > 0 ? ((h + 63) / 64) * ((w + 63) / 64) : 0;
    // A size no decoder makes is refused like a failed allocation.
    if (blocks <= 0 || blocks > kMaxConvBlocks) return Code(0xff48ffef);
    // 12288 bytes a block is 64 * 64 * 3, twice what NV12 needs, which leaves room for a device
    // pitch wider than the picture. 510 blocks take 6,266,880 bytes, and the largest allowed size,
    // 28,311,552, still fits the int32 convSize.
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

// ---------------------------------------------------------------- hardware core

rvcCWinHwDecodeCore::rvcCWinHwDecodeCore(int32_t poolIndex, rvcIHwVideoPlatform* platform,
                                           const rvcHwCoreCaps& caps)
    : rvcCHwDecodeCore(poolIndex), platform_(platform ? platform : &g_deviceOwnVideo), caps_(caps), sleep_(SleepMs) {}

rvcCWinHwDecodeCore::~rvcCWinHwDecodeCore() {
    // A worker that outlived its wait returns before anything it uses goes.
    threads_.reset();
    // The parser's picture goes back while the parser still exists, and the targets go before the
    // devices that made them. Close comes last because it destroys the parser.
    ReleasePicture();
    if (codec_) codec_->EndPicture();
    codec_.reset();
    ReleaseSurfaces();
    ReleaseDevice();
    Close();
}

// Called from inside the parser's Decode. The completion event only sets a flag, which DecodeHw
// reads once the parse returns; the other events go to the codec, which builds the picture's
// submission from them.
rvcResult rvcCWinHwDecodeCore::ViewInfo(int32_t event, void* data, int32_t index) {
    if (event == ns_base::viewinfo::picture_complete) {
        frameComplete_ = 1;
        return 0;
    }
    return codec_ ? codec_->ViewInfo(event, data, index) : 0;
}

rvcResult rvcCWinHwDecodeCore::Open() {
    Close();
    // Has to run before the window and threads are made: the base Open calls the virtual Close,
    // which would destroy them again.
    rvcResult r = rvcCHwDecodeCore::Open();
    if (rvcFailed(r)) return r;
    r = MakeHiddenWindow();
    if (rvcFailed(r)) {
        Close();
        return r;
    }
    threads_.reset(ns_util::rvcCreateThreadMgr(2, 1));
    if (!threads_) {
        Close();
        return Code(0xFE90FFEE);
    }
    // When the capabilities rule the codec out, Open still succeeds but without one. SupportsCodec
    // then answers 0 and CheckApi finds no usable API.
    if (caps_.os_vista_or_later && caps_.gpu_accepted) {
        codecEnabled_ = 1;
        codec_.reset(new (std::nothrow) rvcCWinHwDecSpecificCodecAVC());
        // A borrowed pointer: Close drops codec_ before the base class frees the parser.
        if (codec_) codec_->parser = parserCore.get();
    }
    if (codecEnabled_ && !codec_) {
        Close();
        return Code(0xFCC1FFEE);
    }
    return 0;
}

rvcResult rvcCWinHwDecodeCore::Close() {
    codec_.reset();
    codecEnabled_ = 0;
    threads_.reset();
    DestroyHiddenWindow();
    return rvcCHwDecodeCore::Close();
}

// A hidden 1 x 1 pop-up of the cores' class: the focus window the
// Direct3D 9Ex device asks for.
rvcResult rvcCWinHwDecodeCore::MakeHiddenWindow() {
    namespace win = compat::win;
    win::window_class cls;
    cls.name = kHwDecWindowClass;
    cls.style = win::CS_HREDRAW | win::CS_VREDRAW;
    cls.proc = win::def_window_proc;
    // The pool's other cores may have registered it.
    if (!win::register_class(cls) && win::last_error() != win::ERROR_CLASS_ALREADY_EXISTS) return Code(0xFEBBFFCE);
    window_ = win::create_window(0, kHwDecWindowClass, u"", win::WS_POPUP, 0, 0, 1, 1, nullptr, nullptr);
    return window_ ? 0 : Code(0xFEBBFFCE);
}

void rvcCWinHwDecodeCore::DestroyHiddenWindow() {
    if (!window_) return;
    // Refused on another thread than Open's: the window then goes with
    // that thread. The class stays while other cores' windows exist.
    compat::win::destroy_window(window_);
    window_ = nullptr;
    compat::win::unregister_class(kHwDecWindowClass);
}

// The codec holds plain copies of the two video interfaces, so they are cleared before the
// references go. The rest is released in the reverse of the order OpenD3d11 made it.
void rvcCWinHwDecodeCore::ReleaseD3d11() {
    if (codec_) {
        codec_->d3d11VideoDevice = nullptr;
        codec_->d3d11VideoContext = nullptr;
    }
    d3d11Query_.reset();
    videoContext_.reset();
    videoDevice_.reset();
    d3d11Context_.reset();
    d3d11Device_.reset();
}

void rvcCWinHwDecodeCore::ReleaseDevice() {
    if (codec_) {
        // The decoder is closed under the API it was opened with, so this has to run before
        // apiInUse_ changes; CheckApiOf calls it before trying any API.
        codec_->CloseDecoder(apiInUse_);
        codec_->dxva2Service = nullptr;
    }
    // Zero makes DecodeHw refuse units and keeps StartSequence from taking its unchanged-size
    // shortcut.
    decoderWidth_ = decoderHeight_ = 0;
    ReleaseDxva2();
    ReleaseD3d11();
}

void rvcCWinHwDecodeCore::ReleaseDxva2() {
    // The service was obtained through the handle and the handle belongs to the manager, so they
    // go in that order. Clearing each one lets this run again on a device that was only partly
    // opened.
    if (service_) service_->Release();
    service_ = nullptr;
    if (deviceHandle_ && deviceManager_) deviceManager_->CloseDeviceHandle(deviceHandle_);
    deviceHandle_ = nullptr;
    deviceManager_.reset();
    resetToken_ = 0;
    d3d9Query_.reset();
    d3d9Device_.reset();
    d3d9_.reset();
}

// The arrays hold plain pointers that the device filled in, so each reference is released by hand.
// The test on every slot lets this clean up a set that was only partly made.
void rvcCWinHwDecodeCore::ReleaseSurfaces() {
    for (IDirect3DSurface9*& s : surfaces_) {
        if (s) s->Release();
        s = nullptr;
    }
    for (ID3D11VideoDecoderOutputView*& v : views_) {
        if (v) v->Release();
        v = nullptr;
    }
    decoderTexture_.reset();
    staging_.reset();
}

rvcResult rvcCWinHwDecodeCore::CheckApi(int32_t requested, int32_t* found) {
    try {
        return CheckApiOf(requested, found);
    } catch (...) {
        usable = 0;
        return Code(0xFC8FFFCA);
    }
}

rvcResult rvcCWinHwDecodeCore::CheckApiOf(int32_t requested, int32_t* found) {
    if (found) *found = 0;
    // Targets made on an earlier device go with it.
    ReleaseSurfaces();
    ReleaseDevice();
    const int32_t enabled = codecEnabled_;
    // Any other request goes straight to DXVA2, and so does a Direct3D 11 request whose open
    // fails.
    if (requested == kHwApiD3d11 && !rvcFailed(OpenD3d11())) {
        if (found) *found = kHwApiD3d11;
        apiInUse_ = apiRequested_ = kHwApiD3d11;
        return 0;
    }
    // A Direct3D 11 device without H.264 decoding does not take the codec
    // away from DXVA2: the slots Open enabled are checked there again.
    codecEnabled_ = enabled;
    const rvcResult r = OpenDxva2();
    if (rvcFailed(r)) {
        usable = 0;
        return r;
    }
    if (found) *found = kHwApiDxva2;
    apiInUse_ = kHwApiDxva2;
    // After a fallback this still holds what was asked for, so it can differ from apiInUse_.
    apiRequested_ = requested;
    return 0;
}

rvcResult rvcCWinHwDecodeCore::OpenD3d11() {
    const compat::gpu::machine_model model = compat::gpu::get_machine_model();
    if (model.d3d11_absent || model.dxgi_absent) return Code(0xFC36FFF6);
    // Undoes whatever has been made so far. A call that succeeded but returned a null object
    // leaves the previously recorded platform error in place.
    const auto fail = [&](uint32_t code, HRESULT h) {
        if (FAILED(h)) lastPlatformError_ = h;
        ReleaseD3d11();
        return Code(code);
    };
    rvcComRef<IDXGIFactory> factory;
    HRESULT h = CreateDXGIFactory(IID_IDXGIFactory, factory.put_void());
    if (FAILED(h) || !factory) return fail(0xFEE6FFCE, h);
    // The runtime tries the levels in array order, so the highest one the hardware has is taken.
    const D3D_FEATURE_LEVEL levels[] = {D3D_FEATURE_LEVEL_11_0, D3D_FEATURE_LEVEL_10_1, D3D_FEATURE_LEVEL_10_0};
    D3D_FEATURE_LEVEL level{};
    h = D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, 0, levels, 3, D3D11_SDK_VERSION,
                          d3d11Device_.put(), &level, d3d11Context_.put());
    if (FAILED(h) || !d3d11Device_ || !d3d11Context_) return fail(0xFEE3FFCE, h);
    h = platform_->QueryVideoDevice(d3d11Device_.get(), videoDevice_.put());
    if (FAILED(h) || !videoDevice_) return fail(0xFEE1FFCE, h);
    h = platform_->QueryVideoContext(d3d11Context_.get(), videoContext_.put());
    if (FAILED(h) || !videoContext_) return fail(0xFEE0FFCE, h);
    D3D11_QUERY_DESC query;
    query.Query = D3D11_QUERY_EVENT;
    h = d3d11Device_->CreateQuery(&query, d3d11Query_.put());
    if (FAILED(h) || !d3d11Query_) return fail(0xFEDBFFCE, h);
    // The device was created without naming an adapter, so the one it really runs on is looked up
    // through the device itself to get its LUID.
    rvcComRef<IDXGIDevice> dxgi;
    h = d3d11Device_->QueryInterface(IID_IDXGIDevice, dxgi.put_void());
    if (FAILED(h) || !dxgi) return fail(0xFED9FFCE, h);
    rvcComRef<IDXGIAdapter> adapter;
    h = dxgi->GetAdapter(adapter.put());
    if (FAILED(h) || !adapter) return fail(0xFED8FFCE, h);
    DXGI_ADAPTER_DESC desc;
    h = adapter->GetDesc(&desc);
    if (FAILED(h)) return fail(0xFED6FFCE, h);
    adapterLuid_ = LuidWord(desc.AdapterLuid);

    rvcResult last = 0;
    if (codecEnabled_ && codec_) {
        // CheckSupport asks through these interfaces, so they are set first. On success they stay
        // with the codec; on refusal the error is read out and ReleaseD3d11 clears them.
        codec_->d3d11VideoDevice = videoDevice_.get();
        codec_->d3d11VideoContext = videoContext_.get();
        last = codec_->CheckSupport(kHwApiD3d11);
        if (!rvcFailed(last)) return 0;
        codecEnabled_ = 0;
        lastPlatformError_ = codec_->lastDeviceError();
    }
    ReleaseD3d11();
    // last is still 0 only when no enabled codec was there to ask; a general code then reports the
    // failure.
    return last ? last : Code(0xFC15FFEE);
}

rvcResult rvcCWinHwDecodeCore::OpenDxva2() {
    if (compat::gpu::get_machine_model().d3d9_absent) return Code(0xFC7AFFF6);
    const rvcResult r = OpenDxva2Device();
    if (rvcFailed(r)) {
        // The codec has not been given the service at this point, so only the device side needs
        // undoing. The later failure path goes through ReleaseDevice, which clears the codec's
        // pointer too.
        ReleaseDxva2();
        return r;
    }
    rvcResult last = 0;
    if (codecEnabled_ && codec_) {
        codec_->dxva2Service = service_;
        last = codec_->CheckSupport(kHwApiDxva2);
        if (!rvcFailed(last)) return 0;
        codecEnabled_ = 0;
        lastPlatformError_ = codec_->lastDeviceError();
    }
    ReleaseDevice();
    return last ? last : Code(0xFC59FFEE);
}

// The device manager, a Direct3D 9Ex device on adapter 0 with the hidden
// window as its focus window, its event query, a handle on the manager and
// the decoder service; then the adapter's LUID.
rvcResult rvcCWinHwDecodeCore::OpenDxva2Device() {
    // A call that succeeds but yields null is recorded as E_POINTER. That value is negative, so
    // DecodeHw's test for a device error recognises it.
    const auto fail = [&](uint32_t code, HRESULT h) {
        lastPlatformError_ = FAILED(h) ? h : E_POINTER;
        return Code(code);
    };
    HRESULT h = DXVA2CreateDirect3DDeviceManager9(&resetToken_, deviceManager_.put());
    if (FAILED(h) || !deviceManager_) return fail(0xFF26FFCE, h);
    h = Direct3DCreate9Ex(D3D_SDK_VERSION, d3d9_.put());
    if (FAILED(h) || !d3d9_) return fail(0xFF20FFCE, h);
    D3DPRESENT_PARAMETERS params;
    params.SwapEffect = D3DSWAPEFFECT_DISCARD;
    params.Windowed = 1;
    params.PresentationInterval = D3DPRESENT_INTERVAL_IMMEDIATE;
    // The multithreaded flag is needed because the decoding thread creates the surfaces while the
    // worker locks them. The preserve flag keeps Direct3D from changing the calling thread's
    // floating-point precision.
    const DWORD behaviour = D3DCREATE_HARDWARE_VERTEXPROCESSING | D3DCREATE_MULTITHREADED | D3DCREATE_FPU_PRESERVE;
    h = d3d9_->CreateDeviceEx(0, D3DDEVTYPE_HAL, window_, behaviour, &params, nullptr, d3d9Device_.put());
    if (FAILED(h) || !d3d9Device_) return fail(0xFF10FFCE, h);
    h = d3d9Device_->CreateQuery(D3DQUERYTYPE_EVENT, d3d9Query_.put());
    if (FAILED(h) || !d3d9Query_) return fail(0xFF0EFFCE, h);
    // The token from creating the manager ties the device to it. Handles and the video service can
    // only be had once a device is set, so this comes first.
    h = deviceManager_->ResetDevice(d3d9Device_.get(), resetToken_);
    if (FAILED(h)) return fail(0xFF0CFFCE, h);
    h = deviceManager_->OpenDeviceHandle(&deviceHandle_);
    if (FAILED(h) || !deviceHandle_) {
        // Keeps ReleaseDxva2 from closing a handle that was not properly opened; service_ is
        // cleared for the same reason below.
        deviceHandle_ = nullptr;
        return fail(0xFF0AFFCE, h);
    }
    h = deviceManager_->GetVideoService(deviceHandle_, IID_IDirectXVideoDecoderService, reinterpret_cast<void**>(&service_));
    if (FAILED(h) || !service_) {
        service_ = nullptr;
        return fail(0xFF08FFCE, h);
    }
    LUID luid;
    // Adapter 0 again, the ordinal the device was created on, so the LUID matches the device.
    h = d3d9_->GetAdapterLUID(0, &luid);
    if (FAILED(h)) return fail(0xFF06FFCE, h);
    adapterLuid_ = LuidWord(luid);
    return 0;
}

int32_t rvcCWinHwDecodeCore::SupportsCodec(uint8_t index) const {
    return index == 0 && codecEnabled_ && codec_ && codec_->usable ? 1 : 0;
}

// Common exit for failed target creation. It counts an error, so a second failure makes the core
// unusable, and it drops a partly made set so that the arrays are either full or empty.
rvcResult rvcCWinHwDecodeCore::SurfaceFailure(rvcResult code, HRESULT h) {
    lastPlatformError_ = FAILED(h) ? h : E_POINTER;
    AddErrors(1);
    ReleaseSurfaces();
    return code;
}

rvcResult rvcCWinHwDecodeCore::MakeSurfaces(int32_t width, int32_t height) {
    ReleaseSurfaces();
    if (apiInUse_ == kHwApiD3d11) return MakeD3d11Surfaces(width, height);
    HRESULT h = E_POINTER;
    // CreateSurface takes the number of surfaces beyond the first, so kHwSurfaceCount - 1 fills
    // the whole array: 19 for 20 targets. Without a service, h stays E_POINTER and the failure
    // path below is taken.
    if (service_)
        h = service_->CreateSurface(UINT(width), UINT(height), kHwSurfaceCount - 1,
                                    static_cast<D3DFORMAT>(codec_->GetRenderTargetFormat()), D3DPOOL_DEFAULT, 0,
                                    DXVA2_VideoDecoderRenderTarget, surfaces_, nullptr);
    bool complete = SUCCEEDED(h);
    for (IDirect3DSurface9* s : surfaces_) complete = complete && s != nullptr;
    if (!complete) return SurfaceFailure(Code(0xFBF0FFCE), h);
    ++surfacesMade_;
    return 0;
}

rvcResult rvcCWinHwDecodeCore::MakeD3d11Surfaces(int32_t width, int32_t height) {
    if (!d3d11Device_ || !videoDevice_) return SurfaceFailure(Code(0xFBB9FFCE), E_POINTER);
    D3D11_TEXTURE2D_DESC desc;
    desc.Width = UINT(width);
    desc.Height = UINT(height);
    desc.MipLevels = 1;
    desc.ArraySize = 1;
    desc.Format = static_cast<DXGI_FORMAT>(codec_->GetDxgiFormat());
    // A decode texture cannot be mapped by the CPU, so CopyBackD3d11 goes through this
    // single-slice staging copy of the same size and format.
    desc.Usage = D3D11_USAGE_STAGING;
    desc.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
    HRESULT h = d3d11Device_->CreateTexture2D(&desc, nullptr, staging_.put());
    if (FAILED(h) || !staging_) return SurfaceFailure(Code(0xFBB9FFCE), h);
    // The same description is turned into the decode array. The bind flag is added only now
    // because a staging texture may not have any.
    desc.ArraySize = kHwSurfaceCount;
    desc.Usage = D3D11_USAGE_DEFAULT;
    desc.CPUAccessFlags = 0;
    desc.BindFlags = D3D11_BIND_DECODER;
    h = d3d11Device_->CreateTexture2D(&desc, nullptr, decoderTexture_.put());
    if (FAILED(h) || !decoderTexture_) return SurfaceFailure(Code(0xFBA2FFCE), h);
    for (int32_t i = 0; i < kHwSurfaceCount; ++i) {
        D3D11_VIDEO_DECODER_OUTPUT_VIEW_DESC view;
        view.DecodeProfile = D3D11_DECODER_PROFILE_H264_VLD_NOFGT;
        view.ViewDimension = D3D11_VDOV_DIMENSION_TEXTURE2D;
        // View i looks at slice i, so one surface index from the codec selects both the view
        // decoded into and the slice copied or handed out.
        view.Texture2D.ArraySlice = UINT(i);
        h = videoDevice_->CreateVideoDecoderOutputView(decoderTexture_.get(), &view, &views_[i]);
        if (FAILED(h) || !views_[i]) return SurfaceFailure(Code(0xFB9EFFCE), h);
    }
    ++surfacesMade_;
    return 0;
}

rvcResult rvcCWinHwDecodeCore::StartSequence(const rvcHwStreamDesc& desc) {
    try {
        return StartSequenceOf(desc);
    } catch (...) {
        usable = 0;
        return Code(0xFB53FFCA);
    }
}

rvcResult rvcCWinHwDecodeCore::StartSequenceOf(const rvcHwStreamDesc& desc) {
    rvcResult r = Init(desc);
    if (rvcFailed(r)) return r;
    // Init has already taken over the new crop and side information, so a repeated sequence header
    // of the same size updates those and keeps the decoder and its targets.
    if (decoderWidth_ == desc.width && decoderHeight_ == desc.height && decoderKind_ == desc.codecKind) return 0;
    if (!SupportsCodec(desc.codecKind) || apiInUse_ == 0) return Code(0xFB54FFEE);
    // Looking at slot 0 is enough, because target creation either fills the whole array or
    // releases it.
    const bool haveTargets = apiInUse_ == kHwApiD3d11 ? views_[0] != nullptr : surfaces_[0] != nullptr;
    const bool sizeChanged = decoderWidth_ != desc.width || decoderHeight_ != desc.height || !haveTargets;
    // The decoder was opened over the current targets, so it is closed before MakeSurfaces may
    // release them.
    codec_->CloseDecoder(apiInUse_);
    if (sizeChanged && rvcFailed(r = MakeSurfaces(desc.width, desc.height))) {
        // With the size zeroed, the next StartSequence rebuilds everything even for the same
        // dimensions.
        decoderWidth_ = decoderHeight_ = 0;
        return r;
    }
    // The codec borrows the core's own arrays. OpenDecoder comes after this because the decoder is
    // created over these targets.
    codec_->surfaces = surfaces_;
    codec_->outputViews = views_;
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

// Parses the unit on the calling thread, then hands a completed picture to the worker and waits.
// Every failure from the first check on ends the unit itself through fail; after a success the
// parser's picture stays held until EndUnit.
rvcResult rvcCWinHwDecodeCore::DecodeHw(void*, ns_avc::rvcNalDesc** nalList, int32_t nalCount,
                                        ns_util::rvcVppPicDesc** outPicture, int32_t* outDeviceError) {
    if (outPicture) *outPicture = nullptr;
    frameComplete_ = 0;
    picturePending = 0;
    rvcResult r = 0;
    const auto fail = [&](rvcResult code) {
        if (lastPlatformError_ < 0 && outDeviceError) *outDeviceError = lastPlatformError_;
        // An exception code such as 0xF902FFCA, whose low half is 0xFFCA, takes the core out of
        // use at once instead of counting as one error.
        if ((uint32_t(code) & 0xFFFF) == 0xFFCA) usable = 0;
        EndUnit();
        return code;
    };
    if (!activeParser || !codec_ || decoderWidth_ == 0) return fail(Code(0xFAE5FFF5));
    codec_->BeginPicture();
    ns_avc::rvcDecoderCoreSettings* settings = outputInfo ? outputInfo : &ownSettings_;
    // Set for each unit, because SetOutputInfo stores 2 in a record the owner supplies.
    settings->nalCheckMode = 1;
    activeParser->SetOutputInfo(settings);
    ns_util::rvcVppPicDesc gotPicture;
    r = activeParser->Decode(nalList, nalCount, &gotPicture);
    if (rvcFailed(r)) {
        AddErrors(1);
        // picturePending is still 0 here, so ending the unit resets the parser instead of
        // releasing a picture.
        return fail(r);
    }
    picturePending = gotPicture.plane[0] ? 1 : 0;
    // A unit that did not complete a picture is no error: the result is 0 and *outPicture stays
    // null.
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
    // Points into the core itself, so the caller has to be finished with it before the next
    // picture overwrites it.
    if (outPicture) *outPicture = &outputPicture;
    return 0;
}

rvcResult rvcCWinHwDecodeCore::EndUnit() {
    const rvcResult r = ReleasePicture();
    if (rvcFailed(r)) return r;
    if (codec_) codec_->EndPicture();
    return 0;
}

rvcResult rvcCWinHwDecodeCore::Run(void*) {
    // An exception below (a device call that throws) ends the job with its
    // own code, which makes the decoding thread mark the core broken.
    try {
        return RunOnWorker();
    } catch (...) {
        return Code(0xF902FFCA);
    }
}

rvcResult rvcCWinHwDecodeCore::RunOnWorker() {
    rvcResult r = codec_->SubmitPicture();
    if (rvcFailed(r)) {
        lastPlatformError_ = codec_->lastDeviceError();
        return r;
    }
    // With several display adapters the system-memory copy is made even when copyOut is 0.
    if (copyOut || caps_.several_display_adapters) return apiInUse_ == kHwApiD3d11 ? CopyBackD3d11() : CopyBack();
    const int32_t index = codec_->GetSurfaceIndex();
    // Starting from a blank descriptor keeps pointers of the other API from lingering. The
    // pointers filled in below are borrowed and add no reference, so they hold only while the core
    // keeps its device and targets.
    surfaceDesc_ = rvcHwSurfaceDesc{};
    surfaceDesc_.api = apiInUse_;
    surfaceDesc_.width = decoderWidth_;
    surfaceDesc_.height = decoderHeight_;
    std::copy(std::begin(streamDesc.crop), std::end(streamDesc.crop), surfaceDesc_.crop);
    if (apiInUse_ == kHwApiD3d11) {
        surfaceDesc_.format = codec_->GetDxgiFormat() == uint32_t(DXGI_FORMAT_NV12) ? kVideoFmtNv12 : 0;
        surfaceDesc_.d3d11Device = d3d11Device_.get();
        surfaceDesc_.d3d11Context = d3d11Context_.get();
        surfaceDesc_.d3d11Query = d3d11Query_.get();
        surfaceDesc_.texture = decoderTexture_.get();
        surfaceDesc_.arraySlice = index;
    } else {
        surfaceDesc_.format = codec_->GetRenderTargetFormat() == uint32_t(D3DFMT_NV12) ? kVideoFmtNv12 : 0;
        surfaceDesc_.d3d9Device = d3d9Device_.get();
        surfaceDesc_.d3d9Query = d3d9Query_.get();
        surfaceDesc_.surface = surfaces_[index];
    }
    // Null planes and the GPU format tell this case apart from a copied picture; the pixels are
    // reached through the descriptor.
    outputPicture.plane[0] = outputPicture.plane[1] = outputPicture.plane[2] = nullptr;
    outputPicture.format = kVideoFmtGpuI420;
    const uint64_t address = reinterpret_cast<uintptr_t>(&surfaceDesc_);
    // The descriptor's address takes bytes 48 to 55 of the 72-byte side data. Init and
    // UpdateStreamInfo overwrite that whole block, so the address is written again for each
    // picture.
    std::memcpy(outputExt + 48, &address, sizeof(address));
    return 0;
}

// Needs a pitch of at least the width, which both callers check, and the chroma rows directly
// after the H luma rows. For 1920 x 1080 with pitch 2048 the block copy needs 3,317,760 bytes and
// fits the 6,266,880-byte buffer. Pitch 4096 would need 6,635,520, so 1620 rows of 1920 bytes are
// packed instead.
void rvcCWinHwDecodeCore::CopyPicture(const uint8_t* src, int64_t P) {
    const int64_t W = decoderWidth_, H = decoderHeight_;
    const int64_t rows = H * 3 / 2;
    if (H * P * 3 / 2 <= convSize) {
        std::memcpy(convBuffer, src, size_t(H * P * 3 / 2));
        copyStride_ = int32_t(P);
    } else {
        for (int64_t y = 0; y < rows; ++y) std::memcpy(convBuffer + y * W, src + y * P, size_t(W));
        copyStride_ = int32_t(W);
    }
    outputPicture.plane[0] = convBuffer;
    // NV12 has one interleaved chroma plane of half height after the luma, so the third plane
    // stays empty. With stride 2048 and height 1080 it starts at byte 2,211,840 and is 1,105,920
    // bytes long.
    outputPicture.plane[1] = convBuffer + int64_t(copyStride_) * H;
    outputPicture.plane[2] = nullptr;
    outputPicture.planeSize[0] = int32_t(int64_t(copyStride_) * H);
    outputPicture.planeSize[1] = int32_t(int64_t(copyStride_) * H / 2);
    outputPicture.planeSize[2] = 0;
    outputPicture.stride[0] = outputPicture.stride[1] = copyStride_;
    outputPicture.stride[2] = 0;
    outputPicture.format = kVideoFmtNv12;
}

rvcResult rvcCWinHwDecodeCore::CopyBack() {
    IDirect3DSurface9* surface = surfaces_[codec_->GetSurfaceIndex()];
    D3DLOCKED_RECT locked;
    HRESULT h = surface->LockRect(&locked, nullptr, D3DLOCK_READONLY);
    if (FAILED(h) || !locked.pBits || locked.Pitch < decoderWidth_) {
        lastPlatformError_ = FAILED(h) ? h : E_POINTER;
        // The lock may have succeeded with an unusable pointer or pitch, and then it still has to
        // be undone.
        if (SUCCEEDED(h)) surface->UnlockRect();
        return Code(0xFA63FFCE);
    }
    CopyPicture(static_cast<const uint8_t*>(locked.pBits), locked.Pitch);
    h = surface->UnlockRect();
    if (FAILED(h)) {
        lastPlatformError_ = h;
        return Code(0xFA3BFFCE);
    }
    return 0;
}

rvcResult rvcCWinHwDecodeCore::CopyBackD3d11() {
    const UINT slice = UINT(codec_->GetSurfaceIndex());
    // The decode array has one mip level, so the slice number is also the subresource index. Map
    // is called without the do-not-wait flag and so blocks until this copy has finished.
    d3d11Context_->CopySubresourceRegion(staging_.get(), 0, 0, 0, 0, decoderTexture_.get(), slice, nullptr);
    D3D11_MAPPED_SUBRESOURCE mapped;
    const HRESULT h = d3d11Context_->Map(staging_.get(), 0, D3D11_MAP_READ, 0, &mapped);
    // A pitch below the width is refused like a failed map (the copy would
    // read past the rows).
    if (FAILED(h) || !mapped.pData || int64_t(mapped.RowPitch) < decoderWidth_) {
        lastPlatformError_ = FAILED(h) ? h : E_POINTER;
        if (SUCCEEDED(h)) d3d11Context_->Unmap(staging_.get(), 0);
        return Code(0xFA22FFCE);
    }
    CopyPicture(static_cast<const uint8_t*>(mapped.pData), int64_t(mapped.RowPitch));
    d3d11Context_->Unmap(staging_.get(), 0);
    return 0;
}

// Both event queries only answer "done yet?" and offer nothing to wait on,
// so the device is asked once a millisecond, at most 100 times.
rvcResult rvcCWinHwDecodeCore::WaitGpuIdle() {
    if (apiInUse_ == kHwApiD3d11 && d3d11Context_ && d3d11Query_) {
        // End places a marker after the work queued so far; GetData answers S_OK once the device
        // has passed it.
        d3d11Context_->End(d3d11Query_.get());
        for (int32_t poll = 0; poll < 100; ++poll) {
            if (d3d11Context_->GetData(d3d11Query_.get(), nullptr, 0, 0) == S_OK) return 0;
            sleep_(1);
        }
        // Running out of polls, after at least 100 ms with the default sleep, counts as an error,
        // so a second time-out makes the core unusable.
        AddErrors(1);
        return Code(0xF96FFBCC);
    }
    if (apiInUse_ != kHwApiDxva2 || !d3d9Query_) return 0;
    HRESULT h = d3d9Query_->Issue(D3DISSUE_END);
    if (FAILED(h)) {
        lastPlatformError_ = h;
        return Code(0xF997FFCE);
    }
    for (int32_t poll = 0; poll < 100; ++poll) {
        // The flush flag pushes queued commands to the device; otherwise the marker could sit in
        // the buffer and the poll would not end.
        h = d3d9Query_->GetData(nullptr, 0, D3DGETDATA_FLUSH);
        // Only S_FALSE means "not yet"; any other answer ends the wait.
        if (h != S_FALSE) return 0;
        sleep_(1);
    }
    AddErrors(1);
    return Code(0xF98BFBCC);
}

}  // namespace ns_codec
