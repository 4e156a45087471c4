#include "codec/enc_core/enc_ref_list.h"

#include <algorithm>

#include "codec/enc_core/enc_core_result.h"
#include "codec/enc_core/enc_param_sets.h"

namespace ns_avc {

ns_util::rvcResult rvcCEncReflist::Open(const rvcEncRefSettings& settings) {
    if (settings.capacity < 1 || settings.capacity > 16) return enc_core_error::kBadConfig;
    if (settings.long_term) {
        // A short-term picture must always find room: with every slot held
        // long-term the decoder's sliding window has nothing to drop.
        if (settings.long_term_count < 1 || settings.long_term_count >= settings.capacity)
            return enc_core_error::kBadConfig;
        if (settings.long_term_period < 0) return enc_core_error::kBadConfig;
        int32_t shares = 0;
        for (int32_t q : settings.layer_lt_quota) shares += q;
        if (shares != 0 && (shares != settings.long_term_count || settings.layer_lt_quota[0] < 2))
            return enc_core_error::kBadConfig;
    }
    s_ = settings;
    Reset();
    return 0;
}

void rvcCEncReflist::Reset() {
    shortTerm_.clear();
    longTerm_.clear();
    nextLtIdx_ = 0;
    lastLtIdx_ = -1;
    framesSinceLt_ = 0;
    for (int64_t& o : lastLtOrder_) o = -1;
    baseLtIdx_ = -1;
    ltHint_ = -1;
    maxLtIdx_ = -1;
}

int32_t rvcCEncReflist::PicNum(const rvcEncRefEntry& e, int32_t currFrameNum) const {
    return e.frame_num > currFrameNum ? e.frame_num - kEncMaxFrameNum : e.frame_num;
}

bool rvcCEncReflist::IdxHeld(int32_t idx) const {
    return std::any_of(longTerm_.begin(), longTerm_.end(),
                       [idx](const rvcEncRefEntry& e) { return e.long_term_idx == idx; });
}

bool rvcCEncReflist::IdxInUse(int32_t idx) const {
    return std::any_of(longTerm_.begin(), longTerm_.end(),
                       [idx](const rvcEncRefEntry& e) { return e.long_term_idx == idx && e.in_use; });
}

int32_t rvcCEncReflist::LongTermInUse() const {
    return static_cast<int32_t>(
        std::count_if(longTerm_.begin(), longTerm_.end(), [](const rvcEncRefEntry& e) { return e.in_use; }));
}

void rvcCEncReflist::ChooseNextLongTermIdx() {
    const int32_t n = s_.long_term_count;
    // An index held by an expired picture is as good as free.
    for (int32_t i = 0; i < n; ++i)
        if (!IdxInUse(i)) {
            nextLtIdx_ = i;
            return;
        }
    // Every index is held: the next one in turn, never the one just given.
    int32_t next = (nextLtIdx_ + 1) % n;
    if (next == lastLtIdx_ && n > 1) next = (next + 1) % n;
    nextLtIdx_ = next;
}

void rvcCEncReflist::LayerLongTermRange(int32_t tid, int32_t* first, int32_t* end) const {
    *first = 0;
    for (int32_t l = 0; l < tid && l < 5; ++l) *first += s_.layer_lt_quota[l];
    *end = *first + (tid >= 0 && tid < 5 ? s_.layer_lt_quota[tid] : 0);
}

int32_t rvcCEncReflist::ChooseLayerLongTermIdx(int32_t tid) const {
    int32_t first = 0, end = 0;
    LayerLongTermRange(tid, &first, &end);
    if (ltHint_ >= first && ltHint_ < end && ltHint_ != baseLtIdx_) return ltHint_;
    for (int32_t i = first; i < end; ++i)
        if (!IdxInUse(i)) return i;
    // Every index of the layer is held: its oldest long-term picture gives
    // way, the base long-term reference excepted.
    const rvcEncRefEntry* oldest = nullptr;
    for (const rvcEncRefEntry& e : longTerm_)
        if (e.long_term_idx >= first && e.long_term_idx < end && e.long_term_idx != baseLtIdx_ &&
            (oldest == nullptr || e.order < oldest->order))
            oldest = &e;
    return oldest != nullptr ? oldest->long_term_idx : first;
}

int32_t rvcCEncReflist::DecideLongTerm(bool idr, int32_t temporalId, bool intra, bool suggested, bool recovery) {
    pendingIntra_ = intra;
    pendingRecovery_ = false;
    if (!s_.long_term) return 0;
    if (idr) {
        framesSinceLt_ = 0;
        return 1;
    }
    if (recovery && (!layered_long_term() || (temporalId >= 0 && temporalId < 5 &&
                                              s_.layer_lt_quota[temporalId] > 0))) {
        // The recovery picture becomes long-term: the next pictures restart from it.
        pendingRecovery_ = true;
        if (layered_long_term()) {
            nextLtIdx_ = ChooseLayerLongTermIdx(temporalId);
        } else {
            framesSinceLt_ = 0;
            ChooseNextLongTermIdx();
        }
        return 2;
    }
    if (layered_long_term()) {
        if (temporalId < 0 || temporalId >= 5 || s_.layer_lt_quota[temporalId] <= 0) return 0;
        bool want = intra;
        if (s_.layer_lt_fill) {
            int32_t first = 0, end = 0, held = 0;
            LayerLongTermRange(temporalId, &first, &end);
            for (const rvcEncRefEntry& e : longTerm_) held += e.long_term_idx >= first && e.long_term_idx < end;
            want = want || held < s_.layer_lt_quota[temporalId] || suggested;
        } else {
            want = want || (temporalId == 0 && framesSinceLt_ >= s_.long_term_period);
        }
        if (!want) return 0;
        nextLtIdx_ = ChooseLayerLongTermIdx(temporalId);
        return 1;
    }
    if (temporalId != 0) return 0;
    if (framesSinceLt_ >= s_.long_term_period || LongTermInUse() < s_.long_term_count) {
        framesSinceLt_ = 0;
        return 1;
    }
    return 0;
}

const rvcEncRefEntry* rvcCEncReflist::Newest() const { return shortTerm_.empty() ? nullptr : &shortTerm_.front(); }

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
    const bool allUsable =
        std::all_of(longTerm_.begin(), longTerm_.end(), [](const rvcEncRefEntry& e) { return e.in_use; });
    if (!s_.single && forcedPictureId < 0 && !recovery && allUsable) {
        for (const rvcEncRefEntry* e : list) refs->push_back(e->picture.get());
        header->num_ref_idx_l0_active_minus1 = static_cast<int32_t>(list.size()) - 1;
        return 0;
    }
    // The forced reference, or the newest usable one: PicNum of a short-term
    // picture, the frame_num it was coded with for a long-term one; the first
    // wins ties. An expired long-term picture is never taken; a recovery
    // picture takes the caller's reference when it is usable, else the
    // newest long-term reference in use.
    const rvcEncRefEntry* best = nullptr;
    if (forcedPictureId >= 0)
        for (const rvcEncRefEntry* e : list)
            if (e->picture_id == forcedPictureId && (!e->long_term || e->in_use) &&
                (!recovery || IsEligible(*e, tid))) {
                best = e;
                break;
            }
    if (best == nullptr && (forcedPictureId < 0 || recovery))
        for (const rvcEncRefEntry* e : list)
            if (IsEligible(*e, tid) && (!recovery || e->long_term) &&
                (best == nullptr || PicNum(*e, currFrameNum) > PicNum(*best, currFrameNum)))
                best = e;
    if (best == nullptr) return enc_core_error::kNoReference;
    refs->push_back(best->picture.get());
    header->num_ref_idx_l0_active_minus1 = 0;
    if (list.size() >= 2) {
        header->ref_pic_list_modification_flag_l0 = 1;
        rvcListModification& m = header->listModification[0];
        if (best->long_term) {
            m.modification_of_pic_nums_idc = 2;
            m.long_term_pic_num = best->long_term_idx;
        } else {
            const int32_t d = currFrameNum - PicNum(*best, currFrameNum);
            m.modification_of_pic_nums_idc = d > 0 ? 0 : 1;
            m.abs_diff_pic_num_minus1 = d > 0 ? d - 1 : (d < 0 ? -d - 1 : kEncMaxFrameNum - 1);
        }
        header->listModification[1] = rvcListModification{3, 0, 0};
    }
    return 0;
}

std::vector<const rvcEncRefEntry*> rvcCEncReflist::Eligible(int32_t tid) const {
    std::vector<const rvcEncRefEntry*> out;
    for (const auto* list : {&shortTerm_, &longTerm_})
        for (const rvcEncRefEntry& e : *list)
            if (IsEligible(e, tid)) out.push_back(&e);
    return out;
}

bool rvcCEncReflist::IsEligible(const rvcEncRefEntry& e, int32_t tid) const {
    if (e.temporal_id > tid) return false;
    if (e.long_term && !e.in_use) return false;
    // With layer long-term quotas a layer's chain restarts at its newest long-term picture.
    if (!e.long_term && layered_long_term() && tid >= 0 && tid < 5 && lastLtOrder_[tid] >= 0)
        return e.order > lastLtOrder_[tid];
    return true;
}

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
            m.modification_of_pic_nums_idc = 2;
            m.long_term_pic_num = e->long_term_idx;
        } else {
            const int32_t picNum = PicNum(*e, currFrameNum);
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

int32_t rvcCEncReflist::LayerDropIndex(int32_t tid) const {
    if (tid < 0 || tid >= 5 || s_.layer_quota[tid] <= 0) return -1;
    int32_t count = 0, oldest = -1;
    for (size_t k = 0; k < shortTerm_.size(); ++k)
        if (shortTerm_[k].temporal_id == tid) {
            ++count;
            oldest = static_cast<int32_t>(k);  // newest first: the last one seen is the oldest
        }
    return count >= s_.layer_quota[tid] ? oldest : -1;
}

void rvcCEncReflist::BuildMarking(bool idr, int32_t currFrameNum, int32_t request, rvcCSliceHdrWriter* header,
                                  int32_t tid) const {
    header->no_output_of_prior_pics_flag = 0;
    header->long_term_reference_flag = 0;
    header->adaptive_ref_pic_marking_mode_flag = 0;
    if (idr) {
        header->long_term_reference_flag = request != 0 ? 1 : 0;
        return;
    }
    if (request == 0) {
        // The layer's own oldest picture leaves a full layer; otherwise the
        // decoder's sliding window does what MarkCurrent does.
        const int32_t drop = LayerDropIndex(tid);
        if (drop < 0) return;
        header->adaptive_ref_pic_marking_mode_flag = 1;
        rvcMarkingOperation& op = header->markingOperation[0];
        op = rvcMarkingOperation{};
        op.memory_management_control_operation = 1;
        op.difference_of_pic_nums_minus1 = currFrameNum - PicNum(shortTerm_[static_cast<size_t>(drop)], currFrameNum) - 1;
        header->markingOperation[1] = rvcMarkingOperation{};
        return;
    }
    header->adaptive_ref_pic_marking_mode_flag = 1;
    int32_t k = 0;
    const bool recovery = request == 2;
    if (recovery && !layered_long_term() && !s_.single) {
        // A recovery picture keeps no short-term reference: any of them may
        // be missing at the receiver, and list 0 would offer them. (One
        // reference per picture always takes the newest, which from now on
        // is the recovery picture or a later one.)
        for (const rvcEncRefEntry& e : shortTerm_) {
            rvcMarkingOperation& op = header->markingOperation[static_cast<size_t>(k++)];
            op = rvcMarkingOperation{};
            op.memory_management_control_operation = 1;
            op.difference_of_pic_nums_minus1 = currFrameNum - PicNum(e, currFrameNum) - 1;
        }
    } else if (layered_long_term()) {
        // The short-term pictures of the layer and those above are older than
        // the new long-term picture: none of them is usable any more.
        for (const rvcEncRefEntry& e : shortTerm_)
            if (e.temporal_id >= tid) {
                rvcMarkingOperation& op = header->markingOperation[static_cast<size_t>(k++)];
                op = rvcMarkingOperation{};
                op.memory_management_control_operation = 1;
                op.difference_of_pic_nums_minus1 = currFrameNum - PicNum(e, currFrameNum) - 1;
            }
    } else if (short_term_count() + long_term_count() >= s_.capacity && !IdxHeld(nextLtIdx_) &&
               !shortTerm_.empty()) {
        rvcMarkingOperation& op = header->markingOperation[static_cast<size_t>(k++)];
        op = rvcMarkingOperation{};
        op.memory_management_control_operation = 1;
        op.difference_of_pic_nums_minus1 = currFrameNum - PicNum(shortTerm_.back(), currFrameNum) - 1;
    }
    if (recovery)
        for (const rvcEncRefEntry& e : longTerm_)
            if (!e.in_use) {
                // The expired long-term pictures leave the decoder's buffer.
                rvcMarkingOperation& op = header->markingOperation[static_cast<size_t>(k++)];
                op = rvcMarkingOperation{};
                op.memory_management_control_operation = 2;
                op.long_term_pic_num = e.long_term_idx;
            }
    rvcMarkingOperation& op4 = header->markingOperation[static_cast<size_t>(k++)];
    op4 = rvcMarkingOperation{};
    op4.memory_management_control_operation = 4;
    op4.max_long_term_frame_idx_plus1 = s_.long_term_count;
    rvcMarkingOperation& op6 = header->markingOperation[static_cast<size_t>(k++)];
    op6 = rvcMarkingOperation{};
    op6.memory_management_control_operation = 6;
    op6.long_term_frame_idx = nextLtIdx_;
    header->markingOperation[static_cast<size_t>(k)] = rvcMarkingOperation{};
}

void rvcCEncReflist::MarkCurrent(std::unique_ptr<rvcEncPicture> picture, bool idr, int32_t frameNum, int32_t temporalId,
                                 int32_t pictureId, int32_t request, std::unique_ptr<rvcEncPicture> source) {
    // The held pictures leave their entries while the marking works on them
    // (it looks at the entries' numbers only) and go back to the entries that
    // stay; those of the dropped entries are released, not freed.
    struct Held {
        int64_t order;
        std::unique_ptr<rvcEncPicture> picture, source;
    };
    std::vector<Held> held;
    for (std::vector<rvcEncRefEntry>* list : {&shortTerm_, &longTerm_})
        for (rvcEncRefEntry& x : *list) held.push_back(Held{x.order, std::move(x.picture), std::move(x.source)});
    rvcEncRefEntry e;
    e.picture = std::move(picture);
    e.source = std::move(source);
    e.frame_num = frameNum;
    e.temporal_id = temporalId;
    e.picture_id = pictureId;
    e.order = stored_++;
    const int64_t current = e.order;
    StoreEntry(std::move(e), idr, temporalId, request);
    for (std::vector<rvcEncRefEntry>* list : {&shortTerm_, &longTerm_})
        for (rvcEncRefEntry& x : *list)
            for (Held& h : held)
                if (x.order != current && h.order == x.order && (h.picture || h.source)) {
                    x.picture = std::move(h.picture);
                    x.source = std::move(h.source);
                    break;
                }
    for (Held& h : held) {
        if (h.picture) releasedPictures_.push_back(std::move(h.picture));
        if (h.source) releasedSources_.push_back(std::move(h.source));
    }
}

void rvcCEncReflist::TakeReleased(std::vector<std::unique_ptr<rvcEncPicture>>* reconstructions,
                                  std::vector<std::unique_ptr<rvcEncPicture>>* sources) {
    for (auto& p : releasedPictures_) reconstructions->push_back(std::move(p));
    for (auto& p : releasedSources_) sources->push_back(std::move(p));
    releasedPictures_.clear();
    releasedSources_.clear();
}

void rvcCEncReflist::StoreEntry(rvcEncRefEntry e, bool idr, int32_t temporalId, int32_t request) {
    if (idr) Reset();
    // BuildMarking's operation 4 (or the IDR's long-term flag).
    if (request != 0) maxLtIdx_ = idr ? 0 : s_.long_term_count - 1;
    if (request == 0) {
        const int32_t drop = idr ? -1 : LayerDropIndex(temporalId);
        if (drop >= 0)
            shortTerm_.erase(shortTerm_.begin() + drop);
        else if (short_term_count() + long_term_count() >= s_.capacity && !shortTerm_.empty())
            shortTerm_.pop_back();  // sliding window: the oldest short-term reference leaves a full buffer
        shortTerm_.insert(shortTerm_.begin(), std::move(e));
    } else {
        const int32_t idx = idr ? 0 : nextLtIdx_;
        if (request == 2) {
            // Operations 1 and 2 of the recovery picture's marking.
            longTerm_.erase(std::remove_if(longTerm_.begin(), longTerm_.end(),
                                           [](const rvcEncRefEntry& x) { return !x.in_use; }),
                            longTerm_.end());
            if (!layered_long_term() && !s_.single) shortTerm_.clear();
        }
        if (layered_long_term()) {
            if (!idr)
                shortTerm_.erase(std::remove_if(shortTerm_.begin(), shortTerm_.end(),
                                                [temporalId](const rvcEncRefEntry& x) {
                                                    return x.temporal_id >= temporalId;
                                                }),
                                 shortTerm_.end());
            for (int32_t l = std::max(temporalId, 0); l < 5; ++l) lastLtOrder_[l] = e.order;
            if (temporalId == 0 && (idr || pendingIntra_)) baseLtIdx_ = idx;
            if (temporalId == 0) framesSinceLt_ = 0;
            ltHint_ = -1;
        }
        if (IdxHeld(idx)) {
            longTerm_.erase(std::find_if(longTerm_.begin(), longTerm_.end(),
                                         [idx](const rvcEncRefEntry& x) { return x.long_term_idx == idx; }));
        } else if (!layered_long_term() && short_term_count() + long_term_count() >= s_.capacity &&
                   !shortTerm_.empty()) {
            shortTerm_.pop_back();  // operation 1
        }
        e.long_term = true;
        e.long_term_idx = idx;
        auto at = std::find_if(longTerm_.begin(), longTerm_.end(),
                               [idx](const rvcEncRefEntry& x) { return x.long_term_idx > idx; });
        longTerm_.insert(at, std::move(e));
        lastLtIdx_ = idx;
        nextLtIdx_ = idx;
        if (!layered_long_term()) ChooseNextLongTermIdx();
    }
    if (s_.long_term) ++framesSinceLt_;
    ltHint_ = -1;
}

ns_util::rvcResult rvcCEncReflist::BuildRecordList0(int32_t currFrameNum, const rvcEncRefRecords& records,
                                                    std::vector<const rvcEncPicture*>* refs,
                                                    rvcCSliceHdrWriter* header) const {
    refs->clear();
    std::vector<const rvcEncRefEntry*> list;
    for (const rvcEncRefEntry& e : shortTerm_) list.push_back(&e);
    std::stable_sort(list.begin(), list.end(), [&](const rvcEncRefEntry* a, const rvcEncRefEntry* b) {
        return PicNum(*a, currFrameNum) > PicNum(*b, currFrameNum);
    });
    for (const rvcEncRefEntry& e : longTerm_) list.push_back(&e);
    const int32_t active = records.list0_active;
    if (list.empty()) return enc_core_error::kNoReference;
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
            if (idc < 0 || idc > 3 || commands >= active) return enc_core_error::kBadRefRecords;
            const rvcEncRefEntry* target = nullptr;
            if (idc == 2) {
                for (const rvcEncRefEntry& e : longTerm_)
                    if (e.long_term_idx == m.long_term_pic_num) target = &e;
            } else {
                if (m.abs_diff_pic_num_minus1 < 0 || m.abs_diff_pic_num_minus1 >= kEncMaxFrameNum)
                    return enc_core_error::kBadRefRecords;
                const int32_t diff = m.abs_diff_pic_num_minus1 + 1;
                int32_t noWrap = idc == 0 ? pred - diff : pred + diff;
                noWrap = ((noWrap % kEncMaxFrameNum) + kEncMaxFrameNum) % kEncMaxFrameNum;
                pred = noWrap;
                const int32_t picNum = noWrap > currFrameNum ? noWrap - kEncMaxFrameNum : noWrap;
                for (const rvcEncRefEntry& e : shortTerm_)
                    if (PicNum(e, currFrameNum) == picNum) target = &e;
            }
            if (target == nullptr) return enc_core_error::kBadRefRecords;
            list.erase(std::find(list.begin(), list.end(), target));
            list.insert(list.begin() + commands, target);
            ++commands;
        }
        if (commands >= static_cast<int32_t>(records.modification.size())) return enc_core_error::kBadRefRecords;
    }
    list.resize(static_cast<size_t>(active));
    for (const rvcEncRefEntry* e : list) refs->push_back(e->picture.get());
    header->num_ref_idx_active_override_flag = 1;
    header->num_ref_idx_l0_active_minus1 = active - 1;
    header->ref_pic_list_modification_flag_l0 = records.modification_flag;
    for (int32_t k = 0; k < commands; ++k)
        header->listModification[static_cast<size_t>(k)] = records.modification[static_cast<size_t>(k)];
    header->listModification[static_cast<size_t>(commands)] = rvcListModification{3, 0, 0};
    return 0;
}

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
    if (records.long_term_reference_flag || records.no_output_of_prior_pics_flag) return bad;
    std::vector<NumberedRef>& st = out->shortTerm;
    std::vector<NumberedRef>& lt = out->longTerm;
    for (const rvcEncRefEntry& e : shortTerm_) st.push_back(NumberedRef{e.order, e.frame_num, -1});
    for (const rvcEncRefEntry& e : longTerm_) lt.push_back(NumberedRef{e.order, e.frame_num, e.long_term_idx});
    out->maxLtIdx = maxLtIdx_;
    auto picNum = [currFrameNum](const NumberedRef& r) {
        return r.frame_num > currFrameNum ? r.frame_num - kEncMaxFrameNum : r.frame_num;
    };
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
            if (st.empty()) return bad;
            st.pop_back();
        }
        return 0;
    }
    if (records.adaptive_ref_pic_marking_mode_flag != 1) return bad;
    int32_t count = 0;
    for (const rvcMarkingOperation& op : records.operations) {
        const int32_t mmco = op.memory_management_control_operation;
        if (mmco == 0) break;
        ++count;
        switch (mmco) {
            case 1: {
                if (op.difference_of_pic_nums_minus1 < 0 || op.difference_of_pic_nums_minus1 >= kEncMaxFrameNum)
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
                if (op.difference_of_pic_nums_minus1 < 0 || op.difference_of_pic_nums_minus1 >= kEncMaxFrameNum)
                    return bad;
                if (op.long_term_frame_idx < 0 || op.long_term_frame_idx > out->maxLtIdx ||
                    op.long_term_frame_idx == out->currentLongTermIdx)
                    return bad;
                const auto it = shortByPicNum(op.difference_of_pic_nums_minus1);
                if (it == st.end()) return bad;
                NumberedRef r = *it;
                st.erase(it);
                dropLongIdx(op.long_term_frame_idx);
                r.long_term_idx = op.long_term_frame_idx;
                insertLong(r);
                break;
            }
            case 4: {
                const int32_t plus1 = op.max_long_term_frame_idx_plus1;
                if (plus1 < 0 || plus1 > s_.capacity || plus1 - 1 < out->currentLongTermIdx) return bad;
                out->maxLtIdx = plus1 - 1;
                lt.erase(std::remove_if(lt.begin(), lt.end(),
                                        [plus1](const NumberedRef& r) { return r.long_term_idx >= plus1; }),
                         lt.end());
                break;
            }
            case 5:
                if (out->currentLongTermIdx >= 0) return bad;
                st.clear();
                lt.clear();
                out->maxLtIdx = -1;
                out->frameNumReset = true;
                break;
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

ns_util::rvcResult rvcCEncReflist::CheckRecordMarking(bool idr, int32_t currFrameNum, const rvcEncRefRecords& records,
                                                      rvcCSliceHdrWriter* header) const {
    MarkingOutcome outcome;
    if (ns_util::rvcResult r = ApplyRecordMarking(idr, currFrameNum, records, &outcome)) return r;
    header->no_output_of_prior_pics_flag = idr ? records.no_output_of_prior_pics_flag : 0;
    header->long_term_reference_flag = idr ? records.long_term_reference_flag : 0;
    header->adaptive_ref_pic_marking_mode_flag = idr ? 0 : records.adaptive_ref_pic_marking_mode_flag;
    size_t k = 0;
    if (!idr && records.adaptive_ref_pic_marking_mode_flag)
        for (; k < records.operations.size() && records.operations[k].memory_management_control_operation != 0; ++k)
            header->markingOperation[k] = records.operations[k];
    if (k < header->markingOperation.size()) header->markingOperation[k] = rvcMarkingOperation{};
    return 0;
}

void rvcCEncReflist::MarkCurrentByRecords(std::unique_ptr<rvcEncPicture> picture, bool idr, int32_t frameNum,
                                          int32_t temporalId, int32_t pictureId, const rvcEncRefRecords& records,
                                          std::unique_ptr<rvcEncPicture> source, bool* frameNumReset) {
    MarkingOutcome outcome;
    // Checked before the picture was coded (CheckRecordMarking); a failure
    // here would mean the list changed meanwhile: the picture then starts
    // the list afresh rather than leaving it in a state nobody wrote.
    if (ApplyRecordMarking(idr, frameNum, records, &outcome) != 0) outcome = MarkingOutcome{};
    *frameNumReset = outcome.frameNumReset;
    rvcEncRefEntry e;
    e.picture = std::move(picture);
    e.source = std::move(source);
    e.frame_num = outcome.frameNumReset ? 0 : frameNum;
    e.temporal_id = temporalId;
    e.picture_id = pictureId;
    e.order = stored_++;
    TakeOutcome(outcome, std::move(e));
}

void rvcCEncReflist::TakeOutcome(const MarkingOutcome& outcome, rvcEncRefEntry e) {
    std::vector<rvcEncRefEntry> held;
    for (std::vector<rvcEncRefEntry>* list : {&shortTerm_, &longTerm_})
        for (rvcEncRefEntry& x : *list) held.push_back(std::move(x));
    shortTerm_.clear();
    longTerm_.clear();
    auto take = [&held](int64_t order) -> rvcEncRefEntry* {
        for (rvcEncRefEntry& x : held)
            if (x.order == order && (x.picture || x.source)) return &x;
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
            x->in_use = true;
            longTerm_.push_back(std::move(*x));
        }
    for (rvcEncRefEntry& x : held) {
        if (x.picture) releasedPictures_.push_back(std::move(x.picture));
        if (x.source) releasedSources_.push_back(std::move(x.source));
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

int32_t rvcCEncReflist::ExpireLongTermRefs(const rvcEncInvalidation& req, int32_t currentPictureId) {
    if (!s_.long_term || req.request <= 0) return 0;
    const int32_t c = currentPictureId & 0xFFFF;
    auto unwrap = [c](int32_t x) {
        x &= 0xFFFF;
        return x > c ? x - 65536 : x;
    };
    const int32_t bound = unwrap(req.picture_id_bound);
    int32_t expired = 0;
    for (rvcEncRefEntry& e : longTerm_) {
        if (!e.in_use) continue;
        const bool newer = unwrap(e.picture_id) > bound;
        bool expire = false;
        if (!layered_long_term()) {
            expire = newer;
        } else {
            // The base long-term reference (the stream's anchor) always stays.
            const bool base = e.long_term_idx == baseLtIdx_;
            switch (req.request) {
                case 1:
                    expire = e.temporal_id >= req.layer_bound - 1 && newer && !base;
                    break;
                case 2:
                    expire = e.temporal_id > 0 || (newer && !base);
                    break;
                default:
                    expire = e.temporal_id > 0 ||
                             ((e.picture_id & 0xFFFF) != (req.keep_picture_id & 0xFFFF) && !base);
                    break;
            }
        }
        if (expire) {
            e.in_use = false;
            ++expired;
        }
    }
    if (expired > 0 && !layered_long_term()) ChooseNextLongTermIdx();
    return expired;
}

bool rvcCEncReflist::HasUsableLongTerm(int32_t tid) const {
    return std::any_of(longTerm_.begin(), longTerm_.end(),
                       [this, tid](const rvcEncRefEntry& e) { return IsEligible(e, tid); });
}

const rvcEncPicture* rvcCEncReflist::SourceOf(const rvcEncPicture* reconstruction) const {
    for (const auto* list : {&shortTerm_, &longTerm_})
        for (const rvcEncRefEntry& e : *list)
            if (e.picture.get() == reconstruction) return e.source.get();
    return nullptr;
}

const rvcEncPicture* rvcCEncReflist::LongTermSourceById(int32_t pictureId) const {
    for (const rvcEncRefEntry& e : longTerm_)
        if ((e.picture_id & 0xFFFF) == (pictureId & 0xFFFF)) return e.source.get();
    return nullptr;
}

}  // namespace ns_avc
