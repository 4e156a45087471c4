/*
 * Gives the DPB pictures a side record with a per-macroblock map, and makes room in a full
 * reference list by dropping a short-term picture. Such a drop is written to log_ as a marking
 * operation 1, among the operations reported through OnOperationApplied, so the log also shows the
 * drops made here. The hooks share log_ and the caller's log index: OnMarkingStored resets the log
 * for new marking data, while DropForLongTerm and BeforeFinalMark both evict through
 * EvictForScreen and then step the index.
 */
#include "codec/avc/decoder/dec_reflist.h"

#include "codec/avc/decoder/decoder_result.h"
#include "codec/util/aligned_memory.h"

namespace ns_avc {

using ns_util::rvcFailed;
using ns_util::rvcResult;

namespace {
constexpr uint32_t kSideRecordSite = 0x3A1;
constexpr uint32_t kMbMapSite = 0x3A2;
}  // namespace

rvcCScDecReflist::~rvcCScDecReflist() { FreeSides(); }

// The base Init must succeed first, since dpbPictures_ and dpbCount_ are read below. The map has
// one 32-bit entry per whole macroblock: 1280x720 gives 45 * 80 = 3600.
rvcResult rvcCScDecReflist::Init(int32_t maxRefFrames) {
    rvcResult r = rvcCDecReflist::Init(maxRefFrames);
    if (rvcFailed(r)) return r;
    const uint64_t mbs = static_cast<uint64_t>(dpbPictures_[0]->height() / 16) *
                         static_cast<uint64_t>(dpbPictures_[0]->width() / 16);
    for (int32_t i = 0; i < dpbCount_; ++i) {
        auto* side = static_cast<rvcScPictureSide*>(
            ns_util::rvcAlignedCalloc(sizeof(rvcScPictureSide), ns_util::rvcTag(kSideRecordSite, instanceId_)));
        if (side) {
            side->mbMap = static_cast<uint32_t*>(
                ns_util::rvcAlignedCalloc(mbs * sizeof(uint32_t), ns_util::rvcTag(kMbMapSite, instanceId_)));
        }
        if (!side || !side->mbMap) {
            // This record is not in sides_ yet, so Uninit would not free it; the earlier ones are
            // freed there.
            if (side) ns_util::rvcAlignedFree(side);
            Uninit();
            return rvcDecFail(300, deckind::no_memory);
        }
        sides_[i] = side;
        dpbPictures_[i]->side = side;
    }
    return 0;
}

void rvcCScDecReflist::Uninit() {
    FreeSides();
    rvcCDecReflist::Uninit();
}

void rvcCScDecReflist::FreeSides() {
    // The DPB may have replaced its pictures since Init: detach only from the
    // pictures it holds now.
    if (dpb_) {
        rvcCYuvPicture** pictures = nullptr;
        int32_t count = 0;
        dpb_->GetPictures(&pictures, &count);
        for (int32_t i = 0; i < count; ++i) {
            for (rvcScPictureSide* s : sides_)
                if (s && pictures[i]->side == s) pictures[i]->side = nullptr;
        }
    }
    for (rvcScPictureSide*& s : sides_) {
        if (!s) continue;
        ns_util::rvcAlignedFree(s->mbMap);
        ns_util::rvcAlignedFree(s);
        s = nullptr;
    }
}

void rvcCScDecReflist::OnMarkingStored(const rvcDecRefPicMarking& m) {
    log_.no_output_of_prior_pics_flag = m.no_output_of_prior_pics_flag;
    log_.long_term_reference_flag = m.long_term_reference_flag;
    log_.adaptive_ref_pic_marking_mode_flag = m.adaptive_ref_pic_marking_mode_flag;
    log_.operations.fill(rvcMarkingOperation{});
}

void rvcCScDecReflist::OnOperationApplied(int32_t logIndex, const rvcMarkingOperation& op) {
    if (logIndex >= 0 && logIndex < static_cast<int32_t>(log_.operations.size())) log_.operations[logIndex] = op;
}

rvcResult rvcCScDecReflist::DropForLongTerm(int32_t* logIndex) {
    const rvcResult r = EvictForScreen(*logIndex);
    if (rvcFailed(r)) return r;
    ++*logIndex;
    return 0;
}

// Evicts only when the list is already full: with a limit of 4, 2 short-term and 1 long-term
// pictures leave room, 3 and 1 do not. The entry after the eviction is reset so that no older
// operation follows it.
rvcResult rvcCScDecReflist::BeforeFinalMark(int32_t* logIndex) {
    if (shortCount_ + longCount_ < maxRefFrames_) return 0;
    const rvcResult r = EvictForScreen(*logIndex);
    if (rvcFailed(r)) return r;
    ++*logIndex;
    if (*logIndex < static_cast<int32_t>(log_.operations.size())) log_.operations[*logIndex] = rvcMarkingOperation{};
    return 0;
}

// Picks, in this order, the first gap frame in the array, the oldest short-term picture with the
// current picture's layerValue, or the oldest one of the layer value held most often. Long-term
// pictures are not candidates, so the call fails when no short-term picture is left.
rvcResult rvcCScDecReflist::EvictForScreen(int32_t logIndex) {
    if (nalCheckMode_ != 1) return rvcDecFail(310, deckind::marking_not_allowed);
    if (shortCount_ <= 0) return rvcDecFail(311, deckind::too_many_references);
    int32_t victim = -1;
    for (int32_t i = 0; i < shortCount_ && victim < 0; ++i)
        if (shortArray_[i]->markingState == marking::gap_frame) victim = i;
    for (int32_t i = shortCount_ - 1; i >= 0 && victim < 0; --i)
        if (shortArray_[i]->layerValue == current_->layerValue) victim = i;
    if (victim < 0) {
        int32_t counts[5] = {};
        for (int32_t i = 0; i < shortCount_; ++i)
            if (shortArray_[i]->layerValue <= 4) ++counts[shortArray_[i]->layerValue];
        int32_t best = 0;
        // The >= lets the higher value win a tie: counts of 2, 3, 3, 0, 0 give best = 2.
        for (int32_t v = 1; v <= 4; ++v)
            if (counts[v] >= counts[best]) best = v;
        victim = shortCount_ - 1;
        for (int32_t i = shortCount_ - 1; i >= 0; --i) {
            if (shortArray_[i]->layerValue == best) {
                victim = i;
                break;
            }
        }
    }
    // Taken before the unmarking, after which index victim may name another picture. CurrPicNum 10
    // and picNum 7 give 2, the minus1 form of a distance of 3.
    const int32_t difference = CurrPicNum() - shortArray_[victim]->picNum - 1;
    const rvcResult r = UnmarkShortTermAt(shortArray_, &shortCount_, victim, longCount_);
    if (rvcFailed(r)) return r;
    if (logIndex >= 0 && logIndex < static_cast<int32_t>(log_.operations.size())) {
        rvcMarkingOperation entry;
        entry.memory_management_control_operation = 1;
        entry.difference_of_pic_nums_minus1 = difference;
        log_.operations[logIndex] = entry;
    }
    return 0;
}

}  // namespace ns_avc
