// The screen-content slice-data writer: the slice-data writer of the
// screen-content core, which also keeps the picture's screen maps for its
// macroblocks: the three text information planes (handed on to the
// decision's view of the slice), the screen-content source list's match,
// motion and reference-index maps and the screen motion analysis' copy
// hints. Its statistics also count the macroblocks matched with a
// displacement (match mark 2) of P slices.
//
// Thread: as rvcCEncSliceData; the maps are set by the core's thread
// between pictures while no job runs.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "codec/enc_core/enc_slice_data.h"

namespace ns_avc {

class rvcCScEncSliceData : public rvcCEncSliceData {
public:
    using rvcCEncSliceData::rvcCEncSliceData;

    // planes[0..2]: class, measure A, measure B (one byte per macroblock).
    // A null block or a null first plane fails (kMissingInput) and keeps
    // the planes set before.
    ns_util::rvcResult SetScreenPlanes(const uint8_t* const* planes) override;
    void SetMatchMap(const uint8_t* map) override { matchMap_ = map; }
    void SetMotionMap(const int32_t* map) override { motionMap_ = map; }
    void SetRefIndexMap(const uint8_t* map) override { refIndexMap_ = map; }
    void SetCopyHints(const std::vector<rvcMdCopyHint>* hints) override { copyHints_ = hints; }

    const uint8_t* match_map() const { return matchMap_; }
    const int32_t* motion_map() const { return motionMap_; }
    const uint8_t* ref_index_map() const { return refIndexMap_; }
    const std::vector<rvcMdCopyHint>* copy_hints() const { return copyHints_; }

protected:
    uint8_t MatchMark(int32_t addr) const override { return matchMap_ != nullptr ? matchMap_[addr] : 0; }

private:
    const uint8_t* matchMap_ = nullptr;
    const int32_t* motionMap_ = nullptr;
    const uint8_t* refIndexMap_ = nullptr;
    const std::vector<rvcMdCopyHint>* copyHints_ = nullptr;
};

}  // namespace ns_avc
