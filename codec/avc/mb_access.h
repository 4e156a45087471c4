// Neighbour access of one macroblock decoder or encoder.
//
// Decides which neighbouring macroblocks (left A, top B, top-left D,
// top-right C) lie in the current slice, which samples an intra block may
// use, the predicted Intra4x4 / Intra8x8 modes, and the motion-vector
// predictors of the P partitions (median, 16x8 and 8x16 rules, P_Skip,
// sub-partitions) and of the screen-content block copy. It owns no picture
// data: it reads the records its owner passes in (context, cache, the
// owner's cursor pointer). One object belongs to one macroblock decoder or
// encoder on one slice thread.
#pragma once

#include <algorithm>
#include <cstdint>

#include "codec/avc/mb_record.h"
#include "codec/util/result.h"

namespace ns_avc {

// Median of three (a + b + c - max - min); inline, as motion prediction
// takes several per partition.
inline int16_t rvc_median3_s16(int16_t a, int16_t b, int16_t c) {
    const int32_t mx = std::max({a, b, c});
    const int32_t mn = std::min({a, b, c});
    return static_cast<int16_t>(int32_t{a} + b + c - mx - mn);
}
inline uint32_t rvc_median3_u32(uint32_t a, uint32_t b, uint32_t c) {
    return a + b + c - std::max({a, b, c}) - std::min({a, b, c});
}

class rvcCMbAccess {
public:
    // cursorRef points at the owner's cursor pointer, so the object always
    // sees the cursor the owner has moved to the current macroblock.
    rvcCMbAccess(rvcMbContext* ctx, rvcMbNeighbourCache* cache, rvcMbCursor** cursorRef,
                 ns_util::rvcResult* result);
    virtual ~rvcCMbAccess() = default;
    static rvcCMbAccess* Create(rvcMbContext* ctx, rvcMbNeighbourCache* cache,
                                rvcMbCursor** cursorRef, ns_util::rvcResult* result);

    // Points the owner's cursor at macroblock n (a null base does nothing).
    void SetCurrentMb(const rvcMbInfoArrays* base, uint32_t n);

    // neighbourAvail from the slice ids of the neighbours (context position).
    void UpdateNeighbours();
    // mbAvail (and nbAnyIntra): under constrained intra prediction only intra
    // neighbours; with force also when it is off. nbType must be loaded.
    void UpdateIntraNeighbours(int32_t force);
    void SetIntra8x8Avail();
    // The 16 block masks, the edges of the mode cache; marks the current
    // macroblock's edge modes unavailable until it is finished.
    void SetIntra4x4Avail();
    void LoadNeighbourTypes();
    void LoadLeftTopTypes();
    // Kinds, vectors and references of the neighbours into the cache; the
    // current references become unavailable; clears the skip cache.
    void LoadNeighbourMotion();

    // Predicted Intra8x8 mode of quadrant k (0..3); 2 for other k.
    int32_t PredIntraMode(int32_t k) const;
    // Predicted Intra4x4 mode of block blkIdx from the mode cache.
    int32_t PredIntra4x4Mode(int32_t blkIdx) const;

    // Median prediction of a partition on the 8x8 grid (x, y, width in samples).
    void PredictMv(int x, int y, int width, uint8_t ref, rvcMv* out);
    // The same for sub-macroblock partitions (width 4 or 8).
    void PredictMvSub(int x, int y, int width, uint8_t ref, rvcMv* out);
    void PredictMvCached(int partIdx, int x, int y, int width, rvcMv* out);
    void PredictMv16x8(int partIdx, int x, int y, int width, rvcMv* out);
    void PredictMv8x16(int partIdx, int x, int y, int width, rvcMv* out);
    void PredictSkipMv(int partIdx, int x, int y, int width, rvcMv* out);
    // The predictor of a partition shape: 0 the cached median (16x16), 1
    // 16x8, 2 8x16, 5 P_Skip; other shapes write nothing.
    // Inline, so that a caller with a fixed shape (P_Skip) calls the
    // predictor directly.
    void PredictMvByShape(uint8_t shape, int partIdx, int x, int y, int width, rvcMv* out) {
        switch (shape) {
            case mbkind::kP16x16: PredictMvCached(partIdx, x, y, width, out); break;
            case mbkind::kP16x8: PredictMv16x8(partIdx, x, y, width, out); break;
            case mbkind::kP8x16: PredictMv8x16(partIdx, x, y, width, out); break;
            case mbkind::kPSkip: PredictSkipMv(partIdx, x, y, width, out); break;
            default: break;
        }
    }
    // Screen-content block-vector predictor: the first non-zero vector of
    // block 0 of the left, top and top-right macroblocks that are available.
    void FirstNeighbourMv(rvcMv* out) const;

    // The predictor of a partition kind (0 cached median, 1 16x8, 2 8x16, 5
    // skip; null for the others), and a call through it (nothing when null).
    using MvPredictor = void (rvcCMbAccess::*)(int partIdx, int x, int y, int width, rvcMv* out);
    void SelectMvPredictor(uint8_t kind);
    MvPredictor mvPredictor() const { return mvPredictor_; }
    void CallMvPredictor(int partIdx, int x, int y, int width, rvcMv* out) {
        if (mvPredictor_) (this->*mvPredictor_)(partIdx, x, y, width, out);
    }

    // Screen-content text neighbours: leftIsText / topIsText from the loaded kinds.
    void FlagScIntraNeighbours();

    // Encoder: skip and skip-like neighbours from the mode map (nbSkipMask,
    // nbSkipLikeMask, nbAllSkip).
    void ClassifyNeighbours();
    // Encoder: the cost predicted from the neighbours for reference ref.
    uint32_t PredictFromNeighbours(uint8_t ref) const;
    // Encoder: the skip cost predicted from the skipped neighbours.
    uint32_t PredictSkipCost(uint8_t ref) const;
    // Encoder: per-component extent of the neighbour vectors for the search
    // of the current quadrant 0's reference.
    void GatherMvCandidates(rvcMv* out) const;
    // Copies a vector (or vector difference) of the cursor to the other
    // blocks of its sub-partition (kinds 0 8x8, 1 8x4, 2 4x8).
    void ReplicateMv(uint8_t subType, uint8_t quadrant, uint8_t subIdx = 0);
    void ReplicateMvd(uint8_t subType, uint8_t quadrant, uint8_t subIdx = 0);
    // The macroblock decoder's names for the same copies (sub-partition j of
    // quadrant q).
    void FillMvCache(uint8_t subType, uint8_t quadrant, uint8_t subIdx) { ReplicateMv(subType, quadrant, subIdx); }
    void FillMvdCache(uint8_t subType, uint8_t quadrant, uint8_t subIdx) { ReplicateMvd(subType, quadrant, subIdx); }

    // Spreading over the partitions of a P kind (0 16x16, 1 16x8, 2 8x16;
    // kinds 3 and 4 have one reference per quadrant and their sub-partitions
    // fill the vectors themselves): each quadrant's reference index from the
    // quadrant that holds its partition's, each 4x4 vector of mvs (the
    // cursor's mvs or mvds) from its partition's first block.
    void SpreadRefIdx(uint8_t kind) {
        int8_t* r = Cursor()->refIdx;
        if (kind == mbkind::kP16x16) r[1] = r[2] = r[3] = r[0];
        if (kind == mbkind::kP16x8) r[1] = r[0], r[3] = r[2];
        if (kind == mbkind::kP8x16) r[2] = r[0], r[3] = r[1];
    }
    static void SpreadMvs(uint8_t kind, rvcMv* mvs) {
        if (kind == mbkind::kP16x16) std::fill_n(mvs + 1, 15, mvs[0]);
        if (kind == mbkind::kP16x8) {
            std::fill_n(mvs + 1, 7, mvs[0]);
            std::fill_n(mvs + 9, 7, mvs[8]);
        }
        if (kind == mbkind::kP8x16)
            for (int row = 0; row < 16; row += 4) {
                mvs[row] = mvs[row + 1] = mvs[0];
                mvs[row + 2] = mvs[row + 3] = mvs[2];
            }
    }

    // Makes partition 0's vector visible to partition 1 (kinds 1 and 2).
    void StorePartitionMv(uint8_t kind, const rvcMv& v);
    // Writes a sub-partition's vector (types 0 8x8, 1 8x4, 2 4x8, 3 4x4).
    void StoreSubPartitionMv(uint8_t subType, uint8_t quadrant, uint8_t subIdx, const rvcMv& v);
    // The reference cache cells of the current quadrants: one cell from the
    // cursor's refIdx (when its block starts), all four from refIdx, all four
    // to one value, or one cell to a value of the caller's (the encoder's
    // candidates).
    void SetRefCacheCell(uint8_t quadrant) {
        SetCurrentRef(quadrant, static_cast<uint8_t>(Cursor()->refIdx[quadrant & 3]));
    }
    void LoadRefCache() {
        for (uint8_t q = 0; q < 4; ++q) SetRefCacheCell(q);
    }
    void FillRefCache(uint8_t value) {
        for (uint8_t q = 0; q < 4; ++q) SetCurrentRef(q, value);
    }
    void SetCurrentRef(uint8_t quadrant, uint8_t ref) {
        cache_->refCache[5 + (quadrant & 1) + 4 * (quadrant >> 1)] = ref;
    }
    void ClearSkipCache() { skipPredValid_ = 0; }
    // The two reserved words of the object (zero from construction on).
    void ClearReserved() { reserved_[0] = reserved_[1] = 0; }

private:
    void PredictAt(int i, int j, int wmv, int wref, uint8_t ref, rvcMv* out);
    rvcMbCursor* Cursor() const { return *cursorRef_; }

    uint64_t reserved_[2] = {};
    rvcMbContext* ctx_;
    rvcMbNeighbourCache* cache_;
    rvcMbCursor** cursorRef_;
    int32_t skipPredValid_ = 0;
    rvcMv skipPred_{};
    MvPredictor mvPredictor_ = &rvcCMbAccess::PredictMvCached;
};

}  // namespace ns_avc
