// rvcCWinHwEncoderCore: the encoder core over a Media Foundation encoder
// transform (see hw_encoder_core.h for the threads).
#include <atomic>
#include <cstring>
#include <new>
#include <string>

#include "codec/avc/enc_wrapper/enc_preprocess.h"
#include "codec/avc/enc_wrapper/hw_encoder_core.h"
#include "compat/clock/clock.h"
#include "compat/kernel/clocked_wait.h"
#include "compat/kernel/event.h"

namespace ns_codec {

using namespace compat::gpu;
using ns_util::rvcResult;

namespace {

constexpr rvcResult C(uint32_t p) { return static_cast<rvcResult>(p); }

// changeFlags of the transform state.
namespace change {
// SetFrameConfig collects these bits by comparing the layer with the transform state, and
// RunTransform applies them on the worker. const_qp is carried from picture to picture; the others
// are worked out anew for each one.
inline constexpr uint32_t const_qp = 1, bitrate = 2, key_frame = 4, size = 8, temporal = 0x10, profile = 0x40,
                          slices = 0x80;
}

// Looks for the vendor word anywhere in the transform's friendly name, in three spellings of its
// case. An unknown vendor code matches nothing, so CreateTransform then ends with
// no_vendor_transform.
bool VendorNameMatches(int32_t vendor, const std::string& name) {
    auto any = [&](const char* a, const char* b, const char* c) {
        return name.find(a) != std::string::npos || name.find(b) != std::string::npos ||
               name.find(c) != std::string::npos;
    };
    switch (vendor) {
    case hwvendor::intel: return any("Intel", "intel", "INTEL");
    case hwvendor::nvidia: return any("Nvidia", "nvidia", "NVIDIA");
    case hwvendor::amd: return any("Amd", "amd", "AMD");
    default: return false;
    }
}

uint64_t NowMs() { return compat::monotonic_ms(); }

// The transform's event callbacks: counts the need-input and have-output
// events and wakes the frame job. Owned by the core (AddRef/Release do
// nothing); Invoke runs on the transform's thread.
class rvcHmftEncoderCallbacks final : public IMFAsyncCallback {
public:
    HRESULT QueryInterface(const IID&, void**) override { return E_NOTIMPL; }
    UINT AddRef() override { return 1; }
    UINT Release() override { return 1; }
    HRESULT GetParameters(DWORD* flags, DWORD* queue) override {
        if (flags != nullptr) *flags = MFASYNC_SIGNAL_CALLBACK;
        if (queue != nullptr) *queue = MFASYNC_CALLBACK_QUEUE_IO;
        return S_OK;
    }
    // One BeginGetEvent delivers one event, so each call asks for the next before it returns. The
    // counter is raised before wakeEvent is set, so that the woken frame job finds the new count.
    // No exception may leave into the transform's thread.
    HRESULT Invoke(IMFAsyncResult* result) override {
        try {
            // Close drops the generator, so a late call ends here and asks for no further event.
            if (eventGenerator.get() == nullptr || !wakeEvent.valid()) return S_FALSE;
            mf_ref<IMFMediaEvent> event;
            const HRESULT h = eventGenerator->EndGetEvent(result, event.put());
            if (SUCCEEDED(h) && event) {
                DWORD type = 0;
                event->GetType(&type);
                if (type == METransformNeedInput)
                    needInput.fetch_add(1);
                else if (type == METransformHaveOutput)
                    haveOutput.fetch_add(1);
                event.reset();
                wakeEvent.set();
            }
            return eventGenerator->BeginGetEvent(this, nullptr);
        } catch (...) {
            return S_FALSE;
        }
    }

    mf_ref<IMFMediaEventGenerator> eventGenerator;
    // Automatic reset keeps a signal that arrives while nobody waits. An event landing between the
    // frame job's look at the counters and its wait therefore still wakes it.
    compat::event wakeEvent{compat::reset_mode::automatic, false};
    std::atomic<int32_t> needInput{0};
    std::atomic<int32_t> haveOutput{0};
};

// The transform and its objects.
struct rvcHmftState {
    // Declared first and so destroyed last: members go in reverse order, which means the transform
    // is released while its callbacks object still exists.
    std::unique_ptr<rvcHmftEncoderCallbacks> callbacks;
    mf_ref<IMFSample> inputSample;
    mf_ref<IMFTransform> transform;
    mf_ref<IMFMediaType> input_type, output_type;
    mf_ref<ICodecAPI> codecApi;
    mf_ref<IMFMediaBuffer> inputBuffer;
    mf_ref<IMFMediaBuffer> outputBuffer;
    VARIANT value;
    // These defaults describe the first trial frame that Open sends, before any layer has given
    // its own values.
    int32_t width = 1920, height = 1080;
    int32_t bitrate = 0;
    int32_t temporalLayers = 1;
    int32_t profile = 100;
    int32_t slice_count = 4;
    uint32_t changeFlags = 0;
    // 1 lets SetFrameConfig change the bit rate and the temporal layer count for the next picture;
    // ReleaseOutput recomputes it after each one.
    int32_t settingsWindow = 1;
    // In units of 100 nanoseconds. It goes up by one thirtieth of a second per frame and returns
    // to 0 whenever the stream is restarted.
    int64_t sampleTime = 0;
};

// SetFrameConfig notes what changed, EncodeFrame converts the picture into the locked input buffer
// and posts a job, and Run on a worker applies the changes, exchanges the frame with the transform
// and locks its output. ReleaseOutput must follow before the next picture, because the output
// record points into the transform's buffer. mf_ exists from Open to Close, while the threads and
// frame description live from Init to Uninit.
class rvcCWinHwEncoderCore final : public rvcCHwEncoderCore, public ns_util::rvcIThreadRoutine {
public:
    rvcCWinHwEncoderCore(int32_t vendor, const mfplat_functions* functions)
        : rvcCHwEncoderCore(vendor), fn_(functions) {}
    // The qualified call is needed because the base destructor cannot reach this class's Uninit.
    // It also waits for a running job before the members it uses are destroyed.
    ~rvcCWinHwEncoderCore() override { rvcCWinHwEncoderCore::Uninit(); }

    rvcResult Init(const rvcHwEncCoreParams& init_params) override;
    rvcResult Uninit() override;
    rvcResult SetFrameConfig(const rvcEncLayerState* layer, int32_t frame_mode, int32_t frame_type) override;
    rvcResult Open() override;
    rvcResult Close() override;
    rvcResult ReleaseOutput() override;
    int32_t GetSliceCount() const override { return mf_ ? mf_->slice_count : 1; }
    int32_t CanChangeSettings() const override { return mf_ ? mf_->settingsWindow : 1; }
    ns_util::rvcVppPicDesc* LockInput() override;
    rvcResult EncodeFrame(const ns_util::rvcVppPicDesc* input, ns_util::rvcEncodeOutput* output) override;
    rvcResult Run(void* argument) override;

private:
    // What the worker needs for one frame. hr brings the failing HRESULT back for the log line,
    // beside the result code that Run returns.
    struct Job {
        rvcCWinHwEncoderCore* core = nullptr;
        ns_util::rvcVppPicDesc* frame = nullptr;
        ns_util::rvcEncodeOutput* output_record = nullptr;
        HRESULT hr = S_OK;
    };
    rvcResult CreateTransform();
    rvcResult ConfigureTransform();
    rvcResult InitialSettings();
    void UpdateBitrate(const rvcEncLayerState* layer);
    rvcResult RunTransform(HRESULT* hr);
    rvcResult LockOutput(ns_util::rvcEncodeOutput* output, HRESULT* hr);
    void ScanOutput(const uint8_t* data, uint32_t length);
    rvcResult SetValue(const GUID& api, uint32_t v, rvcResult code, HRESULT* hr);
    rvcResult MakeInputBuffer(rvcResult code);

    const mfplat_functions* fn_;
    std::unique_ptr<ns_util::rvcCThreadMgr> threads_;
    std::unique_ptr<ns_util::rvcVppPicDesc> frameDesc_;
    std::unique_ptr<rvcHmftState> mf_;
    int32_t timed_frames_ = 0;
    int64_t avg_encode_us_ = 0;
    int32_t configured_ = 0;
    // The last rate UpdateBitrate accepted. Small changes are measured against it and not against
    // the previous request, so a slow drift still gets through once it adds up.
    int32_t lastBitrate_ = 0;
    // A frame job outlived its wait: it still owns the transform's buffers until Close waits for it.
    int32_t job_outstanding_ = 0;
    // A member and not a local of EncodeFrame, since a job that outlives its wait goes on writing
    // to it after EncodeFrame has returned.
    Job job_;
};

// Starts from a clean state, so it may be called again. initialised_ is set last, and Open and
// EncodeFrameGuarded refuse to work without it; any failure on the way undoes what was made.
rvcResult rvcCWinHwEncoderCore::Init(const rvcHwEncCoreParams& init_params) {
    rvcCWinHwEncoderCore::Uninit();
    if (rvcResult r = rvcCHwEncoderCore::Init(init_params); ns_util::rvcFailed(r)) return r;
    frameDesc_.reset(new (std::nothrow) ns_util::rvcVppPicDesc());
    threads_.reset(ns_util::rvcCreateThreadMgr(2, 0));
    if (!frameDesc_ || !threads_) {
        rvcCWinHwEncoderCore::Uninit();
        return hwecode::create_failed;
    }
    if (rvcResult r = threads_->SetMaxThreads(2); ns_util::rvcFailed(r)) {
        rvcCWinHwEncoderCore::Uninit();
        return r;
    }
    initialised_ = 1;
    return 0;
}

rvcResult rvcCWinHwEncoderCore::Uninit() {
    // Must come first: Close waits for the workers, and a running job still uses the frame
    // description and the transform state.
    Close();
    threads_.reset();
    frameDesc_.reset();
    configured_ = 0;
    initialised_ = 0;
    return rvcCHwEncoderCore::Uninit();
}

// Sets a 32-bit codec property through the shared VARIANT. The caller supplies the code returned
// on failure, so passing 0 makes a property optional. hr may be null when nobody wants the
// HRESULT.
rvcResult rvcCWinHwEncoderCore::SetValue(const GUID& api, uint32_t v, rvcResult code, HRESULT* hr) {
    mf_->value.vt = VT_UI4;
    mf_->value.ulVal = v;
    const HRESULT h = mf_->codecApi->SetValue(&api, &mf_->value);
    if (FAILED(h)) {
        if (hr != nullptr) *hr = h;
        return code;
    }
    return 0;
}

rvcResult rvcCWinHwEncoderCore::MakeInputBuffer(rvcResult code) {
    mf_->inputBuffer.reset();
    // NV12 needs a full luma plane and half as much chroma: 1920 by 1080 takes 3,110,400 bytes.
    const DWORD bytes = static_cast<DWORD>(mf_->width) * static_cast<DWORD>(mf_->height) * 3 / 2;
    if (FAILED(fn_->MFCreateMemoryBuffer(bytes, mf_->inputBuffer.put())) || !mf_->inputBuffer) return code;
    // A new memory buffer has a current length of 0, and the transform would see it as empty
    // however much was written into it.
    mf_->inputBuffer->SetCurrentLength(bytes);
    return 0;
}

rvcResult rvcCWinHwEncoderCore::CreateTransform() {
    MFT_REGISTER_TYPE_INFO out_info{MFMediaType_Video, MFVideoFormat_H264};
    IMFActivate** activates = nullptr;
    UINT count = 0;
    // The probe's enumeration: the hardware H.264 encoders, in the order listed.
    if (FAILED(
            fn_->MFTEnumEx(MFT_CATEGORY_VIDEO_ENCODER, MFT_ENUM_FLAG_HARDWARE, nullptr, &out_info, &activates, &count)))
        return C(0xFD6EFFCE);
    // Every activation object is released before this returns.
    struct Holder {
        IMFActivate** a;
        UINT n;
        ~Holder() {
            for (UINT i = 0; i < n; ++i)
                if (a[i] != nullptr) a[i]->Release();
            CoTaskMemFree(a);
        }
    } holder{activates, activates != nullptr ? count : 0};
    IMFActivate* chosen = nullptr;
    for (UINT i = 0; i < holder.n; ++i) {
        char* text = nullptr;
        UINT length = 0;
        // A transform without a readable name ends the whole search with an error, even if another
        // one in the list would match.
        if (FAILED(activates[i]->GetAllocatedString(MFT_FRIENDLY_NAME_Attribute, &text, &length)) || text == nullptr)
            return C(0xFD69FFCE);
        const std::string name(text, length);
        CoTaskMemFree(text);
        // The loop does not stop at a match, so with two transforms of the same vendor the last
        // one listed is taken.
        if (VendorNameMatches(vendor_, name)) chosen = activates[i];
    }
    if (chosen == nullptr) return hwecode::no_vendor_transform;
    if (FAILED(chosen->ActivateObject(IID_IMFTransform, mf_->transform.put_void()))) return C(0xFD48FFCE);
    char* text = nullptr;
    UINT length = 0;
    if (FAILED(chosen->GetAllocatedString(MFT_FRIENDLY_NAME_Attribute, &text, &length))) return C(0xFD44FFCE);
    CoTaskMemFree(text);
    if (!mf_->transform) return hwecode::no_transform;
    mf_ref<IMFAttributes> attributes;
    if (FAILED(mf_->transform->GetAttributes(attributes.put())) || !attributes) return C(0xFD28FFCE);
    // An asynchronous transform refuses most calls until it is unlocked, so this has to come
    // before types are set or messages sent.
    if (FAILED(attributes->SetUINT32(MF_TRANSFORM_ASYNC_UNLOCK, 1))) return C(0xFD21FFCE);
    // RunTransform changes size and profile on a living transform, which relies on this attribute.
    if (FAILED(attributes->SetUINT32(MFT_SUPPORT_DYNAMIC_FORMAT_CHANGE, 1))) return C(0xFD1AFFCE);
    // RunTransform waits for one output after each input, so a transform that held frames back to
    // look ahead would run into its time limit.
    if (FAILED(attributes->SetUINT32(MF_LOW_LATENCY, 1))) return C(0xFD13FFCE);
    mf_->callbacks.reset(new (std::nothrow) rvcHmftEncoderCallbacks());
    if (!mf_->callbacks) return C(0xFD0CFFCF);
    rvcHmftEncoderCallbacks& cb = *mf_->callbacks;
    if (!cb.wakeEvent.valid()) return C(0xFD07FFCE);
    if (FAILED(mf_->transform->QueryInterface(IID_IMFMediaEventGenerator, cb.eventGenerator.put_void())) ||
        !cb.eventGenerator)
        return C(0xFD07FFCE);
    // Makes the first event request; Invoke makes all later ones. Without it neither counter would
    // ever rise, and each frame would wait until frame_timeout.
    if (cb.eventGenerator->BeginGetEvent(&cb, nullptr) != S_OK) return C(0xFD07FFCE);
    return 0;
}

// Sets the codec properties, then the output type, then the input type, and last starts the
// stream. An encoder can only judge an input type once its output type is known, and need-input
// events begin after the start message. Each step that must succeed has a code of its own, so a
// log line tells which one failed.
rvcResult rvcCWinHwEncoderCore::ConfigureTransform() {
    rvcHmftState& s = *mf_;
    if (FAILED(s.transform->QueryInterface(IID_ICodecAPI, s.codecApi.put_void())) || !s.codecApi) return C(0xFCEEFFCE);
    if (rvcResult r = SetValue(CODECAPI_AVEncVideoTemporalLayerCount, static_cast<uint32_t>(s.temporalLayers),
                               C(0xFCE6FFCE), nullptr))
        return r;
    if (rvcResult r = SetValue(CODECAPI_AVEncCommonQualityVsSpeed, 100, C(0xFCE0FFCE), nullptr)) return r;
    // Both quantiser limits are passed with code 0: a driver that lacks them is still used.
    SetValue(CODECAPI_AVEncVideoMinQP, 12, 0, nullptr);
    SetValue(CODECAPI_AVEncVideoMaxQP, 36, 0, nullptr);
    // The largest value keeps the transform from inserting periodic key frames, which leaves them
    // to the requests made through change::key_frame and to stream restarts.
    if (rvcResult r = SetValue(CODECAPI_AVEncMPVGOPSize, 0xFFFFFFFFu, C(0xFCCDFFCE), nullptr)) return r;
    // Mode 2 counts a slice in macroblock rows. It is read back because a driver may accept the
    // call without taking the mode, and the slice size is sent only when 2 is confirmed. The
    // default 1080 lines and 4 slices give 17 rows per slice.
    const bool mode_set = SetValue(CODECAPI_AVEncSliceControlMode, 2, 1, nullptr) == 0;
    s.value.vt = VT_UI4;
    s.value.ulVal = 0;
    const bool mode_read = SUCCEEDED(s.codecApi->GetValue(&CODECAPI_AVEncSliceControlMode, &s.value));
    if (mode_set && mode_read && s.value.ulVal == 2)
        if (rvcResult r = SetValue(CODECAPI_AVEncSliceControlSize,
                                   static_cast<uint32_t>(rvcHwEncSliceRows(s.height, s.slice_count)), C(0xFCB7FFCE),
                                   nullptr))
            return r;
    if (FAILED(fn_->MFCreateSample(s.inputSample.put())) || !s.inputSample) return C(0xFCB2FFCE);
    if (rvcResult r = MakeInputBuffer(C(0xFCAEFFCE))) return r;
    s.profile = 100;
    // Media Foundation packs a size as width in the upper 32 bits and height in the lower, and a
    // ratio as numerator over denominator. The rate is fixed at 30/1, which is why bit rates are
    // converted before they are sent.
    const uint64_t size = (static_cast<uint64_t>(s.width) << 32) | static_cast<uint32_t>(s.height);
    const uint64_t rate = (uint64_t{30} << 32) | 1, aspect = (uint64_t{1} << 32) | 1;
    if (FAILED(fn_->MFCreateMediaType(s.output_type.put())) || !s.output_type) return C(0xFCA4FFCE);
    IMFMediaType* o = s.output_type.get();
    if (FAILED(o->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video))) return C(0xFCA1FFCE);
    if (FAILED(o->SetGUID(MF_MT_SUBTYPE, MFVideoFormat_H264))) return C(0xFC9EFFCE);
    if (FAILED(o->SetUINT32(MF_MT_MPEG2_PROFILE, static_cast<UINT>(s.profile)))) return C(0xFC9BFFCE);
    if (FAILED(o->SetUINT32(MF_MT_COMPRESSED, 1))) return C(0xFC98FFCE);
    if (FAILED(o->SetUINT32(MF_MT_INTERLACE_MODE, MFVideoInterlace_Progressive))) return C(0xFC95FFCE);
    if (FAILED(o->SetUINT64(MF_MT_FRAME_SIZE, size))) return C(0xFC92FFCE);
    if (FAILED(o->SetUINT64(MF_MT_FRAME_RATE, rate))) return C(0xFC8FFFCE);
    if (FAILED(o->SetUINT64(MF_MT_PIXEL_ASPECT_RATIO, aspect))) return C(0xFC8CFFCE);
    if (FAILED(s.transform->SetOutputType(0, o, 0))) return C(0xFC89FFCE);
    if (FAILED(fn_->MFCreateMediaType(s.input_type.put())) || !s.input_type) return C(0xFC86FFCE);
    IMFMediaType* i = s.input_type.get();
    if (FAILED(i->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video))) return C(0xFC83FFCE);
    if (FAILED(i->SetGUID(MF_MT_SUBTYPE, MFVideoFormat_NV12))) return C(0xFC80FFCE);
    if (FAILED(i->SetUINT32(MF_MT_COMPRESSED, 0))) return C(0xFC7DFFCE);
    if (FAILED(i->SetUINT32(MF_MT_INTERLACE_MODE, MFVideoInterlace_Progressive))) return C(0xFC7AFFCE);
    if (FAILED(i->SetUINT64(MF_MT_FRAME_SIZE, size))) return C(0xFC77FFCE);
    if (FAILED(i->SetUINT64(MF_MT_FRAME_RATE, rate))) return C(0xFC74FFCE);
    if (FAILED(i->SetUINT64(MF_MT_PIXEL_ASPECT_RATIO, aspect))) return C(0xFC71FFCE);
    if (FAILED(s.transform->SetInputType(0, i, 0))) return C(0xFC6EFFCE);
    if (FAILED(s.transform->ProcessMessage(MFT_MESSAGE_COMMAND_FLUSH, 0))) return C(0xFC6BFFCE);
    if (FAILED(s.transform->ProcessMessage(MFT_MESSAGE_NOTIFY_START_OF_STREAM, 0))) return C(0xFC68FFCE);
    return 0;
}

// Makes a transform and proves it with trial frames before the core counts as open. A trial's
// output is dropped unread. Every failure clears usable_, which is what the manager reads through
// available().
rvcResult rvcCWinHwEncoderCore::Open() {
    if (fn_ == nullptr || !initialised_) {
        usable_.store(0);
        return hwecode::no_mf;
    }
    try {
        // Opening again first shuts down an earlier transform and waits for a job that may still
        // be using it.
        Close();
        mf_.reset(new rvcHmftState());
        if (rvcResult r = CreateTransform()) {
            usable_.store(0);
            return r;
        }
        if (rvcResult r = ConfigureTransform()) {
            usable_.store(0);
            return r;
        }
        // Only the low 16 bits are compared with timeout_kind. Of RunTransform's codes just
        // settings_slow (0xFA69FFCC) carries them, so slow settings pass the trial, while
        // frame_timeout (0xFA22FFCE) fails it.
        auto test_ok = [](rvcResult r) { return r == 0 || (static_cast<uint32_t>(r) & 0xFFFF) == hwecode::timeout_kind; };
        HRESULT h = S_OK;
        rvcResult r = RunTransform(&h);
        // Intel and NVIDIA cores get a second trial at 1280 by 720 with two slices. The change
        // flags send it through the stream restart in RunTransform, so a later size change has
        // been tried once before a layer depends on it.
        if (test_ok(r) && (vendor_ == hwvendor::intel || vendor_ == hwvendor::nvidia)) {
            mf_->changeFlags |= change::size | change::slices;
            mf_->width = 1280;
            mf_->height = 720;
            mf_->temporalLayers = 1;
            mf_->slice_count = 2;
            mf_->outputBuffer.reset();
            // The input buffer is sized for one picture size, so it is made again for the new one,
            // here 1,382,400 bytes.
            if (rvcResult m = MakeInputBuffer(C(0xFBACFFCE))) r = m;
            else r = RunTransform(&h);
        }
        if (!test_ok(r)) {
            usable_.store(0);
            return r;
        }
        mf_->settingsWindow = 1;
        mf_->outputBuffer.reset();
        transformOpen_.store(1);
        usable_.store(1);
        return r;
    } catch (...) {
        usable_.store(0);
        return hwecode::open_exception;
    }
}

// Takes the transform down in a fixed order: wait for the workers, end the stream, shut the
// transform down, cut the callbacks off from the generator, then free the state. It does nothing
// harmful when the core was never opened, so Init, Open and Uninit can all call it.
rvcResult rvcCWinHwEncoderCore::Close() {
    // A frame job that outlived its wait still uses the transform: let it return first.
    if (threads_) {
        threads_->WaitAll(-1);
        threads_->TakeResult();
    }
    job_outstanding_ = 0;
    if (!mf_) {
        transformOpen_.store(0);
        return 0;
    }
    if (mf_->transform) {
        mf_->transform->ProcessMessage(MFT_MESSAGE_NOTIFY_END_OF_STREAM, 0);
        mf_->transform->ProcessMessage(MFT_MESSAGE_NOTIFY_END_STREAMING, 0);
        mf_ref<IMFShutdown> shutdown;
        // After Shutdown the transform raises no more events, so the callbacks can go.
        if (SUCCEEDED(mf_->transform->QueryInterface(IID_IMFShutdown, shutdown.put_void())) && shutdown)
            shutdown->Shutdown();
    }
    // Releases the callbacks' hold on the event generator, which is an interface of the transform
    // itself, before the state is freed.
    if (mf_->callbacks) mf_->callbacks->eventGenerator.reset();
    mf_.reset();
    transformOpen_.store(0);
    return 0;
}

// Applies what depends on the first layer: entropy coding and rate control. It reads
// layer_config_, so SetFrameConfig stores the layer before calling it. The frame description
// starts with the transform's present size, and the caller then compares the layer's size with it.
rvcResult rvcCWinHwEncoderCore::InitialSettings() {
    rvcHmftState& s = *mf_;
    *frameDesc_ = ns_util::rvcVppPicDesc{};
    frameDesc_->width = frameDesc_->cropWidth = s.width;
    frameDesc_->height = frameDesc_->cropHeight = s.height;
    frameDesc_->stride[0] = frameDesc_->stride[1] = frameDesc_->stride[2] = s.width;
    frameDesc_->format = ns_util::VIDEOFMT_NV12;
    if (layer_config_->tools.entropy != 0) {
        s.value.vt = VT_BOOL;
        s.value.boolVal = VARIANT_FALSE;
        if (FAILED(s.codecApi->SetValue(&CODECAPI_AVEncH264CABACEnable, &s.value))) return C(0xFC4BFFCE);
    }
    s.changeFlags = 0;
    if (layer_config_->tools.rate_mode != 0) {
        if (rvcResult r = SetValue(CODECAPI_AVEncCommonRateControlMode, eAVEncCommonRateControlMode_CBR,
                                   C(0xFC34FFCE), nullptr))
            return r;
        // With the old rate at 0 the layer's first rate counts as a change. The flag this raises
        // is cleared again because the rate is sent right here and need not be repeated by
        // RunTransform.
        s.bitrate = 0;
        UpdateBitrate(layer_config_);
        s.changeFlags &= ~change::bitrate;
        if (rvcResult r = SetValue(CODECAPI_AVEncCommonMeanBitRate, static_cast<uint32_t>(s.bitrate), C(0xFC2CFFCE),
                                   nullptr))
            return r;
    } else {
        SetValue(CODECAPI_AVEncCommonRateControlMode, eAVEncCommonRateControlMode_Quality, 0, nullptr);
        // The quantiser property takes a 64-bit value, so the 32-bit SetValue helper cannot be
        // used. Its result is not checked.
        s.value.vt = VT_UI8;
        s.value.ullVal = static_cast<uint64_t>(layer_config_->tools.rate_fixqp);
        s.codecApi->SetValue(&CODECAPI_AVEncVideoEncodeQP, &s.value);
        // This flag outlives the picture and keeps RunTransform from sending a mean bit rate in
        // quality mode.
        s.changeFlags |= change::const_qp;
    }
    if (FAILED(s.transform->SetOutputType(0, s.output_type.get(), 0))) return C(0xFC24FFCE);
    if (FAILED(s.transform->SetInputType(0, s.input_type.get(), 0))) return C(0xFC21FFCE);
    if (err_) err_->Print(0, "[S]=%d,%d", 1, vendor_);
    return 0;
}

// Accepts a new rate only when it differs from the last accepted one by more than 10 whole
// percent. After 2,000,000, a request for 2,200,000 gives 10 and is ignored, while 2,220,000 gives
// 11 and is taken. The difference is held in 64 bits so that multiplying by 100 cannot overflow.
void rvcCWinHwEncoderCore::UpdateBitrate(const rvcEncLayerState* layer) {
    const int32_t b = rvcHwEncTransformBitrate(layer->tools.rate_bitrate, layer->frame_rate);
    // No usable rate or frame rate: the transform keeps the rate it has.
    if (b == 0) return;
    if (lastBitrate_ != 0) {
        const int64_t diff = b > lastBitrate_ ? int64_t(b) - lastBitrate_ : int64_t(lastBitrate_) - b;
        if (diff * 100 / lastBitrate_ <= 10) return;
    }
    lastBitrate_ = b;
    if (b != mf_->bitrate) {
        mf_->changeFlags |= change::bitrate;
        mf_->bitrate = b;
    }
}

// Compares the layer with the transform state and records differences as flags; apart from the
// first call's InitialSettings, the transform itself is changed later by RunTransform. The layer
// is kept by pointer, so it must stay alive while the core uses it.
rvcResult rvcCWinHwEncoderCore::SetFrameConfig(const rvcEncLayerState* layer, int32_t frame_mode,
                                               int32_t frame_type) {
    // While a timed-out job is outstanding the state belongs to the worker and may not be changed
    // here.
    if (!mf_ || job_outstanding_) return hwecode::no_mf;
    if (!frameDesc_) return hwecode::no_frame_desc;
    if (layer == nullptr) return hwecode::no_mf;
    const uint64_t start = NowMs();
    rvcCHwEncoderCore::SetFrameConfig(layer, frame_mode, frame_type);
    rvcHmftState& s = *mf_;
    if (!configured_) {
        if (rvcResult r = InitialSettings()) return r;
        configured_ = 1;
    }
    // Drops the flags of the previous picture, which would otherwise restart the stream or force a
    // key frame again.
    s.changeFlags &= change::const_qp;
    if (frame_type == 2) s.changeFlags |= change::key_frame;
    // Rate and temporal layers change only while the settings window is open, so a temporal group
    // is not altered half way through.
    if (layer->tools.rate_mode != 0 && s.settingsWindow == 1) UpdateBitrate(layer);
    if (s.temporalLayers != layer->temporal_count && s.settingsWindow == 1) {
        s.changeFlags |= change::temporal;
        s.temporalLayers = layer->temporal_count;
    }
    if (s.slice_count != layer->slice_count) {
        s.changeFlags |= change::slices;
        s.slice_count = layer->slice_count;
    }
    if (s.profile != layer->profile_idc) {
        s.changeFlags |= change::profile;
        s.profile = layer->profile_idc == 66 || layer->profile_idc == 77 ? layer->profile_idc : 100;
    }
    rvcResult r = 0;
    if (layer->width != frameDesc_->width || layer->height != frameDesc_->height || layer->width != s.width ||
        layer->height != s.height) {
        // Rows per slice depend on the height, so a new size also needs a new slice size. The
        // key-frame request is dropped because the restarted stream begins with an IDR anyway.
        s.changeFlags |= change::size | change::slices;
        s.changeFlags &= ~change::key_frame;
        frameDesc_->width = frameDesc_->cropWidth = layer->width;
        frameDesc_->height = frameDesc_->cropHeight = layer->height;
        frameDesc_->stride[0] = frameDesc_->stride[1] = frameDesc_->stride[2] = layer->width;
        frameDesc_->format = ns_util::VIDEOFMT_NV12;
        s.width = layer->width;
        s.height = layer->height;
        // The limit is 8,388,608 pixels: 3840 by 2160 (8,294,400) passes and 4096 by 2160
        // (8,847,360) does not. The product is taken in 64 bits so that large sides cannot
        // overflow.
        if (int64_t(layer->width) * layer->height > 8388608) r = hwecode::too_large;
        else r = MakeInputBuffer(C(0xFBACFFCE));
    }
    // Taking two seconds or more is reported as config_slow, whatever the result of the settings
    // was.
    if (NowMs() - start >= 2000) return hwecode::config_slow;
    return r;
}

// Locks the input buffer and describes it as a picture. On success the buffer stays locked: Run
// unlocks it before the transform reads it, and EncodeFrame does so when conversion fails or is
// too slow.
ns_util::rvcVppPicDesc* rvcCWinHwEncoderCore::LockInput() {
    if (!mf_ || !mf_->inputBuffer || !frameDesc_) return nullptr;
    BYTE* data = nullptr;
    DWORD max_length = 0, current = 0;
    if (FAILED(mf_->inputBuffer->Lock(&data, &max_length, &current)) || data == nullptr) return nullptr;
    const size_t luma = static_cast<size_t>(mf_->width) * static_cast<size_t>(mf_->height);
    // A buffer too small for the present size is refused, since the conversion would write past
    // its end. It is unlocked first to keep locks and unlocks paired.
    if (max_length < luma * 3 / 2) {
        mf_->inputBuffer->Unlock();
        return nullptr;
    }
    frameDesc_->plane[0] = data;
    // Interleaved chroma follows the luma directly: at 1280 by 720 it starts at byte 921,600 and
    // takes 460,800 bytes.
    frameDesc_->plane[1] = data + luma;
    frameDesc_->plane[2] = frameDesc_->plane[1] + luma / 4;
    frameDesc_->planeSize[0] = static_cast<int32_t>(luma);
    frameDesc_->planeSize[1] = static_cast<int32_t>(luma / 2);
    frameDesc_->planeSize[2] = 0;
    return frameDesc_.get();
}

// Converts the caller's picture into the input buffer on this thread, then lets a worker do the
// exchange and waits for it. Each step runs only if r is still 0, so the first failure decides the
// result.
rvcResult rvcCWinHwEncoderCore::EncodeFrame(const ns_util::rvcVppPicDesc* input, ns_util::rvcEncodeOutput* output) {
    if (job_outstanding_) return hwecode::job_timeout;
    job_.hr = S_OK;
    rvcResult r = 0;
    const uint64_t start = NowMs();
    ns_util::rvcVppPicDesc* frame = LockInput();
    if (frame == nullptr) r = hwecode::lock_input;
    else if (preproc_ == nullptr) r = hwecode::no_preprocess;
    else if (preproc_->vpp() == nullptr) r = hwecode::no_vpp;
    else if (input == nullptr) r = hwecode::no_vpp;
    else r = preproc_->vpp()->Process(1, input, frame);
    // The job that would normally unlock the buffer will not run after a failed conversion.
    if (frame != nullptr && ns_util::rvcFailed(r)) mf_->inputBuffer->Unlock();
    if (r == 0 && !threads_) r = hwecode::no_threads;
    if (r == 0) {
        threads_->SetActiveThreads(1);
        // A conversion of two seconds or more gives up the frame, though the picture itself was
        // converted.
        if (NowMs() - start >= 2000) {
            mf_->inputBuffer->Unlock();
            r = hwecode::convert_slow;
        }
    }
    if (r == 0) {
        job_.core = this;
        job_.frame = frame;
        job_.output_record = output;
        r = threads_->Run(this, &job_);
        if (r == 0) {
            if (ns_util::rvcFailed(threads_->WaitAll(5000))) {
                // The job still runs on its record: this core is not used again.
                usable_.store(0);
                // From here until Close, SetFrameConfig and EncodeFrame refuse and ReleaseOutput
                // does nothing, so nobody touches buffers the worker still holds.
                job_outstanding_ = 1;
                r = hwecode::job_timeout;
            } else {
                r = threads_->TakeResult();
            }
        }
    }
    // A job that still runs owns its record: its HRESULT is not read.
    if (ns_util::rvcFailed(r) && err_)
        err_->Print(0, "[hwE]=%d,%x", r, static_cast<uint32_t>(job_outstanding_ ? S_OK : job_.hr));
    return r;
}

// The worker's side of one frame. On success the output buffer is left locked for the session to
// read. Exceptions become job_exception, as they must not leave the worker's routine.
rvcResult rvcCWinHwEncoderCore::Run(void* argument) {
    try {
        auto* job = static_cast<Job*>(argument);
        if (job == nullptr) return C(0xFAFAFFCE);
        if (!mf_) return C(0xFAF8FFBF);
        if (!frameDesc_) return C(0xFAF7FFBF);
        // The converted picture must be unlocked before it is handed over, because the transform
        // does its own locking to read it.
        if (HRESULT h = mf_->inputBuffer->Unlock(); FAILED(h)) {
            job->hr = h;
            return C(0xFB44FFCE);
        }
        if (rvcResult r = RunTransform(&job->hr)) return r;
        if (rvcResult r = LockOutput(job->output_record, &job->hr)) return r;
        return 0;
    } catch (...) {
        return hwecode::job_exception;
    }
}

// Applies the pending change flags, then feeds one frame and collects one output, driven by the
// callbacks' two counters. Open calls it directly for its trial frames, and Run calls it for real
// ones. On success outputBuffer holds the coded frame, not yet locked.
rvcResult rvcCWinHwEncoderCore::RunTransform(HRESULT* hr) {
    rvcHmftState& s = *mf_;
    rvcHmftEncoderCallbacks& cb = *s.callbacks;
    IMFTransform* t = s.transform.get();
    auto fail = [&](HRESULT h, uint32_t code) {
        *hr = h;
        return C(code);
    };
    const uint64_t t0 = NowMs();
    HRESULT h = S_OK;
    if (s.changeFlags & change::key_frame)
        if (rvcResult r = SetValue(CODECAPI_AVEncVideoForceKeyFrame, 1, C(0xFACDFFCE), hr)) return r;
    // Size, profile and slice changes need the stream ended, the types set again and the stream
    // restarted. Bit rate and temporal layers are sent further down without a restart.
    if (s.changeFlags & (change::size | change::profile | change::slices)) {
        s.sampleTime = 0;
        if (FAILED(h = t->ProcessMessage(MFT_MESSAGE_NOTIFY_END_OF_STREAM, 0))) return fail(h, 0xFAC3FFCE);
        // AMD transforms are also flushed and drained, and their queued events are taken out
        // without waiting until none is left, so that events of the old stream are not mistaken
        // for new ones.
        if (vendor_ == hwvendor::amd) {
            if (FAILED(h = t->ProcessMessage(MFT_MESSAGE_COMMAND_FLUSH, 0))) return fail(h, 0xFABEFFCE);
            if (FAILED(h = t->ProcessMessage(MFT_MESSAGE_COMMAND_DRAIN, 0))) return fail(h, 0xFABBFFCE);
            for (;;) {
                mf_ref<IMFMediaEvent> event;
                if (FAILED(cb.eventGenerator->GetEvent(MF_EVENT_FLAG_NO_WAIT, event.put())) || !event) break;
            }
        }
        if (s.changeFlags & change::size) {
            const uint64_t size = (static_cast<uint64_t>(s.width) << 32) | static_cast<uint32_t>(s.height);
            if (FAILED(h = s.output_type->SetUINT64(MF_MT_FRAME_SIZE, size))) return fail(h, 0xFAB2FFCE);
            if (FAILED(h = s.input_type->SetUINT64(MF_MT_FRAME_SIZE, size))) return fail(h, 0xFAAFFFCE);
        }
        if (s.changeFlags & change::profile)
            if (FAILED(h = s.output_type->SetUINT32(MF_MT_MPEG2_PROFILE, static_cast<UINT>(s.profile))))
                return fail(h, 0xFAA8FFCE);
        if (s.changeFlags & change::slices) {
            s.value.vt = VT_UI4;
            s.value.ulVal = 0;
            if (SUCCEEDED(s.codecApi->GetValue(&CODECAPI_AVEncSliceControlMode, &s.value)) && s.value.ulVal == 2)
                if (rvcResult r = SetValue(CODECAPI_AVEncSliceControlSize,
                                           static_cast<uint32_t>(rvcHwEncSliceRows(s.height, s.slice_count)),
                                           C(0xFA98FFCE), hr))
                    return r;
        }
        if (FAILED(h = t->SetOutputType(0, s.output_type.get(), 0))) return fail(h, 0xFA93FFCE);
        if (FAILED(h = t->SetInputType(0, s.input_type.get(), 0))) return fail(h, 0xFA90FFCE);
        if (FAILED(h = t->ProcessMessage(MFT_MESSAGE_COMMAND_FLUSH, 0))) return fail(h, 0xFA8DFFCE);
        // Counts left from the old stream would promise input or output that no longer exists.
        // They are cleared before the start message, because clearing them afterwards could wipe
        // out the new stream's first need-input event.
        cb.needInput.store(0);
        cb.haveOutput.store(0);
        if (FAILED(h = t->ProcessMessage(MFT_MESSAGE_NOTIFY_START_OF_STREAM, 0))) return fail(h, 0xFA87FFCE);
    }
    if ((s.changeFlags & change::bitrate) && !(s.changeFlags & change::const_qp))
        if (rvcResult r = SetValue(CODECAPI_AVEncCommonMeanBitRate, static_cast<uint32_t>(s.bitrate), C(0xFA77FFCE),
                                   hr))
            return r;
    if (s.changeFlags & change::temporal)
        if (rvcResult r = SetValue(CODECAPI_AVEncVideoTemporalLayerCount, static_cast<uint32_t>(s.temporalLayers),
                                   C(0xFA6EFFCE), hr))
            return r;
    if (NowMs() - t0 >= 2000) return hwecode::settings_slow;
    // One frame in, one frame out. The callbacks wakeEvent this loop at each event.
    bool input_pending = true, output_pending = true;
    rvcResult result = 0;
    while (input_pending || output_pending) {
        const uint64_t now = NowMs();
        // The five seconds run from t0 and so include the settings: if those took 1,500 ms, 3,500
        // ms are left for the frame.
        if (now - t0 >= 5000) {
            result = hwecode::frame_timeout;
            break;
        }
        // Waits only when neither counter holds anything. A wake-up may belong to an event already
        // used, so the loop looks at the counters again each time.
        if (cb.needInput.load() <= 0 && cb.haveOutput.load() <= 0)
            compat::wait_one_on_process_clock(cb.wakeEvent, static_cast<uint32_t>(5000 - (now - t0)));
        if (cb.needInput.load() > 0 && input_pending) {
            // Each need-input event permits one ProcessInput. Counts beyond this frame's stay for
            // the next call, which can then start without waiting.
            cb.needInput.fetch_sub(1);
            if (FAILED(h = s.inputSample->AddBuffer(s.inputBuffer.get()))) {
                result = fail(h, 0xFA59FFCE);
                break;
            }
            s.inputSample->SetSampleTime(s.sampleTime);
            // One thirtieth of a second in 100-nanosecond units, matching the fixed rate of the
            // media types.
            s.sampleTime += 333333;
            h = t->ProcessInput(0, s.inputSample.get(), 0);
            if (FAILED(h) && h != MF_E_NOTACCEPTING) {
                result = fail(h, 0xFA46FFCE);
                break;
            }
            input_pending = false;
        }
        // Loops because a format change answers ProcessOutput without data. The output type is
        // then set again and the call repeated on the same count, which is taken down only once a
        // frame has arrived.
        while (cb.haveOutput.load() > 0 && output_pending) {
            MFT_OUTPUT_DATA_BUFFER buffer;
            DWORD status = 0;
            h = t->ProcessOutput(0, 1, &buffer, &status);
            // Takes over the reference ProcessOutput returned, so the sample is released at the
            // end of each pass. The event collection is the caller's to release too.
            mf_ref<IMFSample> sample;
            *sample.put() = buffer.pSample;
            if (buffer.pEvents != nullptr) buffer.pEvents->Release();
            if (SUCCEEDED(h)) {
                // outputBuffer holds its own reference and so outlives the sample, until
                // ReleaseOutput gives it back.
                if (!sample || FAILED(h = sample->GetBufferByIndex(0, s.outputBuffer.put())) || !s.outputBuffer) {
                    result = fail(h, 0xFA3AFFCE);
                    break;
                }
                cb.haveOutput.fetch_sub(1);
                output_pending = false;
            } else if (h == MF_E_TRANSFORM_STREAM_CHANGE && (buffer.dwStatus & MFT_OUTPUT_DATA_BUFFER_FORMAT_CHANGE)) {
                if (FAILED(h = t->SetOutputType(0, s.output_type.get(), 0))) {
                    result = fail(h, 0xFA30FFCE);
                    break;
                }
            } else {
                result = fail(h, 0xFA2AFFCE);
                break;
            }
        }
        if (result != 0) break;
    }
    // The sample is reused for every frame, so its buffer is taken out even after a failure;
    // otherwise the next AddBuffer would add a second one. An earlier error is kept in preference
    // to one from here.
    if (FAILED(h = s.inputSample->RemoveAllBuffers()) && result == 0) result = fail(h, 0xFA1CFFCE);
    if (result != 0) return result;
    const int64_t elapsed_us = static_cast<int64_t>(NowMs() - t0) * 1000;
    // Keeps a running average of 19 parts old and 1 part new: 40,000 us followed by a frame of
    // 100,000 us gives 43,000. The first frame counts as at most 200,000 us, and the average is
    // judged only from the thirtieth frame on. Another frame mode starts the measurement over.
    if (frameMode_ == 2) {
        if (timed_frames_ == 0) {
            avg_encode_us_ = elapsed_us < 200000 ? elapsed_us : 200000;
            timed_frames_ = 1;
        } else {
            avg_encode_us_ = (avg_encode_us_ * 19 + elapsed_us) * 5 / 100;
            ++timed_frames_;
            if (timed_frames_ >= 30 && avg_encode_us_ > 200000) return hwecode::too_slow;
        }
    } else {
        timed_frames_ = 0;
        avg_encode_us_ = 0;
    }
    return 0;
}

// Hands out the coded bytes without copying: the record points into the locked buffer and is valid
// until ReleaseOutput. Without a record the bytes are still scanned, so the frame type and
// temporal id stay current.
rvcResult rvcCWinHwEncoderCore::LockOutput(ns_util::rvcEncodeOutput* output, HRESULT* hr) {
    BYTE* data = nullptr;
    DWORD max_length = 0, length = 0;
    HRESULT h = mf_->outputBuffer ? mf_->outputBuffer->Lock(&data, &max_length, &length) : E_POINTER;
    if (FAILED(h) || data == nullptr) {
        *hr = h;
        return hwecode::lock_output;
    }
    if (output != nullptr && output->units != nullptr) {
        ns_util::rvcEncAccessUnit& u = output->units[0];
        u.type = 0;
        u.data = data;
        u.length = length;
        u.filled = length;
        u.nals = nullptr;
        u.nal_count = u.nal_capacity = 0;
    }
    ScanOutput(data, length);
    return 0;
}

// Walks the Annex B bytes up to the first slice to learn what was really coded. It overwrites the
// requested type in frame_type_ with 2 for an IDR and 0 otherwise, and EncodeFrameGuarded uses
// that to decide whether to withhold the frame.
void rvcCWinHwEncoderCore::ScanOutput(const uint8_t* data, uint32_t length) {
    prev_temporal_id_ = temporal_id_;
    frame_type_ = 0;
    temporal_id_ = 0;
    if (length <= 4) return;
    uint32_t zeros = 0;
    for (uint32_t i = 0; i < length; ++i) {
        if (data[i] == 0) {
            ++zeros;
            continue;
        }
        // Two or more zeros before the 1 cover both three- and four-byte start codes. In 00 00 00
        // 01 65 the header 65 has type 5, an IDR slice.
        const bool start = data[i] == 1 && zeros >= 2;
        zeros = 0;
        if (!start || i + 1 >= length) continue;
        const uint32_t header = i + 1;
        const int32_t type = data[header] & 0x1F;
        // Type 14 is the prefix unit in front of a slice. The top three bits of its third
        // extension byte are the temporal id, so a byte of 40 hex gives 2. The length test keeps
        // the read inside the data.
        if (type == 14 && header + 3 < length) temporal_id_ = data[header + 3] >> 5;
        if (type == 5) {
            frame_type_ = 2;
            return;
        }
        // A plain slice settles the type as not IDR, and its prefix has already been read, so the
        // rest of the frame need not be scanned.
        if (type == 1) return;
    }
}

// Called after the session has copied what it needs, as the record's data pointer is dead
// afterwards. It also decides from the temporal ids whether settings may change with the next
// picture. With no output buffer, as after a failed frame, there is nothing to unlock.
rvcResult rvcCWinHwEncoderCore::ReleaseOutput() {
    if (!mf_ || job_outstanding_) return 0;
    switch (mf_->temporalLayers) {
        case 1: mf_->settingsWindow = 1; break;
        case 2: mf_->settingsWindow = temporal_id_ == 1 ? 1 : 0; break;
        // In a group with ids 0, 2, 1, 2 only the last picture has a 2 straight after a 1, so the
        // window opens at the end of the group and not after the first 2.
        case 3: mf_->settingsWindow = temporal_id_ == 2 && prev_temporal_id_ == 1 ? 1 : 0; break;
        default: mf_->settingsWindow = 0; break;
    }
    rvcResult r = 0;
    if (mf_->outputBuffer) {
        if (FAILED(mf_->outputBuffer->Unlock())) r = hwecode::unlock_output;
        mf_->outputBuffer.reset();
    }
    return r;
}

}  // namespace

// Creates and initialises the core but no transform yet; that waits for Open. Null entry points in
// params.mf are accepted here and make Open return no_mf.
std::unique_ptr<rvcCHwEncoderCore> rvcHwEncCreateCore(int32_t vendor, const rvcHwEncCoreParams& params) {
    std::unique_ptr<rvcCHwEncoderCore> core(new (std::nothrow) rvcCWinHwEncoderCore(vendor, params.mf));
    if (!core) return nullptr;
    if (ns_util::rvcFailed(core->Init(params))) return nullptr;
    return core;
}

}  // namespace ns_codec
