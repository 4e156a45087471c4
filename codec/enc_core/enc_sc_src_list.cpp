/*
 * Keeps the match, reference-index and motion maps of a screen picture and ranks the candidate
 * references by how much of it they match. Open and AllocateSides set up the state, and
 * PreparePicture loads the switches for one picture. BuildMatchMaps merges the maps of the chosen
 * references into one and sets refCount_, the bound from which ReorderList clears the side records
 * of unused list entries.
 */
#include "codec/enc_core/enc_sc_src_list.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "codec/enc_core/enc_stream_config.h"

namespace ns_avc {

ns_util::rvcResult rvcCScEncSrclist::Open(int32_t capacity) {
    staticCounter_ = 0;
    framesSinceStatic_ = 0;
    hintFound_ = 0;
    hintIdx_ = 0;
    return rvcCEncSrclist::Open(capacity);
}

ns_util::rvcResult rvcCScEncSrclist::AllocateSides(int32_t macroblocks) {
    const size_t mbs = static_cast<size_t>(std::max(macroblocks, 0));
    try {
        matchMap_.assign(mbs, 0);
        refIndexMap_.assign(mbs, 0);
        motionMap_.assign(mbs, 0);
        sideMaps_.assign(static_cast<size_t>(recordCount_), std::vector<uint8_t>(mbs, 0));
    } catch (const std::bad_alloc&) {
        // Gives back whatever was allocated before the failure, so no partial set of maps remains.
        FreeSides();
        return enc_src_error::kNoMemory;
    }
    // The records borrow their maps from sideMaps_, so the pointers are taken only once all its
    // vectors exist.
    for (int32_t i = 0; i < recordCount_; ++i)
        sides_[static_cast<size_t>(i)].match_map = sideMaps_[static_cast<size_t>(i)].data();
    return 0;
}

void rvcCScEncSrclist::FreeSides() {
    rvcCEncSrclist::FreeSides();
    // Swapping with an empty temporary releases the memory, where clear() would keep the capacity.
    std::vector<uint8_t>().swap(matchMap_);
    std::vector<uint8_t>().swap(refIndexMap_);
    std::vector<int32_t>().swap(motionMap_);
    std::vector<std::vector<uint8_t>>().swap(sideMaps_);
}

void rvcCScEncSrclist::ResetSideRecord(rvcEncSourceRecord* record, int32_t macroblocks) {
    rvcEncSourceSide* side = record->side;
    if (side == nullptr) return;
    if (side->match_map != nullptr) std::fill(side->match_map, side->match_map + macroblocks, uint8_t{0});
    side->measure = 0;
    side->flag = 0;
}

ns_util::rvcResult rvcCScEncSrclist::PreparePicture(const rvcEncStreamConfig& config, int32_t invalidation) {
    if (!opened_) return enc_src_error::kNotOpened;
    recovery_ = config.long_term == 1 && invalidation > 0;
    screenRefMode_ = config.sc_scene_check ? 1 : 0;
    intraSwitch_ = config.sc_scene_intra;
    // Only the low byte counts: 0x102 gives mode 2.
    multiRefMode_ = config.sc_multi_reference & 0xFF;
    hintFound_ = 0;
    return 0;
}

void rvcCScEncSrclist::Reset() {
    rvcCEncSrclist::Reset();
    if (recordCount_ < 0) return;
    for (int32_t i = 0; i < recordCount_; ++i) ResetSideRecord(&records_[static_cast<size_t>(i)], macroblocks_);
}

void rvcCScEncSrclist::ClearReferenceList() {
    rvcCEncSrclist::ClearReferenceList();
    std::fill(matchMap_.begin(), matchMap_.end(), uint8_t{0});
    std::fill(refIndexMap_.begin(), refIndexMap_.end(), uint8_t{0});
    std::fill(motionMap_.begin(), motionMap_.end(), 0);
}

ns_util::rvcResult rvcCScEncSrclist::ReorderList(int32_t list) {
    // The base call must come first, because the clearing below goes by the new order.
    if (ns_util::rvcResult r = rvcCEncSrclist::ReorderList(list)) return r;
    // The entries the picture does not predict from match nothing.
    for (int32_t i = refCount_; i < list0Length_; ++i) ResetSideRecord(list0_[static_cast<size_t>(i)], macroblocks_);
    return 0;
}

// Returns candidate indices, best first, by repeated selection. The comparison is not transitive,
// so the input order can affect the result and std::sort could not use it.
std::vector<int32_t> rvcCScEncSrclist::SelectByMatch(const std::vector<rvcScRefCandidate>& candidates) {
    std::vector<int32_t> order;
    std::vector<bool> taken(candidates.size(), false);
    for (size_t pos = 0; pos < candidates.size(); ++pos) {
        int32_t best = -1;
        for (size_t k = 0; k < candidates.size(); ++k) {
            if (taken[k]) continue;
            if (best < 0) {
                best = static_cast<int32_t>(k);
                continue;
            }
            const rvcScRefCandidate& c = candidates[k];
            const rvcScRefCandidate& b = candidates[static_cast<size_t>(best)];
            const double m = c.matches, bm = b.matches;
            // With a best of 100 matches at distance 3, a candidate with 111 wins at any distance,
            // one with 85 wins at distance 2, and one with 105 at distance 4 loses.
            if (m > 1.1 * bm || (m >= 0.8 * bm && c.distance < b.distance)) best = static_cast<int32_t>(k);
        }
        taken[static_cast<size_t>(best)] = true;
        order.push_back(best);
    }
    return order;
}

// Equal distances keep the earlier candidate; an empty list gives -1.
int32_t rvcCScEncSrclist::SelectClosest(const std::vector<rvcScRefCandidate>& candidates) {
    int32_t best = -1;
    for (size_t k = 0; k < candidates.size(); ++k)
        if (best < 0 || candidates[k].distance < candidates[static_cast<size_t>(best)].distance)
            best = static_cast<int32_t>(k);
    return best;
}

int32_t rvcCScEncSrclist::BuildMatchMaps(const std::vector<const uint8_t*>& refMaps, int32_t firstMatches) {
    const int32_t mbs = macroblocks_;
    if (refMaps.empty() || mbs <= 0 || matchMap_.size() < static_cast<size_t>(mbs)) {
        refCount_ = 0;
        return 0;
    }
    const auto n = static_cast<size_t>(mbs);
    uint8_t* const match = matchMap_.data();
    uint8_t* const index = refIndexMap_.data();
    int32_t* const motion = motionMap_.data();
    std::memset(index, 0, n);
    // The first reference is the base of the merge, so index 0 also stands for macroblocks that
    // nothing matches.
    std::memcpy(match, refMaps[0], n);
    refCount_ = 1;
    if (refMaps.size() == 1) return refCount_;
    // Further references are skipped when the first matches more than 90% of the picture: of 1000
    // macroblocks, 901 stop here and 900 go on.
    if (int64_t{mbs} * 90 < int64_t{firstMatches} * 100) return refCount_;
    refCount_ = static_cast<int32_t>(refMaps.size());
    for (size_t r = 1; r < refMaps.size(); ++r) {
        int32_t added = 0;
        for (size_t mb = 0; mb < n; ++mb) {
            // Earlier references have priority: a later one only fills macroblocks that are still
            // unmatched.
            if (match[mb] != 0) continue;
            const uint8_t v = refMaps[r][mb];
            if (v == 1 || v == 2) {
                match[mb] = v;
                index[mb] = static_cast<uint8_t>(r);
                ++added;
            }
        }
        // Of 1000 macroblocks, 50 added or fewer undo the merge, while 51 keep it. The break also
        // gives up any third or later reference.
        if (r == 1 && int64_t{mbs} * 5 >= int64_t{added} * 100) {
            // The second reference adds next to nothing: the first alone.
            std::memset(index, 0, n);
            std::memcpy(match, refMaps[0], n);
            refCount_ = 1;
            break;
        }
    }
    // Only a displaced match carries a displacement.
    for (size_t mb = 0; mb < n; ++mb)
        if (match[mb] != 2) motion[mb] = 0;
    return refCount_;
}

// Hints the first suitable record in the order given; when none fits, the hint is left as it was.
bool rvcCScEncSrclist::FindLongTermHint(const rvcEncSourceRecord* const* records, size_t count, const uint8_t* inUse,
                                        int32_t temporalId) {
    for (size_t k = 0; k < count; ++k) {
        const rvcEncSourceRecord* r = records[k];
        if (r == nullptr || r->marking != enc_src_mark::kLongTerm || r->temporal_id != temporalId ||
            r->side == nullptr || r->side->flag == 0)
            continue;
        const int32_t idx = r->long_term_frame_idx;
        // The index is range-checked only when inUse is given, which must then hold 16 entries.
        if (inUse != nullptr && (idx < 0 || idx >= 16 || inUse[idx] == 0)) continue;
        SetLongTermHint(1, idx);
        return true;
    }
    return false;
}

}  // namespace ns_avc
