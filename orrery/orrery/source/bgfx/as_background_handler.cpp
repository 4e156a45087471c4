/*
 * Places the camera picture into a region of a shared application picture. ReceiveASData keeps a
 * converted copy of the latest shared picture and passes the frame on, while ReceiveCamera has the
 * current engine composite the camera against that copy and delivers the result, or the untouched
 * camera frame when a precondition or step fails. Two engines do the work behind one base class:
 * one extracts by key colour, the other segments. A shared picture must have arrived before
 * SetRegion can succeed, and the key colour engine also waits for a first SetKeyColor. Region,
 * key, engine and kept picture are shared between these calls under state_lock_.
 */
#include "orrery/orrery/source/bgfx/as_background_handler.h"

#include <cstring>
#include <new>

#include "orrery/orrery/source/bgfx/as_background_records.h"
#include "orrery/orrery/source/bgfx/background_slots.h"
#include "orrery/orrery/source/bgfx/result_frame.h"
#include "orrery/orrery/source/core/frame_attributes.h"
#include "orrery/orrery/source/core/frame_checks.h"
#include "orrery/orrery/source/core/frame_keys.h"
#include "orrery/orrery/source/elements/lum_process_bgr.h"
#include "orrery/orrery/source/elements/region_planes.h"
#include "orrery/orrery/source/vproc/video_background_extract_process.h"

namespace Orrery {

namespace {

constexpr uint32_t kAlignment = 64;

// The composite: every item of the camera frame (the deliver adaptor's flag
// too), the picture, format 1, the camera's colour range, the size, the
// rectangle and the mask record; locked.
com_ptr<IContainer> CompositeFrame(IContainer* camera, IMemoryBuffer* picture, uint32_t width, uint32_t height,
                                   const OrreryRect& rect, IMemoryBuffer* mask) {
    com_ptr<IContainer> out;
    // The camera's items are copied first so that the setters below replace its picture, size and
    // rectangle; copying afterwards would bring the old values back.
    if (Failed(CreateContainer(out.put())) || !out || Failed(camera->CopyAllItemsTo(out.get()))) return nullptr;
    const OrrerySize size{static_cast<int32_t>(width), static_cast<int32_t>(height)};
    if (!SetFrameBuffer(out.get(), picture) || !SetFrameFormat(out.get(), kFormatI420) ||
        !SetFrameInt_27A82BF8(out.get(), GetFrameInt_27A82BF8(camera)) || !SetFrameSize(out.get(), &size) ||
        !SetFrameRect(out.get(), &rect) || !SetAttributeBuffer(out.get(), key::mask_record, mask)) {
        return nullptr;
    }
    // Locking comes last, once the setters above have written their values.
    out->LockStore();
    return out;
}

}  // namespace

// ------------------------------------------------------------------ engines

class CVirtualASBackgroundHandler::Engine {
public:
    virtual ~Engine() = default;

    // The engine's key (extraction only); true when there is nothing to do.
    virtual bool ApplyKey(IContainer*, const BackgroundColorKey*) { return true; }
    // The AS picture becomes the engine's background, once per sequence number.
    bool SetBackgroundFromAS(IContainer* as) {
        const int32_t sequence = GetASFrameInt_EFBF65FB(as);
        // The flag is needed besides the number, because as_sequence_ starts at 0 and a first
        // picture numbered 0 would otherwise look already loaded.
        if (background_set_ && sequence == as_sequence_) return true;
        AsI420Region r;
        // A failure leaves the recorded number and size as they were, so the next camera frame
        // tries again.
        if (!AddressAsI420(as, &r) || !SetBackgroundPicture(r)) return false;
        as_sequence_ = sequence;
        as_size_[0] = r.size[0];
        as_size_[1] = r.size[1];
        background_set_ = true;
        return true;
    }
    // The composite of a camera frame for the region, or null.
    virtual com_ptr<IContainer> Process(IContainer* camera, const OrreryRect& region, IMemoryBufferAllocator* pictures,
                                        IMemoryBufferAllocator* masks) = 0;

protected:
    virtual bool SetBackgroundPicture(const AsI420Region& r) = 0;

    // Number and size of the loaded background, meaningful once background_set_ is true; both
    // engines pass them on with each composite they compute.
    int32_t as_sequence_ = 0;
    uint32_t as_size_[2] = {0, 0};
    bool background_set_ = false;
};

// Engine 0: the background extraction (algorithm 14) with a key colour.
class CVirtualASBackgroundHandler::CBackgroundExtractApi final : public CVirtualASBackgroundHandler::Engine,
                                                                 private CVideoProcess {
public:
    ~CBackgroundExtractApi() override { ReleaseAlgorithm(); }

    // A given key is used as it stands; a null key asks for a colour detected in this frame.
    // SetMode runs only when the request differs from the one in effect, so it is not repeated for
    // every camera frame.
    bool ApplyKey(IContainer* frame, const BackgroundColorKey* key) override {
        BackgroundColorKey chosen;
        if (applied_) {
            // An applied setting without a stored key means a detected colour is in use. It is
            // kept, so detection is not run again until an explicit key has come between or the
            // engine is replaced.
            if (key == nullptr && !applied_key_) return true;
            if (key != nullptr && applied_key_ && std::memcmp(key, applied_key_.get(), sizeof(*key)) == 0) {
                return true;
            }
        }
        if (key != nullptr) {
            chosen = *key;
        } else if (!Detect(frame, &chosen)) {
            // Without a detected colour nothing is marked as applied, so ReceiveCamera passes this
            // frame through and detection is tried on the next one.
            return false;
        }
        CVideoBackgroundExtractProcess extraction(*this);
        if (!extraction.SetMode(chosen.settings, chosen.colour)) return false;
        if (key != nullptr) {
            if (!applied_key_) applied_key_.reset(new (std::nothrow) BackgroundColorKey());
            if (!applied_key_) return false;
            *applied_key_ = *key;
        } else {
            // Dropping the stored key records that the colour now in effect was detected, which
            // the test at the top reads.
            applied_key_.reset();
        }
        applied_ = true;
        return true;
    }

    com_ptr<IContainer> Process(IContainer* camera, const OrreryRect& region, IMemoryBufferAllocator* pictures,
                                IMemoryBufferAllocator* masks) override {
        CameraPicture picture;
        OrreryRect rect;
        int32_t degrees = 0;
        if (!CameraOfFrame(camera, &picture, &rect, &degrees)) return nullptr;
        const auto w = static_cast<uint32_t>(rect.width), h = static_cast<uint32_t>(rect.height);
        com_ptr<IMemoryBuffer> buffer, mask;
        I420Layout layout;
        uint8_t* record = nullptr;
        // The picture may be padded beyond w by h, while the mask record holds exactly one byte
        // per visible pixel after its header. For 640 by 360 that is 230400 bytes plus
        // maskrec::kHeader. The 64-bit product keeps large sizes from wrapping.
        if (!AllocPaddedI420(pictures, w, h, &buffer, &layout) ||
            !AllocExactBuffer(masks, uint64_t{w} * h + maskrec::kHeader, &mask, &record)) {
            return nullptr;
        }
        CVideoBackgroundExtractProcess extraction(*this);
        CVideoBackgroundExtractProcess::Output out;
        out.y = layout.y;
        out.u = layout.u;
        out.v = layout.v;
        out.stride_y = layout.stride_y;
        out.stride_uv = layout.stride_uv;
        const int32_t exchange[4] = {region.x, region.y, region.width, region.height};
        if (!extraction.RunMasked(degrees, picture, exchange, as_sequence_, as_size_, out, layout.height, record)) {
            return nullptr;
        }
        // The frame size is that of the padded buffer, while the rectangle marks the visible part
        // at its top left, so a reader must go by the rectangle to leave the padding out.
        return CompositeFrame(camera, buffer.get(), layout.width, layout.height,
                              OrreryRect{0, 0, rect.width, rect.height}, mask.get());
    }

private:
    // The result must be exactly err::ok; another success code counts as no colour found, and the
    // key is then not used.
    static bool Detect(IContainer* frame, BackgroundColorKey* key) {
        com_ptr<IVideoBackgroundExtractHelper> helper;
        return Succeeded(CreateVideoBackgroundExtractHelper(helper.put())) && helper &&
               helper->DetectKeyColor(frame, key) == err::ok;
    }
    bool SetBackgroundPicture(const AsI420Region& r) override {
        CVideoBackgroundExtractProcess extraction(*this);
        const uint8_t* d = r.data;
        return extraction.SetMask(d + r.offset_y, d + r.offset_u, d + r.offset_v, r.stride_y, r.stride_uv, r.size[0],
                                  r.size[1]);
    }

    // True once a SetMode has succeeded. Together with applied_key_ it tells three states apart:
    // nothing applied, a detected colour, and an explicit key.
    bool applied_ = false;
    std::unique_ptr<BackgroundColorKey> applied_key_;
};

// Engine 1: the media-AI module's segmentation.
class CVirtualASBackgroundHandler::CBackgroundReplace_LUM_Api final : public CVirtualASBackgroundHandler::Engine,
                                                                      private CLumProcess_BGR {
public:
    ~CBackgroundReplace_LUM_Api() override { ReleaseProcessor(); }

    // A count of zero or less is passed on as no image at all, which also keeps a negative count
    // from turning into a huge unsigned size.
    bool Configure(int32_t mode, const void* bytes, int32_t count) {
        return SetBackground(mode, count > 0 ? bytes : nullptr, count > 0 ? static_cast<uint32_t>(count) : 0);
    }

    com_ptr<IContainer> Process(IContainer* camera, const OrreryRect& region, IMemoryBufferAllocator* pictures,
                                IMemoryBufferAllocator* masks) override {
        RegionPlanes planes;
        OrreryRect rect;
        if (!FindFrameRegionPlanes(camera, &planes, &rect)) return nullptr;
        // I420 chroma has half the width and height, so odd sizes are rounded down: 641 by 361
        // becomes 640 by 360. A region one pixel wide becomes 0 and is refused below.
        const int32_t w = rect.width & ~1, h = rect.height & ~1;
        if (w <= 0 || h <= 0) return nullptr;
        LumImageBlock source;
        if (!LumPictureOfRegion(planes, w, h, &source)) return nullptr;
        const int32_t r = GetFrameRotationValue(camera);
        // A rotation other than 90, 180 or 270 is treated as none.
        const int32_t degrees = r == 90 || r == 180 || r == 270 ? r : 0;
        const uint64_t pixels = uint64_t(w) * uint64_t(h);
        com_ptr<IMemoryBuffer> buffer, mask;
        uint8_t* data = nullptr;
        uint8_t* record = nullptr;
        // The planes lie back to back without padding. For 640 by 360, pixels is 230400 and the
        // buffer 345600 bytes: Y at 0, U at 230400, V at 288000, with a chroma stride of 320.
        if (!AllocExactBuffer(pictures, pixels * 3 / 2, &buffer, &data) ||
            !AllocExactBuffer(masks, pixels + maskrec::kHeader, &mask, &record)) {
            return nullptr;
        }
        LumOutput out;
        out.y = data;
        out.u = data + pixels;
        out.v = data + pixels * 5 / 4;
        out.y_stride = w;
        out.chroma_stride = w / 2;
        const int32_t size[2] = {w, h};
        const int32_t exchange[4] = {region.x, region.y, region.width, region.height};
        const int32_t pair[2] = {static_cast<int32_t>(as_size_[0]), static_cast<int32_t>(as_size_[1])};
        if (!Segment(degrees, source, size, exchange, as_sequence_, pair, out, record)) return nullptr;
        return CompositeFrame(camera, buffer.get(), static_cast<uint32_t>(w), static_cast<uint32_t>(h),
                              OrreryRect{0, 0, w, h}, mask.get());
    }

private:
    bool SetBackgroundPicture(const AsI420Region& r) override {
        const uint8_t* d = r.data;
        return SetBackgroundPicture_I420(d + r.offset_y, d + r.offset_u, d + r.offset_v, r.stride_y, r.stride_uv,
                                         static_cast<int32_t>(r.size[0]), static_cast<int32_t>(r.size[1]));
    }
};

// ------------------------------------------------------------------ handler

CVirtualASBackgroundHandler::CVirtualASBackgroundHandler()
    : converter_("CVirtualASBackgroundHandler::m_asFrameHelper", CAsFrameHelper::kConvertMode) {
    state_lock_.Init(0);
}

CVirtualASBackgroundHandler::~CVirtualASBackgroundHandler() {
    {
        // Taking the lock waits for a composite in progress, and clearing the flag makes a later
        // camera frame skip the engine before the members below are released.
        CAutoLock hold(state_lock_);
        has_region_ = false;
    }
    ReleaseAlgorithm();
    engine_.reset();
    picture_pool_.reset();
    mask_pool_.reset();
    key_.reset();
    converter_.Teardown();
    as_picture_.reset();
    as_out_.Disconnect();
    video_.Output().Disconnect();
}

// Kind 0 ignores the mode and the image, yet a mode above 2 still fails here. SetEngine differs:
// it accepts such a mode as a request to change nothing.
bool CVirtualASBackgroundHandler::Init(uint32_t engine_kind, uint32_t background_mode, const void* image_bytes,
                                       int32_t byte_count) {
    if (engine_kind > 1 || background_mode > 2) return false;
    CAutoLock hold(state_lock_);
    if (!MakeEngine(static_cast<int32_t>(engine_kind))) return false;
    if (engine_kind == 1) {
        return static_cast<CBackgroundReplace_LUM_Api*>(engine_.get())
            ->Configure(static_cast<int32_t>(background_mode), image_bytes, byte_count);
    }
    return true;
}

// The caller holds state_lock_. The old engine is freed before the new one is made, and the new
// one starts with no key and no background, so the next camera frame loads both again. The kind is
// recorded even if allocation fails, which is why SetEngine tests engine_ as well.
bool CVirtualASBackgroundHandler::MakeEngine(int32_t kind) {
    engine_.reset();
    engine_kind_ = kind;
    if (kind == 0) {
        engine_.reset(new (std::nothrow) CBackgroundExtractApi());
    } else {
        engine_.reset(new (std::nothrow) CBackgroundReplace_LUM_Api());
    }
    return engine_ != nullptr;
}

ErrorCode CVirtualASBackgroundHandler::QueryInterface(const IID& iid, void** out) {
    if (out == nullptr) return err::null_out;
    if (iid == IID_IVirtualASBackgroundHandler) return Answer(static_cast<IVirtualASBackgroundHandler*>(this), out);
    if (iid == IID_IASInput) return Answer(static_cast<IASInput*>(this), out);
    if (iid == IID_IASInputGuard) return Answer(static_cast<IASInputGuard*>(this), out);
    if (iid == IID_IASOutput) return Answer(static_cast<IASOutput*>(this), out);
    // The video interfaces are answered by the video_ member, because the handler itself
    // implements the shared picture's input and output.
    if (iid == IID_IVideoInput) return Answer(static_cast<IVideoInput*>(&video_), out);
    if (iid == IID_IVideoInputGuard) return Answer(static_cast<IVideoInputGuard*>(&video_), out);
    if (iid == IID_IVideoOutput) return Answer(static_cast<IVideoOutput*>(&video_), out);
    // Going through CKplUnknown picks one fixed base, so repeated queries for the identity give
    // the same pointer.
    if (iid == IID_IKplUnknown) return Answer(static_cast<IKplUnknown*>(static_cast<CKplUnknown*>(this)), out);
    *out = nullptr;
    return err::no_interface;
}

// Maps the caller's rectangle through the size of the shared picture held now and stores the
// result. A later picture of another size does not map it again; the caller has to call once more.
// On failure the earlier region stays in force.
ErrorCode CVirtualASBackgroundHandler::SetRegion(const OrreryRect* region) {
    if (region == nullptr) return err::invalid_argument;
    CAutoLock hold(state_lock_);
    if (!as_picture_) return err::failed;
    const OrreryRect valid = GetASFrameRect(as_picture_.get());
    if (valid.width <= 0 || valid.height <= 0) return err::failed;
    const uint32_t size[2] = {static_cast<uint32_t>(valid.width), static_cast<uint32_t>(valid.height)};
    const int32_t in[4] = {region->x, region->y, region->width, region->height};
    int32_t mapped[4] = {0, 0, 0, 0};
    if (!ComposeOp4(size, in, mapped)) return err::failed;
    region_ = OrreryRect{mapped[0], mapped[1], mapped[2], mapped[3]};
    has_region_ = true;
    return err::ok;
}

// Returns the mapped region, not the rectangle given to SetRegion. With no region set, the output
// is zeroed and the result is err::nothing.
ErrorCode CVirtualASBackgroundHandler::GetRegion(OrreryRect* region) {
    if (region == nullptr) return err::invalid_argument;
    CAutoLock hold(state_lock_);
    if (!has_region_) {
        *region = OrreryRect{0, 0, 0, 0};
        return err::nothing;
    }
    *region = region_;
    return err::ok;
}

ErrorCode CVirtualASBackgroundHandler::SetEngine(int32_t engine_kind, int32_t background_mode,
                                                 const void* image_bytes, int32_t byte_count) {
    if (engine_kind != 0 && engine_kind != 1) return err::invalid_argument;
    if (background_mode < 0 || background_mode > 2) return err::ok;
    CAutoLock hold(state_lock_);
    // A request for the running kind ends here, so a new mode or image does not reach an engine
    // that already exists.
    if (engine_kind == engine_kind_ && engine_) return err::ok;
    if (!MakeEngine(engine_kind)) return err::failed;
    if (engine_kind == 1 && !static_cast<CBackgroundReplace_LUM_Api*>(engine_.get())
                                 ->Configure(background_mode, image_bytes, byte_count)) {
        return err::failed;
    }
    return err::ok;
}

ErrorCode CVirtualASBackgroundHandler::SetKeyColor(const BackgroundColorKey* key) {
    CAutoLock hold(state_lock_);
    if (key != nullptr) {
        if (!key_) key_.reset(new (std::nothrow) BackgroundColorKey());
        if (!key_) return err::out_of_memory;
        *key_ = *key;
    } else {
        key_.reset();
    }
    // Set for a null key too: it separates a request for detection from never having been asked,
    // and in the latter case engine 0 does not composite.
    has_key_setting_ = true;
    return err::ok;
}

ErrorCode CVirtualASBackgroundHandler::ReceiveCursorData(IContainer* cursor) {
    if (cursor != nullptr) as_out_.DeliverCursor(cursor);
    return err::ok;
}

ErrorCode CVirtualASBackgroundHandler::ReceiveASData(IContainer* frame) {
    if (frame == nullptr) return err::ok;
    com_ptr<IContainer> prepared;
    // Conversion runs before the lock is taken, so camera frames are not held up by it. If it
    // fails, the previous picture stays in use for compositing.
    if (converter_.PrepareFrame(frame, prepared.put()) && prepared) {
        CAutoLock hold(state_lock_);
        as_picture_ = std::move(prepared);
    }
    com_ptr<IContainer> tagged;
    if (Succeeded(CreateContainer(tagged.put())) && tagged && Succeeded(frame->CopyAllItemsTo(tagged.get()))) {
        // The number comes from the same reader SetBackgroundFromAS uses for its sequence. It goes
        // into a copy, so the incoming frame stays unchanged, and it must be written before the
        // store is locked.
        tagged->SetInt32(key::as_mix_value, GetASFrameInt_EFBF65FB(frame));
        tagged->LockStore();
        as_out_.DeliverFrame(tagged.get());
    }
    return err::ok;
}

// Composites under the lock and delivers after releasing it, so a slow receiver does not block the
// setters or ReceiveASData.
ErrorCode CVirtualASBackgroundHandler::ReceiveCamera(IContainer* frame) {
    if (frame == nullptr || !IsValidVideoFrame(frame, 1)) return err::invalid_argument;
    com_ptr<IContainer> composite;
    {
        CAutoLock hold(state_lock_);
        if (has_region_ && as_picture_ && engine_) {
            // Engine 1 needs no key. Engine 0 needs SetKeyColor to have been called, and the key
            // must be applied to this frame before its background is loaded and Process runs.
            const bool keyed = engine_kind_ != 0 || (has_key_setting_ && engine_->ApplyKey(frame, key_.get()));
            if (keyed && engine_->SetBackgroundFromAS(as_picture_.get()) && EnsurePools()) {
                composite = engine_->Process(frame, region_, picture_pool_.get(), mask_pool_.get());
            }
        }
    }
    // The fallback to the original frame keeps the camera running when there is no region, shared
    // picture or engine, or when a step above failed.
    video_.Output().Deliver(composite ? composite.get() : frame);
    return err::ok;
}

// The pools are made at the first composite and then reused. If the second one fails, the first is
// kept and a later frame tries only the missing one.
bool CVirtualASBackgroundHandler::EnsurePools() {
    if (!picture_pool_ &&
        Failed(CRecyclableMemoryBufferAllocator::Create("CVirtualASBackgroundHandler::m_pAllocator", kAlignment,
                                                        picture_pool_.put()))) {
        return false;
    }
    if (!mask_pool_ &&
        Failed(CRecyclableMemoryBufferAllocator::Create("CVirtualASBackgroundHandler::m_pAllocatorAlpha", kAlignment,
                                                        mask_pool_.put()))) {
        return false;
    }
    return picture_pool_ && mask_pool_;
}

void CVirtualASBackgroundHandler::DropASPicture() {
    // Declared before the lock so that it is destroyed after it: the picture's last reference may
    // go here, and its release then runs outside state_lock_.
    com_ptr<IContainer> dropped;
    CAutoLock hold(state_lock_);
    dropped = std::move(as_picture_);
}

// Once the shared source is gone its last picture must not stay as background. The region is kept,
// so compositing resumes when a new picture arrives.
void CVirtualASBackgroundHandler::ASGuard::OnDisconnected() { owner_.DropASPicture(); }

ErrorCode CreateVirtualASBackgroundHandler(uint32_t engine_kind, uint32_t background_mode, const void* image_bytes,
                                           int32_t byte_count, IKplUnknown** out) {
    return CreateBackgroundElement<CVirtualASBackgroundHandler>(IID_IVirtualASBackgroundHandler,
                                                                reinterpret_cast<void**>(out), engine_kind,
                                                                background_mode, image_bytes, byte_count);
}

// Slot 54: ints[0] engine kind, ints[1] background mode, data the image
// bytes, ints[2] their count.
ErrorCode MakeVirtualASBackgroundHandler(const CreateArgs& args, const IID& iid, void** out) {
    // The casts to unsigned let Init's upper bounds catch negative values too: a kind of -1
    // becomes 4294967295 and is refused as greater than 1.
    return CreateBackgroundElement<CVirtualASBackgroundHandler>(
        iid, out, static_cast<uint32_t>(args.ints[0]), static_cast<uint32_t>(args.ints[1]), args.data,
        static_cast<int32_t>(args.ints[2]));
}

}  // namespace Orrery
