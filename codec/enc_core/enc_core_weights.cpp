// The caller's explicit prediction weights of a P picture
// (rvcEncPictureInput::weights): checked against list 0, written into the
// slice headers' pred_weight_table and kept for the macroblock encoders;
// the decision searches the references as the weights make them.
#include <memory>

#include "codec/avc/weighted_predict.h"
#include "codec/enc_core/enc_core.h"
#include "codec/enc_core/enc_core_result.h"

namespace ns_avc {

namespace {

// Weights and offsets are held to a signed byte, the range pred_weight_table allows: 127 passes,
// 128 is refused.
bool InByte(int32_t v) { return v >= -128 && v <= 127; }

}  // namespace

// Clears the weighted state first, so a refusal or a set without flags leaves the picture
// unweighted and *base untouched. The checks all come before the first write to the slice header.
// Returns 0 for weighted and for unweighted pictures; codingWeighted_ tells them apart.
ns_util::rvcResult rvcCEncoderCore::UseCallerWeights(const rvcEncPredWeights& weights,
                                                     const std::vector<const rvcEncPicture*>& list0,
                                                     rvcCSliceHdrWriter* base) {
    codingWeighted_ = false;
    layer_.picture_wp_flag = 0;
    if (weights.logWD < 0 || weights.logWD > 7 || weights.chromaLogWD < 0 || weights.chromaLogWD > 7)
        return enc_core_error::kBadWeights;
    bool any = false;
    for (int32_t r = 0; r < 16; ++r) {
        const bool luma = weights.flag[r] != 0, chroma = weights.chromaFlag[r] != 0;
        if (!luma && !chroma) continue;
        // A flag beyond list 0 is an error and not ignored: with two references, flag[2] set gives
        // kBadWeights. Values behind a clear flag are not looked at.
        if (r >= static_cast<int32_t>(list0.size())) return enc_core_error::kBadWeights;
        if (luma && (!InByte(weights.weight[r]) || !InByte(weights.offset[r]))) return enc_core_error::kBadWeights;
        for (int32_t c = 0; c < 2 && chroma; ++c)
            if (!InByte(weights.chromaWeight[r][c]) || !InByte(weights.chromaOffset[r][c]))
                return enc_core_error::kBadWeights;
        any = true;
    }
    // Default weights everywhere: the picture is not weighted.
    if (!any) return 0;
    const int32_t ppsId = rvcEncChoosePpsVariant(cfg_, 1);
    bool canWeight = false;
    // A P slice header carries the weight table only under a PPS with weighted_pred_flag, so the
    // variant chosen for this picture must exist and have the flag set.
    for (int32_t k = 0; k < ppsCount_; ++k)
        if (pps_[k]->pic_parameter_set_id == ppsId) canWeight = pps_[k]->weighted_pred_flag != 0;
    if (!canWeight) return enc_core_error::kNoPps;

    codingWeights_ = weights;
    codingWeighted_ = true;
    layer_.picture_wp_flag = 1;
    base->luma_log2_weight_denom = weights.logWD;
    base->chroma_log2_weight_denom = weights.chromaLogWD;
    base->luma_weight_l0_flag = {};
    base->chroma_weight_l0_flag = {};
    // One slot per list 0 entry. The reset below leaves null where a reference has no weights and
    // drops copies made for an earlier picture.
    weightedRefs_.resize(list0.size());
    for (size_t r = 0; r < list0.size(); ++r) {
        weightedRefs_[r].reset();
        // A plane without weights has the default ones in the table.
        base->luma_weight_l0_flag[r] = weights.flag[r] ? 1 : 0;
        // The default weight is 1.0 at the chosen denominator: with logWD 5 it is 32, and (32 x s
        // + 16) >> 5 gives s back.
        base->luma_weight_l0[r] = weights.flag[r] ? weights.weight[r] : 1 << weights.logWD;
        base->luma_offset_l0[r] = weights.flag[r] ? weights.offset[r] : 0;
        base->chroma_weight_l0_flag[r] = weights.chromaFlag[r] ? 1 : 0;
        for (int32_t c = 0; c < 2; ++c) {
            base->chroma_weight_l0[c][r] = weights.chromaFlag[r] ? weights.chromaWeight[r][c] : 1 << weights.chromaLogWD;
            base->chroma_offset_l0[c][r] = weights.chromaFlag[r] ? weights.chromaOffset[r][c] : 0;
        }
        if (weights.flag[r] || weights.chromaFlag[r])
            if (ns_util::rvcResult e = MakeWeightedCopy(static_cast<int32_t>(r), *list0[r], weights)) return e;
    }
    return 0;
}

// Three steps that must keep their order: copy, weight the flagged planes in place, then pad.
// Padding done earlier would leave unweighted borders around weighted samples, which vectors
// pointing outside the picture would read. Planes without a flag stay plain copies.
ns_util::rvcResult rvcCEncoderCore::MakeWeightedCopy(int32_t index, const rvcEncPicture& ref,
                                                     const rvcEncPredWeights& weights) {
    std::unique_ptr<rvcEncPicture>& slot = weightedRefs_[static_cast<size_t>(index)];
    if (!slot) slot = std::make_unique<rvcEncPicture>();
    if (slot->width() != ref.width() || slot->height() != ref.height())
        if (ns_util::rvcResult r = slot->Allocate(ref.width(), ref.height())) return r;
    slot->CopyFrom(ref);
    if (weights.flag[index])
        rvcWeightBlockC(slot->y(), slot->stride_y(), slot->y(), slot->stride_y(), ref.width(), ref.height(),
                        weights.logWD, weights.weight[index], weights.offset[index]);
    if (weights.chromaFlag[index]) {
        uint8_t* planes[2] = {slot->u(), slot->v()};
        for (int32_t c = 0; c < 2; ++c)
            rvcWeightBlockC(planes[c], slot->stride_c(), planes[c], slot->stride_c(), ref.width() / 2,
                            ref.height() / 2, weights.chromaLogWD, weights.chromaWeight[index][c],
                            weights.chromaOffset[index][c]);
    }
    slot->PadBorders();
    return 0;
}

}  // namespace ns_avc
