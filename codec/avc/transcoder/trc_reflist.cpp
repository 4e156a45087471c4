/*
 * Keeps the output stream's reference pictures in step with the decoded stream's, although the two
 * number and hold their pictures differently. It puts list 0 in order with matching modification
 * commands, translates the decoded marking operations into output ones, and later applies the
 * output's marking to the picture buffer. Pictures of the two streams are paired by pictureId.
 * Long-term indices are tracked twice: working_ follows the operations as they are written,
 * committed_ as they are applied. SetLongTermRange has to come before translation for a picture,
 * since it copies committed_ back into working_ and resets the index range.
 */
#include "codec/avc/transcoder/trc_reflist.h"

#include "codec/avc/decoder/decoder_result.h"
#include "codec/util/aligned_memory.h"

#include <new>
#include <tuple>

namespace ns_avc {

using ns_util::rvcFailed;
using ns_util::rvcResult;

namespace {

// Low halves used here beyond the decoder's.
constexpr uint32_t kNotFound = 0xFFF2;
constexpr uint32_t kInvalidArgument = 0xFFC0;

// Allocation sites of the output side records and their arrays.
constexpr uint32_t kSideSite = 0x3B1;
constexpr uint32_t kArraySite = 0x3B2;

// Both limits come from the arrays' own types, so they follow if the arrays are resized.
constexpr int32_t kMarkingRoom = static_cast<int32_t>(std::tuple_size_v<decltype(rvcDecRefPicMarking::operations)>);
constexpr int32_t kModificationRoom =
    static_cast<int32_t>(std::tuple_size_v<decltype(rvcRefListModification::operations)>);

// Only the value 1 counts as long-term; BuildModification refuses larger values outright.
bool is_long_term(const rvcCYuvPicture* p) { return p->longTerm == 1; }

}  // namespace

// Both objects are required, while result may be null. The new list has no output side records
// until Init allocates them.
rvcCTrcScReflist* rvcCTrcScReflist::Create(uint32_t instanceId, rvcResult* result, rvcCDpbMgr* pool,
                                           rvcCDecReflist* decoded) {
    if (!pool || !decoded) {
        if (result) *result = rvcDecFail(0x3B0, deckind::missing_object);
        return nullptr;
    }
    auto* list = new (std::nothrow) rvcCTrcScReflist(instanceId, pool, decoded);
    if (result) *result = list ? 0 : rvcDecFail(0x3B1, deckind::no_memory);
    return list;
}

// The pool must still exist here if dpb_ is set, because FreeOutputSides asks it for its pictures.
rvcCTrcScReflist::~rvcCTrcScReflist() { FreeOutputSides(); }

// Starts with Uninit, so it can be called again for a new size; an allocation failure also ends in
// Uninit, so no partly built set of records remains.
rvcResult rvcCTrcScReflist::Init(int32_t frames) {
    Uninit();
    rvcResult r = rvcCDecReflist::Init(frames);
    if (rvcFailed(r)) return r;
    // Each record is sized from the first picture, so the pool's pictures are taken to be equally
    // large. 1920 x 1088 gives 120 * 68 = 8160 macroblocks.
    const uint64_t mbs = static_cast<uint64_t>(dpbPictures_[0]->height() / 16) *
                         static_cast<uint64_t>(dpbPictures_[0]->width() / 16);
    const uint64_t tag = ns_util::rvcTag(kArraySite, instanceId_);
    for (int32_t i = 0; i < dpbCount_; ++i) {
        auto* side = static_cast<rvcScPictureSide*>(
            ns_util::rvcAlignedCalloc(sizeof(rvcScPictureSide), ns_util::rvcTag(kSideSite, instanceId_)));
        if (side) {
            // Stored before its arrays are allocated, so that Uninit can find and release a
            // half-filled record.
            outputSides_[i] = side;
            side->mbKinds = static_cast<uint8_t*>(ns_util::rvcAlignedCalloc(mbs, tag));
            side->mbQps = static_cast<uint8_t*>(ns_util::rvcAlignedCalloc(mbs, tag));
            side->mbCosts = static_cast<uint32_t*>(ns_util::rvcAlignedCalloc(mbs * 4, tag));
            side->mbVectors = static_cast<uint32_t*>(ns_util::rvcAlignedCalloc(mbs * 4, tag));
            side->composeMap = ns_util::rvcAlignedCalloc(mbs * 4, tag);
        }
        if (!side || !side->mbKinds || !side->mbQps || !side->mbCosts || !side->mbVectors || !side->composeMap) {
            Uninit();
            return rvcDecFail(0xff7e, deckind::no_memory);
        }
        // The picture merely points at the record; outputSides_ owns it, and FreeOutputSides
        // clears the pointer before it frees the memory.
        dpbPictures_[i]->side = side;
    }
    committed_.fill(0);
    working_.fill(0);
    keepShort_.fill(0);
    streamMaxIdx_ = -1;
    lastMarked_ = nullptr;
    return 0;
}

void rvcCTrcScReflist::Uninit() {
    // Goes before the base class's Uninit because detaching the records needs dpb_.
    FreeOutputSides();
    rvcCScDecReflist::Uninit();
}

void rvcCTrcScReflist::FreeOutputSides() {
    // The pool may have replaced its pictures since Init: detach only from
    // the pictures it holds now.
    if (dpb_) {
        rvcCYuvPicture** pictures = nullptr;
        int32_t count = 0;
        dpb_->GetPictures(&pictures, &count);
        for (int32_t i = 0; i < count; ++i) {
            for (rvcScPictureSide* s : outputSides_)
                if (s && pictures[i]->side == s) pictures[i]->side = nullptr;
        }
    }
    // Each slot is nulled after freeing, so the destructor can follow an Uninit without freeing
    // twice.
    for (rvcScPictureSide*& s : outputSides_) {
        if (!s) continue;
        ns_util::rvcAlignedFree(s->mbKinds);
        ns_util::rvcAlignedFree(s->mbQps);
        ns_util::rvcAlignedFree(s->mbCosts);
        ns_util::rvcAlignedFree(s->mbVectors);
        ns_util::rvcAlignedFree(s->composeMap);
        ns_util::rvcAlignedFree(s);
        s = nullptr;
    }
}

// Reserves the highest index as the scratch index and leaves the ones below it to translated
// operations: a maximum of 3 gives scratch index 3 and translated indices 0 to 2.
rvcResult rvcCTrcScReflist::SetLongTermRange(int32_t* maximumIndex) {
    if (!initialised_) return rvcDecFail(0xff60, deckind::not_initialised);
    if (!maximumIndex) return rvcDecFail(0x3C0, deckind::missing_object);
    // The long-term tables have an entry per index an H.264 DPB can hold.
    if (*maximumIndex < -1 || *maximumIndex >= kLongTermSlots) return rvcDecFail(0x3C1, kInvalidArgument);
    // The pointer itself is kept, and AdaptiveMarking writes the new range through it on an
    // operation 4, so the caller's integer must outlive its use here.
    maximumIndex_ = maximumIndex;
    maxLongTermFrameIdx_ = *maximumIndex;
    scratchIndex_ = *maximumIndex;
    highestTranslated_ = *maximumIndex - 1;
    // Drops what an earlier translation noted but never applied.
    working_ = committed_;
    return 0;
}

// Orders pictures by their 16-bit id across a wrap; a larger result is newer. With the current id
// at 5, id 65530 becomes -6 and so counts as older than id 3.
int32_t rvcCTrcScReflist::IdAge(const rvcCYuvPicture* p) const {
    const int32_t id = static_cast<uint16_t>(p->pictureId);
    const int32_t currentId = static_cast<uint16_t>(current_->pictureId);
    return id > currentId ? id - 65536 : id;
}

// The difference_of_pic_nums_minus1 value that names a short-term picture. A frame_num above the
// current one dates from before the wrap: with MaxFrameNum 16, current 2 and picture 14, picNum is
// -2 and the result 3.
int32_t rvcCTrcScReflist::DifferenceTo(const rvcCYuvPicture* p) const {
    const int32_t picNum = p->frameNum > current_->frameNum ? p->frameNum - maxFrameNum_ : p->frameNum;
    return current_->frameNum - picNum - 1;
}

// Moves one chosen picture to the front of list0_ and writes a command for every entry, so the
// list is spelled out in full. A nonzero mostRecent skips the match with the decoded stream's
// first reference.
rvcResult rvcCTrcScReflist::BuildModification(int32_t mostRecent) {
    if (!initialised_) return rvcDecFail(0x3C8, deckind::not_initialised);
    if (!outModification_) return rvcDecFail(0x3C9, deckind::missing_object);
    const int32_t n = list0Length_;
    if (n <= 0) return rvcDecFail(0x3CA, deckind::limit_exceeded);
    // One command per entry plus the closing idc 3.
    if (n + 1 > kModificationRoom) return rvcDecFail(0x3CB, deckind::limit_exceeded);
    for (int32_t i = 0; i < n; ++i)
        if (!list0_[i]) return rvcDecFail(0x3CC, deckind::list_entry_unused);

    int32_t first = -1;
    sameFirstReference_ = 0;
    // Following the decoded stream's first reference is preferred, and sameFirstReference_ records
    // that it was found in the output's list.
    if (!mostRecent && decoded_ && decoded_->list0Length() > 0 && decoded_->list0At(0)) {
        const int16_t wanted = decoded_->list0At(0)->pictureId;
        for (int32_t i = 0; i < n && first < 0; ++i)
            if (list0_[i]->pictureId == wanted) first = i;
        if (first >= 0) sameFirstReference_ = 1;
    }
    if (first < 0) {
        // Without a match the newest picture by id leads, but the picture marked last takes
        // precedence over it if it is in the list.
        first = 0;
        for (int32_t i = 1; i < n; ++i)
            if (IdAge(list0_[i]) > IdAge(list0_[first])) first = i;
        for (int32_t i = 0; i < n; ++i)
            if (list0_[i] == lastMarked_) first = i;
    }

    rvcRefListModification& out = *outModification_;
    out.flag = 1;
    out.operations.fill(rvcListModification{});
    // The prediction starts at the current frame_num, and each short-term command is coded against
    // the short-term entry before it.
    int32_t picNumPred = current_->frameNum;
    for (int32_t i = 0; i < n; ++i) {
        // Later entries are read after the move made for entry 0, so the commands describe the
        // list in its new order.
        const int32_t chosen = i == 0 ? first : i;
        const rvcCYuvPicture* p = list0_[chosen];
        rvcListModification& command = out.operations[static_cast<size_t>(i)];
        if (p->longTerm > 1) return rvcDecFail(0xfeef, kNotFound);
        if (is_long_term(p)) {
            command.modification_of_pic_nums_idc = 2;
            command.long_term_pic_num = p->longTermPicNum;
        } else {
            // The sign selects subtract (idc 0) or add (idc 1). Raw frame_num values work across a
            // wrap: from 2 to 14 with MaxFrameNum 16, d = -12 adds 12, and the reader takes the 14
            // above the current number as -2.
            const int32_t d = picNumPred - p->frameNum;
            if (d > 0) {
                command.modification_of_pic_nums_idc = 0;
                command.abs_diff_pic_num_minus1 = d - 1;
            } else {
                command.modification_of_pic_nums_idc = 1;
                // A difference of 0 cannot be coded as "minus 1", so a full MaxFrameNum is added,
                // which wraps round to the same number.
                command.abs_diff_pic_num_minus1 = d < 0 ? -d - 1 : maxFrameNum_ - 1;
            }
            // Long-term commands leave the prediction untouched, as H.264 does.
            picNumPred = p->frameNum;
        }
        if (chosen != i) Move(list0_, chosen, i);
    }
    out.operations[static_cast<size_t>(n)].modification_of_pic_nums_idc = 3;
    return 0;
}

// Replaces the decoded marking by that of an IDR picture, carrying over just whether the picture
// was to be long-term. Operations after the first 0 are not part of the list and are ignored.
rvcResult rvcCTrcScReflist::MarkAsIdr(rvcDecRefPicMarking* marking, const rvcDecRefPicMarking& decodedMarking) {
    if (!marking) return rvcDecFail(0x3D0, deckind::missing_object);
    // The decoded picture was to become long-term: by its own IDR flag, or by
    // an operation 6 of its adaptive marking.
    int32_t longTerm = decodedMarking.long_term_reference_flag ? 1 : 0;
    if (decodedMarking.adaptive_ref_pic_marking_mode_flag) {
        for (const rvcMarkingOperation& op : decodedMarking.operations) {
            if (op.memory_management_control_operation == 0) break;
            if (op.memory_management_control_operation == 6) longTerm = 1;
        }
    }
    *marking = rvcDecRefPicMarking{};
    marking->no_output_of_prior_pics_flag = 0;
    marking->long_term_reference_flag = longTerm;
    // An IDR picture clears all references, and a long-term one takes index 0, so working_ can
    // hold nothing else.
    working_.fill(0);
    working_[0] = longTerm;
    return 0;
}

// Returns false and writes nothing once the operation array is full; callers turn that into a
// limit error.
bool rvcCTrcScReflist::Append(int32_t* count, const rvcMarkingOperation& op) {
    if (*count >= kMarkingRoom) return false;
    outMarking_->operations[static_cast<size_t>(*count)] = op;
    ++*count;
    return true;
}

// Chooses the output index for a decoded one: the same number if it lies in the translated range,
// else the lowest free index, else the index of the oldest long-term picture. isFree tells the
// caller whether a reference is added or replaced.
int32_t rvcCTrcScReflist::MapLongTermIndex(int32_t index, int32_t* isFree) const {
    const int32_t highest = highestTranslated_ < kLongTermSlots ? highestTranslated_ : kLongTermSlots - 1;
    if (index >= 0 && index <= highest) {
        if (isFree) *isFree = working_[static_cast<size_t>(index)] == 0 ? 1 : 0;
        return index;
    }
    // With translated indices 0 to 2, a decoded index 5 lands here and takes the first of the
    // three that is unused.
    for (int32_t i = 0; i <= highest; ++i) {
        if (working_[static_cast<size_t>(i)] == 0) {
            if (isFree) *isFree = 1;
            return i;
        }
    }
    if (isFree) *isFree = 0;
    // Every translated index is in use: the oldest output long-term picture
    // gives its index up.
    const int32_t candidates = longCount_ < highest + 1 ? longCount_ : highest + 1;
    int32_t oldest = -1;
    for (int32_t i = 0; i < candidates; ++i) {
        if (oldest < 0 || IdAge(longArray_[i]) < IdAge(longArray_[oldest])) oldest = i;
    }
    // With no long-term picture to choose from the answer is index 0, still reported as in use.
    return oldest >= 0 ? longArray_[oldest]->longTermFrameIdx : 0;
}

// Writes an operation 1 for the short-term picture nearest the end of list0_ that is still marked
// as kept, to make room for a new reference. Entry 0, the first reference, is never given up: if
// it is the only candidate the call fails.
rvcResult rvcCTrcScReflist::DropOldestKept(int32_t* count) {
    int32_t victim = -1;
    bool anyShort = false;
    const int32_t entries = list0Length_ < kLongTermSlots ? list0Length_ : kLongTermSlots;
    for (int32_t i = entries - 1; i >= 0; --i) {
        const rvcCYuvPicture* p = list0_[i];
        if (!p || is_long_term(p)) continue;
        anyShort = true;
        if (keepShort_[static_cast<size_t>(i)]) {
            victim = i;
            break;
        }
    }
    if (!anyShort) return rvcDecFail(0xfe12, kNotFound);
    if (victim < 1) return rvcDecFail(0xfe05, kNotFound);
    // Clearing the mark makes a second call in the same translation choose a different picture.
    keepShort_[static_cast<size_t>(victim)] = 0;
    rvcMarkingOperation op;
    op.memory_management_control_operation = 1;
    op.difference_of_pic_nums_minus1 = DifferenceTo(list0_[victim]);
    if (!Append(count, op)) return rvcDecFail(0x3D8, deckind::limit_exceeded);
    return 0;
}

// Rewrites the decoded picture's operations into outMarking_ for the output's own numbers and
// indices. The picture buffer stays as it is; the effects are simulated in references, working_
// and keepShort_, and the real change comes with AdaptiveMarking.
rvcResult rvcCTrcScReflist::TranslateMmcos(int32_t decodedFrameNum) {
    if (!initialised_) return rvcDecFail(0x3E0, deckind::not_initialised);
    if (!outMarking_ || !decodedMarking_ || !decoded_) return rvcDecFail(0x3E1, deckind::missing_object);
    rvcDecRefPicMarking& out = *outMarking_;
    out.operations.fill(rvcMarkingOperation{});
    int32_t written = 0;
    // The reference count as it will stand after the operations written so far; it decides when a
    // picture has to be dropped.
    int32_t references = shortCount_ + longCount_;
    const int32_t maximum = maxRefFrames_;
    keepShort_.fill(0);
    // The marks belong to positions in list0_, not to pictures, so the list must not be reordered
    // until the translation is done.
    for (int32_t i = 0; i < list0Length_ && i < kLongTermSlots; ++i)
        keepShort_[static_cast<size_t>(i)] = list0_[i] && !is_long_term(list0_[i]) ? 1 : 0;

    const int64_t decodedMaxFrameNum = decoded_->maxFrameNum();
    // MaxLongTermFrameIdx of the output stream while the operations are
    // written; an index beyond it needs an operation 4 first.
    int32_t visibleMax = streamMaxIdx_;
    // Allows indices up to the scratch index, not just the one asked for, so one operation 4
    // serves later ones too. With streamMaxIdx_ at -1 and scratch index 3 it writes a plus1 value
    // of 4.
    const auto open_range = [&](int32_t index) {
        if (index <= visibleMax) return true;
        rvcMarkingOperation range;
        range.memory_management_control_operation = 4;
        range.max_long_term_frame_idx_plus1 = scratchIndex_ + 1;
        visibleMax = scratchIndex_;
        return Append(&written, range);
    };
    for (const rvcMarkingOperation& in : decodedMarking_->operations) {
        const int32_t mmco = in.memory_management_control_operation;
        if (mmco < 1 || mmco > 6) break;
        rvcMarkingOperation op;
        op.memory_management_control_operation = mmco;
        switch (mmco) {
        // Short-term removals are not copied; the output drops its own short-term pictures when it
        // runs out of room.
        case 1:
            continue;
        case 2: {
            const rvcCYuvPicture* source = nullptr;
            // The decoded number leads to a decoded picture, and that picture's id to the output's
            // copy. If the output holds no such long-term picture there is nothing to remove and
            // the operation is skipped.
            for (int32_t i = 0; i < decoded_->longCount() && !source; ++i)
                if (decoded_->longAt(i)->longTermPicNum == in.long_term_pic_num) source = decoded_->longAt(i);
            const rvcCYuvPicture* target = nullptr;
            for (int32_t i = 0; source && i < longCount_ && !target; ++i)
                if (longArray_[i]->pictureId == source->pictureId) target = longArray_[i];
            if (!target) continue;
            op.long_term_pic_num = target->longTermPicNum;
            // Operation 2 itself needs no index; it is filled in because AdaptiveMarking uses it
            // to release the entry in committed_.
            op.long_term_frame_idx = target->longTermFrameIdx;
            if (InTable(target->longTermFrameIdx)) working_[static_cast<size_t>(target->longTermFrameIdx)] = 0;
            --references;
            break;
        }
        case 3: {
            // At least two translated indices are required before a picture may become long-term.
            if (highestTranslated_ < 1) return rvcDecFail(0xfe3e, kNotFound);
            // The decoded short-term picture by its frame_num (modulo
            // MaxFrameNum: the difference may reach across a wrap).
            int64_t wantedFrameNum = static_cast<int64_t>(decodedFrameNum) - in.difference_of_pic_nums_minus1 - 1;
            // Brings the number back into 0 to MaxFrameNum - 1: with 16, frame_num 2 and a minus1
            // value of 3, 2 - 3 - 1 = -2 becomes 14.
            if (decodedMaxFrameNum > 0) wantedFrameNum = (wantedFrameNum % decodedMaxFrameNum + decodedMaxFrameNum) % decodedMaxFrameNum;
            const rvcCYuvPicture* source = nullptr;
            for (int32_t i = 0; i < decoded_->shortCount() && !source; ++i)
                if (decoded_->shortAt(i)->frameNum == wantedFrameNum) source = decoded_->shortAt(i);
            // A picture missing from the decoded stream is an error, whereas one missing from the
            // output alone just skips the operation.
            if (!source) return rvcDecFail(0xfd7f, kNotFound);
            const rvcCYuvPicture* target = nullptr;
            for (int32_t i = 0; i < shortCount_ && !target; ++i)
                if (shortArray_[i]->pictureId == source->pictureId) target = shortArray_[i];
            if (!target) continue;
            // Once long-term, the picture must no longer be chosen by DropOldestKept, which writes
            // a short-term removal.
            for (int32_t i = 0; i < list0Length_ && i < kLongTermSlots; ++i)
                if (list0_[i] == target) keepShort_[static_cast<size_t>(i)] = 0;
            int32_t isFree = 0;
            const int32_t index = MapLongTermIndex(in.long_term_frame_idx, &isFree);
            if (!open_range(index)) return rvcDecFail(0x3E3, deckind::limit_exceeded);
            op.difference_of_pic_nums_minus1 = DifferenceTo(target);
            op.long_term_frame_idx = index;
            // A used index loses its previous picture.
            if (!isFree) --references;
            working_[static_cast<size_t>(index)] = 1;
            break;
        }
        case 4: {
            // The decoded indices 0 .. plus1 - 1 need as many translated
            // ones; the scratch index follows them. A decoded range wider
            // than the output's keeps the output's as it is.
            const int32_t wanted = in.max_long_term_frame_idx_plus1;
            // The range can shrink but not grow here. With translated indices 0 to 2 and a decoded
            // plus1 of 2, m is 2: indices 0 and 1 remain, the scratch index moves to 2 and the
            // operation carries 3.
            const int32_t m = highestTranslated_ + 1 < wanted ? highestTranslated_ + 1 : wanted;
            scratchIndex_ = m;
            highestTranslated_ = m - 1;
            // Negative when the range was empty from the start (a maximum index of -1); then no
            // operation is written.
            if (m < 0) continue;
            visibleMax = m;
            op.max_long_term_frame_idx_plus1 = m + 1;
            // Indices beyond the new scratch index vanish, and each one in use gives a reference
            // back.
            for (int32_t i = m + 1; i < kLongTermSlots; ++i) {
                if (working_[static_cast<size_t>(i)]) --references;
                working_[static_cast<size_t>(i)] = 0;
            }
            break;
        }
        case 6: {
            if (highestTranslated_ < 1) return rvcDecFail(0xfe1e, kNotFound);
            int32_t isFree = 0;
            const int32_t index = MapLongTermIndex(in.long_term_frame_idx, &isFree);
            // Room is needed only for a free index, since a used one swaps its picture and leaves
            // the count alone. The removal is written ahead of the operation 6 it makes room for.
            if (isFree && references >= maximum) {
                const rvcResult r = DropOldestKept(&written);
                if (rvcFailed(r)) return r;
                --references;
            }
            if (!open_range(index)) return rvcDecFail(0x3E4, deckind::limit_exceeded);
            op.long_term_frame_idx = index;
            if (isFree) ++references;
            working_[static_cast<size_t>(index)] = 1;
            break;
        }
        default:  // 5
            op.long_term_pic_num = in.long_term_pic_num;
            op.long_term_frame_idx = in.long_term_frame_idx;
            op.max_long_term_frame_idx_plus1 = in.max_long_term_frame_idx_plus1;
            // Every reference goes.
            references = 0;
            // After an operation 5 no long-term index is allowed, so a later operation that uses
            // one has to open the range again.
            visibleMax = -1;
            working_.fill(0);
            keepShort_.fill(0);
            break;
        }
        if (!Append(&written, op)) return rvcDecFail(0x3E2, deckind::limit_exceeded);
    }
    // Without an operation 6 the current picture joins as short-term: a full
    // DPB first loses its oldest short-term picture that was kept.
    bool currentLong = false;
    for (int32_t i = 0; i < written; ++i)
        currentLong = currentLong || out.operations[static_cast<size_t>(i)].memory_management_control_operation == 6;
    // With nothing written the adaptive flag stays 0 and the sliding window makes the room by
    // itself, so an explicit removal is needed only beside other operations.
    if (written > 0 && !currentLong && references + 1 > maximum) {
        const rvcResult r = DropOldestKept(&written);
        if (rvcFailed(r)) return r;
    }
    out.adaptive_ref_pic_marking_mode_flag = written > 0 ? 1 : 0;
    return 0;
}

rvcResult rvcCTrcScReflist::MarkAfterDecode(const rvcDecRefPicMarking& marking, int32_t isReference) {
    // Taken before the base call, so that lastMarked_ names the picture being marked even if
    // current_ changes during it. BuildModification later favours this picture as first reference.
    const rvcCYuvPicture* picture = current_;
    const rvcResult r = rvcCScDecReflist::MarkAfterDecode(marking, isReference);
    if (!rvcFailed(r) && isReference) lastMarked_ = picture;
    return r;
}

// Writes a marking that keeps the current picture as long-term at the scratch index: a removal if
// room is needed, then the range, then operation 6. The range must precede operation 6, which is
// refused for an index beyond it.
rvcResult rvcCTrcScReflist::MarkScratchLongTerm() {
    if (!initialised_) return rvcDecFail(0x3F0, deckind::not_initialised);
    if (!outMarking_) return rvcDecFail(0x3F1, deckind::missing_object);
    if (!InTable(scratchIndex_)) return rvcDecFail(0x3F2, kNotFound);
    rvcDecRefPicMarking& out = *outMarking_;
    out.operations.fill(rvcMarkingOperation{});
    int32_t written = 0;
    // A scratch index already in use swaps its picture, so a short-term picture has to go only
    // when the index is unused and the buffer is full.
    if (!working_[static_cast<size_t>(scratchIndex_)] && shortCount_ + longCount_ >= maxRefFrames_) {
        int32_t last = -1;
        for (int32_t i = list0Length_ - 1; i >= 0 && last < 0; --i)
            if (list0_[i] && !is_long_term(list0_[i])) last = i;
        // Also refuses when the long-term pictures already fill the range: with a maximum index of
        // 3, a fourth picture is accepted and a count of 4 fits no further one.
        if (last < 0 || longCount_ > maxLongTermFrameIdx_) return rvcDecFail(0xfdb8, kNotFound);
        rvcMarkingOperation drop;
        drop.memory_management_control_operation = 1;
        drop.difference_of_pic_nums_minus1 = DifferenceTo(list0_[last]);
        Append(&written, drop);
    }
    rvcMarkingOperation range;
    range.memory_management_control_operation = 4;
    range.max_long_term_frame_idx_plus1 = maxLongTermFrameIdx_ + 1;
    Append(&written, range);
    rvcMarkingOperation keep;
    keep.memory_management_control_operation = 6;
    keep.long_term_frame_idx = scratchIndex_;
    Append(&written, keep);
    out.adaptive_ref_pic_marking_mode_flag = 1;
    working_[static_cast<size_t>(scratchIndex_)] = 1;
    return 0;
}

rvcResult rvcCTrcScReflist::MarkIdr() {
    committed_.fill(0);
    // After an IDR picture only index 0 can be in use, and only if the picture is long-term.
    committed_[0] = marking_.long_term_reference_flag ? 1 : 0;
    const rvcResult r = rvcCDecReflist::MarkIdr();
    // Read after the base call, so that it takes the range the IDR marking left behind.
    streamMaxIdx_ = maxLongTermFrameIdx_;
    return r;
}

// Removes the last entry of shortArray_ and reports it as if an operation 1 had asked for it. The
// difference is worked out first, while the entry is still there: CurrPicNum 10 and picNum 7 give
// 2.
rvcResult rvcCTrcScReflist::SlideOldest(int32_t* logIndex) {
    if (shortCount_ <= 0) return rvcDecFail(0x3F8, deckind::too_many_references);
    rvcMarkingOperation op;
    op.memory_management_control_operation = 1;
    op.difference_of_pic_nums_minus1 = CurrPicNum() - shortArray_[shortCount_ - 1]->picNum - 1;
    const rvcResult r = UnmarkShortTermAt(shortArray_, &shortCount_, shortCount_ - 1, longCount_);
    if (rvcFailed(r)) return r;
    OnOperationApplied((*logIndex)++, op);
    return 0;
}

// Applies marking_ to the picture buffer one operation at a time and records the outcome in
// committed_ and streamMaxIdx_. An error returns at once, and the operations before it stay
// applied.
rvcResult rvcCTrcScReflist::AdaptiveMarking() {
    // Operations 1 to 3 look pictures up by number, so the numbers must be current before the
    // loop.
    RefreshPicNums();
    const int64_t currPicNum = CurrPicNum();
    int32_t logIndex = 0;
    rvcResult r = 0;
    for (const rvcMarkingOperation& op : marking_.operations) {
        const int32_t mmco = op.memory_management_control_operation;
        if (mmco < 1 || mmco > 6) break;
        const int64_t picNumX = currPicNum - (static_cast<int64_t>(op.difference_of_pic_nums_minus1) + 1);
        // Evaluated anew for each operation, because an operation 6 earlier in the list changes
        // the current picture.
        const bool currentLong = current_->markingState == marking::reference && current_->longTerm == 1;
        bool slide = false;
        switch (mmco) {
        case 1:
            r = UnmarkShortTermPic(shortArray_, &shortCount_, static_cast<int32_t>(picNumX), longCount_);
            break;
        case 2:
            if (currentLong && current_->longTermPicNum == op.long_term_pic_num)
                return rvcDecFail(0xfadd, deckind::mmco_contradicts_current);
            r = UnmarkLongTermPic(longArray_, &longCount_, op.long_term_pic_num, shortArray_);
            if (InTable(op.long_term_frame_idx)) committed_[static_cast<size_t>(op.long_term_frame_idx)] = 0;
            break;
        case 3: {
            // The index must lie both in the range the stream allows and in the table, as
            // committed_ is indexed with it below.
            if (maxLongTermFrameIdx_ < op.long_term_frame_idx || !InTable(op.long_term_frame_idx))
                return rvcDecFail(0x400, deckind::mmco_bad_long_term_idx);
            if (currentLong && current_->longTermFrameIdx == op.long_term_frame_idx)
                return rvcDecFail(0x401, deckind::mmco_contradicts_current);
            int32_t index = -1;
            for (int32_t i = 0; i < shortCount_ && index < 0; ++i)
                if (shortArray_[i]->picNum == picNumX) index = i;
            if (index < 0) return rvcDecFail(0x402, deckind::mmco_no_short_term);
            shortArray_[index]->longTerm = 1;
            r = rvc_assign_long_term_frame_idx(longArray_, &longCount_, op.long_term_frame_idx, shortArray_,
                                               &shortCount_, index);
            committed_[static_cast<size_t>(op.long_term_frame_idx)] = 1;
            break;
        }
        case 4: {
            const int64_t value = static_cast<int64_t>(op.max_long_term_frame_idx_plus1) - 1;
            // The range may be empty (-1) but must not exclude the index the current picture has
            // already taken.
            if (value < -1 || value > static_cast<int64_t>(maxFrameNumCopy_) - 1 ||
                (currentLong && value < current_->longTermFrameIdx))
                return rvcDecFail(0xfa7e, deckind::mmco_contradicts_current);
            maxLongTermFrameIdx_ = static_cast<int32_t>(value);
            r = UnmarkLongTermAbove(longArray_, &longCount_, maxLongTermFrameIdx_, shortArray_);
            // Entries above the new limit are released; a value of -1 clears the whole table.
            for (int64_t i = value + 1; i < kLongTermSlots; ++i) committed_[static_cast<size_t>(i)] = 0;
            if (maximumIndex_) *maximumIndex_ = maxLongTermFrameIdx_;
            streamMaxIdx_ = maxLongTermFrameIdx_;
            break;
        }
        case 5:
            r = ResetLists();
            // After an operation 5 the picture counts as having frame_num 0, as H.264 requires.
            current_->frameNum = 0;
            current_->picNum = 0;
            committed_.fill(0);
            streamMaxIdx_ = -1;
            break;
        case 6:
            // A second operation 6 would move another picture in its place.
            if (currentLong) return rvcDecFail(0x403, deckind::mmco_contradicts_current);
            if (maxLongTermFrameIdx_ == -1 || maxLongTermFrameIdx_ < op.long_term_frame_idx ||
                !InTable(op.long_term_frame_idx))
                return rvcDecFail(0xfa5c, deckind::mmco_bad_long_term_idx);
            current_->longTerm = 1;
            // The current picture is not in shortArray_ yet, so the position passed is the one
            // just past its last entry.
            r = rvc_assign_long_term_frame_idx(longArray_, &longCount_, op.long_term_frame_idx, shortArray_,
                                               &shortCount_, shortCount_);
            ++shortCount_;
            committed_[static_cast<size_t>(op.long_term_frame_idx)] = 1;
            // The current picture is counted by now, so exactly maxRefFrames_ still fits. The
            // removal waits until operation 6 has been reported, which keeps the reported order
            // true to the applied one.
            slide = shortCount_ + longCount_ > maxRefFrames_;
            break;
        default:
            break;
        }
        if (rvcFailed(r)) return r;
        OnOperationApplied(logIndex++, op);
        if (slide) {
            r = SlideOldest(&logIndex);
            if (rvcFailed(r)) return r;
        }
    }
    // No operation has settled the current picture, so it joins as short-term.
    if (current_->markingState == marking::current) {
        // Here the current picture is not counted yet, so a count equal to the maximum already
        // calls for a removal.
        if (shortCount_ + longCount_ >= maxRefFrames_) {
            r = SlideOldest(&logIndex);
            if (rvcFailed(r)) return r;
            // An operation 0 ends a list, so this closes the reported sequence after the added
            // removal.
            OnOperationApplied(logIndex, rvcMarkingOperation{});
        }
        current_->longTerm = 0;
        MarkShortTerm(shortArray_, &shortCount_, shortCount_, longCount_);
    }
    return 0;
}

}  // namespace ns_avc
