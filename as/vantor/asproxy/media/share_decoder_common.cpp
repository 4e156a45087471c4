/*
 * Lends pool buffers to the codec and keeps them in a map by data address, so that a pointer
 * coming back from the codec can be traced to its buffer. Separately, it judges from a short
 * history of frame numbers whether a frame's reference was decoded, fills the codec's input and
 * output descriptors, and wraps a decoded picture with its attributes in a container. Create must
 * succeed before Alloc can lend anything. The picture memory takes its own lock in each call,
 * while the reference list has none and relies on its owner's.
 */
#include "as/vantor/asproxy/media/share_decoder_common.h"

#include <cstdio>
#include <cstring>

#include "orrery/orrery/source/com_ptr.h"
#include "orrery/orrery/source/core/frame_attributes.h"

namespace Orrery {

// ---------------------------------------------------------------------------
// Picture memory

SharePictureMemory::~SharePictureMemory() { Destroy(); }

// A second call keeps the existing allocator, ignores the new tag and still answers true.
bool SharePictureMemory::Create(const char* tag) {
    CAutoLock hold(lock_);
    if (allocator_ != nullptr) return true;
    IMemoryBufferAllocator* made = nullptr;
    if (Failed(CRecyclableMemoryBufferAllocator::Create(tag, 32, &made)) || made == nullptr) return false;
    allocator_ = made;
    return true;
}

// Drops the one reference each map entry owns, whatever its use count. A codec Release that comes
// later finds no entry and does nothing, and a buffer handed out by TakeOutput lives on through
// the caller's own reference.
void SharePictureMemory::Destroy() {
    CAutoLock hold(lock_);
    for (auto& [data, lent] : lent_) lent.buffer->Release();
    lent_.clear();
    if (allocator_ != nullptr) allocator_->Release();
    allocator_ = nullptr;
}

// The map entry owns a single buffer reference; further codec uses only raise the entry's count,
// not the buffer's.
ns_util::rvcResult SharePictureMemory::Alloc(void** data, int32_t* flag, int32_t size) {
    if (flag != nullptr) *flag = 0;
    if (data == nullptr || size <= 0) return sharedec::kAllocFailed;
    CAutoLock hold(lock_);
    if (allocator_ == nullptr) return sharedec::kAllocFailed;
    com_ptr<IMemoryBuffer> buffer;
    if (Failed(allocator_->Alloc(static_cast<uint32_t>(size), buffer.put())) || !buffer) return sharedec::kAllocFailed;
    uint8_t* address = nullptr;
    if (Failed(buffer->GetData(&address)) || address == nullptr) return sharedec::kAllocFailed;
    if (Failed(buffer->SetLength(static_cast<uint32_t>(size)))) return sharedec::kAllocFailed;
    auto [it, inserted] = lent_.try_emplace(address, Lent{});
    // An address that is already lent keeps its entry, and the new buffer is released when the
    // com_ptr goes out of scope.
    if (!inserted) return sharedec::kAllocFailed;
    // Ownership moves to the map only here, after the last step that can fail, so every earlier
    // return lets the com_ptr release the buffer.
    it->second.buffer = buffer.detach();
    it->second.uses = 1;
    *data = address;
    return 0;
}

// An unknown pointer is ignored and still answered with 0, as in Release.
ns_util::rvcResult SharePictureMemory::AddRef(void* data) {
    CAutoLock hold(lock_);
    const auto found = lent_.find(data);
    if (found != lent_.end()) ++found->second.uses;
    return 0;
}

ns_util::rvcResult SharePictureMemory::Release(void* data) {
    CAutoLock hold(lock_);
    const auto found = lent_.find(data);
    // The count drops inside the condition, and only for a pointer that was found.
    if (found != lent_.end() && --found->second.uses == 0) {
        found->second.buffer->Release();
        lent_.erase(found);
    }
    return 0;
}

bool SharePictureMemory::TakeOutput(const void* data, IMemoryBuffer** out) {
    CAutoLock hold(lock_);
    const auto found = lent_.find(data);
    if (found == lent_.end()) return false;
    IMemoryBuffer* buffer = found->second.buffer;
    // The caller's reference is added before the map's can be dropped, so the buffer survives its
    // last codec use. With one use the entry disappears and the caller's reference remains; with
    // two the entry stays with one.
    buffer->AddRef();
    if (--found->second.uses == 0) {
        buffer->Release();
        lent_.erase(found);
    }
    *out = buffer;
    return true;
}

size_t SharePictureMemory::LentCount() {
    CAutoLock hold(lock_);
    return lent_.size();
}

// ---------------------------------------------------------------------------
// Reference list

bool ShareReferenceList::Check(const ShareFrameRecord& frame) {
    // The decision must come first: once recorded, the frame's own entry could answer for its
    // reference, and a key frame would already have emptied the list.
    const bool decodable = Decide(frame);
    Record(frame, decodable);
    return decodable;
}

bool ShareReferenceList::Decide(const ShareFrameRecord& frame) const {
    if (frame.data == nullptr || frame.length == 0) return false;
    if (IsSelfContainedKeyFrame(frame)) return true;
    for (const Entry& e : entries_) {
        if (e.number == frame.reference_number) return e.decodable;
        // Entries run from new to old, so the first one older than the reference proves it is not
        // held. With entries 12 and 10 and reference 11, the distances are 1 and then -1, which
        // ends the search. Wrapping works too: entry 2 against reference 65535 gives 3.
        if (FrameDistance(e.number, frame.reference_number) < 0) return false;
    }
    return false;
}

void ShareReferenceList::Record(const ShareFrameRecord& frame, bool decodable) {
    // Frames that refer to something before a self-contained key frame become undecodable. The
    // last good number is not touched by this.
    if (IsSelfContainedKeyFrame(frame)) entries_.clear();
    entries_.push_front(Entry{frame.frame_number, decodable});
    if (entries_.size() > sharedec::kReferenceListLimit) entries_.pop_back();
    if (decodable) {
        has_good_ = true;
        last_good_ = frame.frame_number;
    }
}

bool ShareReferenceList::IsNew(const ShareFrameRecord& frame) const {
    if (IsSelfContainedKeyFrame(frame) || entries_.empty()) return true;
    for (const Entry& e : entries_) {
        // Only numbers still in the list count as seen; one that was pushed out by the limit is
        // new again.
        if (e.number == frame.frame_number) return false;
    }
    return true;
}

bool ShareReferenceList::HasGoodFrame(uint16_t* last_good) const {
    // The number is 0 until a frame has decoded, so the return value is what tells that apart from
    // a real frame 0.
    if (last_good != nullptr) *last_good = last_good_;
    return has_good_;
}

void ShareReferenceList::Clear() {
    entries_.clear();
    has_good_ = false;
    last_good_ = 0;
}

// ---------------------------------------------------------------------------
// Decoder input and output

void ShareDecodeInput::Fill(const ShareFrameRecord& frame, uint8_t layer_in_side) {
    ns_util::FillShareUnitSide(&side, frame.frame_number, layer_in_side);
    unit = ns_util::rvcAccessUnit{};
    unit.kind = 1;
    // The frame's bytes are referenced, not copied, so they must stay valid until the decode call
    // is over.
    unit.single.data = frame.data;
    unit.single.length = frame.length;
    unit.single.length2 = frame.length;
    unit.side = &side;
    unit.side_size = sizeof(side);
    input = ns_util::rvcDecodeInput{};
    input.au = &unit;
    input.au_count = 1;
    input.au_kind = 1;
}

void PrepareShareOutput(ns_util::rvcVppPicDesc* picture, ns_util::rvcDecodedSideInfo* side) {
    *picture = ns_util::rvcVppPicDesc{};
    *side = ns_util::rvcDecodedSideInfo{};
    picture->format = ns_util::VIDEOFMT_I420;
    // The descriptor points at the caller's side block, so both must live through the decode call.
    picture->ext = side;
    picture->extSize = sizeof(*side);
}

int32_t SideKeyFlag(const ns_util::rvcDecodedSideInfo& side) {
    if (side.picture_type == ns_util::kSidePictureNonKey) return 0;
    if (side.picture_type == ns_util::kSidePictureKey) return 1;
    return -1;
}

bool BuildShareFrame(const ns_util::rvcVppPicDesc& picture, const ns_util::rvcDecodedSideInfo& side,
                     IMemoryBuffer* buffer, int32_t counter, int32_t key_flag, uint64_t codec_picture,
                     IContainer** out) {
    auto* container = new (std::nothrow) CContainer();
    if (container == nullptr) return false;
    com_ptr<IContainer> frame(container);
    IContainer* f = frame.get();
    // The side rectangle is relative to the crop origin: cropX 8 with rect_x 4 gives a left edge
    // of 12.
    const OrreryRect visible{picture.cropX + side.rect_x, picture.cropY + side.rect_y, side.rect_width,
                             side.rect_height};
    // Both dimensions must be given; 1920 by 0 falls back to the rectangle's size.
    const bool display_given = side.display_width != 0 && side.display_height != 0;
    const int32_t display_w = display_given ? static_cast<int32_t>(side.display_width) : side.rect_width;
    const int32_t display_h = display_given ? static_cast<int32_t>(side.display_height) : side.rect_height;
    // Each side is rounded up to whole 16-pixel blocks: 1920 by 1080 gives 120 * 68 = 8160. The
    // 64-bit arithmetic keeps the additions and the product from overflowing.
    const int64_t macroblocks =
        ((static_cast<int64_t>(picture.cropHeight) + 15) / 16) * ((static_cast<int64_t>(picture.cropWidth) + 15) / 16);
    // The chain stops at the first attribute that fails, and *out is then left untouched. The
    // whole picture is entered as one changed rectangle.
    const bool ok = SetASFrameInt_EFBF65FB(f, counter) && SetASFrameBuffer(f, buffer) && SetASFrameFormat(f, asfmt::i420) &&
                    SetASFrameInt_35CB1BE2(f, key_flag) &&
                    SetContainerSizePairSigned(f, key::as_size, picture.width, picture.height) &&
                    SetAttributeRect(f, key::as_rect, visible) &&
                    SetContainerSizePairSigned(f, key::as_screen_size, side.rect_width, side.rect_height) &&
                    SetContainerSizePairSigned(f, key::as_source_size, display_w, display_h) &&
                    SetAttributeRect(f, key::as_changed_rects, OrreryRect{0, 0, side.rect_width, side.rect_height}) &&
                    SetAttributeInt(f, key::as_changed_count, 1) &&
                    f->SetUInt64(key::as_codec_picture, codec_picture) == err::ok &&
                    SetAttributeInt(f, key::as_macroblocks, static_cast<int32_t>(macroblocks)) &&
                    f->SetBool(key::as_decoded, true) == err::ok;
    if (!ok) return false;
    *out = frame.detach();
    return true;
}

uint32_t FormatDecoderEventName(int32_t type, const void* data, uint16_t frame_number, char (&out)[1024]) {
    if (type != ns_util::rvcEventTypeText || data == nullptr) return 0;
    // The codec's text record holds at most 64 characters.
    const auto* text = static_cast<const char*>(data);
    // The text may fill its field without a terminating zero, so the search is bounded by the
    // field size.
    const size_t text_length = strnlen(text, sizeof(ns_util::rvcVppEventText::text));
    const int written = std::snprintf(out, sizeof(out), "%.*s_%d", static_cast<int>(text_length), text,
                                      static_cast<int>(frame_number));
    if (written < 0) return 0;
    // snprintf answers the length it wanted to write, so a cut name is clamped to 1023. Text "abc"
    // with frame 7 gives "abc_7" and the answer 6.
    const size_t length = static_cast<size_t>(written) < sizeof(out) - 1 ? static_cast<size_t>(written)
                                                                          : sizeof(out) - 1;
    return static_cast<uint32_t>(length + 1);
}

}  // namespace Orrery
