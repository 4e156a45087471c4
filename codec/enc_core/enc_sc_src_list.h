// The screen-content source list (rvcCEncSrclist::Create with the
// screen-content switch): the plain list's pictures and marking, with the
// records of the screen analysis. Every record's side record carries a match
// map (one byte per macroblock: 0 no match, 1 matched in place, 2 matched
// displaced), the match count in its measure and the mostly-matched flag;
// the list keeps the picture's three maps for the macroblock encoders (match
// map, motion map of displacements, reference-index map), the reference count
// and long-term hint chosen for the picture, and the static-scene counter
// with the pictures coded since it became positive.
//
// The side records of the entries of list 0 past the reference count, and
// those of every record after a Reset, are cleared; ClearReferenceList zeroes
// the three maps.
//
// The choice of a P picture's references: screen content repeats earlier
// pictures, so the references are ranked by how many of its macroblocks each
// one matches (SelectByMatch; SelectClosest takes the nearest alone), the
// picture's maps are merged from the chosen references' maps
// (BuildMatchMaps), and a long-term reference of the picture's layer that it
// mostly repeats is the reference list's hint for its long-term index
// (FindLongTermHint). The encoder core runs the scene analysis that fills
// the side records and calls these in that order.
//
// Threads: as rvcCEncSrclist (the encoder core's thread).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "codec/enc_core/enc_src_list.h"

namespace ns_avc {

// A reference the picture may predict from, as the ranking sees it.
struct rvcScRefCandidate {
    int32_t distance = 0;  // frame_num distance from the current picture (1: the previous one)
    int32_t matches = 0;   // macroblocks of the current picture it matches
};

class rvcCScEncSrclist : public rvcCEncSrclist {
public:
    rvcCScEncSrclist(uint32_t instanceId, rvcCEncPicturePool* pool, int32_t maxFrameNum, uint32_t cpuFlags,
                     rvcCEncDistortion* distortion)
        : rvcCEncSrclist(instanceId, pool, maxFrameNum), cpuFlags_(cpuFlags), distortion_(distortion) {}
    ~rvcCScEncSrclist() override { Close(); }

    bool screen_content() const override { return true; }
    // Also starts the static-scene counters over.
    ns_util::rvcResult Open(int32_t capacity) override;
    // The screen reference mode and the intra switch come from the
    // configuration; several references are allowed here.
    ns_util::rvcResult PreparePicture(const rvcEncStreamConfig& config, int32_t invalidation) override;
    void Reset() override;
    void ClearReferenceList() override;
    ns_util::rvcResult ReorderList(int32_t list) override;
    const uint8_t* GetMatchMap() const override { return matchMap_.data(); }
    const int32_t* GetMotionMap() const override { return motionMap_.data(); }
    const uint8_t* GetRefIndexMap() const override { return refIndexMap_.data(); }
    int32_t GetReferenceCount() const override { return refCount_; }
    int32_t HasLongTermHint() const override { return hintFound_; }
    int32_t GetLongTermHint() const override { return hintIdx_; }
    int32_t GetSceneCounter() const override { return staticCounter_; }

    // The analysis writes the maps, the counters and the choice through these.
    uint8_t* match_map() { return matchMap_.data(); }
    int32_t* motion_map() { return motionMap_.data(); }
    uint8_t* ref_index_map() { return refIndexMap_.data(); }
    int32_t* static_counter() { return &staticCounter_; }
    int32_t* frames_since_static() { return &framesSinceStatic_; }
    void SetReferenceCount(int32_t count) { refCount_ = count; }
    void SetLongTermHint(int32_t found, int32_t idx) {
        hintFound_ = found;
        hintIdx_ = idx;
    }
    int32_t screen_reference_mode() const { return screenRefMode_; }
    int32_t intra_switch() const { return intraSwitch_; }
    uint32_t cpu_flags() const { return cpuFlags_; }
    rvcCEncDistortion* distortion() const { return distortion_; }
    // A record's side record back to no match (map zero, count 0, flag 0).
    static void ResetSideRecord(rvcEncSourceRecord* record, int32_t macroblocks);

    // The candidates in the order they are chosen: at each position the best
    // remaining one, where a candidate beats the best so far when it matches
    // more than 1.1 times as many macroblocks, or at least 0.8 times as many
    // while being closer. The result holds every candidate.
    static std::vector<int32_t> SelectByMatch(const std::vector<rvcScRefCandidate>& candidates);
    // The candidate closest in frame_num distance (the first on ties), -1 when none.
    static int32_t SelectClosest(const std::vector<rvcScRefCandidate>& candidates);
    // The picture's maps from the chosen references' match maps (in list
    // order; values 0 no match, 1 matched in place, 2 matched displaced, one
    // byte per macroblock of the opened size): the match map starts as the
    // first reference's and the reference-index map at 0; every macroblock
    // still unmatched takes the first later reference that matches it, and
    // every macroblock not left displaced (value 2) then has no
    // displacement in the motion map. The choice collapses to the first
    // reference alone when that one matches more than 90 % of the
    // macroblocks (firstMatches), or when the second adds no more than 5 %.
    // Sets and returns the reference count (0 without references).
    int32_t BuildMatchMaps(const std::vector<const uint8_t*>& refMaps, int32_t firstMatches);
    // The first long-term source of `records` (count of them, in list order)
    // of the picture's temporal layer whose index is in use (`inUse`, 16
    // flags; null: every held index) and that the picture mostly repeats
    // (its side record's mostly-matched flag): the long-term hint (found 1
    // and its LongTermFrameIdx). Otherwise the hint is left as it was
    // (PreparePicture clears it). Returns whether one was found.
    bool FindLongTermHint(const rvcEncSourceRecord* const* records, size_t count, const uint8_t* inUse,
                          int32_t temporalId);

protected:
    ns_util::rvcResult AllocateSides(int32_t macroblocks) override;
    void FreeSides() override;

private:
    uint32_t cpuFlags_ = 0;
    rvcCEncDistortion* distortion_ = nullptr;
    int32_t screenRefMode_ = 1;
    int32_t intraSwitch_ = 0;
    int32_t hintFound_ = 0, hintIdx_ = 0;
    int32_t staticCounter_ = 0, framesSinceStatic_ = 0;
    std::vector<uint8_t> matchMap_, refIndexMap_;
    std::vector<int32_t> motionMap_;
    // Per record its match map.
    std::vector<std::vector<uint8_t>> sideMaps_;
};

}  // namespace ns_avc
