/*
 * Replaces the background of camera frames and passes a frame on unchanged when it cannot.
 * Settings are kept under the element lock; Receive applies what is pending in the order OpenCL,
 * key colour, background picture, and then has Process run the extraction. The result, or the
 * original frame, is delivered after the lock is released. Init has to succeed before frames
 * arrive, because Process takes its output buffers from the allocator that Init obtains.
 */
#include "orrery/orrery/source/bgfx/background_extractor.h"

#include "orrery/orrery/source/bgfx/background_slots.h"
#include "orrery/orrery/source/bgfx/extraction_runs.h"
#include "orrery/orrery/source/bgfx/plane_addressing.h"
#include "orrery/orrery/source/bgfx/result_frame.h"
#include "orrery/orrery/source/core/frame_attributes.h"
#include "orrery/orrery/source/core/frame_checks.h"
#include "orrery/orrery/source/vproc/video_background_extract_process.h"

namespace Orrery {

CVideoBackgroundExtractor::CVideoBackgroundExtractor()
    : background_input_(this), image_helper_("CVideoBackgroundExtractor::m_biHelper") {
    lock_.Init(0);
}

CVideoBackgroundExtractor::~CVideoBackgroundExtractor() {
    CAutoLock hold(lock_);
    ReleaseAlgorithm();
    image_helper_.Reset();
    held_frame_.reset();
    allocator_.reset();
    key_.reset();
    sink_ = nullptr;
}

bool CVideoBackgroundExtractor::Init(IBackgroundExtractorNotify* sink) {
    allocator_ = TakeSharedFrameAllocator();
    if (!allocator_) return false;
    // A plain pointer without a reference: the sink must outlive the frames that arrive here.
    sink_ = sink;
    return true;
}

ErrorCode CVideoBackgroundExtractor::QueryInterface(const IID& iid, void** out) {
    if (out == nullptr) return err::null_out;
    if (iid == IID_IVideoBackgroundExtractor) return Answer(static_cast<IVideoBackgroundExtractor*>(this), out);
    return AnswerVideoPins(iid, out);
}

ErrorCode CVideoBackgroundExtractor::Receive(IContainer* frame) {
    if (frame == nullptr) return err::invalid_argument;
    com_ptr<IContainer> result;
    bool first = false;
    {
        CAutoLock hold(lock_);
        // Read before held_frame_ is replaced. It is empty at the start and after OnConnected or
        // OnDisconnected, so the sink is told again after each reconnection.
        first = !held_frame_;
        held_frame_ = com_ptr<IContainer>(frame);
        // The first step that fails ends the chain and the frame passes unchanged. ApplyOpenCL and
        // ApplyKeyColor clear their pending flag only on success, so the next frame tries again.
        // ApplyBackground returns true on every path, so a picture that cannot be used does not
        // stop the extraction.
        if (active_ && ApplyOpenCL() && ApplyKeyColor(frame) && ApplyBackground(frame)) result = Process(frame);
    }
    // The frame is already held and the lock released, so the sink can ask for a key colour from
    // inside this call.
    if (first && sink_ != nullptr) sink_->OnFirstFrame();
    DeliverVideo(result ? result.get() : frame);
    return err::ok;
}

ErrorCode CVideoBackgroundExtractor::Detect(bool strict, BackgroundColorKey* key) {
    CAutoLock hold(lock_);
    if (!held_frame_) return err::failed;
    com_ptr<IVideoBackgroundExtractHelper> helper;
    if (CreateVideoBackgroundExtractHelper(helper.put()) != err::ok || !helper) return err::failed;
    const ErrorCode r = strict ? helper->DetectKeyColorStrict(held_frame_.get(), key)
                               : helper->DetectKeyColor(held_frame_.get(), key);
    // Callers see three results only: ok, invalid_argument as the helper gave it, and failed for
    // every other code.
    return r == err::ok ? err::ok : (r == err::invalid_argument ? r : err::failed);
}

ErrorCode CVideoBackgroundExtractor::DetectKeyColor(BackgroundColorKey* key) { return Detect(false, key); }

ErrorCode CVideoBackgroundExtractor::DetectKeyColorStrict(BackgroundColorKey* key) { return Detect(true, key); }

ErrorCode CVideoBackgroundExtractor::SetKeyColor(const BackgroundColorKey* key) {
    CAutoLock hold(lock_);
    if (key != nullptr) {
        if (!key_) key_ = std::make_unique<BackgroundColorKey>();
        *key_ = *key;
    } else {
        // No key together with key_pending_ set is what makes ApplyKeyColor detect one from the
        // frame.
        key_.reset();
    }
    key_pending_ = true;
    active_ = true;
    return err::ok;
}

ErrorCode CVideoBackgroundExtractor::SetBackgroundImage(compat::win::gdi::hbitmap bitmap) {
    CAutoLock hold(lock_);
    if (!image_helper_.SetImage(bitmap)) return err::failed;
    active_ = true;
    return err::ok;
}

// Leaves active_ alone: on its own this setting starts no processing, and the flag waits until a
// key colour or a background makes the element active.
ErrorCode CVideoBackgroundExtractor::SetOpenCL(bool enable) {
    CAutoLock hold(lock_);
    opencl_state_ = enable;
    opencl_pending_ = true;
    return err::ok;
}

ErrorCode CVideoBackgroundExtractor::GetBackgroundInput(IVideoInput** out) {
    if (out == nullptr) return err::invalid_argument;
    *out = &background_input_;
    // This reference belongs to the caller, who has to release it.
    background_input_.AddRef();
    return err::ok;
}

ErrorCode CVideoBackgroundExtractor::OnInnerReceive(IContainer* frame) {
    // Checked before the lock is taken; a refused frame leaves the current picture and active_ as
    // they were.
    if (!IsValidVideoFrame(frame, static_cast<int32_t>(FrameMode::memory))) return err::invalid_argument;
    CAutoLock hold(lock_);
    image_helper_.SetImageFrame(frame);
    active_ = true;
    return err::ok;
}

// Only the held frame belongs to the old upstream. Key colour, background and OpenCL state stay in
// force for the new one.
void CVideoBackgroundExtractor::OnConnected() {
    CAutoLock hold(lock_);
    held_frame_.reset();
}

void CVideoBackgroundExtractor::OnDisconnected() {
    CAutoLock hold(lock_);
    held_frame_.reset();
}

bool CVideoBackgroundExtractor::ApplyOpenCL() {
    if (!opencl_pending_) return true;
    if (!SetFlag_FE00000E(opencl_state_ ? 1 : 0)) return false;
    opencl_pending_ = false;
    return true;
}

bool CVideoBackgroundExtractor::ApplyKeyColor(IContainer* frame) {
    if (!key_pending_) return true;
    BackgroundColorKey key;
    if (key_) {
        key = *key_;
    } else {
        // A detected key is used for this SetMode call and not stored in key_. Once the mode is
        // set, later frames do not detect again until SetKeyColor raises the flag.
        com_ptr<IVideoBackgroundExtractHelper> helper;
        if (CreateVideoBackgroundExtractHelper(helper.put()) != err::ok || !helper ||
            helper->DetectKeyColor(frame, &key) != err::ok) {
            return false;
        }
    }
    if (!CVideoBackgroundExtractProcess(*this).SetMode(key.settings, key.colour)) return false;
    key_pending_ = false;
    return true;
}

bool CVideoBackgroundExtractor::ApplyBackground(IContainer* frame) {
    com_ptr<IContainer> picture;
    // No picture means nothing new to set, which is the usual case once a background has been
    // handed over.
    if (!image_helper_.PrepareBackground(frame, picture.put()) || !picture) return true;
    CVideoBackgroundExtractProcess extract(*this);
    const int32_t format = GetFrameFormatValue(picture.get());
    InputPlanes p;
    if (format == kFormatRGB24 || format == kFormatRGBA32 || format == kFormatBGRA32) {
        if (!AddressFramePlanes(picture.get(), &p)) return true;
        const auto w = static_cast<uint32_t>(p.rect.width), h = static_cast<uint32_t>(p.rect.height);
        // Each packed format has its own setter, and the formats exclude one another, so one of
        // these three calls runs.
        if (format == kFormatRGB24) extract.SetParamC(p.plane[0], p.stride[0], w, h);
        if (format == kFormatRGBA32) extract.SetParamB(p.plane[0], p.stride[0], w, h);
        if (format == kFormatBGRA32) extract.SetParamA(p.plane[0], p.stride[0], w, h);
        return true;
    }
    // Any other format, the 24-bit BGR and bottom-up ones included, is converted to I420 and set
    // as three planes.
    com_ptr<IContainer> i420;
    if (!image_helper_.Convert(picture.get(), 0, false, i420.put()) || !i420 || !AddressFramePlanes(i420.get(), &p)) {
        return true;
    }
    extract.SetMask(p.plane[0], p.plane[1], p.plane[2], p.stride[0], p.stride[1], static_cast<uint32_t>(p.rect.width),
                    static_cast<uint32_t>(p.rect.height));
    return true;
}

com_ptr<IContainer> CVideoBackgroundExtractor::Process(IContainer* frame) {
    const int32_t rotation = GetFrameRotationValue(frame);
    // Null makes Receive deliver the original frame, so an odd angle costs the effect but not the
    // picture.
    if (rotation != 0 && rotation != 90 && rotation != 180 && rotation != 270) return nullptr;
    InputPlanes planes;
    // RGBA32 is refused for camera frames, although ApplyBackground takes it for the background.
    if (!AddressFramePlanes(frame, &planes) || planes.format == kFormatRGBA32) return nullptr;
    // The sides are not exchanged for a quarter turn, unlike the target size in PrepareBackground;
    // the rotation itself is passed to the extraction.
    const auto w = static_cast<uint32_t>(planes.rect.width), h = static_cast<uint32_t>(planes.rect.height);
    com_ptr<IMemoryBuffer> buffer;
    I420Layout l;
    if (!AllocPaddedI420(allocator_.get(), w, h, &buffer, &l)) return nullptr;
    const CVideoBackgroundExtractProcess::Output out{l.y, l.u, l.v, l.stride_y, l.stride_uv, l.height};
    CVideoBackgroundExtractProcess extract(*this);
    if (!RunExtractionOfPlanes(extract, rotation, planes, out)) return nullptr;
    // RGB input has no range to carry over, so its result gets 0; a YUV result keeps the value of
    // its source frame.
    const int32_t range = IsRgbFormat(planes.format) ? 0 : GetFrameInt_27A82BF8(frame);
    return LockedI420Result(frame, buffer.get(), range, l, w, h);
}

ErrorCode CreateVideoBackgroundExtractor(IBackgroundExtractorNotify* notify, IKplUnknown** out) {
    return CreateBackgroundElement<CVideoBackgroundExtractor>(IID_IVideoBackgroundExtractor,
                                                              reinterpret_cast<void**>(out), notify);
}

ErrorCode MakeVideoBackgroundExtractor(const CreateArgs& args, const IID& iid, void** out) {
    // The cast checks nothing: the creator must have stored exactly an IBackgroundExtractorNotify
    // pointer, or null, in the first slot.
    return CreateBackgroundElement<CVideoBackgroundExtractor>(
        iid, out, static_cast<IBackgroundExtractorNotify*>(args.pointers[0]));
}

}  // namespace Orrery
