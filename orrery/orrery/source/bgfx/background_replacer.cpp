/*
 * Replaces the background of camera frames and passes the result downstream. The base class owns
 * the path of a frame: Receive applies the rate gate, prepares the current mode, calls the
 * engine's Replace and decides what is delivered when that yields nothing. The two derived classes
 * supply the engine steps, which run under the processing lock that the settings also take, so a
 * mode change takes effect between frames. Background pictures arrive as a bitmap or through the
 * inner input, wait in the image helper and reach the engine through SetPicture on the next
 * admitted frame in image mode. InitCommon has to succeed before frames arrive, since it fetches
 * the allocators that Replace and BlackFrame use.
 */
#include "orrery/orrery/source/bgfx/background_replacer.h"

#include "compat/clock/clock.h"
#include "orrery/orrery/source/bgfx/background_slots.h"
#include "orrery/orrery/source/bgfx/plane_addressing.h"
#include "orrery/orrery/source/bgfx/result_frame.h"
#include "orrery/orrery/source/core/frame_attributes.h"
#include "orrery/orrery/source/core/frame_checks.h"
#include "orrery/orrery/source/core/image_kernels.h"
#include "orrery/orrery/source/elements/region_planes.h"
#include "orrery/orrery/source/vproc/video_background_replace_process.h"

namespace Orrery {

namespace {

// Accepts 0 as well as the three turns. Angles are not normalised, so -90 and 450 are refused.
bool IsQuarterTurn(int32_t degrees) { return degrees == 0 || degrees == 90 || degrees == 180 || degrees == 270; }

}  // namespace

// ---- the shared skeleton

CVideoBackgroundReplacerBase::CVideoBackgroundReplacerBase(const char* helper_tag, float frames_per_second)
    : image_helper_(helper_tag), background_input_(this), gate_(frames_per_second) {
    processing_lock_.Init(0);
    time_lock_.Init(0);
}

// Runs after the derived destructor has let go of its engine; the image helper is reset under the
// lock that guards it elsewhere.
CVideoBackgroundReplacerBase::~CVideoBackgroundReplacerBase() {
    CAutoLock hold(processing_lock_);
    image_helper_.Reset();
}

// Starts the idle clock, so GetIdleTime has a starting point before the first replaced frame. The
// time lock is released before the processing lock is taken; the two are not nested here or in
// Receive.
bool CVideoBackgroundReplacerBase::InitCommon(bool black_until_ready) {
    {
        CAutoLock hold(time_lock_);
        last_replaced_ = compat::tick_count();
    }
    frame_allocator_ = TakeSharedFrameAllocator();
    memory_allocator_ = TakeSharedMemoryAllocator();
    if (!frame_allocator_ || !memory_allocator_) return false;
    CAutoLock hold(processing_lock_);
    black_until_ready_ = black_until_ready;
    return true;
}

ErrorCode CVideoBackgroundReplacerBase::QueryInterface(const IID& iid, void** out) {
    if (out == nullptr) return err::null_out;
    if (iid == IID_IVideoBackgroundReplacer) return Answer(static_cast<IVideoBackgroundReplacer*>(this), out);
    return AnswerVideoPins(iid, out);
}

ErrorCode CVideoBackgroundReplacerBase::Receive(IContainer* frame) {
    if (frame == nullptr) return err::invalid_argument;
    // A frame the gate holds back ends here with ok, before a lock is taken: it is neither
    // processed nor passed on.
    if (gate_.tick(static_cast<uint32_t>(GetFrameInt_69DF7BB1(frame)))) return err::ok;
    // Declared outside the locked block so that the reference outlives it; `deliver` is a bare
    // pointer and may point at this frame when DeliverVideo runs.
    com_ptr<IContainer> made;
    IContainer* deliver = nullptr;
    bool replaced = false;
    {
        CAutoLock hold(processing_lock_);
        bool ready = false;
        // Effect mode wins when both modes are set, which happens when a background frame arrives
        // at a replacer whose BackgroundFrameClearsEffect is false. With neither mode set `ready`
        // stays false and the frame takes the fallback.
        if (effect_mode_) {
            ready = EnableEffect();
        } else if (image_mode_) {
            ready = PrepareReplacement(frame);
        }
        if (ready) made = Replace(frame);
        if (made) {
            replaced_once_ = 1;
            replaced = true;
            // From here on the fallback below is closed for good, because replaced_once_ is not
            // set back to 0: a later failure leaves `deliver` null.
            deliver = made.get();
        } else if (replaced_once_ == 0) {
            if (black_until_ready_) {
                // May come back null, for an empty rectangle or without memory; then nothing is
                // delivered for this frame.
                made = BlackFrame(frame);
                deliver = made.get();
            } else {
                deliver = frame;
            }
        }
    }
    if (replaced) {
        CAutoLock hold(time_lock_);
        last_replaced_ = compat::tick_count();
    }
    if (deliver != nullptr) DeliverVideo(deliver);
    return err::ok;
}

// A new or re-fitted background picture from the image helper becomes the
// replacement's background; the step always succeeds.
bool CVideoBackgroundReplacerBase::PrepareReplacement(IContainer* frame) {
    com_ptr<IContainer> picture;
    if (image_helper_.PrepareBackground(frame, picture.put()) && picture) SetPicture(picture.get());
    // True even without a new picture, so that Replace still runs against the background set by an
    // earlier frame.
    return true;
}

ErrorCode CVideoBackgroundReplacerBase::SetBackgroundImage(compat::win::gdi::hbitmap bitmap) {
    CAutoLock hold(processing_lock_);
    // Comes before the mode changes, so a bitmap that is refused does not end effect mode.
    if (!image_helper_.SetImage(bitmap)) return err::failed;
    image_mode_ = true;
    effect_mode_ = false;
    return err::ok;
}

ErrorCode CVideoBackgroundReplacerBase::GetBackgroundInput(IVideoInput** out) {
    if (out == nullptr) return err::invalid_argument;
    *out = &background_input_;
    // The caller receives a reference of its own and has to release it.
    background_input_.AddRef();
    return err::ok;
}

// Only switches the modes. EnableEffect is called by Receive on the next admitted frame, so an
// engine that cannot enable the effect is not reported here.
ErrorCode CVideoBackgroundReplacerBase::SetEffectMode() {
    CAutoLock hold(processing_lock_);
    image_mode_ = false;
    effect_mode_ = true;
    return err::ok;
}

// Matters only until the first replaced frame; after that Receive no longer reads the flag.
ErrorCode CVideoBackgroundReplacerBase::SetShowCamera(bool show) {
    CAutoLock hold(processing_lock_);
    black_until_ready_ = !show;
    return err::ok;
}

ErrorCode CVideoBackgroundReplacerBase::GetIdleTime(int32_t* ms) {
    if (ms == nullptr) return err::invalid_argument;
    CAutoLock hold(time_lock_);
    *ms = static_cast<int32_t>(compat::tick_count() - last_replaced_);
    return err::ok;
}

// Called for frames of the background input. The frame is only stored here; the fitting and the
// hand-over to the engine wait for PrepareReplacement on the next camera frame.
ErrorCode CVideoBackgroundReplacerBase::OnInnerReceive(IContainer* frame) {
    if (!IsValidVideoFrame(frame, static_cast<int32_t>(FrameMode::memory))) return err::invalid_argument;
    CAutoLock hold(processing_lock_);
    image_helper_.SetImageFrame(frame);
    image_mode_ = true;
    // The media-AI replacer leaves effect mode here. The algorithm 19 replacer stays in it until
    // SetBackgroundImage is called, although image_mode_ is now set as well.
    if (BackgroundFrameClearsEffect()) effect_mode_ = false;
    return err::ok;
}

// Builds an I420 picture of the valid rectangle's size, unpadded and with the origin at 0, 0.
com_ptr<IContainer> CVideoBackgroundReplacerBase::BlackFrame(IContainer* frame) {
    const OrreryRect rect = GetFrameRect(frame);
    if (rect.width <= 0 || rect.height <= 0) return nullptr;
    const auto w = static_cast<uint32_t>(rect.width), h = static_cast<uint32_t>(rect.height);
    com_ptr<IMemoryBuffer> buffer;
    uint8_t* data = nullptr;
    if (!AllocExactBuffer(frame_allocator_.get(), uint64_t{w} * h * 3 / 2, &buffer, &data)) return nullptr;
    // For 640 x 480 the luma takes 307200 bytes and each chroma plane 76800, together the 460800
    // allocated. With odd sides the halves round down, so the planes still fit.
    const uint64_t area = uint64_t{w} * h;
    const uint64_t chroma = uint64_t{w / 2} * (h / 2);
    // Luma 0 with both chroma planes at their neutral 128 is black.
    FillI420(data, data + area, data + area + chroma, static_cast<int32_t>(w), static_cast<int32_t>(w / 2),
             static_cast<int32_t>(w / 2), w, h, 0, 128, 128);
    com_ptr<IContainer> out = NewResultFrame(frame, buffer.get(), kFormatI420, 0, w, h,
                                             OrreryRect{0, 0, static_cast<int32_t>(w), static_cast<int32_t>(h)});
    if (!out) return nullptr;
    // The result starts with the camera frame's face block, which would describe a face that a
    // black picture does not show.
    out->DeleteItem(key::face_block);
    out->LockStore();
    return out;
}

// Separates "nothing to do" (true, `present` false) from "cannot be transformed" (false). `data`
// is borrowed from the block that `result` holds, so RemapFaceBlock has to finish reading it
// before PutFaceBlock puts another block in its place.
bool CVideoBackgroundReplacerBase::FaceBlockSource(IContainer* result, const uint8_t** data, bool* present) {
    *present = false;
    int32_t type = 0;
    if (Failed(result->GetItemType(key::face_block, &type))) return true;
    com_ptr<IMemoryBuffer> block;
    if (Failed(result->GetUnknown(key::face_block, IID_IMemoryBuffer, block.put_void())) || !block) return true;
    uint8_t* bytes = nullptr;
    uint32_t length = 0;
    if (Failed(block->GetData(&bytes)) || bytes == nullptr) return true;  // no data: left as it is
    // The transform is handed a bare pointer without a length, so a block of 1003 bytes has to be
    // refused here.
    if (Failed(block->GetLength(&length)) || length < kFaceBlockBytes) return false;
    *data = bytes;
    *present = true;
    return true;
}

bool CVideoBackgroundReplacerBase::PutFaceBlock(IContainer* result, com_ptr<IMemoryBuffer> block) {
    return Succeeded(result->SetUnknown(key::face_block, block.get()));
}

// ---- algorithm 19

CVideoBackgroundReplacer::CVideoBackgroundReplacer()
    : CVideoBackgroundReplacerBase("CVideoBackgroundReplacer::m_biHelper", 24.0f) {}

CVideoBackgroundReplacer::~CVideoBackgroundReplacer() { ReleaseAlgorithm(); }

// Asked again for each admitted frame in effect mode; false skips Replace for that frame only.
bool CVideoBackgroundReplacer::EnableEffect() { return Enable_7000013(); }

// Hands the picture to the engine in its own format when that is one of the three RGB layouts, and
// as I420 otherwise. A failure is silent: no setter is called, and the frame goes on to Replace
// all the same.
void CVideoBackgroundReplacer::SetPicture(IContainer* picture) {
    CVideoBackgroundReplaceProcess replace(*this);
    const int32_t format = GetFrameFormatValue(picture);
    InputPlanes p;
    if (format == kFormatRGB24 || format == kFormatRGBA32 || format == kFormatBGRA32) {
        if (!AddressFramePlanes(picture, &p)) return;
        const auto w = static_cast<uint32_t>(p.rect.width), h = static_cast<uint32_t>(p.rect.height);
        if (format == kFormatRGB24) replace.SetBackgroundRGB888(p.plane[0], p.stride[0], w, h);
        if (format == kFormatRGBA32) replace.SetBackgroundRGBA(p.plane[0], p.stride[0], w, h);
        if (format == kFormatBGRA32) replace.SetBackgroundBGRA(p.plane[0], p.stride[0], w, h);
        return;
    }
    com_ptr<IContainer> i420;
    // The converted frame is kept in `i420` until the function returns, because the plane pointers
    // in `p` lead into its memory.
    if (!image_helper_.Convert(picture, 0, false, i420.put()) || !i420 || !AddressFramePlanes(i420.get(), &p)) return;
    replace.SetBackgroundI420(p.plane[0], p.plane[1], p.plane[2], p.stride[0], p.stride[1],
                              static_cast<uint32_t>(p.rect.width), static_cast<uint32_t>(p.rect.height));
}

// The rotation is only passed to the engine; the output keeps the input's width and height
// unswapped. A null result at any step sends the frame to the fallback in Receive.
com_ptr<IContainer> CVideoBackgroundReplacer::Replace(IContainer* frame) {
    const int32_t rotation = GetFrameRotationValue(frame);
    if (!IsQuarterTurn(rotation)) return nullptr;
    const int32_t format = GetFrameFormatValue(frame);
    if (format != kFormatI420 && format != kFormatYV12 && format != kFormatNV12 && format != kFormatNV21) {
        return nullptr;
    }
    InputPlanes planes;
    if (!AddressFramePlanes(frame, &planes)) return nullptr;
    const auto w = static_cast<uint32_t>(planes.rect.width), h = static_cast<uint32_t>(planes.rect.height);
    com_ptr<IMemoryBuffer> buffer;
    I420Layout l;
    if (!AllocPaddedI420(frame_allocator_.get(), w, h, &buffer, &l)) return nullptr;
    CVideoBackgroundReplaceProcess replace(*this);
    // The layout's pointers lead into `buffer`, which therefore has to stay alive until the result
    // frame has been made from it.
    const CVideoBackgroundReplaceProcess::Output planes_out{l.y, l.u, l.v, l.stride_y, l.stride_uv, l.height};
    const uint8_t* const* in = planes.plane;
    bool ran = false;
    if (format == kFormatNV12) {
        ran = replace.RunNV12(rotation, in[0], in[1], planes.stride[0], w, h, planes_out);
    } else if (format == kFormatNV21) {
        ran = replace.RunNV21(rotation, in[0], in[1], planes.stride[0], w, h, planes_out);
    } else {
        // I420 and YV12 share this call, so the order of the two chroma planes rests on what
        // AddressFramePlanes delivers.
        ran = replace.Run(rotation, in[0], in[1], in[2], planes.stride[0], planes.stride[1], w, h, planes_out);
    }
    if (!ran) return nullptr;
    // The frame is declared with the padded size of the layout, while the rectangle marks the w x
    // h pixels that belong to the picture.
    com_ptr<IContainer> out =
        NewResultFrame(frame, buffer.get(), kFormatI420, GetFrameInt_27A82BF8(frame), l.width, l.height,
                       OrreryRect{0, 0, static_cast<int32_t>(w), static_cast<int32_t>(h)});
    if (!out) return nullptr;
    // A face block that cannot be carried over discards the finished picture too. The block is
    // exchanged before LockStore, as BlackFrame also does with its removal.
    if (!RemapFaceBlock(out.get(), [this](const uint8_t* in, uint8_t* to) { return Process_8000013(in, to); })) {
        return nullptr;
    }
    out->LockStore();
    return out;
}

// ---- the media-AI module

CVideoBackgroundReplacer_LUM::CVideoBackgroundReplacer_LUM()
    : CVideoBackgroundReplacerBase("CVideoBackgroundReplacer_LUM::m_biHelper", 24.0f) {}

CVideoBackgroundReplacer_LUM::~CVideoBackgroundReplacer_LUM() { CLumProcess_BGR::Reset(); }

bool CVideoBackgroundReplacer_LUM::Init(int32_t background_mode, const void* image, int32_t bytes,
                                        float frames_per_second, bool black_until_ready) {
    // The sign is tested before the cast further down, where -1 would turn into a count of
    // 4294967295.
    if (background_mode < 0 || background_mode > 2 || bytes < 0) return false;
    // Overrides the 24 frames per second given in the constructor; the algorithm 19 replacer does
    // not call this and stays at 24.
    SetGateRate(frames_per_second);
    if (!InitCommon(black_until_ready)) return false;
    return SetBackground(background_mode, image, static_cast<uint32_t>(bytes));
}

bool CVideoBackgroundReplacer_LUM::EnableEffect() { return Enable(); }

void CVideoBackgroundReplacer_LUM::SetPicture(IContainer* picture) {
    const int32_t format = GetFrameFormatValue(picture);
    InputPlanes p;
    if (format == kFormatRGB24 || format == kFormatRGBA32 || format == kFormatBGRA32) {
        if (!AddressFramePlanes(picture, &p)) return;
        const int32_t w = p.rect.width, h = p.rect.height;
        if (format == kFormatRGB24) SetBackgroundPicture_RGB24(p.plane[0], p.stride[0], w, h);
        if (format == kFormatRGBA32) SetBackgroundPicture_RGBA(p.plane[0], p.stride[0], w, h);
        if (format == kFormatBGRA32) SetBackgroundPicture_BGRA(p.plane[0], p.stride[0], w, h);
        return;
    }
    com_ptr<IContainer> i420;
    if (!image_helper_.Convert(picture, 0, false, i420.put()) || !i420 || !AddressFramePlanes(i420.get(), &p)) return;
    SetBackgroundPicture_I420(p.plane[0], p.plane[1], p.plane[2], p.stride[0], p.stride[1], p.rect.width,
                              p.rect.height);
}

// Follows the same steps as the algorithm 19 version but also takes RGB input, and writes an
// unpadded picture with even sides.
com_ptr<IContainer> CVideoBackgroundReplacer_LUM::Replace(IContainer* frame) {
    const int32_t rotation = GetFrameRotationValue(frame);
    if (!IsQuarterTurn(rotation)) return nullptr;
    const int32_t format = GetFrameFormatValue(frame);
    if (format < kFormatI420 || format > kFormatNV21 || format == kFormatRGBA32) return nullptr;
    InputPlanes planes;
    if (!AddressFramePlanes(frame, &planes)) return nullptr;
    // I420 chroma has half the width and height, so odd sides lose their last column or row: 641 x
    // 481 becomes 640 x 480. A side of 1 becomes 0 and is refused below.
    const uint32_t w = static_cast<uint32_t>(planes.rect.width) & ~1u;
    const uint32_t h = static_cast<uint32_t>(planes.rect.height) & ~1u;
    if (w == 0 || h == 0) return nullptr;
    RegionPlanes region;
    region.format = planes.format;
    region.p0 = planes.plane[0];
    region.p1 = planes.plane[1];
    region.p2 = planes.plane[2];
    region.s0 = planes.stride[0];
    // Two strides serve three planes: for planar input the second one covers both chroma planes.
    region.s1 = planes.stride[1];
    LumImageBlock source;
    if (!LumPictureOfRegion(region, static_cast<int32_t>(w), static_cast<int32_t>(h), &source)) return nullptr;
    com_ptr<IMemoryBuffer> buffer;
    uint8_t* data = nullptr;
    if (!AllocExactBuffer(frame_allocator_.get(), uint64_t{w} * h * 3 / 2, &buffer, &data)) return nullptr;
    const I420Layout l = I420LayoutAt(data, w, h);
    LumOutput out;
    out.y = l.y;
    out.u = l.u;
    out.v = l.v;
    out.y_stride = l.stride_y;
    out.chroma_stride = l.stride_uv;
    out.width = static_cast<int32_t>(w);
    out.height = static_cast<int32_t>(h);
    // The qualifier is needed because this class's own Replace hides the engine's function of the
    // same name.
    if (!CLumProcess_BGR::Replace(rotation, source, out)) return nullptr;
    // RGB input is marked 0 whatever value the frame carries; for YUV input the frame's value is
    // passed on.
    const int32_t range = IsRgbFormat(format) ? 0 : GetFrameInt_27A82BF8(frame);
    com_ptr<IContainer> result = NewResultFrame(frame, buffer.get(), kFormatI420, range, w, h,
                                                OrreryRect{0, 0, static_cast<int32_t>(w), static_cast<int32_t>(h)});
    if (!result) return nullptr;
    // Works as in the algorithm 19 replacer, with UpdateFaceList as the transform; if it fails,
    // the picture is dropped.
    if (!RemapFaceBlock(result.get(), [this](const uint8_t* in, uint8_t* to) { return UpdateFaceList(in, to); })) {
        return nullptr;
    }
    result->LockStore();
    return result;
}

// ---- slots

ErrorCode CreateVideoBackgroundReplacer(bool black_until_ready, IKplUnknown** out) {
    // The iid is fixed here, so the pointer stored in `out` is an IVideoBackgroundReplacer; the
    // Make function below leaves the choice to its caller.
    return CreateBackgroundElement<CVideoBackgroundReplacer>(IID_IVideoBackgroundReplacer,
                                                             reinterpret_cast<void**>(out), black_until_ready);
}

ErrorCode CreateVideoBackgroundReplacer_LUM(int32_t background_mode, const void* image, int32_t bytes,
                                            float frames_per_second, bool black_until_ready, IKplUnknown** out) {
    return CreateBackgroundElement<CVideoBackgroundReplacer_LUM>(IID_IVideoBackgroundReplacer,
                                                                 reinterpret_cast<void**>(out), background_mode,
                                                                 image, bytes, frames_per_second, black_until_ready);
}

ErrorCode MakeVideoBackgroundReplacer(const CreateArgs& args, const IID& iid, void** out) {
    // The slot's first integer is the black-until-ready flag; any nonzero value counts as true.
    return CreateBackgroundElement<CVideoBackgroundReplacer>(iid, out, args.ints[0] != 0);
}

ErrorCode MakeVideoBackgroundReplacerLum(const CreateArgs& args, const IID& iid, void** out) {
    // The slot's integers are, in order, the background mode, the byte count of the image in
    // `data`, and the black-until-ready flag; the first float is the frame rate. Init checks the
    // mode and the count, so they pass through unchecked.
    return CreateBackgroundElement<CVideoBackgroundReplacer_LUM>(iid, out, args.ints[0], args.data, args.ints[1],
                                                                 args.floats[0], args.ints[2] != 0);
}

}  // namespace Orrery
