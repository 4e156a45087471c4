/*
 * Tracks source pictures as records that move between being current, previous non-reference,
 * short-term reference and long-term reference, with picture memory drawn from and given back to a
 * pool. For each picture the state expects acquire and describe, then building list 0 and putting
 * the chosen references in front, then setting the pending marking, marking and advancing. Marking
 * moves the current record into one of the other roles and leaves no current one; advancing picks
 * an unused record for the next picture. Reference numbers are compared modulo the maximum frame
 * number, relative to the current picture's frame_num. Calls made while the list is closed mostly
 * return an error code.
 */
#include "codec/enc_core/enc_src_list.h"

#include <algorithm>
#include <new>

#include "codec/enc_core/enc_sc_src_list.h"
#include "codec/enc_core/enc_stream_config.h"

namespace ns_avc {

// Builds the screen content list when screenContent is exactly 1 and the plain list otherwise. On
// failure the returned pointer is null and the reason goes to result, which may itself be null.
std::unique_ptr<rvcCEncSrclist> rvcCEncSrclist::Create(uint32_t instanceId, ns_util::rvcResult* result,
                                                       int32_t screenContent, uint32_t cpuFlags,
                                                       rvcCEncPicturePool* pool, int32_t maxFrameNum,
                                                       rvcCEncDistortion* distortion) {
    std::unique_ptr<rvcCEncSrclist> list;
    ns_util::rvcResult r = 0;
    if (pool == nullptr) {
        r = enc_src_error::kMissing;
    } else if (maxFrameNum < 16 || maxFrameNum > 65536 || (maxFrameNum & (maxFrameNum - 1)) != 0) {
        // The mask test admits only powers of two: 16 & 15 is 0 and passes, while 24 & 23 is 16
        // and is refused. PicNumOf relies on this value as the wrap distance of frame_num.
        r = enc_src_error::kNotFound;
    } else {
        if (screenContent == 1)
            list.reset(new (std::nothrow) rvcCScEncSrclist(instanceId, pool, maxFrameNum, cpuFlags, distortion));
        else
            list.reset(new (std::nothrow) rvcCEncSrclist(instanceId, pool, maxFrameNum));
        if (!list) r = enc_src_error::kCreateFailed;
    }
    if (r == 0) {
        // The analysis is set up after construction because a constructor cannot return its error;
        // a list whose analysis fails is dropped here, so a caller never gets a half-made one.
        r = list->CreateAnalysis();
        if (r != 0) list.reset();
    }
    if (result != nullptr) *result = r;
    return list;
}

rvcCEncSrclist::~rvcCEncSrclist() { Close(); }

// Closes whatever was open first, so a refused capacity leaves the list closed rather than in its
// earlier state. On success the first record is current but has no picture memory yet;
// AcquireCurrentPicture or AdvanceCurrentPicture takes it from the pool.
ns_util::rvcResult rvcCEncSrclist::Open(int32_t capacity) {
    Close();
    if (capacity < 1 || capacity > kListEntries) return enc_src_error::kBadCapacity;
    capacity_ = capacity;
    // Two records beyond the references: one for the current picture and one for the previous
    // non-reference picture. A capacity of 4 thus uses 6 records, so a full reference set still
    // leaves room to code.
    recordCount_ = capacity + 2;
    for (int32_t i = 0; i < recordCount_; ++i) records_[static_cast<size_t>(i)].side = &sides_[static_cast<size_t>(i)];
    if (ns_util::rvcResult r = AllocateSides(macroblocks_)) {
        Close();
        return r;
    }
    shortTerm_.reserve(kRecords);
    longTerm_.reserve(kRecords);
    // Must precede Reset, which returns at once when there is no current record.
    current_ = &records_[0];
    opened_ = true;
    Reset();
    ClearReferenceList();
    return 0;
}

// Can be called on a list that is not open, as Open does. It walks the whole record array rather
// than recordCount_, which is -1 while closed.
void rvcCEncSrclist::Close() {
    for (rvcEncSourceRecord& r : records_) {
        // The picture goes back to the pool before the record is overwritten; the other order
        // would destroy the picture instead of returning it.
        if (pool_ != nullptr && r.picture) pool_->Give(std::move(r.picture));
        r = rvcEncSourceRecord{};
    }
    FreeSides();
    shortTerm_.clear();
    longTerm_.clear();
    previous_ = nullptr;
    current_ = nullptr;
    pushedOut_ = nullptr;
    lastMarked_ = nullptr;
    currentOut_ = false;
    appliedMaxLtIdx_ = -1;
    list0_.fill(nullptr);
    list0Length_ = 0;
    capacity_ = -1;
    recordCount_ = -1;
    opened_ = false;
}

ns_util::rvcResult rvcCEncSrclist::AllocateSides(int32_t /*macroblocks*/) {
    // The plain list's side records are the fixed ones, cleared.
    return 0;
}

void rvcCEncSrclist::FreeSides() {
    for (rvcEncSourceSide& s : sides_) s = rvcEncSourceSide{};
}

// Views the records as one sequence: the short-term ones in stored order, then the previous
// picture, then the current one. With 3 short-term records, 0 to 2 are those, 3 is the previous
// and 4 the current. The last two may be null, and long-term records cannot be reached this way.
const rvcEncSourceRecord* rvcCEncSrclist::position(int32_t i) const {
    const int32_t n = static_cast<int32_t>(shortTerm_.size());
    if (i < 0 || i > n + 1) return nullptr;
    if (i < n) return shortTerm_[static_cast<size_t>(i)];
    return i == n ? previous_ : current_;
}

// Drops all references but spares the current record, which lets MarkIdr empty the store while the
// IDR picture itself is still waiting to be stored. List 0 is left alone; ClearList0 handles that.
void rvcCEncSrclist::Reset() {
    if (current_ == nullptr) return;
    // Every record but the current one loses its marking and its memory.
    for (int32_t i = 0; i < recordCount_; ++i) {
        rvcEncSourceRecord* r = &records_[static_cast<size_t>(i)];
        if (r != current_ && r->marking != enc_src_mark::kUnused) Unmark(r);
    }
    // Unmark does not touch the lists or the previous pointer, so they are emptied here. Unmark
    // also sets pushedOut_, which is why that is cleared after the loop and not before.
    shortTerm_.clear();
    longTerm_.clear();
    previous_ = nullptr;
    pushedOut_ = nullptr;
    appliedMaxLtIdx_ = -1;
    nextLtIdx_ = 0;
    inUse_ = nullptr;
    lastMarked_ = nullptr;
}

void rvcCEncSrclist::ClearReferenceList() { ClearList0(); }

void rvcCEncSrclist::ClearList0() {
    list0_.fill(nullptr);
    list0Length_ = 0;
    refCount_ = 0;
    chosen_.fill(0);
    // -1 means that a choice matches by frame_num alone, whether the record is short-term or
    // long-term.
    chosenLongTerm_.fill(-1);
}

ns_util::rvcResult rvcCEncSrclist::PreparePicture(const rvcEncStreamConfig& config, int32_t invalidation) {
    if (!opened_) return enc_src_error::kNotOpened;
    // The plain list keeps no match maps for several references.
    if (config.screen_content && config.sc_multi_reference) return enc_src_error::kNotFound;
    // Recovery needs both long-term references switched on and a positive invalidation value.
    recovery_ = config.long_term == 1 && invalidation > 0;
    multiRefMode_ = 0;
    return 0;
}

rvcEncPicture* rvcCEncSrclist::current_picture() const {
    return opened_ && current_ != nullptr ? current_->picture.get() : nullptr;
}

ns_util::rvcResult rvcCEncSrclist::AcquireCurrentPicture(rvcEncPicture** picture) {
    if (picture == nullptr) return enc_src_error::kMissing;
    *picture = nullptr;
    if (!opened_ || current_ == nullptr) return enc_src_error::kNotOpened;
    // A second acquire without a release or a marking in between is refused. A record already
    // marked current is accepted, since a released picture keeps that marking and may be acquired
    // again.
    if (currentOut_ || (current_->marking != enc_src_mark::kUnused && current_->marking != enc_src_mark::kCurrent))
        return enc_src_error::kNotFound;
    if (!current_->picture)
        if (ns_util::rvcResult r = pool_->Take(&current_->picture)) return r;
    // Set only once the memory is there, so a failed Take leaves the record as it was and the
    // acquire can be tried again.
    current_->marking = enc_src_mark::kCurrent;
    currentOut_ = true;
    *picture = current_->picture.get();
    return 0;
}

ns_util::rvcResult rvcCEncSrclist::ReleaseCurrentPicture() {
    if (!opened_ || current_ == nullptr) return enc_src_error::kNotOpened;
    // The picture stays the current one (its memory too), ready for the next acquire.
    currentOut_ = false;
    return 0;
}

// Needs a picture already attached to the current record. The frame number is kept twice: in the
// record for later matching, and in currentFrameNum_ as the base from which PicNumOf judges
// wrapping.
ns_util::rvcResult rvcCEncSrclist::DescribeCurrentPicture(int32_t kind, int32_t frameNum, int32_t temporalId,
                                                          int32_t pictureId, int32_t longTermRequest) {
    if (!opened_ || current_ == nullptr || !current_->picture) return enc_src_error::kNotOpened;
    current_->kind = kind;
    current_->frame_num = frameNum;
    current_->temporal_id = temporalId;
    current_->picture_id = pictureId;
    current_->long_term_request = longTermRequest;
    currentFrameNum_ = frameNum;
    return 0;
}

ns_util::rvcResult rvcCEncSrclist::GetLastSource(const rvcEncPicture** picture) const {
    if (picture == nullptr) return enc_src_error::kMissing;
    *picture = nullptr;
    if (!opened_) return enc_src_error::kNotOpened;
    // Unmark clears lastMarked_ when that record loses its memory, so this reports not found
    // rather than a picture already given back.
    if (lastMarked_ == nullptr || !lastMarked_->picture) return enc_src_error::kNotFound;
    *picture = lastMarked_->picture.get();
    return 0;
}

ns_util::rvcResult rvcCEncSrclist::FindLongTermById(const rvcEncPicture** picture, int32_t pictureId) const {
    if (picture == nullptr) return enc_src_error::kMissing;
    *picture = nullptr;
    if (!opened_) return enc_src_error::kNotOpened;
    if (pictureId < 0) return enc_src_error::kNotFound;
    for (const rvcEncSourceRecord* r : longTerm_) {
        // Only the low 16 bits are compared, so ids 65541 and 5 count as the same picture.
        // Negative ids are refused above, as the mask would turn -1 into 65535.
        if ((r->picture_id & 0xFFFF) == (pictureId & 0xFFFF) && r->picture) {
            *picture = r->picture.get();
            return 0;
        }
    }
    return enc_src_error::kNotFound;
}

// A frame_num above the current one must come from before the wrap, so it is moved below zero.
// With a maximum of 16 and a current frame_num of 2, a record with 15 gets -1 and one with 1 keeps
// 1, which sorts the newer picture first.
int32_t rvcCEncSrclist::PicNumOf(const rvcEncSourceRecord& r) const {
    return r.frame_num > currentFrameNum_ ? r.frame_num - maxFrameNum_ : r.frame_num;
}

// Starts by clearing list 0 along with the earlier choices, so SetReferenceOrder has to come after
// this call.
ns_util::rvcResult rvcCEncSrclist::BuildReferenceList(int32_t currentFrameNum) {
    if (!opened_) return enc_src_error::kNotOpened;
    currentFrameNum_ = currentFrameNum;
    ClearList0();
    // Short-term by descending PicNum (the list keeps them newest first, but
    // a frame_num reset or wrap is settled by the numbers), then long-term by
    // ascending LongTermPicNum (= LongTermFrameIdx).
    std::vector<rvcEncSourceRecord*> shortTerm(shortTerm_);
    // Numbers and sorts a copy: shortTerm_ itself must stay in stored order, because the sliding
    // window drops its last entry as the oldest.
    for (rvcEncSourceRecord* r : shortTerm) r->pic_num = PicNumOf(*r);
    std::stable_sort(shortTerm.begin(), shortTerm.end(),
                     [](const rvcEncSourceRecord* a, const rvcEncSourceRecord* b) { return a->pic_num > b->pic_num; });
    int32_t n = 0;
    for (rvcEncSourceRecord* r : shortTerm)
        if (n < kListEntries) list0_[static_cast<size_t>(n++)] = r;
    // No sort is needed here, since InsertLongTerm keeps this list ascending by index.
    for (rvcEncSourceRecord* r : longTerm_) {
        if (n >= kListEntries) break;
        r->long_term_pic_num = r->long_term_frame_idx;
        list0_[static_cast<size_t>(n++)] = r;
    }
    list0Length_ = n;
    // An empty list counts as a failure, so a picture without references must not depend on this
    // call succeeding. More entries than the capacity is refused as well.
    if (n == 0 || n > capacity_) {
        list0Length_ = 0;
        return enc_src_error::kNotFound;
    }
    return 0;
}

// Records the chosen references and moves them to the front of list 0. A null chosenLongTerm lets
// each choice match either kind of reference.
ns_util::rvcResult rvcCEncSrclist::SetReferenceOrder(int32_t count, const int32_t* chosenFrameNums, bool alwaysModify,
                                                     const uint8_t* chosenLongTerm) {
    if (!opened_) return enc_src_error::kNotOpened;
    if (count < 0 || count > kListEntries || (count > 0 && chosenFrameNums == nullptr)) return enc_src_error::kMissing;
    refCount_ = count;
    for (int32_t i = 0; i < count; ++i) {
        chosen_[static_cast<size_t>(i)] = chosenFrameNums[i];
        chosenLongTerm_[static_cast<size_t>(i)] =
            chosenLongTerm == nullptr ? int8_t{-1} : static_cast<int8_t>(chosenLongTerm[i] != 0 ? 1 : 0);
    }
    // With a single entry there is nothing to reorder, so unless alwaysModify is set the choice is
    // not checked against the list.
    if (count != 0 && (alwaysModify || list0Length_ >= 2))
        if (ns_util::rvcResult r = ReorderList(0)) return r;
    // Under alwaysModify only the chosen references remain; otherwise the unchosen ones stay
    // behind them.
    if (alwaysModify) list0Length_ = std::min(list0Length_, count);
    return 0;
}

// Puts choice i at position i and shifts the entries between down by one. Frame numbers {7, 6, 5}
// with choices {5, 7} become {5, 7, 6}: 5 moves from position 2 to 0, and 7 is then already at
// position 1.
ns_util::rvcResult rvcCEncSrclist::ReorderList(int32_t list) {
    if (list != 0 || list0Length_ == 0) return enc_src_error::kNotFound;
    for (int32_t i = 0; i < refCount_; ++i) {
        const int32_t frameNum = chosen_[static_cast<size_t>(i)];
        const int8_t part = chosenLongTerm_[static_cast<size_t>(i)];
        auto matches = [&](int32_t j) {
            const rvcEncSourceRecord* r = list0_[static_cast<size_t>(j)];
            // A long-term record keeps its frame_num, which a later short-term one can reach again
            // after a wrap; the marking then tells the two apart.
            return r->frame_num == frameNum && (part < 0 || (part != 0) == (r->marking == enc_src_mark::kLongTerm));
        };
        int32_t at = -1;
        for (int32_t j = i; j < list0Length_ && at < 0; ++j)
            if (matches(j)) at = j;
        if (at < 0) {
            // A picture chosen twice (a caller's modification commands may
            // repeat one): the repeat is inserted at i.
            int32_t earlier = -1;
            for (int32_t j = 0; j < i && earlier < 0; ++j)
                if (matches(j)) earlier = j;
            // The repeat makes the list one longer, so a full list has to refuse it. Choices {7,
            // 7} on {7, 6, 5} give {7, 7, 6, 5}.
            if (earlier < 0 || list0Length_ >= kListEntries) return enc_src_error::kNotFound;
            // Shifts from the end so that no entry is overwritten before it is copied. The earlier
            // match lies before i and stays where it is.
            for (int32_t j = list0Length_; j > i; --j)
                list0_[static_cast<size_t>(j)] = list0_[static_cast<size_t>(j - 1)];
            list0_[static_cast<size_t>(i)] = list0_[static_cast<size_t>(earlier)];
            ++list0Length_;
            continue;
        }
        rvcEncSourceRecord* moved = list0_[static_cast<size_t>(at)];
        for (int32_t j = at; j > i; --j) list0_[static_cast<size_t>(j)] = list0_[static_cast<size_t>(j - 1)];
        list0_[static_cast<size_t>(i)] = moved;
    }
    return 0;
}

// Copies what the marking step needs from the slice header. Marking does not clear these values,
// so they hold until the next call and must be set before each reference picture is marked.
void rvcCEncSrclist::SetPendingMarking(const rvcCSliceHdrWriter& header) {
    pendingLongTermFlag_ = header.long_term_reference_flag != 0;
    pendingAdaptive_ = header.adaptive_ref_pic_marking_mode_flag != 0;
    pendingOps_ = header.markingOperation;
}

// Returns the picture and frees the record for reuse. The caller must take the record out of its
// list or the previous pointer, or a stale entry would point to a record without a picture.
void rvcCEncSrclist::Unmark(rvcEncSourceRecord* r) {
    if (r->picture && pool_ != nullptr) pool_->Give(std::move(r->picture));
    r->picture.reset();
    r->marking = enc_src_mark::kUnused;
    r->long_term_frame_idx = 0;
    r->long_term_pic_num = 0;
    r->long_term_request = 0;
    if (lastMarked_ == r) lastMarked_ = nullptr;
    // Remembers the latest freed record, which AdvanceCurrentPicture reuses first.
    pushedOut_ = r;
}

void rvcCEncSrclist::UnmarkShortTermAt(int32_t i) {
    rvcEncSourceRecord* r = shortTerm_[static_cast<size_t>(i)];
    shortTerm_.erase(shortTerm_.begin() + i);
    Unmark(r);
}

void rvcCEncSrclist::UnmarkLongTermAt(int32_t i) {
    rvcEncSourceRecord* r = longTerm_[static_cast<size_t>(i)];
    longTerm_.erase(longTerm_.begin() + i);
    Unmark(r);
}

void rvcCEncSrclist::UnmarkPrevious() {
    if (previous_ == nullptr) return;
    rvcEncSourceRecord* r = previous_;
    previous_ = nullptr;
    Unmark(r);
}

// Moves the current record into its new role. After success there is no current record, and
// AdvanceCurrentPicture has to run before the next picture can be acquired.
ns_util::rvcResult rvcCEncSrclist::MarkCurrentPicture(bool isReference, int32_t nextLongTermIdx, const uint8_t* inUse,
                                                      int32_t /*droppedFrameNum*/, const uint8_t* /*layerFlags*/) {
    if (!opened_ || current_ == nullptr || !current_->picture) return enc_src_error::kNotOpened;
    nextLtIdx_ = nextLongTermIdx;
    inUse_ = inUse;
    pushedOut_ = nullptr;
    // Kept aside because each marking path clears current_ on success, while lastMarked_ still
    // needs the record.
    rvcEncSourceRecord* const marked = current_;
    ns_util::rvcResult r = 0;
    if (!isReference)
        r = MarkNonReference();
    else if (current_->kind == enc_src_kind::kIdr)
        r = MarkIdr();
    else
        r = MarkNonIdr();
    if (r != 0) return r;
    currentOut_ = false;
    lastMarked_ = marked;
    return 0;
}

// Freeing the old previous record makes it the pushed-out one, so in a run of non-reference
// pictures two records alternate and the references stay untouched.
ns_util::rvcResult rvcCEncSrclist::MarkNonReference() {
    // The previous non-reference picture gives way to this one.
    UnmarkPrevious();
    current_->marking = enc_src_mark::kPrevious;
    previous_ = current_;
    current_ = nullptr;
    return 0;
}

ns_util::rvcResult rvcCEncSrclist::MarkIdr() {
    rvcEncSourceRecord* current = current_;
    // A long-term IDR always ends with a request of at least 1, even if none was described.
    const int32_t request = pendingLongTermFlag_ ? std::max(1, current->long_term_request) : 0;
    Reset();
    if (request != 0) {
        // A long-term IDR takes index 0, which is then also the highest index allowed.
        appliedMaxLtIdx_ = 0;
        current->long_term_request = request;
        return StoreCurrentAsLongTerm(0);
    }
    appliedMaxLtIdx_ = -1;
    current->long_term_request = 0;
    StoreCurrentAsShortTerm(false);
    return 0;
}

// New records enter at the front, so the last one is the oldest stored. With capacity 4, 3
// short-term and 1 long-term records, sliding drops the last short-term one and the insertion
// brings the total back to 4.
void rvcCEncSrclist::StoreCurrentAsShortTerm(bool slide) {
    if (slide && !shortTerm_.empty() && static_cast<int32_t>(shortTerm_.size() + longTerm_.size()) >= capacity_)
        UnmarkShortTermAt(static_cast<int32_t>(shortTerm_.size()) - 1);
    rvcEncSourceRecord* current = current_;
    current->marking = enc_src_mark::kShortTerm;
    current->long_term_frame_idx = 0;
    current->long_term_pic_num = 0;
    shortTerm_.insert(shortTerm_.begin(), current);
    current_ = nullptr;
}

ns_util::rvcResult rvcCEncSrclist::MarkNonIdr() {
    // A previous non-reference picture is not kept past the next reference.
    UnmarkPrevious();
    storedLongTerm_ = false;
    if (pendingAdaptive_)
        if (ns_util::rvcResult r = ApplyHintMarking()) return r;
    // Operation 6 has already stored the current picture as long-term and cleared current_, so
    // storing it again as short-term must be skipped.
    if (storedLongTerm_) return 0;
    // Sliding window and adaptive marking exclude each other in H.264: with adaptive marking, the
    // operations themselves are what removes references.
    StoreCurrentAsShortTerm(!pendingAdaptive_);
    return 0;
}

// Runs the pending operations in order until a 0 or the end. A reference that is not found stops
// with an error, and operations already applied stay applied.
ns_util::rvcResult rvcCEncSrclist::ApplyHintMarking() {
    // Copied up front because operation 6 clears current_, while later operations still count from
    // this number.
    const int32_t currPicNum = current_->frame_num;
    for (const rvcMarkingOperation& op : pendingOps_) {
        const int32_t code = op.memory_management_control_operation;
        if (code == 0) break;
        if (code == 1 || code == 3) {
            // The difference is coded minus one: a current number of 10 and a coded 2 name picture
            // 7. The result can be negative after a wrap, as PicNumOf values can.
            const int32_t picNum = currPicNum - (op.difference_of_pic_nums_minus1 + 1);
            int32_t at = -1;
            for (size_t i = 0; i < shortTerm_.size() && at < 0; ++i)
                if (PicNumOf(*shortTerm_[i]) == picNum) at = static_cast<int32_t>(i);
            if (at < 0) return enc_src_error::kBadMarking;
            if (code == 1) {
                UnmarkShortTermAt(at);
                continue;
            }
            // Operation 3: the short-term source becomes long-term with the index.
            for (size_t i = 0; i < longTerm_.size(); ++i)
                if (longTerm_[i]->long_term_frame_idx == op.long_term_frame_idx) {
                    // An index names one picture at most, so its old holder goes first. This
                    // changes only longTerm_, so the short-term position found above stays valid.
                    UnmarkLongTermAt(static_cast<int32_t>(i));
                    break;
                }
            rvcEncSourceRecord* r = shortTerm_[static_cast<size_t>(at)];
            // Erased without Unmark, since the record must keep its picture in its new role.
            shortTerm_.erase(shortTerm_.begin() + at);
            r->long_term_request = 1;
            InsertLongTerm(r, op.long_term_frame_idx);
        } else if (code == 2) {
            int32_t at = -1;
            for (size_t i = 0; i < longTerm_.size() && at < 0; ++i)
                if (longTerm_[i]->long_term_frame_idx == op.long_term_pic_num) at = static_cast<int32_t>(i);
            if (at < 0) return enc_src_error::kBadMarking;
            UnmarkLongTermAt(at);
        } else if (code == 4) {
            // A coded 0 becomes -1, which removes every long-term reference and allows no index.
            if (ns_util::rvcResult r = UnmarkAboveMaxLongTermIndex(op.max_long_term_frame_idx_plus1 - 1)) return r;
        } else if (code == 5) {
            while (!shortTerm_.empty()) UnmarkShortTermAt(0);
            while (!longTerm_.empty()) UnmarkLongTermAt(0);
            appliedMaxLtIdx_ = -1;
            // After operation 5 the picture counts as having frame_num 0, so later pictures are
            // numbered from there.
            current_->frame_num = 0;
            currentFrameNum_ = 0;
        } else if (code == 6) {
            if (ns_util::rvcResult r = StoreCurrentAsLongTerm(op.long_term_frame_idx)) return r;
        } else {
            return enc_src_error::kBadMarking;
        }
    }
    return 0;
}

// Short-term records are looked up by plain frame_num, not by the wrapped number that the marking
// operations use.
rvcEncSourceRecord* rvcCEncSrclist::FindReference(bool longTerm, int32_t number) {
    for (rvcEncSourceRecord* r : longTerm ? longTerm_ : shortTerm_)
        if ((longTerm ? r->long_term_frame_idx : r->frame_num) == number) return r;
    return nullptr;
}

ns_util::rvcResult rvcCEncSrclist::UnmarkAboveMaxLongTermIndex(int32_t maxIdx) {
    if (!opened_) return enc_src_error::kNotOpened;
    appliedMaxLtIdx_ = maxIdx;
    // Goes backwards so that an erase does not shift entries still to be visited.
    for (int32_t i = static_cast<int32_t>(longTerm_.size()) - 1; i >= 0; --i)
        if (longTerm_[static_cast<size_t>(i)]->long_term_frame_idx > maxIdx) UnmarkLongTermAt(i);
    return 0;
}

bool rvcCEncSrclist::IsLongTermIndexFree(int32_t idx) const {
    for (const rvcEncSourceRecord* r : longTerm_)
        if (r->long_term_frame_idx == idx) return false;
    return true;
}

// Inserts before the first higher index, so {0, 2} plus 1 gives {0, 1, 2}. The caller must have
// freed the index and taken the record out of any other role.
void rvcCEncSrclist::InsertLongTerm(rvcEncSourceRecord* r, int32_t idx) {
    r->marking = enc_src_mark::kLongTerm;
    r->long_term_frame_idx = idx;
    r->long_term_pic_num = idx;
    auto at = std::find_if(longTerm_.begin(), longTerm_.end(),
                           [idx](const rvcEncSourceRecord* x) { return x->long_term_frame_idx > idx; });
    longTerm_.insert(at, r);
}

// A taken index frees its own holder, so the total does not grow. A free index adds a reference
// and, at capacity, costs the oldest short-term one.
ns_util::rvcResult rvcCEncSrclist::StoreCurrentAsLongTerm(int32_t idx) {
    if (!opened_ || current_ == nullptr) return enc_src_error::kNotOpened;
    rvcEncSourceRecord* current = current_;
    if (IsLongTermIndexFree(idx)) {
        // Operation 1's effect when the buffer is full.
        if (!shortTerm_.empty() && static_cast<int32_t>(shortTerm_.size() + longTerm_.size()) >= capacity_)
            UnmarkShortTermAt(static_cast<int32_t>(shortTerm_.size()) - 1);
    } else {
        for (size_t i = 0; i < longTerm_.size(); ++i)
            if (longTerm_[i]->long_term_frame_idx == idx) {
                UnmarkLongTermAt(static_cast<int32_t>(i));
                break;
            }
    }
    if (current->long_term_request == 0) current->long_term_request = 1;
    InsertLongTerm(current, idx);
    current_ = nullptr;
    storedLongTerm_ = true;
    return 0;
}

// Leaves an existing current record in place and only makes sure it has memory, so calling it
// right after Open is harmless to the state.
ns_util::rvcResult rvcCEncSrclist::AdvanceCurrentPicture(rvcEncPicture** picture) {
    if (picture != nullptr) *picture = nullptr;
    if (!opened_) return enc_src_error::kNotOpened;
    if (current_ == nullptr) {
        // The record the marking pushed out, else the first one not in use.
        rvcEncSourceRecord* next =
            pushedOut_ != nullptr && pushedOut_->marking == enc_src_mark::kUnused ? pushedOut_ : nullptr;
        for (int32_t i = 0; i < recordCount_ && next == nullptr; ++i)
            if (records_[static_cast<size_t>(i)].marking == enc_src_mark::kUnused)
                next = &records_[static_cast<size_t>(i)];
        if (next == nullptr) return enc_src_error::kNotFound;
        current_ = next;
    }
    pushedOut_ = nullptr;
    currentOut_ = false;
    // Unmark gave the record's picture back to the pool, so a reused record needs a new one.
    if (!current_->picture)
        if (pool_->Take(&current_->picture) != 0) return enc_src_error::kNoMemory;
    if (picture != nullptr) *picture = current_->picture.get();
    return 0;
}

}  // namespace ns_avc
