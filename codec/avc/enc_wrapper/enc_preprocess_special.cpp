// The pre-processing's special-method step after the chain
// (rvcPreprocSpecialStep in enc_preprocess.h).
#include "codec/avc/enc_wrapper/enc_preprocess.h"

#include "vpp/special_method.h"

namespace ns_codec {

using ns_util::rvcResult;
using ns_util::rvcVppPicDesc;

namespace {

constexpr int32_t kSpecialMethod = 26;
constexpr int32_t kMaskRecordParam = 6;
constexpr int32_t kBlockMapOp = 0, kEraseOp = 7, kFillOp = 16;

// A sub-operation of the special method: the operation in the top 8 bits.
constexpr int32_t SpecialControl(int32_t op) {
    // Operation 7 gives 0x0700001A. The shift is done unsigned so that a large operation cannot
    // overflow a signed value.
    return static_cast<int32_t>(static_cast<uint32_t>(op) << 24) | kSpecialMethod;
}

}  // namespace

// The mode decides which parts run. Operations 0 and 1 are skipped in master mode; operation 2
// does its block map outside master mode and its fill outside child mode, so a mode that is
// neither gets both, map first.
rvcResult rvcCEncPreprocess::SpecialStep(rvcVppPicDesc* picture, const rvcPreprocSwitches& sw) {
    const rvcPreprocSpecialStep* step = sw.special;
    if (step == nullptr || step->disable != 0 || step->block == nullptr) return 0;
    // The region list's whole size, else the picture's.
    const int32_t region_w = sw.regions.whole != nullptr ? sw.regions.whole->width : picture->cropWidth;
    const int32_t region_h = sw.regions.whole != nullptr ? sw.regions.whole->height : picture->cropHeight;
    const bool layer = mode_ != pmode::master, whole_picture = mode_ != pmode::child;
    void* second = picture;
    const auto control = [&](int32_t op, void* a, void* b) {
        // Recorded before the call, so an operation that fails is listed too.
        special_ops_.push_back(op);
        return vpp()->Control(SpecialControl(op), a, b);
    };
    // Takes the record by value, so the caller's block stays unchanged. A missing map is an error
    // here, not a skipped step.
    const auto block_map = [&](ns_vpp::rvcVppMaskRecord record) -> rvcResult {
        if (step->map == nullptr) return static_cast<rvcResult>(0xF8FBFFBFu);
        void* map = step->map;
        return control(kBlockMapOp, &record, &map);
    };
    switch (step->operation) {
        case 0: {
            if (!layer) return 0;
            ns_vpp::rvcVppMaskRecord record = *step->block;
            // Only the size is replaced; the position stays the one given in the step's block.
            record.rect[2] = region_w;
            record.rect[3] = region_h;
            // The record has to be set before the control call, which does not carry it itself.
            if (rvcResult r = vpp()->SetParam(kSpecialMethod, kMaskRecordParam, &record); ns_util::rvcFailed(r))
                return r;
            return control(kEraseOp, picture, &second);
        }
        case 1: return layer ? block_map(*step->block) : 0;
        case 2: {
            if (layer) {
                ns_vpp::rvcVppMaskRecord record = *step->block;
                record.rect[0] = record.rect[1] = 0;
                record.rect[2] = region_w;
                record.rect[3] = region_h;
                if (rvcResult r = block_map(record); ns_util::rvcFailed(r)) return r;
            }
            if (!whole_picture) return 0;
            // A fresh copy of the step's block, so the fill uses its own rectangle and not the
            // full region set for the map above.
            ns_vpp::rvcVppMaskRecord record = *step->block;
            if (rvcResult r = vpp()->SetParam(kSpecialMethod, kMaskRecordParam, &record); ns_util::rvcFailed(r))
                return r;
            return control(kFillOp, picture, &second);
        }
        default: return 0;
    }
}

}  // namespace ns_codec
