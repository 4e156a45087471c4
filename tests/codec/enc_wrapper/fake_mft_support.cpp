/*
 * Stands in for the platform's encoder stack with in-process objects that really code H.264
 * through x264. Enumeration yields one activation object per scripted name, and each activation
 * builds a transform with its own event thread. A start message opens x264 and asks for input;
 * ProcessInput codes one picture and announces output; ProcessOutput hands that picture over and
 * asks for the next input. Sizes, profile and most codec settings must be in place before the
 * start message, because the encoder is opened from them there. The script and the record are
 * shared by all transforms, while stream state belongs to each one.
 */
#include "tests/codec/enc_wrapper/fake_mft_support.h"

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

extern "C" {
#include <x264.h>
}

namespace fake_mft {

using namespace compat::gpu;

namespace {

// Guards g_script and g_record for every transform and test thread. It is not recursive and is not
// held together with a transform's own lock_, so no lock order has to be kept between the two.
std::mutex g_lock;
Script g_script;
Record g_record;

// Returns a copy, so a caller works on one consistent script for a whole operation without holding
// the lock.
Script script() {
    std::lock_guard<std::mutex> hold(g_lock);
    return g_script;
}
// Runs f with g_lock held. The functor must not call script() or record() itself, since locking
// the same mutex again would deadlock.
template <class F>
void record(F f) {
    std::lock_guard<std::mutex> hold(g_lock);
    f(g_record);
}

bool SameGuid(const GUID& a, const GUID& b) { return a == b; }
struct GuidLess {
    // A bytewise order has no numeric meaning, but it is a consistent strict order over the 16
    // bytes of a GUID, which is all std::map needs.
    bool operator()(const GUID& a, const GUID& b) const { return std::memcmp(&a, &b, sizeof(GUID)) < 0; }
};

// Reference counting shared by the fake objects.
class Counted {
public:
    // Must be virtual, because ReleaseCount deletes the object through this base class.
    virtual ~Counted() = default;
    UINT AddRefCount() { return static_cast<UINT>(++refs_); }
    UINT ReleaseCount() {
        // The new count is kept in a local because the object, refs_ included, may be gone by the
        // time it is returned.
        const int32_t n = --refs_;
        if (n == 0) delete this;
        return static_cast<UINT>(n);
    }

private:
    // Starts at 1: whoever creates the object owns the first reference and has to release it.
    std::atomic<int32_t> refs_{1};
};

// Gives a class the three IUnknown methods over Counted. QueryInterface refuses every interface id
// and clears the result, so these objects are used only through the pointer type they were handed
// out as.
#define FAKE_UNKNOWN(iface)                                                                 \
    HRESULT QueryInterface(const IID&, void** out) override {                              \
        if (out != nullptr) *out = nullptr;                                                 \
        return E_NOINTERFACE;                                                               \
    }                                                                                       \
    UINT AddRef() override { return AddRefCount(); }                                        \
    UINT Release() override { return ReleaseCount(); }

// An attribute store (media types, activation objects, transform attributes).
template <class Base>
class AttributesOf : public Base, public Counted {
public:
    FAKE_UNKNOWN(Base)
    HRESULT GetUINT32(const GUID& key, UINT* value) override {
        std::lock_guard<std::mutex> hold(lock_);
        auto it = ints_.find(key);
        // A missing key leaves *value untouched. SetOutputType relies on this to keep its default
        // profile when the media type has none.
        if (it == ints_.end()) return E_INVALIDARG;
        *value = static_cast<UINT>(it->second);
        return S_OK;
    }
    HRESULT SetUINT32(const GUID& key, UINT value) override {
        std::lock_guard<std::mutex> hold(lock_);
        ints_[key] = value;
        return S_OK;
    }
    HRESULT GetUINT64(const GUID& key, uint64_t* value) override {
        std::lock_guard<std::mutex> hold(lock_);
        auto it = ints_.find(key);
        if (it == ints_.end()) return E_INVALIDARG;
        *value = it->second;
        return S_OK;
    }
    HRESULT SetUINT64(const GUID& key, uint64_t value) override {
        std::lock_guard<std::mutex> hold(lock_);
        ints_[key] = value;
        return S_OK;
    }
    HRESULT GetGUID(const GUID& key, GUID* value) override {
        std::lock_guard<std::mutex> hold(lock_);
        auto it = guids_.find(key);
        if (it == guids_.end()) return E_INVALIDARG;
        *value = it->second;
        return S_OK;
    }
    HRESULT SetGUID(const GUID& key, const GUID& value) override {
        std::lock_guard<std::mutex> hold(lock_);
        guids_[key] = value;
        return S_OK;
    }
    HRESULT GetAllocatedString(const GUID& key, char** text, UINT* length) override {
        std::lock_guard<std::mutex> hold(lock_);
        auto it = texts_.find(key);
        // On success the caller takes over a malloc'ed copy with its terminator, while the length
        // leaves the terminator out: "abc" allocates 4 bytes and reports 3.
        if (it == texts_.end()) return E_INVALIDARG;
        *text = static_cast<char*>(std::malloc(it->second.size() + 1));
        std::memcpy(*text, it->second.c_str(), it->second.size() + 1);
        *length = static_cast<UINT>(it->second.size());
        return S_OK;
    }
    void SetText(const GUID& key, const std::string& v) { texts_[key] = v; }
    uint64_t IntOr(const GUID& key, uint64_t fallback) {
        std::lock_guard<std::mutex> hold(lock_);
        auto it = ints_.find(key);
        return it == ints_.end() ? fallback : it->second;
    }

private:
    std::mutex lock_;
    // Holds 32-bit and 64-bit values alike, so both getters find a key whichever setter stored it.
    // GetUINT32 keeps the low half: a frame size stored as 64 << 32 | 48 would read as 48.
    std::map<GUID, uint64_t, GuidLess> ints_;
    std::map<GUID, GUID, GuidLess> guids_;
    std::map<GUID, std::string, GuidLess> texts_;
};
using MediaType = AttributesOf<IMFMediaType>;
using Attributes = AttributesOf<IMFAttributes>;

class MemoryBuffer final : public IMFMediaBuffer, public Counted {
public:
    // New bytes are zeroed and the current length starts at 0, so a writer has to call
    // SetCurrentLength after filling the buffer. The input flag marks buffers made through
    // CreateMemoryBuffer, as opposed to those ProcessOutput makes.
    explicit MemoryBuffer(DWORD n, bool input) : bytes_(n, 0), input_(input) {}
    FAKE_UNKNOWN(IMFMediaBuffer)
    HRESULT Lock(BYTE** data, DWORD* max_length, DWORD* current) override {
        // The scripted exception leaves before *data is written, and it strikes only input
        // buffers; coded output can still be locked.
        if (input_ && script().throw_on_input_lock) throw std::runtime_error("lock");
        *data = bytes_.data();
        if (max_length != nullptr) *max_length = static_cast<DWORD>(bytes_.size());
        if (current != nullptr) *current = current_;
        return S_OK;
    }
    HRESULT Unlock() override { return S_OK; }
    HRESULT GetCurrentLength(DWORD* n) override {
        *n = current_;
        return S_OK;
    }
    HRESULT SetCurrentLength(DWORD n) override {
        // The length may not pass the capacity fixed at construction; a refused value leaves the
        // old length in place.
        if (n > bytes_.size()) return E_INVALIDARG;
        current_ = n;
        return S_OK;
    }
    HRESULT GetMaxLength(DWORD* n) override {
        *n = static_cast<DWORD>(bytes_.size());
        return S_OK;
    }
    std::vector<uint8_t> bytes_;
    DWORD current_ = 0;
    bool input_;
};

class Sample final : public IMFSample, public Counted {
public:
    FAKE_UNKNOWN(IMFSample)
    ~Sample() override { RemoveAllBuffers(); }
    HRESULT AddBuffer(IMFMediaBuffer* b) override {
        if (b == nullptr) return E_POINTER;
        // The sample holds its own reference on each buffer, given back by RemoveAllBuffers, which
        // the destructor also calls. The caller still has to release its own.
        b->AddRef();
        buffers_.push_back(b);
        return S_OK;
    }
    HRESULT RemoveAllBuffers() override {
        for (IMFMediaBuffer* b : buffers_) b->Release();
        buffers_.clear();
        return S_OK;
    }
    HRESULT GetBufferCount(DWORD* n) override {
        *n = static_cast<DWORD>(buffers_.size());
        return S_OK;
    }
    HRESULT GetBufferByIndex(DWORD i, IMFMediaBuffer** out) override {
        if (i >= buffers_.size()) return E_INVALIDARG;
        // The caller receives a new reference and must release it, as ProcessInput does on each
        // path after this call succeeds.
        buffers_[i]->AddRef();
        *out = buffers_[i];
        return S_OK;
    }
    // The time is dropped; the transform numbers pictures with its own counter, pts_.
    HRESULT SetSampleTime(int64_t) override { return S_OK; }
    std::vector<IMFMediaBuffer*> buffers_;
};

class MediaEvent final : public IMFMediaEvent, public Counted {
public:
    explicit MediaEvent(DWORD type) : type_(type) {}
    FAKE_UNKNOWN(IMFMediaEvent)
    HRESULT GetType(DWORD* type) override {
        *type = type_;
        return S_OK;
    }
    DWORD type_;
};

// Carries the event type from EventLoop through the callback to EndGetEvent, which turns it into a
// MediaEvent.
class AsyncResult final : public IMFAsyncResult, public Counted {
public:
    explicit AsyncResult(DWORD type) : type_(type) {}
    FAKE_UNKNOWN(IMFAsyncResult)
    HRESULT GetStatus() override { return S_OK; }
    DWORD type_;
};

// The encoder transform.
class Transform final : public IMFTransform,
                        public IMFMediaEventGenerator,
                        public ICodecAPI,
                        public IMFShutdown,
                        public Counted {
public:
    Transform() : events_thread_([this] { EventLoop(); }) { attributes_ = new Attributes(); }
    ~Transform() override {
        // Stops and joins the event thread before the attributes and the encoder go away. A
        // transform released without an explicit Shutdown is therefore counted in the record's
        // shutdowns too.
        Shutdown();
        attributes_->Release();
        CloseEncoder();
    }

    HRESULT QueryInterface(const IID& iid, void** out) override {
        if (out == nullptr) return E_POINTER;
        *out = nullptr;
        // Each interface is a separate base subobject with its own address, so the cast has to
        // name the right one before it becomes a void pointer. All four share the single count in
        // Counted.
        if (iid == IID_IMFTransform) *out = static_cast<IMFTransform*>(this);
        else if (iid == IID_IMFMediaEventGenerator) *out = static_cast<IMFMediaEventGenerator*>(this);
        else if (iid == IID_ICodecAPI) *out = static_cast<ICodecAPI*>(this);
        else if (iid == IID_IMFShutdown) *out = static_cast<IMFShutdown*>(this);
        else return E_NOINTERFACE;
        AddRefCount();
        return S_OK;
    }
    UINT AddRef() override { return AddRefCount(); }
    UINT Release() override { return ReleaseCount(); }

    // IMFTransform
    HRESULT GetAttributes(IMFAttributes** out) override {
        attributes_->AddRef();
        *out = attributes_;
        return S_OK;
    }
    HRESULT SetInputType(DWORD, IMFMediaType* type, DWORD) override {
        uint64_t size = 0;
        if (type == nullptr || FAILED(type->GetUINT64(MF_MT_FRAME_SIZE, &size))) return E_INVALIDARG;
        // The width is in the high 32 bits and the height in the low 32: 0x0000004000000030 is
        // 64x48. An open encoder keeps its old size until the next start message.
        width_ = static_cast<int32_t>(size >> 32);
        height_ = static_cast<int32_t>(size & 0xFFFFFFFF);
        return S_OK;
    }
    HRESULT SetOutputType(DWORD, IMFMediaType* type, DWORD) override {
        // Stays 100 when the type is null or carries no profile; OpenEncoder maps that to "high".
        UINT profile = 100;
        if (type != nullptr) type->GetUINT32(MF_MT_MPEG2_PROFILE, &profile);
        profile_ = profile;
        record([&](Record& r) {
            ++r.output_type_sets;
            r.profile = profile;
        });
        return S_OK;
    }
    HRESULT ProcessMessage(MFT_MESSAGE_TYPE message, uintptr_t) override {
        switch (message) {
        case MFT_MESSAGE_COMMAND_FLUSH: {
            std::unique_lock<std::mutex> hold(lock_);
            // Pending events go first, so the event thread finds none of them once the running
            // delivery ends. A registered callback stays registered.
            queue_.clear();
            // Waits until a running Invoke has returned; the wait gives up lock_, which the event
            // thread needs to finish. A flush from inside the callback would wait for itself.
            delivered_.wait(hold, [this] { return !delivering_; });
            // Dropped only after the delivery has ended, because that callback may still have been
            // storing or fetching a picture.
            output_.clear();
            has_output_ = false;
            break;
        }
        case MFT_MESSAGE_NOTIFY_START_OF_STREAM:
            record([&](Record& r) {
                ++r.starts;
                // Recorded before the encoder is opened, so a start that fails still shows up with
                // its size.
                r.sizes.emplace_back(width_, height_);
            });
            if (!OpenEncoder()) return E_FAIL;
            // Grants exactly one input. Each later grant comes from ProcessOutput, which keeps a
            // single picture in flight.
            Raise(METransformNeedInput);
            break;
        case MFT_MESSAGE_NOTIFY_END_OF_STREAM: CloseEncoder(); break;
        default: break;
        }
        return S_OK;
    }
    HRESULT ProcessInput(DWORD, IMFSample* sample, DWORD) override {
        const Script s = script();
        int32_t index = 0;
        // The index counts the inputs of all transforms since the last ResetRecord, failed ones
        // included. With fail_input_from = 2, inputs 0 and 1 pass and every later one fails.
        record([&](Record& r) { index = r.inputs++; });
        if (s.fail_input_from >= 0 && index >= s.fail_input_from) return E_FAIL;
        if (encoder_ == nullptr || sample == nullptr) return E_FAIL;
        IMFMediaBuffer* buffer = nullptr;
        if (FAILED(sample->GetBufferByIndex(0, &buffer))) return E_FAIL;
        BYTE* data = nullptr;
        DWORD max_length = 0, current = 0;
        // Reads the bytes directly instead of calling Lock, so the scripted Lock exception hits
        // the caller's own use of the buffer and not this method. The cast requires that the
        // sample's buffer came from this fake.
        auto* mem = static_cast<MemoryBuffer*>(buffer);
        data = mem->bytes_.data();
        max_length = static_cast<DWORD>(mem->bytes_.size());
        (void)current;
        const size_t luma = size_t(width_) * height_;
        // NV12 needs a full luma plane plus half as much interleaved chroma: 64x48 takes 3072 +
        // 1536 = 4608 bytes. The capacity is checked, not the current length.
        if (max_length < luma * 3 / 2) {
            buffer->Release();
            return E_INVALIDARG;
        }
        x264_picture_t in, out;
        x264_picture_init(&in);
        in.img.i_csp = X264_CSP_NV12;
        in.img.i_plane = 2;
        in.img.plane[0] = data;
        in.img.plane[1] = data + luma;
        in.img.i_stride[0] = in.img.i_stride[1] = width_;
        in.i_pts = pts_++;
        // Without a request the type stays at the automatic choice set by x264_picture_init.
        if (force_key_ && !s.ignore_key_frames) in.i_type = X264_TYPE_IDR;
        // Cleared even when the script ignores the request, so an ignored request does not surface
        // on a later picture.
        force_key_ = false;
        x264_nal_t* nals = nullptr;
        int count = 0;
        const int bytes = x264_encoder_encode(encoder_, &nals, &count, &in, &out);
        buffer->Release();
        if (bytes < 0) return E_FAIL;
        {
            std::lock_guard<std::mutex> hold(lock_);
            // x264 lays the payloads of one picture's NAL units out back to back, so the first
            // pointer and the total byte count cover the whole access unit.
            output_.assign(nals != nullptr ? nals[0].p_payload : nullptr,
                           nals != nullptr ? nals[0].p_payload + bytes : nullptr);
            has_output_ = true;
        }
        // The clock moves before the output event is raised, so whoever reacts to that event
        // already sees the delay.
        if (s.slow_frame_ms > 0 && s.clock != nullptr) s.clock->advance_ms(static_cast<uint64_t>(s.slow_frame_ms));
        Raise(METransformHaveOutput);
        return S_OK;
    }
    HRESULT ProcessOutput(DWORD, DWORD count, MFT_OUTPUT_DATA_BUFFER* buffers, DWORD* status) override {
        if (count != 1 || buffers == nullptr || status == nullptr) return E_INVALIDARG;
        bool change = false;
        // Used here for its lock alone: g_script is read directly, since script() would try to
        // take g_lock a second time.
        record([&](Record& r) {
            (void)r;
            change = changes_done_ < g_script.stream_changes;
        });
        if (change) {
            // The finished picture stays stored and no event is raised. With stream_changes = 1
            // the first call reports the change and the second delivers the picture.
            ++changes_done_;
            buffers[0].dwStatus = MFT_OUTPUT_DATA_BUFFER_FORMAT_CHANGE;
            return MF_E_TRANSFORM_STREAM_CHANGE;
        }
        std::vector<uint8_t> bytes;
        {
            std::lock_guard<std::mutex> hold(lock_);
            if (!has_output_) return MF_E_TRANSFORM_NEED_MORE_INPUT;
            bytes.swap(output_);
            has_output_ = false;
        }
        auto* b = new MemoryBuffer(static_cast<DWORD>(bytes.size()), false);
        std::memcpy(b->bytes_.data(), bytes.data(), bytes.size());
        b->current_ = static_cast<DWORD>(bytes.size());
        auto* sample = new Sample();
        sample->AddBuffer(b);
        // AddBuffer raised the count from 1 to 2; this drops the creator's share, leaving the
        // sample as sole owner. The sample itself passes to the caller with its first reference.
        b->Release();
        buffers[0].pSample = sample;
        record([](Record& r) { ++r.outputs; });
        Raise(METransformNeedInput);
        return S_OK;
    }

    // IMFMediaEventGenerator
    HRESULT BeginGetEvent(IMFAsyncCallback* callback, IUnknown*) override {
        std::lock_guard<std::mutex> hold(lock_);
        if (stopping_) return MF_E_SHUTDOWN;
        // Only one request may be outstanding. The callback pointer is borrowed without a
        // reference, so the caller has to keep the object alive until it was invoked or Shutdown
        // returned.
        if (callback_ != nullptr) return E_FAIL;
        callback_ = callback;
        wake_.notify_all();
        return S_OK;
    }
    HRESULT EndGetEvent(IMFAsyncResult* result, IMFMediaEvent** event) override {
        if (result == nullptr || event == nullptr) return E_POINTER;
        *event = new MediaEvent(static_cast<AsyncResult*>(result)->type_);
        return S_OK;
    }
    HRESULT GetEvent(DWORD, IMFMediaEvent** event) override {
        std::lock_guard<std::mutex> hold(lock_);
        // Polls without waiting, whatever the timeout argument. It takes from the same queue as
        // EventLoop, so an event reaches one of the two, not both.
        if (queue_.empty()) return MF_E_NO_EVENTS_AVAILABLE;
        *event = new MediaEvent(queue_.front());
        queue_.pop_front();
        return S_OK;
    }

    // ICodecAPI
    HRESULT SetValue(const GUID* api, VARIANT* v) override {
        // The property decides which VARIANT member is read; vt is not checked. Unknown properties
        // are accepted and ignored. Except for the bit rate and the key-frame request, a stored
        // setting reaches x264 only when the encoder is next opened.
        if (api == nullptr || v == nullptr) return E_POINTER;
        const GUID& g = *api;
        if (SameGuid(g, CODECAPI_AVEncSliceControlMode)) {
            slice_mode_ = v->ulVal;
        } else if (SameGuid(g, CODECAPI_AVEncSliceControlSize)) {
            slice_rows_ = v->ulVal;
            record([&](Record& r) { r.slice_rows.push_back(v->ulVal); });
        } else if (SameGuid(g, CODECAPI_AVEncCommonMeanBitRate)) {
            bitrate_ = v->ulVal;
            record([&](Record& r) { r.mean_bitrates.push_back(v->ulVal); });
            // Has an effect only while an encoder is open in bit-rate mode; otherwise the stored
            // value waits for OpenEncoder.
            Reconfigure();
        } else if (SameGuid(g, CODECAPI_AVEncCommonRateControlMode)) {
            rate_mode_ = v->ulVal;
            record([&](Record& r) { r.rate_mode = v->ulVal; });
        } else if (SameGuid(g, CODECAPI_AVEncVideoEncodeQP)) {
            qp_ = v->ullVal;
            record([&](Record& r) { r.fixed_qp = v->ullVal; });
        } else if (SameGuid(g, CODECAPI_AVEncH264CABACEnable)) {
            cabac_ = v->boolVal != VARIANT_FALSE;
            record([&](Record& r) { r.cabac_disabled = cabac_ ? 0 : 1; });
        } else if (SameGuid(g, CODECAPI_AVEncVideoForceKeyFrame)) {
            force_key_ = v->ulVal != 0;
            record([](Record& r) { ++r.key_frames_forced; });
        } else if (SameGuid(g, CODECAPI_AVEncVideoTemporalLayerCount)) {
            record([&](Record& r) { r.temporal_layers = v->ulVal; });
        }
        return S_OK;
    }
    HRESULT GetValue(const GUID* api, VARIANT* v) override {
        if (api == nullptr || v == nullptr) return E_POINTER;
        if (SameGuid(*api, CODECAPI_AVEncSliceControlMode)) {
            v->vt = VT_UI4;
            v->ulVal = slice_mode_;
            return S_OK;
        }
        return E_NOTIMPL;
    }

    // IMFShutdown: after it returns no callback runs any more.
    HRESULT Shutdown() override {
        {
            std::lock_guard<std::mutex> hold(lock_);
            // A repeated call does nothing, so each transform adds one to the recorded shutdowns.
            if (stopping_) return S_OK;
            stopping_ = true;
            wake_.notify_all();
        }
        // Joined after lock_ is released, because the loop needs the lock to see stopping_. A
        // running Invoke is waited for, so this must not be called from within the callback.
        if (events_thread_.joinable()) events_thread_.join();
        record([](Record& r) { ++r.shutdowns; });
        return S_OK;
    }

private:
    void Raise(DWORD type) {
        // With events scripted off nothing is queued at all, so GetEvent finds nothing either.
        if (!script().raise_events) return;
        std::lock_guard<std::mutex> hold(lock_);
        queue_.push_back(type);
        wake_.notify_all();
    }
    void EventLoop() {
        std::unique_lock<std::mutex> hold(lock_);
        for (;;) {
            // An event leaves the queue only when a callback is registered to take it. A stop wins
            // over events still queued, and those are not delivered.
            wake_.wait(hold, [this] { return stopping_ || (callback_ != nullptr && !queue_.empty()); });
            if (stopping_) return;
            const DWORD type = queue_.front();
            queue_.pop_front();
            IMFAsyncCallback* cb = callback_;
            // Each registration is good for one event. Clearing it before Invoke lets the callback
            // register again from inside the call.
            callback_ = nullptr;
            // Set before the lock is dropped, so a flush arriving during Invoke sees the delivery
            // and waits for it.
            delivering_ = true;
            // The callback may call back into the transform, and those methods take lock_.
            hold.unlock();
            auto* result = new AsyncResult(type);
            cb->Invoke(result);
            result->Release();
            hold.lock();
            delivering_ = false;
            delivered_.notify_all();
        }
    }
    bool OpenEncoder() {
        CloseEncoder();
        x264_param_t p;
        if (x264_param_default_preset(&p, "ultrafast", "zerolatency") < 0) return false;
        p.i_width = width_;
        p.i_height = height_;
        p.i_csp = X264_CSP_NV12;
        p.i_fps_num = 30;
        p.i_fps_den = 1;
        p.i_threads = 1;
        p.i_log_level = X264_LOG_NONE;
        p.b_annexb = 1;
        p.b_repeat_headers = 1;
        p.b_aud = 0;
        // With no periodic key frames and no scene cuts, the IDRs are the first picture after a
        // start and the ones asked for.
        p.i_keyint_max = X264_KEYINT_MAX_INFINITE;
        p.i_scenecut_threshold = 0;
        // Has to follow the preset, since "ultrafast" turns CABAC off.
        p.b_cabac = cabac_ ? 1 : 0;
        // Turns macroblock rows into a macroblock count, rounding the width up: 4 rows at width
        // 1920 give 4 * (1935 / 16) = 480 macroblocks per slice.
        if (slice_mode_ == 2 && slice_rows_ > 0) p.i_slice_max_mbs = static_cast<int>(slice_rows_ * ((width_ + 15) / 16));
        if (rate_mode_ == eAVEncCommonRateControlMode_CBR && bitrate_ > 0) {
            p.rc.i_rc_method = X264_RC_ABR;
            // x264 counts in kilobits: 2000000 becomes 2000. The same number as buffer size allows
            // one second of data at that rate.
            p.rc.i_bitrate = static_cast<int>(bitrate_ / 1000);
            p.rc.i_vbv_max_bitrate = p.rc.i_bitrate;
            p.rc.i_vbv_buffer_size = p.rc.i_bitrate;
        } else {
            p.rc.i_rc_method = X264_RC_CQP;
            // Values from 1 to 51 are used as they are; 0 and anything above 51 fall back to 26,
            // though the record keeps the value as requested.
            p.rc.i_qp_constant = qp_ > 0 && qp_ < 52 ? static_cast<int>(qp_) : 26;
        }
        const char* profile = profile_ == 66 ? "baseline" : profile_ == 77 ? "main" : "high";
        // Applied last, because it restricts what was set before: "baseline" switches CABAC off
        // again whatever cabac_ says.
        if (x264_param_apply_profile(&p, profile) < 0) return false;
        param_ = p;
        encoder_ = x264_encoder_open(&p);
        return encoder_ != nullptr;
    }
    void Reconfigure() {
        // x264 cannot switch its rate method while open, so a constant-QP encoder is left alone.
        if (encoder_ == nullptr || param_.rc.i_rc_method != X264_RC_ABR || bitrate_ == 0) return;
        x264_param_t p = param_;
        p.rc.i_bitrate = p.rc.i_vbv_max_bitrate = p.rc.i_vbv_buffer_size = static_cast<int>(bitrate_ / 1000);
        // param_ follows only a successful change, so it keeps describing what the encoder really
        // runs with.
        if (x264_encoder_reconfig(encoder_, &p) == 0) param_ = p;
    }
    void CloseEncoder() {
        if (encoder_ != nullptr) x264_encoder_close(encoder_);
        // Lets a repeated close do nothing and makes ProcessInput fail until the next start
        // message.
        encoder_ = nullptr;
    }

    Attributes* attributes_ = nullptr;
    std::mutex lock_;
    // wake_ tells the event thread of a new event, a new callback or a stop; delivered_ tells a
    // waiting flush that Invoke has returned.
    std::condition_variable wake_, delivered_;
    std::deque<DWORD> queue_;
    IMFAsyncCallback* callback_ = nullptr;
    bool stopping_ = false;
    bool delivering_ = false;
    std::vector<uint8_t> output_;
    // Kept apart from output_, so that an empty coded picture still counts as an output.
    bool has_output_ = false;
    // Settings (the core's thread and the frame job set them one at a time).
    int32_t width_ = 0, height_ = 0;
    uint32_t profile_ = 100;
    uint32_t slice_mode_ = 0, slice_rows_ = 0;
    uint32_t bitrate_ = 0;
    uint32_t rate_mode_ = 99;
    uint64_t qp_ = 26;
    bool cabac_ = true;
    bool force_key_ = false;
    // Counted per transform, so each newly activated one goes through the scripted stream changes
    // again; ResetRecord does not touch it.
    int32_t changes_done_ = 0;
    int64_t pts_ = 0;
    x264_t* encoder_ = nullptr;
    x264_param_t param_{};
    // Declared last on purpose of order: members are built in declaration order, so the lock, the
    // queue and the flags exist before the thread starts using them.
    std::thread events_thread_;
};

class Activate final : public AttributesOf<IMFActivate> {
public:
    HRESULT ActivateObject(const IID& iid, void** out) override {
        if (!(iid == IID_IMFTransform)) return E_NOINTERFACE;
        *out = static_cast<IMFTransform*>(new Transform());
        record([](Record& r) { ++r.activated; });
        return S_OK;
    }
};

HRESULT Startup(UINT, DWORD) { return S_OK; }
HRESULT ShutdownPlatform() { return S_OK; }
HRESULT EnumEx(const GUID&, UINT flags, const MFT_REGISTER_TYPE_INFO*, const MFT_REGISTER_TYPE_INFO*,
               IMFActivate*** activates, UINT* count) {
    record([&](Record& r) { r.enum_flags.push_back(flags); });
    const Script s = script();
    // An array of interface pointers, as the platform hands it out.
    auto** array = static_cast<IMFActivate**>(
        std::calloc(s.names.size() + 1, sizeof(IMFActivate*)));  // NOLINT(bugprone-sizeof-expression)
    for (size_t i = 0; i < s.names.size(); ++i) {
        auto* a = new Activate();
        a->SetText(MFT_FRIENDLY_NAME_Attribute, s.names[i]);
        array[i] = a;
    }
    *activates = array;
    *count = static_cast<UINT>(s.names.size());
    return S_OK;
}
HRESULT CreateMediaType(IMFMediaType** type) {
    *type = new MediaType();
    return S_OK;
}
HRESULT CreateMemoryBuffer(DWORD n, IMFMediaBuffer** buffer) {
    *buffer = new MemoryBuffer(n, true);
    return S_OK;
}
HRESULT CreateSample(IMFSample** sample) {
    *sample = new Sample();
    return S_OK;
}

}  // namespace

// Running transforms see the new script from their next call on, because they read it afresh each
// time. The clock is held by pointer and must outlive its use.
void SetScript(const Script& s) {
    std::lock_guard<std::mutex> hold(g_lock);
    g_script = s;
}

Record GetRecord() {
    std::lock_guard<std::mutex> hold(g_lock);
    return g_record;
}

// Also restarts the input numbering that fail_input_from is compared with.
void ResetRecord() {
    std::lock_guard<std::mutex> hold(g_lock);
    g_record = Record{};
}

const mfplat_functions* Functions() {
    // Built once on first use, so the returned pointer is the same on every call and stays valid
    // until the program ends.
    static const mfplat_functions f = [] {
        mfplat_functions m;
        m.MFStartup = &Startup;
        m.MFShutdown = &ShutdownPlatform;
        m.MFTEnumEx = &EnumEx;
        m.MFCreateMediaType = &CreateMediaType;
        m.MFCreateMemoryBuffer = &CreateMemoryBuffer;
        m.MFCreateSample = &CreateSample;
        return m;
    }();
    return &f;
}

}  // namespace fake_mft
