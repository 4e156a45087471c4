/*
 * Runs one picture algorithm per element between a video input and a video output. The beautifier,
 * denoiser and light adapter share CSingleAlgorithmFilter::Receive, which converts a frame to
 * planar form, lets the element apply waiting settings and process the valid rectangle, then sends
 * on the best frame it has. Setters only store values under the parameter lock; the next frame
 * carries them to the library. The directional converter has its own Receive, which doubles frames
 * that ask for it. When a step fails, the picture still goes on, less processed.
 */
#include "orrery/orrery/source/elements/single_algorithm_elements.h"

#include <new>

#include "orrery/orrery/source/core/container.h"
#include "orrery/orrery/source/core/frame_attributes.h"
#include "orrery/orrery/source/core/frame_checks.h"
#include "orrery/orrery/source/core/frame_keys.h"
#include "orrery/orrery/source/core/runtime.h"

namespace Orrery {
namespace {

constexpr uint32_t kFaceListBytes = CVideoProcess::kFaceListSize;

// A missing or unreadable item counts as false.
bool ReadBool(IContainer* frame, const IID& key) {
    bool value = false;
    return frame->GetBool(key, &value) == err::ok && value;
}

// Null covers both a missing item and one that is not a memory buffer, so callers need a single
// test.
com_ptr<IMemoryBuffer> FrameBuffer(IContainer* frame, const IID& key) {
    com_ptr<IMemoryBuffer> buffer;
    if (Failed(frame->GetUnknown(key, IID_IMemoryBuffer, buffer.put_void()))) return nullptr;
    return buffer;
}

bool SharedAllocator(com_ptr<IMemoryBufferAllocator>* out) {
    COrreryRuntime& runtime = COrreryRuntime::Instance();
    InterfaceBox<IMemoryBufferAllocator>* box = runtime.AcquireFrameAllocator();
    if (box == nullptr) return false;
    *out = box->pointer;
    runtime.ReleaseFrameAllocator(box);
    return static_cast<bool>(*out);
}

// A new, locked frame: every item of `frame`, then the picture items given.
com_ptr<IContainer> Rebuilt(IContainer* frame, IMemoryBuffer* buffer, int32_t format, int32_t range,
                            const uint32_t size[2], const OrreryRect& rect, const IID* marker) {
    com_ptr<IContainer> out;
    if (CreateContainer(out.put()) != err::ok || !out || Failed(frame->CopyAllItemsTo(out.get()))) return nullptr;
    const OrrerySize s{static_cast<int32_t>(size[0]), static_cast<int32_t>(size[1])};
    // These writes follow the copy so that they replace the incoming frame's picture items, while
    // the time stamp and other items stay as they came. The store is locked only after the last
    // write.
    SetFrameBuffer(out.get(), buffer);
    SetFrameFormat(out.get(), format);
    SetFrameInt_27A82BF8(out.get(), range);
    SetFrameSize(out.get(), &s);
    SetFrameRect(out.get(), &rect);
    if (marker != nullptr) out->SetBool(*marker, true);
    out->LockStore();
    return out;
}

}  // namespace

// ---- shared frame procedure

CSingleAlgorithmFilter::CSingleAlgorithmFilter() { param_lock_.Init(0); }

CSingleAlgorithmFilter::~CSingleAlgorithmFilter() {
    // Gives up the link to the next element before the algorithm is released.
    CVideoOutput::Disconnect();
    ReleaseAlgorithm();
}

bool CSingleAlgorithmFilter::AttachAllocator() { return SharedAllocator(&allocator_); }

// Does not test out for null; the QueryInterface methods of the derived elements do that before
// they come here.
ErrorCode CSingleAlgorithmFilter::AnswerPins(const IID& iid, void** out) {
    if (iid == IID_IVideoInput) return Answer(static_cast<IVideoInput*>(this), out);
    if (iid == IID_IVideoInputGuard) return Answer(static_cast<IVideoInputGuard*>(this), out);
    if (iid == IID_IVideoOutput) return Answer(static_cast<IVideoOutput*>(this), out);
    return CKplUnknown::QueryInterface(iid, out);
}

bool CSingleAlgorithmFilter::Alloc(uint64_t bytes, com_ptr<IMemoryBuffer>* out, uint8_t** data) {
    // The allocator takes 32-bit sizes, so a larger request is refused here and not cut short by
    // the casts below.
    if (bytes == 0 || bytes > UINT32_MAX) return false;
    // A failure after the allocation itself leaves the buffer in out, so a set pointer alone does
    // not mean success.
    return Succeeded(allocator_->Alloc(static_cast<uint32_t>(bytes), out->put())) && *out &&
           Succeeded((*out)->GetData(data)) && *data != nullptr &&
           Succeeded((*out)->SetLength(static_cast<uint32_t>(bytes)));
}

// Three outcomes are possible: the processed picture with the element's marker, the converted but
// unprocessed picture without it, or the incoming frame itself. An invalid frame is the one case
// that returns an error; failed processing and the next element's answer are not reported to the
// sender.
ErrorCode CSingleAlgorithmFilter::Receive(IContainer* frame) {
    if (!IsValidVideoFrame(frame, static_cast<int32_t>(FrameMode::memory))) return err::invalid_argument;
    const int32_t format = GetFrameFormatValue(frame);
    const int32_t range = GetFrameInt_27A82BF8(frame);
    const OrrerySize frame_size = GetFrameSize(frame);
    const uint32_t size[2] = {static_cast<uint32_t>(frame_size.width), static_cast<uint32_t>(frame_size.height)};
    const OrreryRect rect = GetFrameRect(frame);
    const com_ptr<IMemoryBuffer> buffer = FrameBuffer(frame, key::video_buffer);
    // Face information counts only at its exact size.
    const uint8_t* faces = nullptr;
    com_ptr<IMemoryBuffer> face_buffer;
    // faces points into face_buffer, which is declared at this level to keep the memory alive
    // until Process is done. Elements that do not use faces skip the lookup and pass null.
    if (UsesFaces()) {
        face_buffer = FrameBuffer(frame, key::video_faces);
        uint32_t length = 0;
        uint8_t* data = nullptr;
        if (face_buffer && Succeeded(face_buffer->GetLength(&length)) && length == kFaceListBytes &&
            Succeeded(face_buffer->GetData(&data))) {
            faces = data;
        }
    }

    com_ptr<IMemoryBuffer> prepared, result;
    int32_t prepared_format = 0, prepared_range = 0;
    uint32_t prepared_size[2] = {0, 0}, result_size[2] = {0, 0};
    OrreryRect prepared_rect, result_rect;
    {
        // Held through both the settings and the processing, so a setter waits for the picture in
        // progress and no frame sees half of a change. It is released before the frame is
        // delivered.
        CAutoLock hold(param_lock_);
        if (ApplyPending() && buffer &&
            ConvertToI420Buffer(allocator_.get(), buffer.get(), format, range, size, &rect, prepared.put(),
                                &prepared_format, &prepared_range, prepared_size, &prepared_rect)) {
            uint8_t* base = nullptr;
            uint32_t length = 0;
            const uint64_t W = prepared_size[0], H = prepared_size[1];
            const auto x = static_cast<uint32_t>(prepared_rect.x), y = static_cast<uint32_t>(prepared_rect.y);
            const auto rw = static_cast<uint32_t>(prepared_rect.width);
            const auto rh = static_cast<uint32_t>(prepared_rect.height);
            // Guards the pointer arithmetic below. A negative coordinate has become a huge
            // unsigned one, and the 64-bit sums keep it huge: x = -1 gives 4294967295 + rw, which
            // exceeds W. A picture that fails here is still sent on in its converted form.
            if ((prepared_format == kFormatI420 || prepared_format == kFormatYV12) &&
                Succeeded(prepared->GetData(&base)) && Succeeded(prepared->GetLength(&length)) && base != nullptr &&
                length >= W * H * 3 / 2 && uint64_t{x} + rw <= W && uint64_t{y} + rh <= H && rw != 0 && rh != 0) {
                // At 1280x720 with the corner {64, 32} the first chroma pointer is 921600 + 640 *
                // 16 + 32 = 931872. The corner sits at the same place in both chroma planes, so
                // adding a quarter of the luma area, 230400, gives the second.
                const uint8_t* first = base + W * H + (W / 2) * (y / 2) + x / 2;
                const uint8_t* second = first + W * H / 4;
                const bool yv12 = prepared_format == kFormatYV12;
                const Planes src{base + W * y + x, yv12 ? second : first, yv12 ? first : second,
                                 static_cast<int32_t>(W), static_cast<int32_t>(W / 2)};
                if (Process(src, rw, rh, faces, &result, result_size)) {
                    // The result starts at the cropped corner, so its rectangle begins at 0. The
                    // size given by Process may be larger when the algorithm pads its output.
                    result_rect = {0, 0, static_cast<int32_t>(rw), static_cast<int32_t>(rh)};
                } else {
                    // Process may fail after its buffer was allocated; without this the unfinished
                    // picture would be sent as the result.
                    result = nullptr;
                }
            }
        } else {
            // Drops whatever a failed conversion may have left, so that the incoming frame is what
            // goes on.
            prepared = nullptr;
        }
    }

    com_ptr<IContainer> out;
    if (result) {
        // Process writes U before V whatever the source order was, hence the fixed I420 here,
        // while the unprocessed branch keeps the prepared format.
        out = Rebuilt(frame, result.get(), kFormatI420, prepared_range, result_size, result_rect, &Marker());
    } else if (prepared) {
        out = Rebuilt(frame, prepared.get(), prepared_format, prepared_range, prepared_size, prepared_rect, nullptr);
    }
    // The output lock spans both the test of input_ and the call through it, so the connection is
    // not changed in between by code that takes this lock.
    CAutoLock hold(CVideoOutput::lock_);
    if (input_ != nullptr) input_->Receive(out ? out.get() : frame);
    return err::ok;
}

// ---- face beautifier

ErrorCode CVideoFaceBeautifier::Create(double strength, IVideoFaceBeautifier** out) {
    if (out == nullptr) return err::invalid_argument;
    *out = nullptr;
    auto* made = new (std::nothrow) CVideoFaceBeautifier();
    if (made == nullptr) return err::out_of_memory;
    // adopt does not count a reference, so the AddRef on the next line supplies the one this
    // pointer will release. Any early return then destroys the element, and on success
    // QueryInterface adds the caller's own. The other Create functions below follow the same
    // pattern.
    com_ptr<CVideoFaceBeautifier> element = com_ptr<CVideoFaceBeautifier>::adopt(made);
    made->CKplUnknown::AddRef();
    if (!made->AttachAllocator()) return err::failed;
    made->strength_ = strength;
    return made->QueryInterface(IID_IVideoFaceBeautifier, reinterpret_cast<void**>(out));
}

ErrorCode CVideoFaceBeautifier::QueryInterface(const IID& iid, void** out) {
    if (out == nullptr) return err::null_out;
    if (iid == IID_IVideoFaceBeautifier) return Answer(static_cast<IVideoFaceBeautifier*>(this), out);
    return AnswerPins(iid, out);
}

// Only stores the value, without a range check; the library first hears of it when the next frame
// calls ApplyPending.
ErrorCode CVideoFaceBeautifier::SetStrength(double strength) {
    CAutoLock hold(param_lock_);
    strength_ = strength;
    strength_pending_ = true;
    return err::ok;
}

bool CVideoFaceBeautifier::ApplyPending() {
    if (!strength_pending_) return true;
    // The flag is cleared only after the library accepts the value. Until then each frame tries
    // again and passes on without being beautified.
    if (!SetBeautifyStrength(strength_)) return false;
    strength_pending_ = false;
    return true;
}

bool CVideoFaceBeautifier::Process(const Planes& src, uint32_t rw, uint32_t rh, const uint8_t* faces,
                                   com_ptr<IMemoryBuffer>* result, uint32_t result_size[2]) {
    uint8_t* d = nullptr;
    const uint64_t area = uint64_t{rw} * rh;
    if (!Alloc(area * 3 / 2, result, &d)) return false;
    // The output is a tight I420 picture of the rectangle's size. For 640x360 the area is 230400,
    // U starts there, V at 5 / 4 of it, 288000, and the buffer ends at 345600.
    if (!BeautifyFaceI420(src.y, src.u, src.v, src.stride_y, src.stride_uv, faces, d, d + area, d + area * 5 / 4,
                          static_cast<int32_t>(rw), static_cast<int32_t>(rw / 2), rw, rh)) {
        return false;
    }
    result_size[0] = rw, result_size[1] = rh;
    return true;
}

const IID& CVideoFaceBeautifier::Marker() const { return key::video_beautified; }

// ---- temporal denoise

ErrorCode CVideoTemporalDenoise::Create(IVideoTemporalDenoise** out) {
    if (out == nullptr) return err::invalid_argument;
    *out = nullptr;
    auto* made = new (std::nothrow) CVideoTemporalDenoise();
    if (made == nullptr) return err::out_of_memory;
    com_ptr<CVideoTemporalDenoise> element = com_ptr<CVideoTemporalDenoise>::adopt(made);
    made->CKplUnknown::AddRef();
    if (!made->AttachAllocator()) return err::failed;
    return made->QueryInterface(IID_IVideoTemporalDenoise, reinterpret_cast<void**>(out));
}

ErrorCode CVideoTemporalDenoise::QueryInterface(const IID& iid, void** out) {
    if (out == nullptr) return err::null_out;
    if (iid == IID_IVideoTemporalDenoise) return Answer(static_cast<IVideoTemporalDenoise*>(this), out);
    return AnswerPins(iid, out);
}

ErrorCode CVideoTemporalDenoise::SetParams(const TemporalDenoiseParams* params) {
    if (params == nullptr) return err::invalid_argument;
    CAutoLock hold(param_lock_);
    // The structure is copied, so the caller's may go away once this returns.
    params_ = *params;
    params_pending_ = true;
    return err::ok;
}

bool CVideoTemporalDenoise::ApplyPending() {
    if (params_pending_) {
        // The library's answer does not hold up the picture.
        static_cast<void>(SetDenoiseConfig(params_.first, params_.second, params_.third ? 1 : 0));
        // Cleared whatever the library answered, so a refused configuration is not offered again
        // until SetParams is called.
        params_pending_ = false;
    }
    return true;
}

bool CVideoTemporalDenoise::Process(const Planes& src, uint32_t rw, uint32_t rh, const uint8_t*,
                                    com_ptr<IMemoryBuffer>* result, uint32_t result_size[2]) {
    bool denoise = false;
    // The library decides from the picture whether denoising is wanted. Asking before the
    // allocation spares a buffer when it is not; the false answer makes Receive send the converted
    // picture without the marker.
    if (!QueryDenoiseState(src.y, src.u, src.v, src.stride_y, src.stride_uv, rw, rh, &denoise) || !denoise) {
        return false;
    }
    uint8_t* d = nullptr;
    const uint64_t area = uint64_t{rw} * rh;
    if (!Alloc(area * 3 / 2, result, &d)) return false;
    if (!DenoiseI420(src.y, src.u, src.v, src.stride_y, src.stride_uv, d, d + area, d + area * 5 / 4,
                     static_cast<int32_t>(rw), static_cast<int32_t>(rw / 2), rw, rh)) {
        return false;
    }
    result_size[0] = rw, result_size[1] = rh;
    return true;
}

const IID& CVideoTemporalDenoise::Marker() const { return key::video_denoised; }

// ---- light adaption

ErrorCode CVideoLightAdaption::Create(uint8_t mode, double strength, IVideoLightAdaption** out) {
    if (out == nullptr) return err::invalid_argument;
    *out = nullptr;
    auto* made = new (std::nothrow) CVideoLightAdaption();
    if (made == nullptr) return err::out_of_memory;
    com_ptr<CVideoLightAdaption> element = com_ptr<CVideoLightAdaption>::adopt(made);
    made->CKplUnknown::AddRef();
    if (!made->AttachAllocator()) return err::failed;
    made->mode_ = mode;
    made->strength_ = strength;
    return made->QueryInterface(IID_IVideoLightAdaption, reinterpret_cast<void**>(out));
}

ErrorCode CVideoLightAdaption::QueryInterface(const IID& iid, void** out) {
    if (out == nullptr) return err::null_out;
    if (iid == IID_IVideoLightAdaption) return Answer(static_cast<IVideoLightAdaption*>(this), out);
    return AnswerPins(iid, out);
}

ErrorCode CVideoLightAdaption::SetMode(uint8_t mode, double strength) {
    // Mode and strength change under one lock, so a frame cannot meet the new mode with the old
    // strength.
    CAutoLock hold(param_lock_);
    mode_ = mode;
    strength_ = strength;
    mode_pending_ = true;
    return err::ok;
}

ErrorCode CVideoLightAdaption::SetStrength(double strength) {
    CAutoLock hold(param_lock_);
    strength_ = strength;
    strength_pending_ = true;
    return err::ok;
}

bool CVideoLightAdaption::ApplyPending() {
    // The mode goes first, and its strength follows only for mode 0. If that second call fails,
    // the flag stays set and both are sent again with the next frame.
    if (mode_pending_) {
        if (!SetLightAdaptionFlag(mode_)) return false;
        if (mode_ == 0 && !SetLightAdaptionStrength(strength_)) return false;
        mode_pending_ = false;
    }
    // A strength set on its own is sent whatever the mode is.
    if (strength_pending_) {
        if (!SetLightAdaptionStrength(strength_)) return false;
        strength_pending_ = false;
    }
    return true;
}

bool CVideoLightAdaption::Process(const Planes& src, uint32_t rw, uint32_t rh, const uint8_t* faces,
                                  com_ptr<IMemoryBuffer>* result, uint32_t result_size[2]) {
    // The output is padded to a width divisible by 32 and a height divisible by 16: a 1000x500
    // rectangle gives 1024x512, or 786432 bytes. The padded size is reported as the frame size,
    // while Receive sets the valid rectangle to 1000x500.
    const uint64_t W = (uint64_t{rw} + 31) & ~uint64_t{31}, H = (uint64_t{rh} + 15) & ~uint64_t{15};
    uint8_t* d = nullptr;
    if (!Alloc(W * H * 3 / 2, result, &d)) return false;
    if (!AdaptLightI420(src.y, src.u, src.v, src.stride_y, src.stride_uv, rw, rh, faces, d, d + W * H,
                        d + W * H * 5 / 4, static_cast<int32_t>(W), static_cast<int32_t>(W / 2),
                        static_cast<uint32_t>(W), static_cast<uint32_t>(H))) {
        return false;
    }
    result_size[0] = static_cast<uint32_t>(W), result_size[1] = static_cast<uint32_t>(H);
    return true;
}

const IID& CVideoLightAdaption::Marker() const { return key::video_light_adapted; }

// ---- directional cubic converter

CVideoDirectionalCubicConverter::~CVideoDirectionalCubicConverter() {
    CVideoOutput::Disconnect();
    ReleaseAlgorithm();
}

ErrorCode CVideoDirectionalCubicConverter::Create(IKplUnknown** out) {
    if (out == nullptr) return err::invalid_argument;
    *out = nullptr;
    auto* made = new (std::nothrow) CVideoDirectionalCubicConverter();
    if (made == nullptr) return err::out_of_memory;
    com_ptr<CVideoDirectionalCubicConverter> element = com_ptr<CVideoDirectionalCubicConverter>::adopt(made);
    made->CKplUnknown::AddRef();
    // Takes the allocator directly, as the frame path here does not go through the shared filter
    // procedure.
    if (!SharedAllocator(&made->allocator_)) return err::failed;
    return made->QueryInterface(IID_IKplUnknown, reinterpret_cast<void**>(out));
}

ErrorCode CVideoDirectionalCubicConverter::QueryInterface(const IID& iid, void** out) {
    if (out == nullptr) return err::null_out;
    if (iid == IID_IVideoInput) return Answer(static_cast<IVideoInput*>(this), out);
    if (iid == IID_IVideoInputGuard) return Answer(static_cast<IVideoInputGuard*>(this), out);
    if (iid == IID_IVideoOutput) return Answer(static_cast<IVideoOutput*>(this), out);
    if (iid == IID_IVideoAccelInput) return Answer(static_cast<IVideoAccelInput*>(this), out);
    return CKplUnknown::QueryInterface(iid, out);
}

// Answers for the elements behind this one. With nothing connected the kind is 1 and param is left
// alone; otherwise the question goes to the next element, and a missing interface or a failed
// answer becomes kind 0. A null kind asks for nothing and succeeds.
ErrorCode CVideoDirectionalCubicConverter::QueryAccel(int32_t* kind, uint64_t* param) {
    if (kind == nullptr) return err::ok;
    CAutoLock hold(CVideoOutput::lock_);
    if (input_ == nullptr) {
        *kind = 1;
        return err::ok;
    }
    com_ptr<IVideoAccelInput> accel;
    if (Failed(input_->QueryInterface(IID_IVideoAccelInput, accel.put_void())) || !accel ||
        accel->QueryAccel(kind, param) != err::ok) {
        *kind = 0;
    }
    return err::ok;
}

// False means that no doubled frame was made and the original should go on; out is then null. The
// checks run from cheap to costly, and the allocation comes after all of them.
bool CVideoDirectionalCubicConverter::Upscale(IContainer* frame, IContainer** out) {
    *out = nullptr;
    com_ptr<IKplUnknown> accel;
    // A frame that carries an acceleration object is left as it is, even if it also has a memory
    // buffer.
    if (Succeeded(frame->GetUnknown(key::video_accel_frame, IID_IKplUnknown, accel.put_void())) && accel) {
        return false;
    }
    const com_ptr<IMemoryBuffer> buffer = FrameBuffer(frame, key::video_buffer);
    if (!buffer || GetFrameFormatValue(frame) != kFormatI420) return false;
    const OrrerySize size = GetFrameSize(frame);
    const OrreryRect rect = GetFrameRect(frame);
    if (size.width <= 0 || size.height <= 0 || rect.x < 0 || rect.y < 0 || rect.width <= 0 || rect.height <= 0) {
        return false;
    }
    const uint64_t W = static_cast<uint32_t>(size.width), H = static_cast<uint32_t>(size.height);
    const uint64_t x = static_cast<uint32_t>(rect.x), y = static_cast<uint32_t>(rect.y);
    const uint64_t w = static_cast<uint32_t>(rect.width), h = static_cast<uint32_t>(rect.height);
    // The rectangle, not the whole picture, has to meet the size limits: 320x180 passes the two
    // divisibility tests, 324x180 does not, since 324 leaves 4 when divided by 8.
    if (w * h > kMaxArea || w % 8 != 0 || h % 2 != 0) return false;
    // A rectangle outside the picture or a short buffer is never read.
    uint8_t* base = nullptr;
    uint32_t length = 0;
    // Sizes and offsets must be even because the chroma addresses below halve them; an odd x would
    // shift colour against brightness.
    if (W % 2 != 0 || H % 2 != 0 || x % 2 != 0 || y % 2 != 0 || x + w > W || y + h > H ||
        Failed(buffer->GetData(&base)) || Failed(buffer->GetLength(&length)) || base == nullptr ||
        length < W * H * 3 / 2) {
        return false;
    }
    int32_t usable = 0;
    if (!GetDirectionalScaleInfo(&usable) || usable == 0) return false;
    // Luma area of the doubled picture, 2w times 2h. For 320x180 that is 230400, so the buffer
    // takes 345600 bytes, with U at 230400 and V at 288000.
    const uint64_t area = 4 * w * h;
    com_ptr<IMemoryBuffer> doubled;
    uint8_t* d = nullptr;
    if (Failed(allocator_->Alloc(static_cast<uint32_t>(area * 3 / 2), doubled.put())) || !doubled ||
        Failed(doubled->GetData(&d)) || d == nullptr ||
        Failed(doubled->SetLength(static_cast<uint32_t>(area * 3 / 2)))) {
        return false;
    }
    const uint8_t* sy = base + W * y + x;
    const uint8_t* su = base + W * H + (W / 2) * (y / 2) + x / 2;
    const uint8_t* sv = su + W * H / 4;
    if (!ScaleI420Directional(sy, su, sv, static_cast<int32_t>(W), static_cast<int32_t>(W / 2),
                              static_cast<uint32_t>(w), static_cast<uint32_t>(h), d, d + area, d + area * 5 / 4,
                              static_cast<int32_t>(2 * w), static_cast<int32_t>(w), static_cast<uint32_t>(2 * w),
                              static_cast<uint32_t>(2 * h))) {
        return false;
    }
    com_ptr<IContainer> made;
    if (CreateContainer(made.put()) != err::ok || !made || Failed(frame->CopyAllItemsTo(made.get()))) return false;
    const OrrerySize doubled_size{static_cast<int32_t>(2 * w), static_cast<int32_t>(2 * h)};
    SetFrameBuffer(made.get(), doubled.get());
    SetFrameSize(made.get(), &doubled_size);
    // The old rectangle describes the small picture and would cut a piece out of the new one.
    // Removing the upscale request as well keeps a later converter of this kind from doubling the
    // frame again.
    made->DeleteItem(key::video_rect);
    made->DeleteItem(key::video_upscale);
    made->LockStore();
    *out = made.detach();
    return true;
}

ErrorCode CVideoDirectionalCubicConverter::Receive(IContainer* frame) {
    if (frame == nullptr) return err::ok;
    com_ptr<IContainer> doubled;
    // The answer can be ignored, because doubled stays null on failure and the original frame is
    // sent instead. Scaling happens before the output lock is taken, so the lock covers only the
    // delivery.
    if (ReadBool(frame, key::video_upscale)) Upscale(frame, doubled.put());
    CAutoLock hold(CVideoOutput::lock_);
    if (input_ != nullptr) input_->Receive(doubled ? doubled.get() : frame);
    return err::ok;
}

}  // namespace Orrery
