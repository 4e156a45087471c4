#include "codec/enc_core/enc_sc_ref_list.h"

#include <algorithm>

#include "codec/enc_core/enc_core_result.h"

namespace ns_avc {

ns_util::rvcResult rvcCScEncReflist::CheckLayerSettings(const rvcEncRefSettings& settings) const {
    if (!settings.long_term) return 0;
    int32_t shares = 0;
    for (int32_t q : settings.layer_lt_quota) shares += q;
    if (shares != 0 && (shares != settings.long_term_count || settings.layer_lt_quota[0] < 2))
        return enc_core_error::kBadConfig;
    return 0;
}

void rvcCScEncReflist::Reset() {
    rvcCEncReflist::Reset();
    for (int64_t& o : lastLtOrder_) o = -1;
    for (int32_t& idx : layerCurrentLtIdx_) idx = -1;
    baseLtIdx_ = -1;
    ltHint_ = -1;
}

void rvcCScEncReflist::LayerLongTermRange(int32_t tid, int32_t* first, int32_t* end) const {
    *first = 0;
    for (int32_t l = 0; l < tid && l < 5; ++l) *first += s_.layer_lt_quota[l];
    *end = *first + (tid >= 0 && tid < 5 ? s_.layer_lt_quota[tid] : 0);
}

void rvcCScEncReflist::ChooseLongTermIndex(int32_t tid) {
    if (!layered_long_term()) {
        rvcCEncReflist::ChooseLongTermIndex(tid);
        return;
    }
    int32_t first = 0, end = 0;
    LayerLongTermRange(tid, &first, &end);
    if (ltHint_ >= first && ltHint_ < end && ltHint_ != baseLtIdx_) {
        nextLtIdx_ = ltHint_;
        return;
    }
    for (int32_t i = first; i < end; ++i)
        if (!IdxInUse(i)) {
            nextLtIdx_ = i;
            return;
        }
    // Every index of the layer is held: its oldest long-term picture gives
    // way, the base long-term reference excepted.
    const rvcEncRefEntry* oldest = nullptr;
    for (const rvcEncRefEntry& e : longTerm_)
        if (e.long_term_idx >= first && e.long_term_idx < end && e.long_term_idx != baseLtIdx_ &&
            (oldest == nullptr || e.order < oldest->order))
            oldest = &e;
    nextLtIdx_ = oldest != nullptr ? oldest->long_term_idx : first;
}

void rvcCScEncReflist::GetLayerFlags(uint8_t flags[5]) const {
    // A layer's chain restarts at a long-term picture of that layer or a
    // lower one, which drops the layer's short-term pictures: those held
    // are the chain's.
    for (int32_t l = 0; l < 5; ++l)
        flags[l] = std::any_of(shortTerm_.begin(), shortTerm_.end(),
                               [l](const rvcEncRefEntry& e) { return e.temporal_id == l; })
                       ? 1
                       : 0;
}

void rvcCScEncReflist::GetLayerReferenceId(int32_t tid, int32_t /*currFrameNum*/, int32_t* id, int32_t request) const {
    if (tid < 0 || tid >= 5) return;
    const int32_t currentIdx = tid == 0 ? baseLtIdx_ : layerCurrentLtIdx_[tid];
    const rvcEncRefEntry* current = nullptr;
    for (const rvcEncRefEntry& e : longTerm_)
        if (currentIdx >= 0 && e.in_use && e.temporal_id == tid && e.long_term_idx == currentIdx) current = &e;
    const rvcEncRefEntry* newest = nullptr;
    auto consider = [&](const rvcEncRefEntry& e) {
        if (newest == nullptr || UnwrapId(e.picture_id) > UnwrapId(newest->picture_id)) newest = &e;
    };
    if (request == 0)
        for (const rvcEncRefEntry& e : shortTerm_)
            if (e.temporal_id == tid) consider(e);
    for (const rvcEncRefEntry& e : longTerm_)
        if (e.in_use && e.temporal_id == tid && &e != current) consider(e);
    if (newest == nullptr) newest = current;
    if (newest != nullptr) *id = newest->picture_id;
}

int32_t rvcCScEncReflist::DecideLongTerm(bool idr, int32_t temporalId, bool intra, bool suggested, bool recovery) {
    if (!layered_long_term()) return rvcCEncReflist::DecideLongTerm(idr, temporalId, intra, suggested, recovery);
    int32_t request = 0;
    if (DecidedWithoutLayers(idr, intra, &request)) return request;
    // Layers without long-term indices take no long-term picture, not even to recover.
    if (temporalId < 0 || temporalId >= 5 || s_.layer_lt_quota[temporalId] <= 0) return 0;
    if (recovery) {
        // The recovery picture becomes long-term: the layer's pictures restart from it.
        pendingRecovery_ = true;
        ChooseLongTermIndex(temporalId);
        return 2;
    }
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
    ChooseLongTermIndex(temporalId);
    return 1;
}

int32_t rvcCScEncReflist::LayerDropIndex(int32_t tid) const {
    if (tid < 0 || tid >= 5 || s_.layer_quota[tid] <= 0) return -1;
    int32_t count = 0, oldest = -1;
    for (size_t k = 0; k < shortTerm_.size(); ++k)
        if (shortTerm_[k].temporal_id == tid) {
            ++count;
            oldest = static_cast<int32_t>(k);  // newest first: the last one seen is the oldest
        }
    return count >= s_.layer_quota[tid] ? oldest : -1;
}

bool rvcCScEncReflist::IsEligible(const rvcEncRefEntry& e, int32_t tid) const {
    if (!rvcCEncReflist::IsEligible(e, tid)) return false;
    // With layer long-term quotas a layer's chain restarts at its newest long-term picture.
    if (!e.long_term && layered_long_term() && tid >= 0 && tid < 5 && lastLtOrder_[tid] >= 0)
        return e.order > lastLtOrder_[tid];
    return true;
}

void rvcCScEncReflist::AddShortTermDrops(int32_t currFrameNum, bool recovery, int32_t tid, rvcMarkingOperation* ops,
                                         int32_t* k) const {
    if (!layered_long_term()) {
        rvcCEncReflist::AddShortTermDrops(currFrameNum, recovery, tid, ops, k);
        return;
    }
    // The short-term pictures of the layer and those above are older than
    // the new long-term picture: none of them is usable any more.
    for (const rvcEncRefEntry& e : shortTerm_)
        if (e.temporal_id >= tid) DropOperation(e, currFrameNum, &ops[(*k)++]);
}

void rvcCScEncReflist::StoreLongTerm(rvcEncRefEntry e, bool idr, int32_t temporalId, int32_t request) {
    if (!layered_long_term()) {
        rvcCEncReflist::StoreLongTerm(std::move(e), idr, temporalId, request);
        return;
    }
    const int32_t idx = idr ? 0 : nextLtIdx_;
    if (request == 2) EraseExpired();  // the recovery picture's operations 2
    if (!idr)
        shortTerm_.erase(std::remove_if(shortTerm_.begin(), shortTerm_.end(),
                                        [temporalId](const rvcEncRefEntry& x) { return x.temporal_id >= temporalId; }),
                         shortTerm_.end());
    for (int32_t l = std::max(temporalId, 0); l < 5; ++l) lastLtOrder_[l] = e.order;
    if (temporalId == 0 && (idr || pendingIntra_)) baseLtIdx_ = idx;
    // A layer's current long-term reference is its last I picture's while
    // that one holds the index.
    for (int32_t& current : layerCurrentLtIdx_)
        if (current == idx) current = -1;
    if (temporalId > 0 && temporalId < 5 && pendingIntra_) layerCurrentLtIdx_[temporalId] = idx;
    if (temporalId == 0) framesSinceLt_ = 0;
    ltHint_ = -1;
    InsertLongTerm(std::move(e), idx, false);
}

bool rvcCScEncReflist::ExpiresOnRequest(const rvcEncRefEntry& e, const rvcEncInvalidation& req, bool newer) const {
    if (!layered_long_term()) return rvcCEncReflist::ExpiresOnRequest(e, req, newer);
    // The base long-term reference (the stream's anchor) always stays.
    const bool base = e.long_term_idx == baseLtIdx_;
    switch (req.request) {
        case 1: return e.temporal_id >= req.layer_bound - 1 && newer && !base;
        case 2: return e.temporal_id > 0 || (newer && !base);
        default: return e.temporal_id > 0 || ((e.picture_id & 0xFFFF) != (req.keep_picture_id & 0xFFFF) && !base);
    }
}

}  // namespace ns_avc
