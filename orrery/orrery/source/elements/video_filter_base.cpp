/*
 * Turns configuration calls into queued commands and applies them, then the active filter and
 * effects, to passing frames. A public call checks its arguments, copies what it needs into a
 * command and returns; Receive later swaps the queue out, runs it through the Run methods and
 * passes the frame to Filter. The Run methods call the derived class's Op operations and record
 * the outcome in the filter state and effect slots, which decide whether a frame is processed.
 * Filter computes plane addresses for the frame's region and builds a new I420 frame, with alpha
 * if the source has it. If that fails, the incoming frame goes on instead.
 */
#include "orrery/orrery/source/elements/video_filter_base.h"

#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "compat/window/gdi/gdi.h"
#include "orrery/orrery/source/core/bitmap_frames.h"
#include "orrery/orrery/source/core/frame_attributes.h"
#include "orrery/orrery/source/core/frame_checks.h"
#include "orrery/orrery/source/core/frame_keys.h"

namespace Orrery {

namespace {

// Smallest face attribute that is passed on: 1004 bytes are accepted, while with 1003 Filter hands
// null to the operations.
constexpr uint32_t kFaceListBytes = 1004;

// Guards the index into effects_, which has three slots. It is checked before queueing, so the Run
// methods index without checking again.
bool IsEffectType(VideoEffectType type) { return type >= 0 && type < 3; }

// The copy lets the caller reuse its buffer once the configuration call returns. Null gives an
// empty vector whatever the size says, and the commands pass on the vector's size, not the
// original one.
std::vector<uint8_t> CopyOf(const uint8_t* data, uint32_t size) {
    return data != nullptr ? std::vector<uint8_t>(data, data + size) : std::vector<uint8_t>();
}

// Rows of 24-bit pixels are padded to four bytes.
int32_t Stride24(int32_t width) { return (width * 3 + 3) & ~3; }

}  // namespace

// ---------------------------------------------------------------- commands

class CVideoFilterBase::CCmd_SetFilter final : public CBaseCmd {
public:
    CCmd_SetFilter(CVideoFilterBase* owner, VideoFilterType type, int32_t param, const uint8_t* data, uint32_t size)
        : CBaseCmd(owner), type_(type), param_(param), data_(CopyOf(data, size)) {}
    bool Execute() override {
        return owner_->RunFilterSet(type_, param_, data_.data(), static_cast<uint32_t>(data_.size()));
    }

private:
    VideoFilterType type_;
    int32_t param_;
    std::vector<uint8_t> data_;
};

class CVideoFilterBase::CCmd_SetCustomizedFilter final : public CBaseCmd {
public:
    CCmd_SetCustomizedFilter(CVideoFilterBase* owner, int32_t param, std::vector<com_ptr<IContainer>> pictures)
        : CBaseCmd(owner), param_(param), pictures_(std::move(pictures)) {}
    bool Execute() override {
        // Borrowed pointers for the length of the call; pictures_ holds the references that keep
        // the frames alive.
        std::vector<IContainer*> raw;
        for (const auto& p : pictures_) raw.push_back(p.get());
        return owner_->RunCustomizedSet(param_, raw.data(), raw.size());
    }
    size_t Count() const { return pictures_.size(); }
    // Returns a borrowed pointer without a range check, so i must be below Count().
    IContainer* Picture(size_t i) const { return pictures_[i].get(); }

private:
    int32_t param_;
    std::vector<com_ptr<IContainer>> pictures_;
};

// Carries no type or param: what to remove is read from the owner's state when the command runs,
// so it also covers a filter set by a command queued just before it.
class CVideoFilterBase::CCmd_DelFilter final : public CBaseCmd {
public:
    using CBaseCmd::CBaseCmd;
    bool Execute() override { return owner_->RunFilterRemoval(); }
};

class CVideoFilterBase::CCmd_AddEffect final : public CBaseCmd {
public:
    CCmd_AddEffect(CVideoFilterBase* owner, VideoEffectType type, int32_t param, const uint8_t* data, uint32_t size,
                   uint8_t level, const OrreryColor& colour)
        : CBaseCmd(owner), type_(type), param_(param), data_(CopyOf(data, size)), level_(level), colour_(colour) {}
    bool Execute() override {
        return owner_->RunEffectAdd(type_, param_, data_.data(), static_cast<uint32_t>(data_.size()), level_, colour_);
    }

private:
    VideoEffectType type_;
    int32_t param_;
    std::vector<uint8_t> data_;
    uint8_t level_;
    OrreryColor colour_;
};

// Has no param, because RunEffectChange takes the one stored in the slot when the effect was
// added.
class CVideoFilterBase::CCmd_SetEffect final : public CBaseCmd {
public:
    CCmd_SetEffect(CVideoFilterBase* owner, VideoEffectType type, uint8_t level, const OrreryColor& colour)
        : CBaseCmd(owner), type_(type), level_(level), colour_(colour) {}
    bool Execute() override { return owner_->RunEffectChange(type_, level_, colour_); }

private:
    VideoEffectType type_;
    uint8_t level_;
    OrreryColor colour_;
};

class CVideoFilterBase::CCmd_DelEffect final : public CBaseCmd {
public:
    CCmd_DelEffect(CVideoFilterBase* owner, VideoEffectType type) : CBaseCmd(owner), type_(type) {}
    bool Execute() override { return owner_->RunEffectRemoval(type_); }

private:
    VideoEffectType type_;
};

// ---------------------------------------------------------------- element

CVideoFilterBase::CVideoFilterBase(const char* allocator_tag) : tag_(allocator_tag) { command_lock_.Init(0); }

CVideoFilterBase::~CVideoFilterBase() { ReleaseFilter(); }

// Resets the bookkeeping without calling any Op operation; the derived class releases its
// processing side afterwards. The filter state is cleared outside the command lock because it
// belongs to the delivering thread, so no frame may be in progress here.
void CVideoFilterBase::ReleaseFilter() {
    CVideoOutput::Disconnect();
    {
        CAutoLock hold(command_lock_);
        DeleteAllInList(pending_);
    }
    filter_active_ = false;
    filter_type_ = 0;
    filter_param_ = 0;
    for (Effect& e : effects_) e = Effect();
    allocator_.reset();
}

ErrorCode CVideoFilterBase::QueryInterface(const IID& iid, void** out) {
    if (out == nullptr) return err::null_out;
    // Several bases derive from IKplUnknown, so a direct cast would be ambiguous. Going through
    // CKplUnknown also gives the same pointer on each query, which COM-style identity comparison
    // relies on.
    if (iid == IID_IKplUnknown) return Answer(static_cast<IKplUnknown*>(static_cast<CKplUnknown*>(this)), out);
    if (iid == IID_IVideoFilter) return Answer(static_cast<IVideoFilter*>(this), out);
    if (iid == IID_IVideoInput) return Answer(static_cast<IVideoInput*>(this), out);
    if (iid == IID_IVideoInputGuard) return Answer(static_cast<IVideoInputGuard*>(this), out);
    if (iid == IID_IVideoOutput) return Answer(static_cast<IVideoOutput*>(this), out);
    *out = nullptr;
    return err::no_interface;
}

// The count can be out of date as soon as the lock is released, if another thread queues or a
// frame arrives.
size_t CVideoFilterBase::PendingCommands() {
    CAutoLock hold(command_lock_);
    return pending_.size();
}

// The queue takes over the raw pointer. The command is later swapped out and run by Receive, or
// deleted unrun by ReleaseFilter.
void CVideoFilterBase::Queue(ICmd* command) {
    CAutoLock hold(command_lock_);
    pending_.push_back(command);
}

bool CVideoFilterBase::SetFilter(VideoFilterType type, int32_t param, const uint8_t* data, uint32_t size) {
    auto* command = new (std::nothrow) CCmd_SetFilter(this, type, param, data, size);
    if (command == nullptr) return false;
    Queue(command);
    return true;
}

// bitmaps is an array of count GDI handles. The queued command carries the frames made from them,
// not the handles. If one conversion fails, the com_ptrs release the frames made so far and the
// current filter stays as it was.
ErrorCode CVideoFilterBase::SetCustomizedFilter(int32_t param, const void* bitmaps, uint32_t count) {
    com_ptr<IMemoryBufferAllocator> allocator;
    if (CMemoryBufferAllocator::Create(64, allocator.put()) != err::ok) return err::failed;
    const auto* handles = static_cast<const compat::win::gdi::hbitmap*>(bitmaps);
    std::vector<com_ptr<IContainer>> pictures;
    for (uint32_t i = 0; i < count; ++i) {
        com_ptr<IContainer> frame;
        if (!CreateVideoFrameFromImage(handles[i], allocator.get(), frame.put()) || !frame) return err::failed;
        pictures.push_back(std::move(frame));
    }
    auto* command = new (std::nothrow) CCmd_SetCustomizedFilter(this, param, std::move(pictures));
    if (command == nullptr) return err::failed;
    Queue(command);
    return err::ok;
}

// The meaning of size depends on the type: with type 1, size 2 is two bytes of data, with type 3
// it is two bitmap handles. Success means queued; a failure when the command runs is not reported
// to this caller.
ErrorCode CVideoFilterBase::SetFilter(const VideoFilterDesc* desc) {
    if (desc == nullptr) return err::invalid_argument;
    if (desc->type >= 0 && desc->type < kVideoFilterCustomized) {
        if (desc->data == nullptr || desc->size == 0) return err::failed;
        return SetFilter(desc->type, desc->param, static_cast<const uint8_t*>(desc->data), desc->size) ? err::ok
                                                                                                       : err::failed;
    }
    if (desc->type == kVideoFilterCustomized) {
        if (desc->data == nullptr || desc->size == 0) return err::failed;
        return SetCustomizedFilter(desc->param, desc->data, desc->size);
    }
    return err::invalid_argument;
}

ErrorCode CVideoFilterBase::DelFilter() {
    auto* command = new (std::nothrow) CCmd_DelFilter(this);
    if (command == nullptr) return err::failed;
    Queue(command);
    return err::ok;
}

ErrorCode CVideoFilterBase::AddEffect(VideoEffectType type, int32_t param, const uint8_t* data, uint32_t size,
                                      uint8_t level, const OrreryColor& colour) {
    // Null data and size 0 must be refused here, because OpEffectData reads that pair as switching
    // the effect off.
    if (!IsEffectType(type) || data == nullptr || size == 0) return err::invalid_argument;
    auto* command = new (std::nothrow) CCmd_AddEffect(this, type, param, data, size, level, colour);
    if (command == nullptr) return err::failed;
    Queue(command);
    return err::ok;
}

// Whether the slot is active is not checked here: that state belongs to the delivering thread, and
// the matching AddEffect may still be waiting in the queue. RunEffectChange checks it.
ErrorCode CVideoFilterBase::SetEffect(VideoEffectType type, uint8_t level, const OrreryColor& colour) {
    if (!IsEffectType(type)) return err::invalid_argument;
    auto* command = new (std::nothrow) CCmd_SetEffect(this, type, level, colour);
    if (command == nullptr) return err::failed;
    Queue(command);
    return err::ok;
}

ErrorCode CVideoFilterBase::DelEffect(VideoEffectType type) {
    if (!IsEffectType(type)) return err::invalid_argument;
    auto* command = new (std::nothrow) CCmd_DelEffect(this, type);
    if (command == nullptr) return err::failed;
    Queue(command);
    return err::ok;
}

// ------------------------------------------------------- command execution

bool CVideoFilterBase::RunFilterRemoval() {
    // With no active filter this succeeds without doing anything, so setting a first filter and
    // deleting twice both work.
    if (filter_active_) {
        const bool off = filter_type_ == kVideoFilterCustomized ? OpSetCustomizedFlag(filter_param_, 0)
                                                                 : OpDisableFilter(filter_type_, filter_param_);
        // Returning before the state changes keeps the filter marked active with its type and
        // param, so a later command can try the removal again.
        if (!off) return false;
    }
    // filter_type_ and filter_param_ keep their old values; they count just while filter_active_
    // is true.
    filter_active_ = false;
    return true;
}

bool CVideoFilterBase::RunFilterSet(VideoFilterType type, int32_t param, const uint8_t* data, uint32_t size) {
    // The old filter goes first, since one type and param are all that is remembered for a later
    // removal. If enabling then fails, the old filter is already off and none is active.
    if (!RunFilterRemoval() || !OpEnableFilter(type, param, data, size)) return false;
    filter_active_ = true;
    filter_type_ = type;
    filter_param_ = param;
    return true;
}

// Removes the current filter, hands over the pictures one by one and raises the flag last. A
// failure on the way returns with filter_active_ still false, so the customized filter does not
// count as active until the whole set is accepted.
bool CVideoFilterBase::RunCustomizedSet(int32_t param, IContainer* const* pictures, size_t count) {
    if (!RunFilterRemoval()) return false;
    for (size_t i = 0; i < count; ++i) {
        IContainer* picture = pictures[i];
        const int32_t format = GetFrameFormatValue(picture);
        const OrrerySize size = GetFrameSize(picture);
        const OrreryRect rect = GetFrameRect(picture);
        const uint8_t* data = GetFrameData(picture);
        if (data == nullptr) return false;
        int32_t stride = 0, bytes_per_pixel = 4;
        if (format == kFormatRGB24) {
            // Padding matters for the offset below: a width of 5 gives 15 bytes of pixels but a
            // stride of (15 + 3) & ~3 = 16.
            stride = Stride24(size.width);
            bytes_per_pixel = 3;
        } else if (format == kFormatRGBA32 || format == kFormatBGRA32) {
            stride = size.width * 4;
        } else {
            return false;
        }
        // The stride comes from the full picture and the passed width and height from the
        // rectangle. For RGB24 of width 5 and a rectangle at (1, 2), the offset is 2 * 16 + 1 * 3
        // = 35 bytes. The 64-bit casts keep large products from overflowing.
        const uint8_t* corner = data + static_cast<int64_t>(rect.y) * stride + static_cast<int64_t>(rect.x) * bytes_per_pixel;
        if (!OpSetPicture(format, param, corner, stride, rect.width, rect.height)) return false;
    }
    if (!OpSetCustomizedFlag(param, 1)) return false;
    filter_active_ = true;
    filter_type_ = kVideoFilterCustomized;
    filter_param_ = param;
    return true;
}

bool CVideoFilterBase::RunEffectRemoval(VideoEffectType type) {
    Effect& slot = effects_[type];
    // Uses the param the effect was added with, not that of a replacing effect. On failure the
    // slot stays active and unchanged.
    if (slot.active && !OpEffectData(type, slot.param, nullptr, 0)) return false;
    slot = Effect();
    return true;
}

bool CVideoFilterBase::RunEffectAdd(VideoEffectType type, int32_t param, const uint8_t* data, uint32_t size,
                                   uint8_t level, const OrreryColor& colour) {
    // The removal has already cleared the slot, so a failure from here on leaves it inactive. It
    // is filled in after both the data and the colour are accepted.
    if (!RunEffectRemoval(type) || !OpEffectData(type, param, data, size)) return false;
    const uint8_t rgb[3] = {colour.r, colour.g, colour.b};
    if (!OpEffectColor(type, param, level, rgb)) return false;
    Effect& slot = effects_[type];
    slot.active = true;
    slot.param = param;
    slot.level = level;
    slot.colour = colour;
    return true;
}

// Changes level and colour of a running effect without sending its data again. An inactive slot
// has no param to address, so it fails; if the operation fails, the slot keeps its old values.
bool CVideoFilterBase::RunEffectChange(VideoEffectType type, uint8_t level, const OrreryColor& colour) {
    Effect& slot = effects_[type];
    if (!slot.active) return false;
    const uint8_t rgb[3] = {colour.r, colour.g, colour.b};
    if (!OpEffectColor(type, slot.param, level, rgb)) return false;
    slot.level = level;
    slot.colour = colour;
    return true;
}

// ---------------------------------------------------------------- frames

bool CVideoFilterBase::AnythingActive() const {
    if (filter_active_) return true;
    for (const Effect& e : effects_) {
        if (e.active) return true;
    }
    return false;
}

void CVideoFilterBase::Deliver(IContainer* frame) {
    // This is the output's lock, not the command lock, and it is held through the downstream
    // Receive so that reading input_ and calling it happen under one hold. Without a connected
    // input the frame is dropped.
    CAutoLock hold(CVideoOutput::lock_);
    if (input_ != nullptr) input_->Receive(frame);
}

ErrorCode CVideoFilterBase::Receive(IContainer* frame) {
    if (!IsValidVideoFrame(frame, static_cast<int32_t>(FrameMode::memory))) return err::invalid_argument;
    CmdList commands;
    {
        CAutoLock hold(command_lock_);
        // Swapping takes the whole queue at once, so configuration threads wait just for the swap
        // and not for the commands. What they queue from now on applies from the next frame.
        commands.swap(pending_);
    }
    // Runs before AnythingActive is asked, so a filter queued before this frame already affects
    // it, and one deleted no longer does.
    RunAllInList(commands);
    com_ptr<IContainer> filtered;
    if (AnythingActive()) filtered = Filter(frame);
    Deliver(filtered ? filtered.get() : frame);
    return err::ok;
}

bool CVideoFilterBase::Allocate(uint32_t bytes, com_ptr<IMemoryBuffer>& out, uint8_t** data) {
    // The pool is created with the first frame that needs a buffer and then kept until
    // ReleaseFilter, so an element that never filters has none.
    if (!allocator_ && CRecyclableMemoryBufferAllocator::Create(tag_, 64, allocator_.put()) != err::ok) return false;
    if (Failed(allocator_->Alloc(bytes, out.put())) || !out || Failed(out->GetData(data)) || *data == nullptr) {
        return false;
    }
    return !Failed(out->SetLength(bytes));
}

com_ptr<IContainer> CVideoFilterBase::Filter(IContainer* frame) {
    const int32_t format = GetFrameFormatValue(frame);
    const OrrerySize size = GetFrameSize(frame);
    const OrreryRect rect = GetFrameRect(frame);
    const int32_t degrees = GetFrameRotationValue(frame);
    // Other angles are not passed to the operations; null makes Receive deliver the frame
    // unfiltered.
    if (degrees != 0 && degrees != 90 && degrees != 180 && degrees != 270) return nullptr;
    uint8_t* data = GetFrameData(frame);
    if (data == nullptr || rect.width <= 0 || rect.height <= 0) return nullptr;
    // A face list shorter than a whole list is not handed on.
    const uint8_t* faces = GetAttributeBufferLength(frame, key::video_faces) >= kFaceListBytes
                               ? GetAttributeBufferData(frame, key::video_faces)
                               : nullptr;
    const int64_t W = size.width, H = size.height, x = rect.x, y = rect.y;
    const uint32_t w = static_cast<uint32_t>(rect.width), h = static_cast<uint32_t>(rect.height);
    const uint64_t area = uint64_t{w} * h;
    const bool alpha = format == kFormatI420A;
    // I420 takes one and a half bytes per pixel and the alpha plane one more. A 640 by 480 region
    // has an area of 307200, so it needs 460800 bytes, or 768000 with alpha.
    const uint64_t bytes = alpha ? area * 5 / 2 : area * 3 / 2;
    if (bytes > UINT32_MAX) return nullptr;

    const uint8_t *p0 = nullptr, *p1 = nullptr, *p2 = nullptr;
    int32_t s0 = 0, s1 = 0;
    switch (format) {
        case kFormatI420:
        case kFormatYV12:
        case kFormatI420A: {
            // Chroma is halved both ways. With a 640 by 480 frame and a region at (10, 4), this is
            // 2 * 320 + 5 = 645, while the Y offset is 4 * 640 + 10 = 2570. The second chroma
            // plane starts 76800 bytes after the first.
            const int64_t chroma_corner = (y / 2) * (W / 2) + x / 2;
            const uint8_t* first = data + W * H + chroma_corner;
            const uint8_t* second = data + W * H + (W / 2) * (H / 2) + chroma_corner;
            p0 = data + y * W + x;
            // YV12 stores V before U. Swapping here gives the operations U in p1 and V in p2 for
            // all three planar formats.
            p1 = format == kFormatYV12 ? second : first;
            p2 = format == kFormatYV12 ? first : second;
            s0 = static_cast<int32_t>(W);
            s1 = static_cast<int32_t>(W / 2);
            break;
        }
        case kFormatYUY2:
        case kFormatUYVY:
            p0 = p1 = p2 = data + y * 2 * W + x * 2;
            s0 = s1 = static_cast<int32_t>(2 * W);
            break;
        case kFormatBGR24:
        case kFormatRGB24:
            s0 = s1 = Stride24(size.width);
            p0 = p1 = p2 = data + y * s0 + x * 3;
            break;
        case kFormatBGR24BottomUp:
        case kFormatRGB24BottomUp: {
            const int32_t stride = Stride24(size.width);
            // Rows are stored from the bottom up, so picture row y is stored row H - 1 - y: with H
            // = 480, row 10 is stored row 469. The negative stride then leads down the picture.
            p0 = p1 = p2 = data + (H - 1 - y) * stride + x * 3;
            s0 = s1 = -stride;
            break;
        }
        case kFormatBGRA32:
            p0 = p1 = p2 = data + y * 4 * W + x * 4;
            s0 = s1 = static_cast<int32_t>(4 * W);
            break;
        case kFormatNV12:
        case kFormatNV21:
            p0 = data + y * W + x;
            // U and V alternate byte by byte, so x is rounded down to even to start on a whole
            // pair: 7 becomes 6. A chroma row is W bytes long, hence y / 2 times the full W.
            p1 = p2 = data + W * H + (y / 2) * W + (x & ~int64_t{1});
            s0 = s1 = static_cast<int32_t>(W);
            break;
        default:
            return nullptr;  // RGBA32 and the rest pass unfiltered
    }

    com_ptr<IMemoryBuffer> buffer;
    uint8_t* out = nullptr;
    if (!Allocate(static_cast<uint32_t>(bytes), buffer, &out)) return nullptr;
    uint8_t* dst_y = out;
    // The planes lie back to back without row padding. For 640 by 480, U starts at 307200, V at
    // 384000 and alpha, if present, at 460800.
    uint8_t* dst_u = out + area;
    uint8_t* dst_v = dst_u + area / 4;
    const auto dsy = static_cast<int32_t>(w), dsuv = static_cast<int32_t>(w / 2);
    bool made = false;
    if (alpha) {
        // The source alpha plane follows the full frame's Y, U and V and has the layout of Y, so
        // the region's offset is the same as for p0.
        const uint8_t* src_alpha = data + W * H * 3 / 2 + y * W + x;
        made = OpApplyAlpha(faces, degrees, p0, p1, p2, src_alpha, s0, s1, w, h, dst_y, dst_u, dst_v,
                            out + area * 3 / 2, dsy, dsuv);
    } else {
        made = OpApply(faces, degrees, format, p0, p1, p2, s0, s1, w, h, dst_y, dst_u, dst_v, dsy, dsuv);
    }
    if (!made) return nullptr;

    auto* container = new (std::nothrow) CContainer();
    if (container == nullptr) return nullptr;
    com_ptr<IContainer> result(container);
    const OrrerySize out_size{rect.width, rect.height};
    // The source's items are copied first so that the new buffer, format and size replace the
    // copied ones. In the other order the result would describe the source picture again.
    if (Failed(frame->CopyAllItemsTo(container)) || !SetFrameBuffer(container, buffer.get()) ||
        !SetFrameFormat(container, alpha ? kFormatI420A : kFormatI420) || !SetFrameSize(container, &out_size)) {
        return nullptr;
    }
    // The result holds just the region, starting at its own top left. With the copied rectangle
    // left in, a reader would apply the region's offset a second time.
    container->DeleteItem(key::video_rect);
    container->LockStore();
    return result;
}

}  // namespace Orrery
