/*
 * Renders a portrait for each video frame from the face data the frame carries, and delivers it as
 * a new I420A picture. The shared base checks the frame, converts it to planar 4:2:0, allocates
 * the output and describes both sides in a job, which a derived class renders with algorithm 36 or
 * with the media-AI processor. The create functions run Init before they hand out the object. The
 * first class sets its model there, while the second only stores the path and loads the model in
 * Prepare, on the frame path.
 */
#include "orrery/orrery/source/bgfx/virtual_portrait.h"

#include <new>

#include "orrery/orrery/source/bgfx/as_background_records.h"
#include "orrery/orrery/source/bgfx/background_ids.h"
#include "orrery/orrery/source/core/frame_attributes.h"
#include "orrery/orrery/source/core/frame_checks.h"
#include "orrery/orrery/source/core/frame_keys.h"

namespace Orrery {

namespace {

constexpr uint32_t kAlignment = 64;

// Shared by both create functions. `out` is cleared before the setting is checked, so a later
// failure leaves it null.
template <class Portrait>
ErrorCode CreatePortrait(const PortraitSetting* setting, IKplUnknown** out) {
    if (out == nullptr) return err::invalid_argument;
    *out = nullptr;
    if (setting == nullptr) return err::invalid_argument;
    auto* made = new (std::nothrow) Portrait();
    if (made == nullptr) return err::out_of_memory;
    // Taken before Init so that the failure path can drop the object with Release. On success this
    // same reference passes to the caller.
    made->AddRef();
    if (!made->Init(*setting)) {
        made->Release();
        return err::failed;
    }
    *out = static_cast<IKplUnknown*>(static_cast<CKplUnknown*>(made));
    return err::ok;
}

}  // namespace

ErrorCode CreateVideoVirtualPortrait(const PortraitSetting* setting, IKplUnknown** out) {
    return CreatePortrait<CVideoVirtualPortrait>(setting, out);
}

// Succeeds even when the model cannot be loaded, because loading waits for the first frame; the
// failure then shows in Receive.
ErrorCode CreateVideoVirtualPortrait_LUM(const PortraitSetting* setting, IKplUnknown** out) {
    return CreatePortrait<CVideoVirtualPortrait_LUM>(setting, out);
}

// ------------------------------------------------------------------ frame path

CVideoVirtualPortraitBase::CVideoVirtualPortraitBase(const char* converter_tag, const char* allocator_tag)
    : converter_(converter_tag), allocator_tag_(allocator_tag) {}

CVideoVirtualPortraitBase::~CVideoVirtualPortraitBase() {
    allocator_.reset();
    converter_.ReleaseAlgorithm();
}

// A frame that yields no portrait is reported as failed and nothing is delivered for it; the input
// is not passed on in its place.
ErrorCode CVideoVirtualPortraitBase::Receive(IContainer* frame) {
    if (frame == nullptr || !IsValidVideoFrame(frame, 1)) return err::invalid_argument;
    com_ptr<IContainer> portrait = MakePortrait(frame);
    if (!portrait) return err::failed;
    DeliverVideo(portrait.get());
    return err::ok;
}

// Returns null on any failure. The face block and configuration are read from the original frame,
// the pixels from the converted one. The job only borrows these pointers, so both frames must stay
// alive until Render returns.
com_ptr<IContainer> CVideoVirtualPortraitBase::MakePortrait(IContainer* frame) {
    if (!Prepare()) return nullptr;
    Job job;
    uint8_t* faces = nullptr;
    uint32_t faces_length = 0;
    if (!GetBufferItem(frame, key::face_block, &faces, &faces_length) || faces_length < kFaceBlockBytes) {
        return nullptr;
    }
    job.faces = faces;

    com_ptr<IContainer> converted;
    if (!converter_.Convert(frame, GetFrameInt_27A82BF8(frame), false, converted.put()) || !converted) return nullptr;
    const int32_t format = GetFrameFormatValue(converted.get());
    const uint8_t* data = GetFrameData(converted.get());
    const uint32_t length = GetFrameDataLength(converted.get());
    const OrrerySize size = GetFrameSize(converted.get());
    const OrreryRect rect = GetFrameRect(converted.get());
    const int32_t degrees = GetFrameRotationValue(converted.get());
    const int32_t range = GetFrameInt_27A82BF8(converted.get());
    // Both plane orders are accepted here; the chroma pointers are put in order further down.
    if ((format != kFormatI420 && format != kFormatYV12) || data == nullptr || size.width <= 0 || size.height <= 0) {
        return nullptr;
    }
    const uint64_t W = static_cast<uint32_t>(size.width), H = static_cast<uint32_t>(size.height);
    // The length must cover the full 4:2:0 picture, for example 640x480 needs 460800 bytes. The
    // sums are 64-bit so that a large offset plus width cannot wrap round and pass the test.
    if (uint64_t{length} < W * H * 3 / 2 || rect.x < 0 || rect.y < 0 || rect.width <= 0 || rect.height <= 0 ||
        int64_t{rect.x} + rect.width > static_cast<int64_t>(W) ||
        int64_t{rect.y} + rect.height > static_cast<int64_t>(H)) {
        return nullptr;
    }
    // Rounds down to even because the chroma planes have half the size: 641x361 gives 640x360. A
    // side of 1 becomes 0 and is refused.
    const int32_t w2 = rect.width & ~1, h2 = rect.height & ~1;
    if (w2 == 0 || h2 == 0) return nullptr;
    if (degrees != 0 && degrees != 90 && degrees != 180 && degrees != 270) return nullptr;
    job.degrees = degrees;

    uint8_t* configuration = nullptr;
    uint32_t configuration_length = 0;
    // The configuration is optional. A missing one is accepted, but one that is present and too
    // short fails the frame.
    if (GetBufferItem(frame, key::portrait_configuration, &configuration, &configuration_length)) {
        if (configuration_length < kPortraitConfigurationBytes) return nullptr;
        job.configuration = configuration;
    }

    // Made on the first frame that gets this far, then kept for later frames.
    if (!allocator_ &&
        Failed(CRecyclableMemoryBufferAllocator::Create(allocator_tag_, kAlignment, allocator_.put()))) {
        return nullptr;
    }
    const uint64_t pixels = uint64_t(w2) * uint64_t(h2);
    // Two and a half bytes per pixel: one for luma, a quarter for each chroma plane and one for
    // the full-size fourth plane. For 640x360 that is 230400 pixels and 576000 bytes, with planes
    // at 0, 230400, 288000 and 345600.
    const uint64_t bytes = pixels * 5 / 2;
    com_ptr<IMemoryBuffer> buffer;
    uint8_t* dst = nullptr;
    // Alloc and SetLength take 32 bits, so a larger size is refused before the cast could cut it
    // short.
    if (!allocator_ || bytes > UINT32_MAX || Failed(allocator_->Alloc(static_cast<uint32_t>(bytes), buffer.put())) ||
        !buffer || Failed(buffer->GetData(&dst)) || dst == nullptr ||
        Failed(buffer->SetLength(static_cast<uint32_t>(bytes)))) {
        return nullptr;
    }
    job.dst[0] = dst;
    job.dst[1] = dst + pixels;
    job.dst[2] = dst + pixels + pixels / 4;
    job.dst[3] = dst + pixels * 3 / 2;
    job.dst_stride[0] = w2;
    job.dst_stride[1] = w2 / 2;
    job.dst_size[0] = w2;
    job.dst_size[1] = h2;

    const uint64_t x = static_cast<uint32_t>(rect.x), y = static_cast<uint32_t>(rect.y);
    // Start of the rectangle in the chroma plane stored first. In a 640x480 picture with x 100 and
    // y 50, luma starts at 32100, this plane at 307200 + 320 * 25 + 50 = 315250, and the other
    // 76800 bytes later at 392050.
    const uint8_t* first = data + W * H + (W / 2) * (y / 2) + x / 2;
    const uint8_t* second = first + W * H / 4;
    job.src[0] = data + W * y + x;
    // YV12 stores V before U, so the two are swapped and the renderers get U in src[1] and V in
    // src[2] for either format.
    job.src[1] = format == kFormatYV12 ? second : first;
    job.src[2] = format == kFormatYV12 ? first : second;
    job.src_stride[0] = static_cast<int32_t>(W);
    job.src_stride[1] = static_cast<int32_t>(W / 2);
    // The source keeps the unrounded rectangle, so it may be one pixel wider or higher than the
    // output.
    job.src_size[0] = rect.width;
    job.src_size[1] = rect.height;
    if (!Render(job)) return nullptr;

    com_ptr<IContainer> out;
    if (Failed(CreateContainer(out.put())) || !out) return nullptr;
    const OrrerySize out_size{w2, h2};
    const OrreryRect out_rect{0, 0, w2, h2};
    SetFrameBuffer(out.get(), buffer.get());
    SetFrameFormat(out.get(), kFormatI420A);
    SetFrameInt_27A82BF8(out.get(), range);
    SetFrameSize(out.get(), &out_size);
    SetFrameRect(out.get(), &out_rect);
    // The picture keeps the source's rotation value, and width and height are not exchanged, even
    // for 90 or 270 degrees.
    SetFrameRotation(out.get(), degrees);
    SetFrameInt_69DF7BB1(out.get(), GetFrameInt_69DF7BB1(frame));
    float rate = 0;
    // Copied only when the source frame has a rate; otherwise the output has none either.
    if (Succeeded(frame->GetFloat(key::video_frame_rate, &rate))) out->SetFloat(key::video_frame_rate, rate);
    out->LockStore();
    return out;
}

// ------------------------------------------------------------------ algorithm 36

CVideoVirtualPortrait::CVideoVirtualPortrait()
    : CVideoVirtualPortraitBase("CVideoVirtualPortrait::m_cvtI420", "CVideoVirtualPortrait::m_pAllocator") {}

CVideoVirtualPortrait::~CVideoVirtualPortrait() { ReleaseAlgorithm(); }

// The model is set during creation, so a refusal here makes the create function fail.
bool CVideoVirtualPortrait::Init(const PortraitSetting& setting) {
    return SetParam_2000024(setting.model, setting.value);
}

bool CVideoVirtualPortrait::Render(const Job& job) {
    // The casts cannot meet a negative value, since MakePortrait refuses rectangles without a
    // positive width and height.
    const uint32_t src_size[2] = {static_cast<uint32_t>(job.src_size[0]), static_cast<uint32_t>(job.src_size[1])};
    const uint32_t dst_size[2] = {static_cast<uint32_t>(job.dst_size[0]), static_cast<uint32_t>(job.dst_size[1])};
    return Process36(job.faces, job.configuration, job.degrees, job.src[0], job.src[1], job.src[2],
                     job.src_stride[0], job.src_stride[1], src_size, job.dst[0], job.dst[1], job.dst[2], job.dst[3],
                     job.dst_stride[0], job.dst_stride[1], dst_size);
}

// ------------------------------------------------------------------ media-AI avatar

CVideoVirtualPortrait_LUM::CVideoVirtualPortrait_LUM()
    : CVideoVirtualPortraitBase("CVideoVirtualPortrait_LUM::m_cvtI420", "CVideoVirtualPortrait_LUM::m_pAllocator") {}

CVideoVirtualPortrait_LUM::~CVideoVirtualPortrait_LUM() { ReleaseProcessor(); }

// Copies the path, as the caller's string may be gone by the first frame. Without a path nothing
// is pending, and Prepare succeeds without setting a model.
bool CVideoVirtualPortrait_LUM::Init(const PortraitSetting& setting) {
    model_value_ = setting.value;
    model_pending_ = setting.model != nullptr;
    if (model_pending_) model_path_ = static_cast<const char*>(setting.model);
    return true;
}

// Runs at the start of each frame. After a failed load the path stays pending, so the next frame
// tries again; after a successful one the path is dropped and later calls return at once.
bool CVideoVirtualPortrait_LUM::Prepare() {
    if (!model_pending_) return true;
    if (!SetModel(model_path_.c_str(), model_value_)) return false;
    model_pending_ = false;
    model_path_.clear();
    model_path_.shrink_to_fit();
    return true;
}

// The record takes the three picture planes, and the fourth goes in as a separate argument. Unlike
// algorithm 36, this renderer is not given job.configuration.
bool CVideoVirtualPortrait_LUM::Render(const Job& job) {
    LumOutput out;
    out.y = job.dst[0];
    out.u = job.dst[1];
    out.v = job.dst[2];
    out.y_stride = job.dst_stride[0];
    out.chroma_stride = job.dst_stride[1];
    out.width = job.dst_size[0];
    out.height = job.dst_size[1];
    return CLumProcess_ThreeDAvatar::Render(job.faces, job.degrees, job.src[0], job.src[1], job.src[2],
                                            job.src_stride[0], job.src_stride[1], job.src_size, out, job.dst[3]);
}

}  // namespace Orrery
