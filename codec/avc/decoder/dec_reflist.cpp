/*
 * Keeps the reference pictures, the picture being decoded and list 0 as one shared state. The
 * short-term references fill the first shortCount_ slots of shortArray_, and the slot right after
 * them is the picture to decode into; marking, recycling and gap filling all depend on that
 * layout. Init has to succeed before the other operations are accepted. For a P slice InitRefList
 * builds the default list and ModifyRefList then reorders it, while MarkAfterDecode turns the
 * finished picture into a reference and records its frame number for the next gap check.
 */
#include "codec/avc/decoder/dec_reflist.h"

#include "codec/avc/decoder/decoder_result.h"

#include <new>

namespace ns_avc {

using ns_util::rvcFailed;
using ns_util::rvcResult;

// Only allocates; the object refuses work until Init has succeeded. Any screenContent value other
// than 1 gives the plain form.
rvcCDecReflist* rvcCDecReflist::Create(uint32_t instanceId, int32_t screenContent, rvcResult* result,
                                       rvcCDpbMgr* dpb) {
    rvcCDecReflist* list = screenContent == 1 ? new (std::nothrow) rvcCScDecReflist(instanceId, dpb)
                                              : new (std::nothrow) rvcCDecReflist(instanceId, dpb);
    if (result) *result = list ? 0 : rvcDecFail(200, deckind::no_memory);
    return list;
}

rvcResult rvcCDecReflist::Init(int32_t maxRefFrames) {
    // Clears initialised_ first, so a failure in any later step leaves the list refusing calls
    // instead of running on half-built state.
    Uninit();
    if (!dpb_ || !dpb_->ready()) return rvcDecFail(201, deckind::missing_object);
    dpb_->GetPictures(&dpbPictures_, &dpbCount_);
    // Both arrays hold every DPB picture, and a picture must stay free to
    // decode into while the list is full.
    if (dpbCount_ <= 0 || dpbCount_ > kMaxPictures || maxRefFrames < 0 || maxRefFrames >= dpbCount_)
        return rvcDecFail(202, deckind::limit_exceeded);
    maxRefFrames_ = maxRefFrames;
    SetLimits(maxRefFrames, dpbCount_);
    // Has to be set before ResetLists, which hands current_ to the unmarking as the one picture to
    // spare.
    current_ = dpbPictures_[0];
    rvcResult r = rvc_unmark_reference_picture(current_);
    if (rvcFailed(r)) return r;
    r = ResetLists();
    if (rvcFailed(r)) return r;
    for (auto& e : list0_) e = nullptr;
    list0Length_ = list0LongStart_ = list0ShortEntries_ = list0LongEntries_ = 0;
    modificationCount_ = modificationSecond_ = 0;
    initialised_ = 1;
    return 0;
}

rvcResult rvcCDecReflist::ResetLists() {
    // Every DPB picture goes back into the short-term array, and the slots past dpbCount_ become
    // null. Those nulls are what the callers that fetch a next picture test for.
    for (int32_t i = 0; i < kMaxPictures; ++i) shortArray_[i] = i < dpbCount_ ? dpbPictures_[i] : nullptr;
    const rvcResult r = UnmarkAllButCurrent(shortArray_, &shortCount_, longArray_, &longCount_, current_, 0);
    maxLongTermFrameIdx_ = -1;
    prevRefFrameNum_ = 0;
    prevRef_ = nullptr;
    return r;
}

void rvcCDecReflist::RefreshPicNums() {
    // The null list arguments ask for the picture numbers alone; InitRefList makes the same call
    // with list0_ to get the entries as well.
    ComputePicNums(current_->frameNum, shortArray_, shortCount_, nullptr, nullptr);
}

rvcResult rvcCDecReflist::TakeCurrentPicture(rvcCYuvPicture** out) {
    if (!initialised_) return rvcDecFail(210, deckind::not_initialised);
    // A picture that is still in use in any way cannot be taken, so current_ must have been
    // unmarked first, as Init, RecyclePicture and ReleaseCurrent do.
    if (!current_ || current_->markingState != marking::unused) return rvcDecFail(211, deckind::limit_exceeded);
    const rvcResult r = rvc_acquire_current_picture(dpb_, current_);
    if (rvcFailed(r)) return r;
    // The counter is 16 bits wide and wraps from 65535 to 0. Stored as a signed id, 32768 reads as
    // -32768.
    if (numbering_) current_->pictureId = static_cast<int16_t>(pictureIdCounter_++);
    *out = current_;
    return 0;
}

rvcResult rvcCDecReflist::RecyclePicture(rvcCYuvPicture** out) {
    if (out) *out = nullptr;
    if (!initialised_) return rvcDecFail(215, deckind::not_initialised);
    // The slot just past the short-term references holds the next picture to decode into. It is
    // null when the array has run out of pictures.
    rvcCYuvPicture* next = shortArray_[shortCount_];
    if (!next) return rvcDecFail(216, deckind::limit_exceeded);
    const rvcResult r = rvc_unmark_reference_picture(next);
    current_ = next;
    return r;
}

rvcResult rvcCDecReflist::ReleaseCurrent() {
    if (!initialised_) return rvcDecFail(220, deckind::not_initialised);
    if (!current_) return 0;
    rvcResult r = 0;
    // A current picture that was already marked must leave its reference list before it is
    // released, or the list would keep pointing at a released picture. The removal also changes
    // the counts, which is why the next picture is looked up only afterwards.
    if (current_->markingState == marking::reference) {
        r = current_->longTerm ? UnmarkLongTermPic(longArray_, &longCount_, current_->longTermPicNum, shortArray_)
                               : UnmarkShortTermPic(shortArray_, &shortCount_, current_->picNum, longCount_);
        if (rvcFailed(r)) return r;
    }
    r = rvc_release_current_picture(current_);
    if (rvcFailed(r)) return r;
    rvcCYuvPicture* next = shortArray_[shortCount_];
    if (!next) return rvcDecFail(221, deckind::limit_exceeded);
    r = rvc_unmark_reference_picture(next);
    current_ = next;
    return r;
}

rvcResult rvcCDecReflist::InitRefList() {
    if (!initialised_) return rvcDecFail(230, deckind::not_initialised);
    for (auto& e : list0_) e = nullptr;
    int32_t shortEntries = 0, longEntries = 0;
    ComputePicNums(current_->frameNum, shortArray_, shortCount_, list0_, &shortEntries);
    // Long-term entries are written directly behind the short-term ones, so list0_ is contiguous
    // and list0LongStart_ equals the number of short-term entries.
    CopyLongTermPicNums(longArray_, longCount_, list0_ + shortEntries, &longEntries);
    list0ShortEntries_ = shortEntries;
    list0LongStart_ = shortEntries;
    list0LongEntries_ = longEntries;
    list0Length_ = shortEntries + longEntries;
    modificationCount_ = modificationSecond_ = 0;
    firstRefId_ = list0Length_ > 0 ? list0_[0]->pictureId : 0;
    // The list is already stored when this fails, so a caller must not use it after an error.
    if (list0Length_ > maxRefFrames_) return rvcDecFail(231, deckind::too_many_references);
    return 0;
}

namespace {
// Frames made up to fill a frame_num gap count as references here too, so a modification can name
// them. Null is accepted and is not a reference.
bool is_reference(const rvcCYuvPicture* p) {
    return p && (p->markingState == marking::reference || p->markingState == marking::gap_frame);
}
// Short-term and long-term numbers are separate ranges, so the kind is compared before the number.
// Empty list slots never match.
bool matches(const rvcCYuvPicture* p, bool longTerm, int32_t number) {
    if (!is_reference(p) || (p->longTerm == 1) != longTerm) return false;
    return longTerm ? p->longTermPicNum == number : p->picNum == number;
}
}  // namespace

// Works on the list that InitRefList left for the same slice. Each operation inserts one picture
// at refIdx and removes its later duplicate, so the operations fill the list from the front.
rvcResult rvcCDecReflist::ModifyRefList(int32_t activeEntries) {
    if (!initialised_) return rvcDecFail(240, deckind::not_initialised);
    if (activeEntries > kMaxPictures - 1) return rvcDecFail(244, deckind::limit_exceeded);
    // Entries past the stored references start empty; the modifications fill them.
    if (activeEntries > list0Length_) list0Length_ = activeEntries;
    const int64_t maxFrameNum = maxFrameNumCopy_;
    const int32_t currPicNum = CurrPicNum();
    // Each short-term operation moves this prediction and the next one starts from the result;
    // long-term operations leave it alone.
    picNumPred_ = currPicNum;
    int32_t refIdx = 0;
    int32_t applied = 0;
    for (const rvcListModification& op : modification_.operations) {
        const int32_t idc = op.modification_of_pic_nums_idc;
        // The value 3 ends the operations, and any other value outside 0 to 2 ends them as well.
        if (idc < 0 || idc > 2) break;
        const bool longTerm = idc == 2;
        int32_t number = op.long_term_pic_num;
        if (!longTerm) {
            const int64_t diff = static_cast<int64_t>(op.abs_diff_pic_num_minus1) + 1;
            int64_t noWrap = idc == 0 ? picNumPred_ - diff : picNumPred_ + diff;
            // The mask acts as a modulo because MaxFrameNum is a power of two. With 16, a current
            // number of 3 and a difference of 5 to subtract, 3 - 5 = -2 becomes 14; 14 is above 3,
            // so the number searched for is 14 - 16 = -2.
            noWrap &= maxFrameNum - 1;
            picNumPred_ = static_cast<int32_t>(noWrap);
            number = static_cast<int32_t>(noWrap > currPicNum ? noWrap - maxFrameNum : noWrap);
        }
        // The target among the references (each of which the initial list held).
        rvcCYuvPicture* target = nullptr;
        for (int32_t i = 0; i < shortCount_ && !target; ++i)
            if (matches(shortArray_[i], longTerm, number)) target = shortArray_[i];
        for (int32_t i = 0; i < longCount_ && !target; ++i)
            if (matches(longArray_[i], longTerm, number)) target = longArray_[i];
        if (!target) return rvcDecFail(241, deckind::reference_missing);
        // One slot beyond the list is used while shifting.
        if (refIdx > kListRoom - 2 || list0Length_ > kListRoom - 2) return rvcDecFail(242, deckind::limit_exceeded);
        // With list A, B, C and C chosen at index 0, the shift gives A, A, B, C and the store
        // gives C, A, B, C. The pass below then skips the old C, and the first three entries are
        // C, A, B.
        for (int32_t c = list0Length_; c > refIdx; --c) list0_[c] = list0_[c - 1];
        list0_[refIdx++] = target;
        int32_t n = refIdx;
        // Starts at refIdx, so entries placed by earlier operations are kept. That is how one
        // picture can appear several times: A followed by an empty slot becomes A, A after two
        // operations that name A.
        for (int32_t c = refIdx; c <= list0Length_; ++c) {
            if (!matches(list0_[c], longTerm, number)) list0_[n++] = list0_[c];
        }
        ++applied;
    }
    modificationCount_ = applied;
    if (list0Length_ > 0) {
        const rvcCYuvPicture* last = list0_[list0Length_ - 1];
        // Catches a list that was grown past the stored references and whose last slot no
        // operation filled.
        if (!last || last->markingState == marking::unused) return rvcDecFail(243, deckind::list_entry_unused);
        firstRefId_ = list0_[0]->pictureId;
    }
    return 0;
}

rvcResult rvcCDecReflist::FillFrameNumGap(int32_t parseOnly) {
    if (!initialised_) return rvcDecFail(250, deckind::not_initialised);
    const int64_t maxFrameNum = maxFrameNumCopy_;
    if (!gapsAllowed_ || maxFrameNum <= 0) return 0;
    const int64_t frameNum = current_->frameNum;
    // The same number, or the next one modulo MaxFrameNum, means nothing is missing. This also
    // makes a repeated call for the same picture harmless once the gap has been filled.
    if (frameNum == prevRefFrameNum_ || frameNum == (prevRefFrameNum_ + 1) % maxFrameNum) return 0;
    // Long-term pictures occupy every reference slot, so there is no place for a gap frame.
    if (maxRefFrames_ == longCount_) return rvcDecFail(251, deckind::reference_missing);
    // The remainder of a negative value is negative in C++, hence the second modulo. With
    // MaxFrameNum 16, previous 14 and current 2, the value is -13, then 3: frames 15, 0 and 1 are
    // missing.
    int64_t missing = ((frameNum - prevRefFrameNum_ - 1) % maxFrameNum + maxFrameNum) % maxFrameNum;
    const int64_t room = maxRefFrames_ - longCount_;
    int64_t first = (prevRefFrameNum_ + 1) % maxFrameNum;
    // Only the newest frames that fit are created, as earlier ones would be pushed out again. With
    // room for 2 in the example above, first moves from 15 to 0 and frames 0 and 1 are made.
    if (missing > room) {
        first = (first + missing - room) % maxFrameNum;
        missing = room;
    }
    for (int64_t k = 0; k < missing; ++k) {
        const int32_t num = static_cast<int32_t>((first + k) % maxFrameNum);
        if (shortCount_ + longCount_ >= maxRefFrames_) {
            // A list that does not slide stops here with success, leaving the rest of the gap
            // unfilled and prevRefFrameNum_ at the last frame made.
            if (!SlidesOnGap()) break;
            if (shortCount_ <= 0) return rvcDecFail(252, deckind::reference_missing);
            const rvcResult r = UnmarkShortTermAt(shortArray_, &shortCount_, shortCount_ - 1, longCount_);
            if (rvcFailed(r)) return r;
        }
        // Slot shortCount_ belongs to the current picture, so a gap frame takes the one after it.
        const int32_t index = shortCount_ + 1;
        rvcCYuvPicture* p = index < pictureCount_ - longCount_ ? shortArray_[index] : nullptr;
        if (!p || p->markingState != marking::unused) return rvcDecFail(253, deckind::limit_exceeded);
        rvcResult r = AttachBuffer(p);
        if (rvcFailed(r)) return r;
        // Border samples matter only when pictures are reconstructed, so parse-only decoding skips
        // the padding.
        if (!parseOnly) p->PadBorders();
        p->frameNum = p->picNum = num;
        if (numbering_) p->pictureId = static_cast<int16_t>(pictureIdCounter_++);
        p->longTerm = 0;
        MarkGapFrame(shortArray_, &shortCount_, index, longCount_);
        // Advanced per frame, so an error midway leaves it matching the frames already inserted.
        // After a complete fill it is one below the current frame_num.
        prevRefFrameNum_ = num;
    }
    return 0;
}

rvcResult rvcCDecReflist::MarkAfterDecode(const rvcDecRefPicMarking& markingRecord, int32_t isReference) {
    if (!initialised_) return rvcDecFail(260, deckind::not_initialised);
    // Stored even for a non-reference picture, before the early return. MarkIdr and
    // AdaptiveMarking read this copy, not the argument.
    rvc_copy_dec_ref_pic_marking(&marking_, markingRecord);
    OnMarkingStored(markingRecord);
    if (!isReference) return 0;
    // The marking calls below address the current picture by its slot, not by pointer, so a
    // mismatch would mark the wrong picture.
    if (shortArray_[shortCount_] != current_) return rvcDecFail(261, deckind::inconsistent);
    rvcResult r = 0;
    if (current_->pictureKind == pickind::idr) {
        r = MarkIdr();
    } else if (marking_.adaptive_ref_pic_marking_mode_flag) {
        r = AdaptiveMarking();
        if (!rvcFailed(r) && shortCount_ + longCount_ > maxRefFrames_)
            r = rvcDecFail(262, deckind::too_many_references);
    } else {
        current_->longTerm = 0;
        MarkShortTerm(shortArray_, &shortCount_, shortCount_, longCount_);
    }
    if (rvcFailed(r)) return r;
    // Reached only when marking succeeded. After operation 5 frameNum is already 0, so the next
    // gap check counts from 0.
    prevRefFrameNum_ = current_->frameNum;
    prevRef_ = current_;
    return 0;
}

rvcResult rvcCDecReflist::MarkIdr() {
    // Drops all earlier references and resets the long-term limit and previous-reference state
    // before the IDR picture itself is marked.
    rvcResult r = ResetLists();
    if (rvcFailed(r)) return r;
    if (marking_.long_term_reference_flag) {
        // An IDR picture kept as long-term gets index 0, and the limit of 0 allows just that one
        // index.
        maxLongTermFrameIdx_ = 0;
        current_->longTerm = 1;
        r = rvc_assign_long_term_frame_idx(longArray_, &longCount_, 0, shortArray_, &shortCount_, shortCount_);
        // The current picture was passed as the slot one past the counted entries, so the count is
        // raised by one after the call. Operation 3 passes a counted entry and needs no such step.
        ++shortCount_;
        return r;
    }
    maxLongTermFrameIdx_ = -1;
    current_->longTerm = 0;
    MarkShortTerm(shortArray_, &shortCount_, shortCount_, longCount_);
    return 0;
}

rvcResult rvcCDecReflist::AdaptiveMarking() {
    // Operations 1 and 3 look pictures up by picNum, so the numbers must be relative to this
    // picture first.
    RefreshPicNums();
    // Read once: operation 5 sets the current picNum to 0, and later operations still use the
    // original value.
    const int64_t currPicNum = CurrPicNum();
    int32_t logIndex = 0;
    rvcResult r = 0;
    for (const rvcMarkingOperation& op : marking_.operations) {
        const int32_t mmco = op.memory_management_control_operation;
        if (mmco < 1 || mmco > 6) break;
        // With a current number of 7 and difference_of_pic_nums_minus1 of 2 the target is 7 - 3 =
        // 4. The 64-bit arithmetic keeps a large difference from overflowing.
        const int64_t picNumX = currPicNum - (static_cast<int64_t>(op.difference_of_pic_nums_minus1) + 1);
        // Worked out anew for each operation, because an earlier operation 6 may have made the
        // current picture long-term. Operations 2, 3 and 4 must not then take that away from it.
        const bool currentLong = current_->markingState == marking::reference && current_->longTerm == 1;
        bool dropAfter = false;
        switch (mmco) {
        case 1:
            r = UnmarkShortTermPic(shortArray_, &shortCount_, static_cast<int32_t>(picNumX), longCount_);
            break;
        case 2:
            if (currentLong && current_->longTermPicNum == op.long_term_pic_num)
                return rvcDecFail(270, deckind::mmco_contradicts_current);
            r = UnmarkLongTermPic(longArray_, &longCount_, op.long_term_pic_num, shortArray_);
            break;
        case 3: {
            // Index 0 up to the limit is allowed, and a limit of -1 means no long-term index may
            // be used at all.
            if (maxLongTermFrameIdx_ == -1 || maxLongTermFrameIdx_ < op.long_term_frame_idx)
                return rvcDecFail(271, deckind::mmco_bad_long_term_idx);
            if (currentLong && current_->longTermFrameIdx == op.long_term_frame_idx)
                return rvcDecFail(272, deckind::mmco_contradicts_current);
            int32_t index = -1;
            for (int32_t i = 0; i < shortCount_; ++i) {
                if (shortArray_[i]->picNum == picNumX) {
                    index = i;
                    break;
                }
            }
            if (index < 0) return rvcDecFail(273, deckind::mmco_no_short_term);
            shortArray_[index]->longTerm = 1;
            r = rvc_assign_long_term_frame_idx(longArray_, &longCount_, op.long_term_frame_idx, shortArray_,
                                               &shortCount_, index);
            break;
        }
        case 4: {
            // The field is one higher than the limit: 0 gives -1, which makes operations 3 and 6
            // fail until the limit is raised, and 3 allows indices 0 to 2.
            const int64_t value = static_cast<int64_t>(op.max_long_term_frame_idx_plus1) - 1;
            if (value < -1 || value > static_cast<int64_t>(maxFrameNumCopy_) - 1 ||
                (currentLong && value < current_->longTermFrameIdx))
                return rvcDecFail(274, deckind::mmco_contradicts_current);
            maxLongTermFrameIdx_ = static_cast<int32_t>(value);
            r = UnmarkLongTermAbove(longArray_, &longCount_, maxLongTermFrameIdx_, shortArray_);
            break;
        }
        case 5:
            // Behaves like an IDR for the stored references. The current picture takes number 0 to
            // match the reset prevRefFrameNum_.
            r = ResetLists();
            current_->frameNum = 0;
            current_->picNum = 0;
            break;
        case 6:
            if (maxLongTermFrameIdx_ == -1 || maxLongTermFrameIdx_ < op.long_term_frame_idx)
                return rvcDecFail(275, deckind::mmco_bad_long_term_idx);
            current_->longTerm = 1;
            r = rvc_assign_long_term_frame_idx(longArray_, &longCount_, op.long_term_frame_idx, shortArray_,
                                               &shortCount_, shortCount_);
            ++shortCount_;
            // The drop waits until operation 6 has been reported below, so that a logging list
            // records the eviction after the operation that caused it.
            dropAfter = shortCount_ + longCount_ > maxRefFrames_;
            break;
        default:
            break;
        }
        if (rvcFailed(r)) return r;
        OnOperationApplied(logIndex++, op);
        if (dropAfter) {
            r = DropForLongTerm(&logIndex);
            if (rvcFailed(r)) return r;
        }
    }
    // No operation 6 made the picture long-term, so it still has to join the short-term
    // references. BeforeFinalMark runs first to let a derived list make room; the caller checks
    // the total afterwards.
    if (current_->markingState == marking::current) {
        r = BeforeFinalMark(&logIndex);
        if (rvcFailed(r)) return r;
        current_->longTerm = 0;
        MarkShortTerm(shortArray_, &shortCount_, shortCount_, longCount_);
    }
    return 0;
}

rvcResult rvcCDecReflist::DropForLongTerm(int32_t*) {
    // Dropping a picture the stream did not ask to drop is permitted only in mode 1, the default;
    // in other modes the overfull list is an error.
    if (nalCheckMode_ != 1) return rvcDecFail(280, deckind::marking_not_allowed);
    if (shortCount_ <= 0) return rvcDecFail(281, deckind::too_many_references);
    // Removes the last counted short-term entry, the same choice the gap filling makes. The plain
    // list keeps no log, so the index argument is unused.
    return UnmarkShortTermAt(shortArray_, &shortCount_, shortCount_ - 1, longCount_);
}

// The plain list makes no room here, so an overfull result is reported by MarkAfterDecode.
rvcResult rvcCDecReflist::BeforeFinalMark(int32_t*) { return 0; }

rvcResult rvcCDecReflist::GetPrevRef(rvcCYuvPicture** out) const {
    // On failure *out is left untouched. On success it can still be null, as after Init or when no
    // reference has been marked since a reset.
    if (!initialised_) return rvcDecFail(290, deckind::not_initialised);
    *out = prevRef_;
    return 0;
}

rvcResult rvcCDecReflist::SetNalCheckMode(uint32_t mode) {
    if (!initialised_) return rvcDecFail(291, deckind::not_initialised);
    // Must follow Init, which does not reset the mode; a value set earlier survives a new Init.
    nalCheckMode_ = mode;
    return 0;
}

}  // namespace ns_avc
