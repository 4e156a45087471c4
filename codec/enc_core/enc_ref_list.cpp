/*
 * Keeps the encoder's reference pictures in two lists, short-term with the newest first and
 * long-term by ascending index, in step with the buffer a decoder will hold. For one picture,
 * DecideLongTerm gives a request (0 short-term, 1 long-term, 2 recovery), BuildList0 chooses what
 * to predict from, SetIdrMarking writes the marking commands, and MarkCurrent then makes the same
 * changes to the lists. The chosen index and the planned operations wait in members between those
 * calls, so they must serve the same picture in that order. A transcoded picture follows the
 * decoded stream's marking through the hint mapper. Pictures steered by the caller's records go
 * through BuildRecordList0, CheckRecordMarking and MarkCurrentByRecords instead. Pictures that
 * leave during marking collect in releasedPictures_ until TakeReleased hands them over.
 */
#include "codec/enc_core/enc_ref_list.h"

#include <algorithm>
#include <new>

#include "codec/avc/decoder/trc_vid_helper.h"
#include "codec/enc_core/enc_core_result.h"
#include "codec/enc_core/enc_param_sets.h"
#include "codec/enc_core/enc_sc_ref_list.h"

namespace ns_avc {

// The status goes to *result on success (0) as well as on failure, and result may be null; a
// failure returns a null list.
std::unique_ptr<rvcCEncReflist> rvcCEncReflist::Create(uint32_t instanceId, ns_util::rvcResult* result,
                                                       int32_t screenContent, int32_t maxFrameNum) {
    std::unique_ptr<rvcCEncReflist> list;
    ns_util::rvcResult r = 0;
    // H.264 codes MaxFrameNum as a power of two from 16 to 65536. The mask test finds the others:
    // 48 & 47 is 32, so 48 is refused, while 64 & 63 is 0.
    if (maxFrameNum < 16 || maxFrameNum > 65536 || (maxFrameNum & (maxFrameNum - 1)) != 0) {
        r = enc_core_error::kBadConfig;
    } else {
        if (screenContent == 1)
            list.reset(new (std::nothrow) rvcCScEncReflist(instanceId, maxFrameNum));
        else
            list.reset(new (std::nothrow) rvcCEncReflist(instanceId, maxFrameNum));
        if (!list) r = enc_core_error::kNoMemory;
    }
    if (result != nullptr) *result = r;
    return list;
}

// Settings are checked in full before s_ is assigned, so a refused call leaves the former settings
// and lists as they were. An accepted one empties the lists.
ns_util::rvcResult rvcCEncReflist::Open(const rvcEncRefSettings& settings) {
    // 16 frames is the largest reference buffer H.264 allows.
    if (settings.capacity < 1 || settings.capacity > 16) return enc_core_error::kBadConfig;
    if (settings.long_term) {
        // A short-term picture must always find room: with every slot held
        // long-term the decoder's sliding window has nothing to drop.
        if (settings.long_term_count < 1 || settings.long_term_count >= settings.capacity)
            return enc_core_error::kBadConfig;
        // A period of 0 is valid: DecideLongTerm then asks for long-term at each layer 0 picture.
        if (settings.long_term_period < 0) return enc_core_error::kBadConfig;
    }
    if (ns_util::rvcResult r = CheckLayerSettings(settings)) return r;
    s_ = settings;
    Reset();
    return 0;
}

// This list shares one buffer among the temporal layers and has no per-layer quotas, so a setting
// that asks for one is refused instead of being ignored.
ns_util::rvcResult rvcCEncReflist::CheckLayerSettings(const rvcEncRefSettings& settings) const {
    for (int32_t l = 0; l < 5; ++l)
        if (settings.layer_quota[l] != 0 || settings.layer_lt_quota[l] != 0) return enc_core_error::kBadConfig;
    return 0;
}

namespace {

// The decoded picture's marking record of a mapper (null: nothing to follow).
const rvcTrcMarkingInfo* HintMarking(const rvcTrcHintMapper* m) {
    return m != nullptr && m->source != nullptr ? m->source->marking : nullptr;
}

// Reads m without a null test, so callers must have seen follows_hints() hold first.
bool HintOverridden(const rvcTrcHintMapper* m) { return m->overrideRecord != nullptr && m->overrideRecord->flag != 0; }

}  // namespace

// The mapper is kept as a plain pointer and read again up to the storing of the picture, so it
// must live that long. Operations still planned belong to the previous picture and are dropped.
void rvcCEncReflist::SetHintMapper(rvcTrcHintMapper* mapper, int32_t currentPictureId) {
    hint_ = mapper;
    currentPictureId_ = currentPictureId;
    pendingHintOps_.clear();
}

bool rvcCEncReflist::follows_hints() const { return !screen_content() && HintMarking(hint_) != nullptr; }

// Maps a 16-bit picture id to a number that orders correctly across the wrap, relative to the
// current picture. With current id 5, id 3 stays 3 and id 65530 becomes -6, so it counts as older.
int32_t rvcCEncReflist::UnwrapId(int32_t id) const {
    const int32_t c = currentPictureId_ & 0xFFFF;
    const int32_t x = id & 0xFFFF;
    return x > c ? x - 65536 : x;
}

// Clearing the lists destroys the pictures their entries own. MarkCurrent therefore takes the
// pictures out of the entries before an IDR picture gets here. stored_ is left running, so order
// numbers are not reused.
void rvcCEncReflist::Reset() {
    pendingHintOps_.clear();
    shortTerm_.clear();
    longTerm_.clear();
    nextLtIdx_ = 0;
    // -1 means that no index has been given yet.
    lastLtIdx_ = -1;
    framesSinceLt_ = 0;
    // -1 means that no long-term index is allowed until an operation 4 or a long-term IDR picture
    // sets the limit.
    maxLtIdx_ = -1;
    publishedCount_ = 0;
}

// A frame_num above the current one dates from before the wrap. With MaxFrameNum 16 and current
// frame_num 2, an entry with 14 gets PicNum -2 and ranks below one with 1.
int32_t rvcCEncReflist::PicNum(const rvcEncRefEntry& e, int32_t currFrameNum) const {
    return e.frame_num > currFrameNum ? e.frame_num - maxFrameNum_ : e.frame_num;
}

// Counts expired pictures too: they still fill a place in the decoder's buffer, so storing under
// their index replaces them and needs no extra room.
bool rvcCEncReflist::IdxHeld(int32_t idx) const {
    return std::any_of(longTerm_.begin(), longTerm_.end(),
                       [idx](const rvcEncRefEntry& e) { return e.long_term_idx == idx; });
}

// Leaves out expired pictures, whose index may be given again. Use IdxHeld when the question is
// buffer room.
bool rvcCEncReflist::IdxInUse(int32_t idx) const {
    return std::any_of(longTerm_.begin(), longTerm_.end(),
                       [idx](const rvcEncRefEntry& e) { return e.long_term_idx == idx && e.in_use; });
}

int32_t rvcCEncReflist::LongTermInUse() const {
    return static_cast<int32_t>(
        std::count_if(longTerm_.begin(), longTerm_.end(), [](const rvcEncRefEntry& e) { return e.in_use; }));
}

// Sets nextLtIdx_ for a transcoded picture: the lowest index that is neither in use nor promised,
// else the index of the oldest holder. With long_term_count 3, indices 0 and 1 are given here and
// 2 is the reserved one.
void rvcCEncReflist::ChooseHintLongTermIndex() {
    // The highest index is kept for the pictures whose decoded picture is
    // not a reference (a single index leaves nothing to keep).
    const int32_t n = s_.long_term_count - 1;
    if (n < 1) {
        nextLtIdx_ = 0;
        return;
    }
    // A planned operation 3 changes the lists only in ApplyHintMarking, so IdxInUse cannot see it
    // yet. Without this test two conversions in one marking could get the same index.
    auto planned = [this](int32_t idx) {
        return std::any_of(pendingHintOps_.begin(), pendingHintOps_.end(),
                           [idx](const PendingOperation& op) { return op.code == 3 && op.index == idx; });
    };
    for (int32_t i = 0; i < n; ++i)
        if (!IdxInUse(i) && !planned(i)) {
            nextLtIdx_ = i;
            return;
        }
    const rvcEncRefEntry* oldest = nullptr;
    // The list is in ascending index order, so when indices 0 to n-1 are all held its first n
    // entries are those, and the reserved one lies behind them.
    for (size_t k = 0; k < longTerm_.size() && k < static_cast<size_t>(n); ++k)
        if (oldest == nullptr || UnwrapId(longTerm_[k].picture_id) < UnwrapId(oldest->picture_id))
            oldest = &longTerm_[k];
    nextLtIdx_ = oldest != nullptr ? oldest->long_term_idx : 0;
}

void rvcCEncReflist::ChooseLongTermIndex(int32_t /*tid*/) {
    if (follows_hints()) {
        ChooseHintLongTermIndex();
        return;
    }
    const int32_t n = s_.long_term_count;
    // An index held by an expired picture is as good as free.
    for (int32_t i = 0; i < n; ++i)
        if (!IdxInUse(i)) {
            // The lowest free index wins, so long-term pictures gather at the low end.
            nextLtIdx_ = i;
            return;
        }
    // Every index is held: the next one in turn, never the one just given.
    int32_t next = (nextLtIdx_ + 1) % n;
    // With n = 3, nextLtIdx_ 0 and lastLtIdx_ 1, the next in turn would be 1, the index just
    // given, so 2 is taken. With a single index there is no other choice.
    if (next == lastLtIdx_ && n > 1) next = (next + 1) % n;
    nextLtIdx_ = next;
}

// True when the chosen index is out of range, or is in use although another one is free. When all
// are in use the earlier choice stands, so asking again does not move the rotation on.
bool rvcCEncReflist::NeedsLongTermIndex() const {
    const int32_t n = s_.long_term_count;
    return nextLtIdx_ >= n || (LongTermInUse() < n && IdxInUse(nextLtIdx_));
}

// An IDR picture becomes long-term whenever long-term references are on, and the period counts
// from it.
int32_t rvcCEncReflist::MarkIdrRequest() {
    if (!s_.long_term) return 0;
    // A transcoded IDR picture is long-term only when its decoded one was.
    if (hint_ != nullptr && hint_->source != nullptr && (hint_->source->kind & kTrcLongTerm) == 0) return 0;
    framesSinceLt_ = 0;
    return 1;
}

int32_t rvcCEncReflist::ClearLongTermRequest() {
    pendingIntra_ = false;
    pendingRecovery_ = false;
    return 0;
}

// May change the picture's type or layer, but not while a long-term reference is usable at its
// layer. With a request pending it becomes an IDR picture in layer 0; otherwise it may move down
// to the layer of the oldest short-term picture.
void rvcCEncReflist::ConsiderDemotion(bool allowed, int32_t request, bool* idr, int32_t* tid) const {
    *idr = false;
    // A transcoded picture keeps the decoded stream's layers.
    if (follows_hints()) return;
    const int32_t t = *tid;
    const bool usableLongTerm = std::any_of(longTerm_.begin(), longTerm_.end(),
                                            [t](const rvcEncRefEntry& e) { return e.in_use && e.temporal_id <= t; });
    if (usableLongTerm) return;
    if (request != 0) {
        *idr = true;
        *tid = 0;
        return;
    }
    // Demotion matters only once the short-term pictures fill their share of the buffer, because
    // before that storing this picture pushes nothing out.
    if (!allowed || !s_.demotion || shortTerm_.empty() || short_term_count() < s_.capacity - long_term_count()) return;
    // New entries go in at the front, so the back is the one the sliding window drops next.
    const int32_t oldest = shortTerm_.back().temporal_id;
    if (oldest >= t) return;
    const auto sameLayer = std::count_if(shortTerm_.begin(), shortTerm_.end(),
                                         [oldest](const rvcEncRefEntry& e) { return e.temporal_id == oldest; });
    // With layers 2, 1, 2, 0 from newest to oldest and a new picture in layer 2, the window would
    // drop the only layer 0 picture. The new one takes layer 0 instead, so that layer keeps a
    // reference.
    if (sameLayer == 1) *tid = oldest;
}

// Returns true when *request is already final: long-term references are off (0), or the picture is
// an IDR picture. False leaves the decision to the caller.
bool rvcCEncReflist::DecidedWithoutLayers(bool idr, bool intra, int32_t* request) {
    pendingIntra_ = intra;
    pendingRecovery_ = false;
    *request = 0;
    if (!s_.long_term) return true;
    if (!idr) return false;
    *request = MarkIdrRequest();
    return true;
}

// Returns 0 for short-term, 1 for long-term and 2 for a recovery picture. It also restarts the
// period and may move nextLtIdx_, so call it once per picture.
int32_t rvcCEncReflist::DecideLongTerm(bool idr, int32_t temporalId, bool intra, bool /*suggested*/, bool recovery) {
    int32_t request = 0;
    if (DecidedWithoutLayers(idr, intra, &request)) return request;
    // The index must be settled before the marking is written, because operation 6 and
    // InsertLongTerm both take it from nextLtIdx_.
    if (NeedsLongTermIndex()) ChooseLongTermIndex(temporalId);
    if (follows_hints() && !recovery) {
        // Long-term as the decoded picture was, or in the reserved index when
        // the decoded picture is not a reference (unless the caller overrides it).
        const rvcTrcMarkingInfo& decoded = *HintMarking(hint_);
        if (HintOverridden(hint_) || ((hint_->source->kind & kTrcLongTerm) == 0 && decoded.isReference != 0)) return 0;
        framesSinceLt_ = 0;
        return 1;
    }
    if (recovery) {
        // The recovery picture becomes long-term: the next pictures restart from it.
        pendingRecovery_ = true;
        framesSinceLt_ = 0;
        // The choice is made afresh here, and it counts the indices of expired pictures as free.
        ChooseLongTermIndex(temporalId);
        return 2;
    }
    // A picture in a higher layer may not be used by lower ones (IsEligible), so the periodic
    // long-term references come from layer 0.
    if (temporalId != 0) return 0;
    // StoreEntry counts the long-term picture itself as 1. With period 30 and all indices in use,
    // a long-term picture stored as number 0 is followed by number 30. While fewer than
    // long_term_count are in use, the period is not waited for.
    if (framesSinceLt_ >= s_.long_term_period || LongTermInUse() < s_.long_term_count) {
        framesSinceLt_ = 0;
        return 1;
    }
    return 0;
}

const rvcEncRefEntry* rvcCEncReflist::Newest() const { return shortTerm_.empty() ? nullptr : &shortTerm_.front(); }

// Leaves *id alone when there is no usable reference. The wrap is resolved against the caller's
// picture id, not against the one SetHintMapper stored.
void rvcCEncReflist::GetNewestReferenceId(int32_t currentPictureId, int32_t* id) const {
    const int32_t c = currentPictureId & 0xFFFF;
    auto unwrap = [c](int32_t x) {
        x &= 0xFFFF;
        return x > c ? x - 65536 : x;
    };
    const rvcEncRefEntry* newest = nullptr;
    for (const auto* list : {&shortTerm_, &longTerm_})
        for (const rvcEncRefEntry& e : *list)
            if ((!e.long_term || e.in_use) && (newest == nullptr || unwrap(e.picture_id) > unwrap(newest->picture_id)))
                newest = &e;
    if (newest != nullptr) *id = newest->picture_id;
}

// Gives the frame_num of the short-term picture that the layer's rule would drop for a picture of
// layer tid, or -1 when that rule drops none.
int32_t rvcCEncReflist::GetDroppedFrameNum(int32_t tid) const {
    const int32_t drop = LayerDropIndex(tid);
    return drop < 0 ? -1 : shortTerm_[static_cast<size_t>(drop)].frame_num;
}

void rvcCEncReflist::GetLayerFlags(uint8_t flags[5]) const { std::fill(flags, flags + 5, uint8_t{0}); }

// Rebuilds the published list from the long-term pictures still in use. It runs after each stored
// picture, and those beyond the array's size are left out.
void rvcCEncReflist::PublishLongTermRefs() {
    publishedCount_ = 0;
    if (!s_.long_term) return;
    const int32_t base = GetBaseLayerLongTermIndex();
    for (const rvcEncRefEntry& e : longTerm_) {
        if (!e.in_use || publishedCount_ >= static_cast<int32_t>(published_.size())) continue;
        PublishedRef& p = published_[static_cast<size_t>(publishedCount_++)];
        p.picture_id = static_cast<uint16_t>(e.picture_id);
        p.temporal_id = static_cast<uint8_t>(e.temporal_id);
        // Marks the entry that holds the base layer's long-term index; a negative index marks
        // none.
        p.flag = base >= 0 && e.long_term_idx == base ? 1 : 0;
    }
}

// Fills refs and the header's list commands in one of two ways: the whole buffer in the decoder's
// own order, or a single chosen picture moved to index 0. The pointers in refs are owned by the
// lists and last only while those entries keep their pictures.
ns_util::rvcResult rvcCEncReflist::BuildList0(int32_t currFrameNum, int32_t tid,
                                              std::vector<const rvcEncPicture*>* refs, rvcCSliceHdrWriter* header,
                                              int32_t forcedPictureId, bool recovery) {
    refs->clear();
    std::vector<const rvcEncRefEntry*> list;
    for (const rvcEncRefEntry& e : shortTerm_) list.push_back(&e);
    for (const rvcEncRefEntry& e : longTerm_) list.push_back(&e);
    if (list.empty()) return enc_core_error::kNoReference;
    header->num_ref_idx_active_override_flag = 1;
    header->ref_pic_list_modification_flag_l0 = 0;
    // -1 says that no single reference was chosen. BuildMarkingCommands later compares this value
    // to avoid dropping the picture being predicted from.
    chosenRefOrder_ = -1;
    // The full list would offer expired long-term pictures as well, so a single one of them forces
    // the path that names one reference.
    const bool allUsable =
        std::all_of(longTerm_.begin(), longTerm_.end(), [](const rvcEncRefEntry& e) { return e.in_use; });
    if (!s_.single && forcedPictureId < 0 && !recovery && allUsable && !follows_hints()) {
        // No reordering command is written here, so refs must match the decoder's initial list:
        // short-term by falling PicNum, then long-term by rising index.
        for (const rvcEncRefEntry* e : list) refs->push_back(e->picture.get());
        header->num_ref_idx_l0_active_minus1 = static_cast<int32_t>(list.size()) - 1;
        return 0;
    }
    const rvcEncRefEntry* best = SelectReferences(currFrameNum, tid, forcedPictureId, recovery);
    if (best == nullptr) return enc_core_error::kNoReference;
    chosenRefOrder_ = best->order;
    refs->push_back(best->picture.get());
    header->num_ref_idx_l0_active_minus1 = 0;
    // With one picture in the buffer it is at index 0 already. Expired pictures count here, since
    // the decoder still holds them and could list one first.
    if (list.size() >= 2) {
        header->ref_pic_list_modification_flag_l0 = 1;
        rvcListModification& m = header->listModification[0];
        if (best->long_term) {
            m.modification_of_pic_nums_idc = 2;
            m.long_term_pic_num = best->long_term_idx;
        } else {
            // With MaxFrameNum 16, current frame_num 2 and a reference of frame_num 14, PicNum is
            // -2 and d is 4, coded as idc 0 with value 3. When d is 0, adding a whole MaxFrameNum
            // wraps round to the same picture, hence maxFrameNum_ - 1.
            const int32_t d = currFrameNum - PicNum(*best, currFrameNum);
            m.modification_of_pic_nums_idc = d > 0 ? 0 : 1;
            m.abs_diff_pic_num_minus1 = d > 0 ? d - 1 : (d < 0 ? -d - 1 : maxFrameNum_ - 1);
        }
        // The value 3 ends the command list.
        header->listModification[1] = rvcListModification{3, 0, 0};
    }
    return 0;
}

// Returns null when nothing fits, which BuildList0 turns into kNoReference. The pointer goes into
// the lists and does not outlive the next marking.
const rvcEncRefEntry* rvcCEncReflist::SelectReferences(int32_t currFrameNum, int32_t tid, int32_t forcedPictureId,
                                                       bool recovery) const {
    // The forced reference, or the newest usable one: PicNum of a short-term
    // picture, the frame_num it was coded with for a long-term one; the first
    // wins ties (short-term before long-term). An expired long-term picture
    // is never taken; a recovery picture takes the caller's reference when it
    // is usable, else the newest long-term reference in use.
    const rvcEncRefEntry* best = nullptr;
    if (follows_hints() && forcedPictureId < 0 && !recovery) {
        // The picture the decoded one predicted from first, else the newest held.
        const uint16_t wanted = HintMarking(hint_)->firstRefId;
        for (const auto* list : {&shortTerm_, &longTerm_})
            for (const rvcEncRefEntry& e : *list)
                if (best == nullptr && (e.picture_id & 0xFFFF) == wanted) best = &e;
        // Tells the mapper that the decoded picture's first reference is not held here and another
        // one stands in for it.
        hint_->firstRefMissing = best == nullptr ? 1 : 0;
        if (best == nullptr)
            for (const auto* list : {&shortTerm_, &longTerm_})
                for (const rvcEncRefEntry& e : *list)
                    if (best == nullptr || UnwrapId(e.picture_id) > UnwrapId(best->picture_id)) best = &e;
        return best;
    }
    // A forced id must be held and not expired. Outside recovery the temporal layer is not
    // checked, so the caller answers for that.
    if (forcedPictureId >= 0)
        for (const auto* list : {&shortTerm_, &longTerm_})
            for (const rvcEncRefEntry& e : *list)
                if (best == nullptr && e.picture_id == forcedPictureId && (!e.long_term || e.in_use) &&
                    (!recovery || IsEligible(e, tid)))
                    best = &e;
    // A forced picture that is not held ends in null, and coding fails rather than predicting from
    // another picture. Recovery goes on to the newest eligible long-term picture instead.
    if (best == nullptr && (forcedPictureId < 0 || recovery))
        for (const auto* list : {&shortTerm_, &longTerm_})
            for (const rvcEncRefEntry& e : *list)
                if (IsEligible(e, tid) && (!recovery || e.long_term) &&
                    (best == nullptr || PicNum(e, currFrameNum) > PicNum(*best, currFrameNum)))
                    best = &e;
    return best;
}

// The pointers refer to entries inside the lists, so they must be used before the next marking
// moves or erases entries.
std::vector<const rvcEncRefEntry*> rvcCEncReflist::Eligible(int32_t tid) const {
    std::vector<const rvcEncRefEntry*> out;
    for (const auto* list : {&shortTerm_, &longTerm_})
        for (const rvcEncRefEntry& e : *list)
            if (IsEligible(e, tid)) out.push_back(&e);
    return out;
}

// A picture may predict from its own layer or a lower one, so that higher layers can be dropped
// without breaking it.
bool rvcCEncReflist::IsEligible(const rvcEncRefEntry& e, int32_t tid) const {
    if (e.temporal_id > tid) return false;
    return !e.long_term || e.in_use;
}

// Writes the given order as explicit commands, one for each entry, so the result does not depend
// on the decoder's initial order.
ns_util::rvcResult rvcCEncReflist::BuildOrderedList0(int32_t currFrameNum,
                                                     const std::vector<const rvcEncRefEntry*>& order,
                                                     std::vector<const rvcEncPicture*>* refs,
                                                     rvcCSliceHdrWriter* header) const {
    refs->clear();
    if (order.empty() || order.size() > 16) return enc_core_error::kNoReference;
    header->num_ref_idx_active_override_flag = 1;
    header->num_ref_idx_l0_active_minus1 = static_cast<int32_t>(order.size()) - 1;
    header->ref_pic_list_modification_flag_l0 = 1;
    // Each short-term entry is named by its PicNum's difference from the
    // previous one named (the current picture's at first).
    int32_t pred = currFrameNum;
    size_t k = 0;
    for (const rvcEncRefEntry* e : order) {
        rvcListModification& m = header->listModification[k++];
        m = rvcListModification{};
        if (e->long_term) {
            // A long-term entry is named by its index and leaves pred alone: the next short-term
            // difference still counts from the last short-term picture named.
            m.modification_of_pic_nums_idc = 2;
            m.long_term_pic_num = e->long_term_idx;
        } else {
            const int32_t picNum = PicNum(*e, currFrameNum);
            // For current frame_num 10 and the order 9, 6, 8, the differences are -1, -3 and +2.
            // They are coded as idc 0 value 0, idc 0 value 2 and idc 1 value 1.
            const int32_t d = picNum - pred;
            m.modification_of_pic_nums_idc = d < 0 ? 0 : 1;
            m.abs_diff_pic_num_minus1 = (d < 0 ? -d : d) - 1;
            pred = picNum;
        }
        refs->push_back(e->picture.get());
    }
    header->listModification[k] = rvcListModification{3, 0, 0};
    return 0;
}

// All three marking flags are cleared first, so nothing from an earlier use of the header stays.
ns_util::rvcResult rvcCEncReflist::SetIdrMarking(bool idr, int32_t currFrameNum, int32_t request,
                                                 rvcCSliceHdrWriter* header, int32_t tid) {
    header->no_output_of_prior_pics_flag = 0;
    header->long_term_reference_flag = 0;
    header->adaptive_ref_pic_marking_mode_flag = 0;
    if (idr) {
        // An IDR picture empties the decoder's buffer by itself, so operations planned earlier
        // must not be applied. Its long-term flag stands for index 0, which StoreLongTerm uses
        // too.
        pendingHintOps_.clear();
        header->long_term_reference_flag = request != 0 ? 1 : 0;
        return 0;
    }
    return BuildMarkingCommands(currFrameNum, request, header, tid);
}

// Compares the held pictures with the decoded stream's lists and plans the differences: operation
// 3 for one that became long-term there, operation 2 for a long-term one that left. Each goes both
// to ops for the decoder and to pendingHintOps_ for ApplyHintMarking, and the two must stay equal.
ns_util::rvcResult rvcCEncReflist::PlanHintMarking(int32_t currFrameNum, rvcMarkingOperation* ops, int32_t* k) {
    const rvcTrcMarkingInfo& decoded = *HintMarking(hint_);
    const int32_t highest = s_.long_term_count - 1;
    auto decodedShort = [&decoded](int32_t id) {
        // The count is cut at 16 so that a larger one cannot read past the id arrays.
        for (int32_t i = 0; i < std::min(decoded.shortCount, 16); ++i)
            if (decoded.shortIds[i] == (id & 0xFFFF)) return true;
        return false;
    };
    // The decoded stream's LongTermFrameIdx of the picture, -1 when it does not hold it long-term.
    auto decodedLong = [&decoded](int32_t id) {
        for (int32_t i = 0; i < std::min(decoded.longCount, 16); ++i)
            if (decoded.longIds[i] == (id & 0xFFFF)) return decoded.longIdx[i];
        return -1;
    };
    // Writes operation 4 once per marking, ahead of the first operation 3: a decoder accepts a
    // long-term index only below the limit that operation 4 sets.
    auto writeOp4 = [&]() {
        if (std::any_of(ops, ops + *k,
                        [](const rvcMarkingOperation& op) { return op.memory_management_control_operation == 4; }))
            return;
        rvcMarkingOperation& op = ops[(*k)++];
        op = rvcMarkingOperation{};
        op.memory_management_control_operation = 4;
        op.max_long_term_frame_idx_plus1 = highest + 1;
    };
    for (const rvcEncRefEntry& e : shortTerm_) {
        if (decodedShort(e.picture_id)) continue;
        const int32_t wanted = decodedLong(e.picture_id);
        // A picture in neither decoded list is not dropped here. It stays short-term until a full
        // buffer pushes it out.
        if (wanted < 0) continue;
        // The decoded stream made it long-term: its index when that is one
        // of ours to give, else the next one.
        const int32_t picNum = PicNum(e, currFrameNum);
        // With long_term_count 3, a decoded index 1 is kept as 1. A decoded index 2 or above, or
        // one equal to nextLtIdx_, takes nextLtIdx_ instead, and a new next index is then chosen
        // so that it is not given twice.
        const bool own = wanted < highest && wanted != nextLtIdx_;
        const int32_t idx = own ? wanted : nextLtIdx_;
        pendingHintOps_.push_back(PendingOperation{3, picNum, idx});
        if (!own) ChooseHintLongTermIndex();
        writeOp4();
        rvcMarkingOperation& op = ops[(*k)++];
        op = rvcMarkingOperation{};
        op.memory_management_control_operation = 3;
        // The syntax stores the distance less one: current frame_num 10 and PicNum 7 give 2.
        op.difference_of_pic_nums_minus1 = currFrameNum - picNum - 1;
        op.long_term_frame_idx = idx;
    }
    for (rvcEncRefEntry& e : longTerm_) {
        if (decodedShort(e.picture_id)) {
            // No marking operation turns a long-term picture back into a short-term one, so this
            // state cannot be followed. A picture coded as IDR is let through, as it may be
            // long-term here on its own account.
            if (!e.idr) return enc_core_error::kHintMarking;
            continue;
        }
        if (decodedLong(e.picture_id) >= 0) {
            // A picture that the decoded stream holds long-term cannot be followed from the
            // reserved index, so the plan fails.
            if (e.long_term_idx == highest) return enc_core_error::kHintList;
            continue;
        }
        // Gone from the decoded stream: it leaves (the reserved highest
        // index stays until the next picture that takes it).
        if (e.long_term_idx >= highest) continue;
        // Marked expired at once so that later index choices count its index as free. The entry
        // itself goes in ApplyHintMarking.
        e.in_use = false;
        pendingHintOps_.push_back(PendingOperation{2, 0, e.long_term_idx});
        rvcMarkingOperation& op = ops[(*k)++];
        op = rvcMarkingOperation{};
        op.memory_management_control_operation = 2;
        op.long_term_pic_num = e.long_term_idx;
    }
    return 0;
}

// Carries out on the lists what PlanHintMarking and BuildMarkingCommands wrote for the decoder, in
// the same order.
void rvcCEncReflist::ApplyHintMarking() {
    for (const PendingOperation& op : pendingHintOps_) {
        if (op.code == 1 || op.code == 3) {
            // PicNums are worked out against the frame_num of the planning, since op.picNum was
            // computed with it.
            auto it = std::find_if(shortTerm_.begin(), shortTerm_.end(),
                                   [&](const rvcEncRefEntry& x) { return PicNum(x, pendingFrameNum_) == op.picNum; });
            if (it == shortTerm_.end()) continue;
            rvcEncRefEntry e = std::move(*it);
            shortTerm_.erase(it);
            if (op.code == 1) {
                // Its picture goes back with the other dropped ones (MarkCurrent).
                continue;
            }
            // Giving an index that is already held replaces its holder, as operation 3 does in the
            // decoder.
            longTerm_.erase(std::remove_if(longTerm_.begin(), longTerm_.end(),
                                           [&op](const rvcEncRefEntry& x) { return x.long_term_idx == op.index; }),
                            longTerm_.end());
            e.long_term = true;
            e.long_term_idx = op.index;
            e.in_use = true;
            // Inserting before the first higher index keeps the long-term list in ascending order.
            longTerm_.insert(std::find_if(longTerm_.begin(), longTerm_.end(),
                                          [&op](const rvcEncRefEntry& x) { return x.long_term_idx > op.index; }),
                             std::move(e));
        } else if (op.code == 2) {
            longTerm_.erase(std::remove_if(longTerm_.begin(), longTerm_.end(),
                                           [&op](const rvcEncRefEntry& x) { return x.long_term_idx == op.index; }),
                            longTerm_.end());
        }
    }
    pendingHintOps_.clear();
}

// Writes the marking commands that end with an operation 0, or leaves the adaptive flag at 0 when
// the decoder's sliding window is enough. StoreEntry repeats the effect afterwards, so a change
// here needs its counterpart there. BuildList0 must have run before, for chosenRefOrder_.
ns_util::rvcResult rvcCEncReflist::BuildMarkingCommands(int32_t currFrameNum, int32_t request,
                                                        rvcCSliceHdrWriter* header, int32_t tid) {
    header->adaptive_ref_pic_marking_mode_flag = 0;
    pendingHintOps_.clear();
    pendingFrameNum_ = currFrameNum;
    if (follows_hints()) {
        const rvcTrcMarkingInfo& decoded = *HintMarking(hint_);
        rvcMarkingOperation* ops = header->markingOperation.data();
        int32_t k = 0;
        // An overridden picture, or a short-term one whose decoded picture is
        // not a reference, has nothing to follow: the sliding window.
        if (request == 0 && (HintOverridden(hint_) || decoded.isReference == 0)) return 0;
        const int32_t highest = s_.long_term_count - 1;
        if (request != 0 && decoded.isReference == 0) {
            // A picture kept long-term although its decoded one is not a reference goes to the
            // reserved index, away from the indices that mirror the decoded stream.
            nextLtIdx_ = highest;
        } else {
            if (ns_util::rvcResult r = PlanHintMarking(currFrameNum, ops, &k)) return r;
            if (request != 0 && decoded.ownLongIdx < highest) nextLtIdx_ = decoded.ownLongIdx;
        }
        // With nothing planned and a short-term picture, the flag stays 0 and the sliding window
        // does the rest.
        if (request == 0 && k == 0) return 0;
        // The references after the planned operations; a full buffer drops
        // its oldest short-term picture that stays short-term (a decoder
        // runs no sliding window beside adaptive marking), unless the new
        // long-term picture replaces the holder of its index.
        int32_t dropped = 0;
        // Follows whether the chosen index will still have a holder once the planned operations
        // have run. Only then does the new picture replace one instead of adding one.
        bool held = IdxHeld(nextLtIdx_);
        for (const PendingOperation& op : pendingHintOps_) {
            dropped += op.code == 2;
            if (op.code == 2 && op.index == nextLtIdx_) held = false;
            if (op.code == 3 && op.index == nextLtIdx_) held = true;
        }
        const bool replaces = request != 0 && held;
        // Operation 3 only moves a picture between the lists and is not counted. With capacity 4,
        // two short-term and two long-term pictures, one planned operation 2 leaves 3 and nothing
        // more must go; without it the count is 4 and a short-term picture leaves.
        if (short_term_count() + long_term_count() - dropped >= s_.capacity && !replaces) {
            const rvcEncRefEntry* oldest = nullptr;
            // The loop runs to the end on purpose: the list starts with the newest, so the last
            // entry that passes is the oldest. Pictures about to become long-term are passed over.
            for (const rvcEncRefEntry& e : shortTerm_) {
                const int32_t picNum = PicNum(e, currFrameNum);
                if (std::none_of(pendingHintOps_.begin(), pendingHintOps_.end(),
                                 [picNum](const PendingOperation& op) { return op.code == 3 && op.picNum == picNum; }))
                    oldest = &e;
            }
            // Fails when no short-term picture is left to drop, or when the candidate is the very
            // picture BuildList0 chose as reference.
            if (oldest == nullptr || oldest->order == chosenRefOrder_) return enc_core_error::kHintList;
            DropOperation(*oldest, currFrameNum, &ops[k++]);
            pendingHintOps_.push_back(PendingOperation{1, PicNum(*oldest, currFrameNum), 0});
        }
        header->adaptive_ref_pic_marking_mode_flag = 1;
        if (request != 0) {
            // PlanHintMarking may have written operation 4 already. If not, it goes in here,
            // because operation 6 needs the limit set first.
            if (std::none_of(ops, ops + k, [](const rvcMarkingOperation& op) {
                    return op.memory_management_control_operation == 4;
                })) {
                rvcMarkingOperation& op4 = ops[k++];
                op4 = rvcMarkingOperation{};
                op4.memory_management_control_operation = 4;
                op4.max_long_term_frame_idx_plus1 = highest + 1;
            }
            rvcMarkingOperation& op6 = ops[k++];
            op6 = rvcMarkingOperation{};
            op6.memory_management_control_operation = 6;
            op6.long_term_frame_idx = nextLtIdx_;
        }
        // The default operation 0 ends the command list.
        ops[k] = rvcMarkingOperation{};
        return 0;
    }
    if (request == 0) {
        // The layer's own oldest picture leaves a full layer; otherwise the
        // decoder's sliding window does what MarkCurrent does.
        const int32_t drop = LayerDropIndex(tid);
        if (drop < 0) return 0;
        header->adaptive_ref_pic_marking_mode_flag = 1;
        DropOperation(shortTerm_[static_cast<size_t>(drop)], currFrameNum, &header->markingOperation[0]);
        header->markingOperation[1] = rvcMarkingOperation{};
        return 0;
    }
    // A long-term picture is spelled out in full: drops first, then the limit (operation 4), then
    // its own index (operation 6).
    header->adaptive_ref_pic_marking_mode_flag = 1;
    int32_t k = 0;
    const bool recovery = request == 2;
    // The drops come first so that the buffer has room before the current picture takes its
    // long-term place.
    AddShortTermDrops(currFrameNum, recovery, tid, header->markingOperation.data(), &k);
    if (recovery)
        for (const rvcEncRefEntry& e : longTerm_)
            if (!e.in_use) {
                // The expired long-term pictures leave the decoder's buffer.
                rvcMarkingOperation& op = header->markingOperation[static_cast<size_t>(k++)];
                op = rvcMarkingOperation{};
                op.memory_management_control_operation = 2;
                op.long_term_pic_num = e.long_term_idx;
            }
    // With long_term_count 2 the field is 2 and indices 0 and 1 are allowed. Sent with each
    // long-term picture outside the hint path, it also covers a decoder whose limit is still unset
    // after a short-term IDR picture.
    rvcMarkingOperation& op4 = header->markingOperation[static_cast<size_t>(k++)];
    op4 = rvcMarkingOperation{};
    op4.memory_management_control_operation = 4;
    op4.max_long_term_frame_idx_plus1 = s_.long_term_count;
    rvcMarkingOperation& op6 = header->markingOperation[static_cast<size_t>(k++)];
    op6 = rvcMarkingOperation{};
    op6.memory_management_control_operation = 6;
    op6.long_term_frame_idx = nextLtIdx_;
    header->markingOperation[static_cast<size_t>(k)] = rvcMarkingOperation{};
    return 0;
}

// With MaxFrameNum 16, current frame_num 2 and an entry of frame_num 15, PicNum is -1 and the
// field becomes 2 - (-1) - 1 = 2.
void rvcCEncReflist::DropOperation(const rvcEncRefEntry& e, int32_t currFrameNum, rvcMarkingOperation* op) const {
    *op = rvcMarkingOperation{};
    op->memory_management_control_operation = 1;
    op->difference_of_pic_nums_minus1 = currFrameNum - PicNum(e, currFrameNum) - 1;
}

// Appends operations 1 from ops[*k] on and moves *k forward, so the caller can add its own behind
// them.
void rvcCEncReflist::AddShortTermDrops(int32_t currFrameNum, bool recovery, int32_t /*tid*/, rvcMarkingOperation* ops,
                                       int32_t* k) const {
    if (recovery && !s_.single) {
        // A recovery picture keeps no short-term reference: any of them may
        // be missing at the receiver, and list 0 would offer them. (One
        // reference per picture always takes the newest, which from now on
        // is the recovery picture or a later one.)
        for (const rvcEncRefEntry& e : shortTerm_) DropOperation(e, currFrameNum, &ops[(*k)++]);
    } else if (short_term_count() + long_term_count() >= s_.capacity && !IdxHeld(nextLtIdx_) && !shortTerm_.empty()) {
        // Room is needed only when the new picture takes an unheld index. With capacity 4, three
        // short-term pictures and one at index 0, taking index 1 drops the oldest, while taking
        // index 0 replaces its holder. InsertLongTerm uses the same test.
        DropOperation(shortTerm_.back(), currFrameNum, &ops[(*k)++]);
    }
}

// Stores the picture just coded and moves the lists to the state after its marking. It needs the
// request and frame_num that the marking was written with, as the planned operations and
// nextLtIdx_ are used up here.
void rvcCEncReflist::MarkCurrent(std::unique_ptr<rvcEncPicture> picture, bool idr, int32_t frameNum, int32_t temporalId,
                                 int32_t pictureId, int32_t request) {
    // The held pictures leave their entries while the marking works on them
    // (it looks at the entries' numbers only) and go back to the entries that
    // stay; those of the dropped entries are released, not freed.
    struct Held {
        // Ties a picture to its entry while the entries are moved about and erased.
        int64_t order;
        std::unique_ptr<rvcEncPicture> picture;
    };
    std::vector<Held> held;
    for (std::vector<rvcEncRefEntry>* list : {&shortTerm_, &longTerm_})
        for (rvcEncRefEntry& x : *list) held.push_back(Held{x.order, std::move(x.picture)});
    rvcEncRefEntry e;
    e.picture = std::move(picture);
    e.frame_num = frameNum;
    e.temporal_id = temporalId;
    e.picture_id = pictureId;
    e.idr = idr;
    // The counter keeps running across IDR pictures, so an order number names one entry for good.
    // frame_num and picture_id cannot do that, because they wrap.
    e.order = stored_++;
    const int64_t current = e.order;
    StoreEntry(std::move(e), idr, temporalId, request);
    // Entries that survived the marking get their own picture back by order number. The current
    // entry came with its picture and is skipped.
    for (std::vector<rvcEncRefEntry>* list : {&shortTerm_, &longTerm_})
        for (rvcEncRefEntry& x : *list)
            for (Held& h : held)
                if (x.order != current && h.order == x.order && h.picture) {
                    x.picture = std::move(h.picture);
                    break;
                }
    // Whatever is still held belonged to entries that the marking dropped.
    for (Held& h : held) {
        if (h.picture) releasedPictures_.push_back(std::move(h.picture));
    }
}

// Appends to the caller's vector and passes ownership on; pictures already in it stay.
void rvcCEncReflist::TakeReleased(std::vector<std::unique_ptr<rvcEncPicture>>* reconstructions) {
    for (auto& p : releasedPictures_) reconstructions->push_back(std::move(p));
    releasedPictures_.clear();
}

// The counterpart of BuildMarkingCommands: each branch does to the lists what the written
// commands, or the sliding window, do in the decoder.
void rvcCEncReflist::StoreEntry(rvcEncRefEntry e, bool idr, int32_t temporalId, int32_t request) {
    // An IDR picture starts from empty lists, so its frame_num and index are not weighed against
    // older entries.
    if (idr) Reset();
    // A transcoded picture: the decoded stream's conversions and drops first.
    const bool hinted = !idr && follows_hints();
    if (hinted) ApplyHintMarking();
    // A transcoded long-term picture takes the index settled while its marking was built, and the
    // following index is chosen after that.
    if (hinted && request != 0) {
        maxLtIdx_ = s_.long_term_count - 1;
        InsertLongTerm(std::move(e), nextLtIdx_, true);
        ChooseLongTermIndex(temporalId);
        if (s_.long_term) ++framesSinceLt_;
        PictureStored();
        PublishLongTermRefs();
        return;
    }
    // BuildMarking's operation 4 (or the IDR's long-term flag).
    if (request != 0) maxLtIdx_ = idr ? 0 : s_.long_term_count - 1;
    // Drops at most one picture: the one the layer rule names, else the oldest in a full buffer.
    // Planned operations of a transcoded picture have already run, so room they made is counted.
    if (request == 0) {
        const int32_t drop = idr ? -1 : LayerDropIndex(temporalId);
        if (drop >= 0)
            shortTerm_.erase(shortTerm_.begin() + drop);
        else if (short_term_count() + long_term_count() >= s_.capacity && !shortTerm_.empty())
            shortTerm_.pop_back();  // sliding window: the oldest short-term reference leaves a full buffer
        // The front is the newest place; the sliding window, Newest and the decoder's initial
        // order depend on it.
        shortTerm_.insert(shortTerm_.begin(), std::move(e));
    } else {
        StoreLongTerm(std::move(e), idr, temporalId, request);
    }
    if (s_.long_term) ++framesSinceLt_;
    PictureStored();
    PublishLongTermRefs();
}

// A recovery picture first removes what its marking dropped, then the picture goes in and the next
// index is chosen.
void rvcCEncReflist::StoreLongTerm(rvcEncRefEntry e, bool idr, int32_t temporalId, int32_t request) {
    if (request == 2) {
        // Operations 1 and 2 of the recovery picture's marking.
        EraseExpired();
        if (!s_.single) shortTerm_.clear();
    }
    // H.264 gives a long-term IDR picture index 0, whatever nextLtIdx_ says.
    InsertLongTerm(std::move(e), idr ? 0 : nextLtIdx_, true);
    ChooseLongTermIndex(temporalId);
}

// Removes the long-term pictures that ExpireLongTermRefs marked. Until then they stay, because the
// decoder still holds them.
void rvcCEncReflist::EraseExpired() {
    longTerm_.erase(
        std::remove_if(longTerm_.begin(), longTerm_.end(), [](const rvcEncRefEntry& x) { return !x.in_use; }),
        longTerm_.end());
}

// Replaces the holder of idx if there is one. Otherwise, with slide set and a full buffer, the
// oldest short-term picture makes room.
void rvcCEncReflist::InsertLongTerm(rvcEncRefEntry e, int32_t idx, bool slide) {
    if (IdxHeld(idx)) {
        longTerm_.erase(std::find_if(longTerm_.begin(), longTerm_.end(),
                                     [idx](const rvcEncRefEntry& x) { return x.long_term_idx == idx; }));
    } else if (slide && short_term_count() + long_term_count() >= s_.capacity && !shortTerm_.empty()) {
        shortTerm_.pop_back();  // operation 1
    }
    e.long_term = true;
    e.long_term_idx = idx;
    auto at = std::find_if(longTerm_.begin(), longTerm_.end(),
                           [idx](const rvcEncRefEntry& x) { return x.long_term_idx > idx; });
    longTerm_.insert(at, std::move(e));
    // Both members are set to the index just used, so the ChooseLongTermIndex call that follows
    // turns on from here and skips it.
    lastLtIdx_ = idx;
    nextLtIdx_ = idx;
}

// Builds list 0 from commands the caller supplies. It replays them as a decoder would and refuses
// any that name a picture not held, so the header and refs agree.
ns_util::rvcResult rvcCEncReflist::BuildRecordList0(int32_t currFrameNum, const rvcEncRefRecords& records,
                                                    std::vector<const rvcEncPicture*>* refs,
                                                    rvcCSliceHdrWriter* header) const {
    refs->clear();
    std::vector<const rvcEncRefEntry*> list;
    for (const rvcEncRefEntry& e : shortTerm_) list.push_back(&e);
    // The decoder's initial order is by falling PicNum, so it is worked out here and not taken
    // from the storing order.
    std::stable_sort(list.begin(), list.end(), [&](const rvcEncRefEntry* a, const rvcEncRefEntry* b) {
        return PicNum(*a, currFrameNum) > PicNum(*b, currFrameNum);
    });
    for (const rvcEncRefEntry& e : longTerm_) list.push_back(&e);
    const int32_t active = records.list0_active;
    if (list.empty()) return enc_core_error::kNoReference;
    // The active count must be from 1 to the number of held pictures, since the list is only cut,
    // never padded.
    if (active < 1 || active > static_cast<int32_t>(list.size()) || records.modification_flag < 0 ||
        records.modification_flag > 1)
        return enc_core_error::kBadRefRecords;
    // 8.2.4.3 of H.264: each command puts the picture it names at the next
    // index and removes its later copy; picNumPred wraps at MaxFrameNum.
    int32_t commands = 0;
    if (records.modification_flag) {
        int32_t pred = currFrameNum;
        for (const rvcListModification& m : records.modification) {
            const int32_t idc = m.modification_of_pic_nums_idc;
            if (idc == 3) break;
            // Each command fills one more index from the front, so more commands than active
            // entries are refused. This also keeps the insert position inside the list.
            if (idc < 0 || idc > 3 || commands >= active) return enc_core_error::kBadRefRecords;
            const rvcEncRefEntry* target = nullptr;
            if (idc == 2) {
                for (const rvcEncRefEntry& e : longTerm_)
                    if (e.long_term_idx == m.long_term_pic_num) target = &e;
            } else {
                if (m.abs_diff_pic_num_minus1 < 0 || m.abs_diff_pic_num_minus1 >= maxFrameNum_)
                    return enc_core_error::kBadRefRecords;
                const int32_t diff = m.abs_diff_pic_num_minus1 + 1;
                int32_t noWrap = idc == 0 ? pred - diff : pred + diff;
                // With MaxFrameNum 16, pred 2 and a coded value of 3 at idc 0, the result is 2 - 4
                // = -2, wrapped to 14. As 14 is above current frame_num 2, PicNum is -2, which is
                // the entry with frame_num 14.
                noWrap = ((noWrap % maxFrameNum_) + maxFrameNum_) % maxFrameNum_;
                // pred keeps the wrapped number, not the PicNum, because the next difference
                // counts from it.
                pred = noWrap;
                const int32_t picNum = noWrap > currFrameNum ? noWrap - maxFrameNum_ : noWrap;
                for (const rvcEncRefEntry& e : shortTerm_)
                    if (PicNum(e, currFrameNum) == picNum) target = &e;
            }
            if (target == nullptr) return enc_core_error::kBadRefRecords;
            // Moves the named picture to the next front place: naming C first in A, B, C gives C,
            // A, B.
            list.erase(std::find(list.begin(), list.end(), target));
            list.insert(list.begin() + commands, target);
            ++commands;
        }
        // The records need a free slot for the ending command 3, so a full array without one is
        // refused.
        if (commands >= static_cast<int32_t>(records.modification.size())) return enc_core_error::kBadRefRecords;
    }
    list.resize(static_cast<size_t>(active));
    for (const rvcEncRefEntry* e : list) refs->push_back(e->picture.get());
    header->num_ref_idx_active_override_flag = 1;
    header->num_ref_idx_l0_active_minus1 = active - 1;
    header->ref_pic_list_modification_flag_l0 = records.modification_flag;
    for (int32_t k = 0; k < commands; ++k)
        header->listModification[static_cast<size_t>(k)] = records.modification[static_cast<size_t>(k)];
    // Written even when there are no commands, so an old command in the header is not taken for
    // one of this picture.
    header->listModification[static_cast<size_t>(commands)] = rvcListModification{3, 0, 0};
    return 0;
}

// Works the caller's marking through on a copy of numbers only, without touching the lists.
// CheckRecordMarking uses it before coding and MarkCurrentByRecords after it, so both reach the
// same result. After an error *out may be half filled.
ns_util::rvcResult rvcCEncReflist::ApplyRecordMarking(bool idr, int32_t currFrameNum, const rvcEncRefRecords& records,
                                                      MarkingOutcome* out) const {
    *out = MarkingOutcome{};
    const auto bad = enc_core_error::kBadRefRecords;
    if (idr) {
        // Every reference goes; the picture is long-term index 0 or short-term.
        out->currentLongTermIdx = records.long_term_reference_flag ? 0 : -1;
        out->maxLtIdx = records.long_term_reference_flag ? 0 : -1;
        return 0;
    }
    // These two fields belong to IDR pictures, so a non-IDR record that sets one is refused.
    if (records.long_term_reference_flag || records.no_output_of_prior_pics_flag) return bad;
    std::vector<NumberedRef>& st = out->shortTerm;
    std::vector<NumberedRef>& lt = out->longTerm;
    for (const rvcEncRefEntry& e : shortTerm_) st.push_back(NumberedRef{e.order, e.frame_num, -1});
    for (const rvcEncRefEntry& e : longTerm_) lt.push_back(NumberedRef{e.order, e.frame_num, e.long_term_idx});
    out->maxLtIdx = maxLtIdx_;
    auto picNum = [this, currFrameNum](const NumberedRef& r) {
        return r.frame_num > currFrameNum ? r.frame_num - maxFrameNum_ : r.frame_num;
    };
    // A coded difference of 2 at frame_num 10 looks for PicNum 7.
    auto shortByPicNum = [&](int32_t difference) {
        const int32_t wanted = currFrameNum - (difference + 1);
        return std::find_if(st.begin(), st.end(), [&](const NumberedRef& r) { return picNum(r) == wanted; });
    };
    auto dropLongIdx = [&](int32_t idx) {
        lt.erase(std::remove_if(lt.begin(), lt.end(), [idx](const NumberedRef& r) { return r.long_term_idx == idx; }),
                 lt.end());
    };
    auto insertLong = [&](NumberedRef r) {
        lt.insert(std::find_if(lt.begin(), lt.end(),
                               [&r](const NumberedRef& x) { return x.long_term_idx > r.long_term_idx; }),
                  r);
    };
    if (records.adaptive_ref_pic_marking_mode_flag == 0) {
        // The sliding window: a full buffer drops its oldest short-term picture.
        if (static_cast<int32_t>(st.size() + lt.size()) >= s_.capacity) {
            // A buffer full of long-term pictures gives the sliding window nothing to drop.
            if (st.empty()) return bad;
            st.pop_back();
        }
        return 0;
    }
    if (records.adaptive_ref_pic_marking_mode_flag != 1) return bad;
    int32_t count = 0;
    // Operations take effect in the order given, and each sees the result of those before it. For
    // example, an operation 4 must come before an operation 3 or 6 that needs the higher limit.
    for (const rvcMarkingOperation& op : records.operations) {
        const int32_t mmco = op.memory_management_control_operation;
        if (mmco == 0) break;
        ++count;
        switch (mmco) {
            case 1: {
                if (op.difference_of_pic_nums_minus1 < 0 || op.difference_of_pic_nums_minus1 >= maxFrameNum_)
                    return bad;
                const auto it = shortByPicNum(op.difference_of_pic_nums_minus1);
                if (it == st.end()) return bad;
                st.erase(it);
                break;
            }
            case 2: {
                const auto it = std::find_if(lt.begin(), lt.end(), [&op](const NumberedRef& r) {
                    return r.long_term_idx == op.long_term_pic_num;
                });
                if (it == lt.end()) return bad;
                lt.erase(it);
                break;
            }
            case 3: {
                if (op.difference_of_pic_nums_minus1 < 0 || op.difference_of_pic_nums_minus1 >= maxFrameNum_)
                    return bad;
                // The index must lie under the current limit and must not be the one that an
                // earlier operation 6 gave to the current picture.
                if (op.long_term_frame_idx < 0 || op.long_term_frame_idx > out->maxLtIdx ||
                    op.long_term_frame_idx == out->currentLongTermIdx)
                    return bad;
                const auto it = shortByPicNum(op.difference_of_pic_nums_minus1);
                if (it == st.end()) return bad;
                // Copied before the erase, which makes the iterator invalid.
                NumberedRef r = *it;
                st.erase(it);
                dropLongIdx(op.long_term_frame_idx);
                r.long_term_idx = op.long_term_frame_idx;
                insertLong(r);
                break;
            }
            case 4: {
                const int32_t plus1 = op.max_long_term_frame_idx_plus1;
                // The limit may not fall below an index the current picture already has: at index
                // 1, a field of 1 is refused. A field of 0 is valid otherwise and removes all
                // long-term pictures.
                if (plus1 < 0 || plus1 > s_.capacity || plus1 - 1 < out->currentLongTermIdx) return bad;
                out->maxLtIdx = plus1 - 1;
                lt.erase(std::remove_if(lt.begin(), lt.end(),
                                        [plus1](const NumberedRef& r) { return r.long_term_idx >= plus1; }),
                         lt.end());
                break;
            }
            // Drops all references and the index limit. frameNumReset tells MarkCurrentByRecords
            // to store the picture with frame_num 0.
            case 5:
                if (out->currentLongTermIdx >= 0) return bad;
                st.clear();
                lt.clear();
                out->maxLtIdx = -1;
                out->frameNumReset = true;
                break;
            // Gives the current picture its long-term index, at most once per marking, and drops
            // the former holder of that index.
            case 6:
                if (out->currentLongTermIdx >= 0 || op.long_term_frame_idx < 0 ||
                    op.long_term_frame_idx > out->maxLtIdx)
                    return bad;
                dropLongIdx(op.long_term_frame_idx);
                out->currentLongTermIdx = op.long_term_frame_idx;
                break;
            default:
                return bad;
        }
        // The list must end with an operation 0 within the record.
        if (count >= static_cast<int32_t>(records.operations.size())) return bad;
    }
    // The current picture joins them: every reference must fit the buffer.
    if (static_cast<int32_t>(st.size() + lt.size()) + 1 > s_.capacity) return bad;
    return 0;
}

// To be called before the picture is coded: it writes the header only when the records can be
// carried out on the present lists.
ns_util::rvcResult rvcCEncReflist::CheckRecordMarking(bool idr, int32_t currFrameNum, const rvcEncRefRecords& records,
                                                      rvcCSliceHdrWriter* header) const {
    MarkingOutcome outcome;
    if (ns_util::rvcResult r = ApplyRecordMarking(idr, currFrameNum, records, &outcome)) return r;
    // IDR and non-IDR pictures use different marking fields, so those of the other kind are
    // written as 0.
    header->no_output_of_prior_pics_flag = idr ? records.no_output_of_prior_pics_flag : 0;
    header->long_term_reference_flag = idr ? records.long_term_reference_flag : 0;
    header->adaptive_ref_pic_marking_mode_flag = idr ? 0 : records.adaptive_ref_pic_marking_mode_flag;
    size_t k = 0;
    if (!idr && records.adaptive_ref_pic_marking_mode_flag)
        for (; k < records.operations.size() && records.operations[k].memory_management_control_operation != 0; ++k)
            header->markingOperation[k] = records.operations[k];
    // The ending operation 0 is written only when the copied operations left a slot for it.
    if (k < header->markingOperation.size()) header->markingOperation[k] = rvcMarkingOperation{};
    return 0;
}

// Repeats the marking that CheckRecordMarking accepted and stores the picture, so the lists must
// not change between the two calls.
void rvcCEncReflist::MarkCurrentByRecords(std::unique_ptr<rvcEncPicture> picture, bool idr, int32_t frameNum,
                                          int32_t temporalId, int32_t pictureId, const rvcEncRefRecords& records,
                                          bool* frameNumReset) {
    MarkingOutcome outcome;
    // Checked before the picture was coded (CheckRecordMarking); a failure
    // here would mean the list changed meanwhile: the picture then starts
    // the list afresh rather than leaving it in a state nobody wrote.
    if (ApplyRecordMarking(idr, frameNum, records, &outcome) != 0) outcome = MarkingOutcome{};
    *frameNumReset = outcome.frameNumReset;
    rvcEncRefEntry e;
    e.picture = std::move(picture);
    // After an operation 5 the picture counts as frame_num 0, and later PicNums must be worked out
    // from that. *frameNumReset lets the caller restart its own numbering.
    e.frame_num = outcome.frameNumReset ? 0 : frameNum;
    e.temporal_id = temporalId;
    e.picture_id = pictureId;
    e.order = stored_++;
    TakeOutcome(outcome, std::move(e));
}

// Rebuilds both lists from the outcome's numbers: all entries are taken out, those named go back
// in the outcome's order, and the pictures of the rest are released.
void rvcCEncReflist::TakeOutcome(const MarkingOutcome& outcome, rvcEncRefEntry e) {
    std::vector<rvcEncRefEntry> held;
    for (std::vector<rvcEncRefEntry>* list : {&shortTerm_, &longTerm_})
        for (rvcEncRefEntry& x : *list) held.push_back(std::move(x));
    shortTerm_.clear();
    longTerm_.clear();
    // An entry that has been moved back has lost its picture, so it cannot be taken twice, and the
    // release loop below passes over it.
    auto take = [&held](int64_t order) -> rvcEncRefEntry* {
        for (rvcEncRefEntry& x : held)
            if (x.order == order && x.picture) return &x;
        return nullptr;
    };
    for (const NumberedRef& r : outcome.shortTerm)
        if (rvcEncRefEntry* x = take(r.order)) {
            x->long_term = false;
            shortTerm_.push_back(std::move(*x));
        }
    for (const NumberedRef& r : outcome.longTerm)
        if (rvcEncRefEntry* x = take(r.order)) {
            x->long_term = true;
            x->long_term_idx = r.long_term_idx;
            // The records alone decide which long-term pictures stay, so each one kept is marked
            // usable.
            x->in_use = true;
            longTerm_.push_back(std::move(*x));
        }
    for (rvcEncRefEntry& x : held) {
        if (x.picture) releasedPictures_.push_back(std::move(x.picture));
    }
    if (outcome.currentLongTermIdx >= 0) {
        e.long_term = true;
        e.long_term_idx = outcome.currentLongTermIdx;
        longTerm_.insert(std::find_if(longTerm_.begin(), longTerm_.end(),
                                      [&e](const rvcEncRefEntry& x) { return x.long_term_idx > e.long_term_idx; }),
                         std::move(e));
    } else {
        shortTerm_.insert(shortTerm_.begin(), std::move(e));
    }
    maxLtIdx_ = outcome.maxLtIdx;
}

// Marks long-term pictures as unusable and returns how many. They stay in the list, because the
// decoder holds them until a marking removes them or their index is given again.
int32_t rvcCEncReflist::ExpireLongTermRefs(const rvcEncInvalidation& req, int32_t currentPictureId) {
    if (!s_.long_term || req.request <= 0) return 0;
    const int32_t c = currentPictureId & 0xFFFF;
    auto unwrap = [c](int32_t x) {
        x &= 0xFFFF;
        return x > c ? x - 65536 : x;
    };
    // With current id 10 and bound 65530, the bound becomes -6. A picture of id 65534 (-2) is
    // newer and expires, while one of id 65520 (-16) stays.
    const int32_t bound = unwrap(req.picture_id_bound);
    int32_t expired = 0;
    for (rvcEncRefEntry& e : longTerm_) {
        if (!e.in_use) continue;
        if (ExpiresOnRequest(e, req, unwrap(e.picture_id) > bound)) {
            e.in_use = false;
            ++expired;
        }
    }
    // The expired pictures have freed indices, so the next long-term picture is pointed at one of
    // them.
    if (expired > 0 && !layered_long_term()) ChooseLongTermIndex(0);
    return expired;
}

// The plain rule looks only at whether the picture is newer than the bound; the entry and the
// request are not consulted.
bool rvcCEncReflist::ExpiresOnRequest(const rvcEncRefEntry& /*e*/, const rvcEncInvalidation& /*req*/,
                                      bool newer) const {
    return newer;
}

// Uses the same test as reference selection, so a true result means that SelectReferences has a
// long-term candidate for this layer.
bool rvcCEncReflist::HasUsableLongTerm(int32_t tid) const {
    return std::any_of(longTerm_.begin(), longTerm_.end(),
                       [this, tid](const rvcEncRefEntry& e) { return IsEligible(e, tid); });
}

}  // namespace ns_avc
