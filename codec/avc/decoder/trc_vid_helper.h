// Transcoding hints: what a decoded picture was, macroblock by macroblock,
// for an encoder that re-encodes it and wants to follow the decoder's
// decisions.
//
// - rvcTrcPicInfo: one decoded picture (size, crop, kind, first slice QP,
//   whether it was weighted, the reference lists after marking, one hint
//   entry per macroblock).
// - rvcTrcHintMapper: the encoder's view (target grid, scale, rotation and
//   two per-macroblock arrays); this file holds its record and storage, its
//   per-picture operations live in trc_hint_mapper.cpp.
// - rvcCTrcVidHelper: the holder; its decoder side owns one rvcTrcPicInfo,
//   its encoder side one rvcTrcHintMapper.
// - The four clamped index functions that map a position in a rotated grid to
//   a source macroblock index.
//
// Threads: no locking. The decoder fills its record on its own thread; an
// encoder reads it only after Decode has returned and before the next one.
#pragma once

#include "codec/util/aligned_memory.h"
#include "codec/util/result.h"

#include <cstdint>

namespace ns_avc {

// One macroblock as the decoder decoded it.
struct rvcTrcHintEntry {
    uint8_t kind;            // mbkind:: code
    uint8_t i16Mode;         // Intra16x16PredMode
    uint8_t chromaMode;      // intra_chroma_pred_mode
    int8_t intraModes[16];   // raster order, I_NxN kinds only
    uint8_t qp;              // QP_Y
    int16_t mvs[16][2];      // raster order, quarter samples
    int16_t refIdx[4];       // 0 for intra kinds
};

// The decoder's reference lists after a picture's marking.
struct rvcTrcMarkingInfo {
    uint8_t isReference;
    uint16_t firstRefId;       // picture id of list 0's first entry
    int32_t shortCount;
    uint16_t shortIds[16];
    int32_t longCount;
    uint16_t longIds[16];
    int32_t longIdx[16];       // LongTermFrameIdx of each long-term picture
    int32_t ownLongIdx;        // this picture's, 0 when not long-term
};

struct rvcTrcPicInfo {
    uint16_t widthMbs;
    uint16_t heightMbs;
    int32_t cropX, cropY, cropWidth, cropHeight;
    uint16_t pictureId;
    uint8_t kind;        // bits 0-2 slice_type % 5 of the first slice; bit 3 long-term
    uint8_t sliceCount;
    uint8_t sliceQp;     // the first slice's QP
    // 1 when the picture predicts with explicit luma weights: the OR of
    // luma_weight_l0_flag over the active list 0 of every P slice (0 for an
    // I picture). An encoder re-encoding the picture takes it as its
    // weighted-prediction decision.
    int32_t weightedPred;
    rvcTrcMarkingInfo* marking;
    uint32_t entryCount;
    rvcTrcHintEntry* entries;
    uint32_t capacity;
    uint32_t lastRotation;
    uint32_t rotation;   // 0 none, 1 90 degrees, 2 180, 3 270
};

inline constexpr uint8_t kTrcLongTerm = 8;

// What the encoder should re-measure or search for one target macroblock.
struct rvcTrcHintMotion {
    uint8_t costBits;
    uint8_t intraBits;
    uint16_t candidateKinds;
    uint16_t refineBits;
    uint16_t integerBits;
    uint16_t integerBits2;
    int16_t mv16x16[2];
    uint16_t extraCount[4];
    int16_t extra[4][4][2];
    uint32_t skipTest;
};

struct rvcTrcOverride {
    const int32_t (*rects)[4] = nullptr;  // x, y, width, height in samples
    int32_t count = 0;
    uint32_t flag = 0;
};

struct rvcTrcHintMapper {
    // The per-picture operations (trc_hint_mapper.cpp). The encode session
    // runs ChooseTargetClass, ClearOverrideReference and ComputeScale; the
    // encoder core ChooseMode and MapHints.
    //
    // Target class (2 IDR, 0 otherwise) and source-intra flag for the next picture.
    void ChooseTargetClass();
    // With the override flag: the source picture is no reference and its
    // list 0 starts with itself.
    void ClearOverrideReference();
    // Scale (source samples per target sample x 256), scaled size and letterbox offsets.
    void ComputeScale();
    // Hint mode 0, 1 or 2 (decision and motion levels 1, 2, 4); stored and returned.
    int32_t ChooseMode();
    // Maps the hints for the target grid; returns the average QP the hints
    // were shifted by (27 when none was counted; the override path gives 24).
    int32_t MapHints();
    // The source macroblock (x, y) of target macroblock (col, row); the
    // second form also tells whether the macroblock's centre lay outside
    // the scaled source area.
    void SourcePosition(int32_t col, int32_t row, int32_t* x, int32_t* y) const;
    void SourcePosition(int32_t col, int32_t row, int32_t* x, int32_t* y, bool* outside) const;

    const rvcTrcPicInfo* source;
    const rvcTrcOverride* overrideRecord;
    uint16_t idrSourceId;
    uint16_t widthMbs, heightMbs;
    int32_t cropX, cropY, cropWidth, cropHeight;
    int32_t offsetX, offsetY, scaledWidth, scaledHeight;
    uint32_t mbCount;
    rvcTrcHintEntry* hints;   // the array in use
    rvcTrcHintEntry* ownHints;
    uint32_t capacity;
    rvcTrcHintMotion* motion;
    int32_t mode;
    int32_t scale;            // source samples per target sample x 256
    uint32_t sourceIntra;
    uint8_t targetClass;      // 2 IDR, 0 otherwise
    // Non-zero: the decoded picture is not followed closely: never hint
    // mode 0, and its weighting word does not replace the encoder's own
    // weighted-prediction decision.
    uint16_t modeWord;
    // Written by the encoder's reference list for each transcoded P picture:
    // 1 when the picture the decoded one predicted from first is not held
    // (the newest held picture was taken instead), else 0.
    uint8_t firstRefMissing;
};

// (x, y) in a grid rotated from the source's w x h macroblocks -> the clamped
// source index.
uint32_t rvc_clamped_index_rot0(int32_t x, int32_t y, int32_t w, int32_t h);
uint32_t rvc_clamped_index_rot90(int32_t x, int32_t y, int32_t w, int32_t h);
uint32_t rvc_clamped_index_rot180(int32_t x, int32_t y, int32_t w, int32_t h);
uint32_t rvc_clamped_index_rot270(int32_t x, int32_t y, int32_t w, int32_t h);
using rvcClampedIndexFn = uint32_t (*)(int32_t, int32_t, int32_t, int32_t);
// The function of a rotation code (0-3; other codes give rot0).
rvcClampedIndexFn rvcClampedIndexFor(uint32_t rotation);

class rvcCTrcVidHelper {
public:
    static constexpr uint32_t kDecoderSide = 0;
    static constexpr uint32_t kEncoderSide = 1;

    // Null with *result set (0xffbaffef decoder side, 0xffc0ffef encoder side)
    // when the side's record cannot be allocated.
    static rvcCTrcVidHelper* Create(uint32_t instanceId, uint32_t side, ns_util::rvcResult* result);
    virtual ~rvcCTrcVidHelper();
    rvcCTrcVidHelper(const rvcCTrcVidHelper&) = delete;
    rvcCTrcVidHelper& operator=(const rvcCTrcVidHelper&) = delete;

    // Sizes the side's per-macroblock arrays for count macroblocks (they are
    // reallocated only when the capacity is below it).
    ns_util::rvcResult SetMbCount(uint32_t count);

    void SetExport(uint32_t on) { export_ = on; }
    uint32_t exportOn() const { return export_; }
    uint32_t side() const { return side_; }
    rvcTrcPicInfo* picInfo() const { return picInfo_; }
    rvcTrcHintMapper* mapper() const { return mapper_; }

private:
    rvcCTrcVidHelper(uint32_t instanceId, uint32_t side) : instanceId_(instanceId), side_(side) {}
    void FreeArrays();

    uint32_t instanceId_;
    uint32_t export_ = 0;
    uint32_t side_;
    rvcTrcPicInfo* picInfo_ = nullptr;
    rvcTrcHintMapper* mapper_ = nullptr;
};

}  // namespace ns_avc
