#include "codec/enc_core/enc_sc_src_list.h"

#include <algorithm>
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
        FreeSides();
        return enc_src_error::kNoMemory;
    }
    for (int32_t i = 0; i < recordCount_; ++i)
        sides_[static_cast<size_t>(i)].match_map = sideMaps_[static_cast<size_t>(i)].data();
    return 0;
}

void rvcCScEncSrclist::FreeSides() {
    rvcCEncSrclist::FreeSides();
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
    if (ns_util::rvcResult r = rvcCEncSrclist::ReorderList(list)) return r;
    // The entries the picture does not predict from match nothing.
    for (int32_t i = refCount_; i < list0Length_; ++i) ResetSideRecord(list0_[static_cast<size_t>(i)], macroblocks_);
    return 0;
}

}  // namespace ns_avc
