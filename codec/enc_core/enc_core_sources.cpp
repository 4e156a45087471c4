// The encoder core's source pictures: list 0 of the sources in the order of
// the reconstructions', and their marking in step with the reference list.
#include <vector>

#include "codec/enc_core/enc_core.h"

namespace ns_avc {

ns_util::rvcResult rvcCEncoderCore::OrderSourceList0(const std::vector<const rvcEncPicture*>& list0, int32_t frameNum) {
    srcList_->ClearList0();
    if (list0.empty()) return 0;
    // The reconstructions' list 0 by frame_num and part, as the reference list holds them.
    std::vector<int32_t> frameNums;
    std::vector<uint8_t> longTerm;
    for (const rvcEncPicture* ref : list0) {
        const rvcEncRefEntry* found = nullptr;
        for (const rvcEncRefEntry& e : refList_->short_terms())
            if (e.picture.get() == ref) found = &e;
        for (const rvcEncRefEntry& e : refList_->long_terms())
            if (e.picture.get() == ref) found = &e;
        if (found == nullptr) return enc_src_error::kNotFound;
        frameNums.push_back(found->frame_num);
        longTerm.push_back(found->long_term ? 1 : 0);
    }
    if (ns_util::rvcResult r = srcList_->BuildReferenceList(frameNum)) return r;
    return srcList_->SetReferenceOrder(static_cast<int32_t>(frameNums.size()), frameNums.data(), true, longTerm.data());
}

ns_util::rvcResult rvcCEncoderCore::MarkSource(bool reference, const rvcCSliceHdrWriter& header) {
    if (reference) srcList_->SetPendingMarking(header);
    if (ns_util::rvcResult r =
            srcList_->MarkCurrentPicture(reference, refList_->next_long_term_idx(), nullptr, -1, nullptr))
        return r;
    return srcList_->AdvanceCurrentPicture(nullptr);
}

bool rvcCEncoderCore::SourcesInStep() const {
    if (srcList_->short_term_count() != refList_->short_term_count() ||
        srcList_->long_term_count() != refList_->long_term_count())
        return false;
    for (int32_t i = 0; i < refList_->short_term_count(); ++i)
        if (srcList_->short_term(i)->frame_num != refList_->short_terms()[static_cast<size_t>(i)].frame_num)
            return false;
    for (int32_t i = 0; i < refList_->long_term_count(); ++i)
        if (srcList_->long_term(i)->long_term_frame_idx != refList_->long_terms()[static_cast<size_t>(i)].long_term_idx)
            return false;
    return true;
}

}  // namespace ns_avc
