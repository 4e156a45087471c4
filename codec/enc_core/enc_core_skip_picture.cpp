// A P picture that repeats reference 0: EncodeSkipPicture and its slice jobs.
//
// A picture whose every macroblock is P_Skip on reference 0 has a zero
// predicted vector everywhere (each neighbour is a zero-vector skip on
// reference 0, or unavailable), no coefficients and one reference, so the
// deblocking filter's strength is 0 on every edge and a decoder's picture is
// reference 0 sample for sample. The slices are written without the
// macroblock path: header, one mb_skip_run, trailing bits (CABAC: the
// skip flags and end_of_slice_flags through an engine of their own); the
// reconstruction is reference 0's samples, copied by each job for its slices.
#include <algorithm>
#include <cstring>
#include <vector>

#include "codec/base/nal_unit.h"
#include "codec/enc_core/enc_core.h"

#include "codec/avc/cabac_encoder.h"
#include "codec/avc/cabac_init_pairs.h"
#include "codec/avc/cabac_tables.h"
#include "codec/enc_core/enc_core_result.h"
#include "codec/util/cpu_flags.h"

namespace ns_avc {

ns_util::rvcResult rvcCEncoderCore::EncodeSkipPicture(const rvcEncPictureInput& input, rvcCBsWriter* writer,
                                                      rvcEncPictureResult* result) {
    if (writer == nullptr || result == nullptr) return enc_core_error::kNullArgument;
    if (!configured_) return enc_core_error::kNotConfigured;
    if (!srcList_->current_out()) return enc_core_error::kBadConfig;
    // Anything that makes EncodePicture code the picture otherwise, or that
    // runs per picture beside the macroblocks, takes the plain path.
    const bool plainP = input.type == rvcEncPictureType::P && input.temporal_id == 0 &&
                        input.reference_picture_id < 0 && input.invalidation == 0 && input.weights == nullptr &&
                        input.moves == nullptr;
    const bool plainCore = !RateControlled() && !aq_ && !wp_ && !cfg_.screen_content && !cfg_.wavefront &&
                           cfg_.slice_max_bytes <= 0 && cfg_.temporal_layers <= 1 && !cfg_.long_term &&
                           hintMapper_ == nullptr && !hintLevelsSet_ && sideInfo_ == nullptr && !cfg_.sei_bits_info &&
                           !cfg_.sei_regions && !cfg_.sei_video_assist;
    // Reference 0 of the picture is the newest reference (or the one the
    // caller's records put first, of a list of one); it must be the last
    // picture coded.
    bool lastIsRef0 = lastRecon_ != nullptr && nonRefRecon_.get() != lastRecon_;
    if (input.ref_records != nullptr) {
        std::vector<const rvcEncPicture*> list0;
        rvcCSliceHdrWriter scratch;
        lastIsRef0 = lastIsRef0 && input.ref_records->list0_active == 1 &&
                     refList_->BuildRecordList0(frameNum_, *input.ref_records, &list0, &scratch) == 0 &&
                     list0.size() == 1 && list0[0] == lastRecon_;
    } else {
        const rvcEncRefEntry* newest = refList_->Newest();
        lastIsRef0 =
            lastIsRef0 && newest != nullptr && newest->picture.get() == lastRecon_ && refList_->long_term_count() == 0;
    }
    if (!plainP || !plainCore || !lastIsRef0) return enc_core_error::kSkipPictureUnavailable;
    // Never consulted: the slice jobs below code every macroblock as P_Skip.
    rvcCRepeatDecision unused;
    skipPicture_ = true;
    const ns_util::rvcResult r = EncodePicture(input, &unused, writer, result);
    skipPicture_ = false;
    return r;
}

ns_util::rvcResult rvcCEncoderCore::RunSkipSlices(rvcCEncSlice& slice) {
    rvcCBsWriter* writer = slice.writer();
    auto finish = [&](ns_util::rvcResult r) { return slice.Finish(r); };
    const rvcCEncSlice::Range& job = slice.range();
    rvcCSliceHdrWriter& header = slice.header();
    const rvcEncPicture* ref = codingRefs_.empty() ? nullptr : codingRefs_[0];
    rvcEncPicture* recon = const_cast<rvcEncPicture*>(codingRecon_);
    if (header.slice_type != 0 || ref == nullptr || ref != lastRecon_ || recon == nullptr || codingWeighted_)
        return finish(enc_core_error::kBadConfig);
    for (int32_t s = job.firstSlice; s < job.endSlice; ++s) {
        const int32_t firstMb = sliceFirstMbs_[static_cast<size_t>(s)];
        const int32_t endMb = s + 1 < job.endSlice ? sliceFirstMbs_[static_cast<size_t>(s + 1)] : job.endMb;
        header.first_mb_in_slice = firstMb;
        rvcCNalHdrWriter nal;
        nal.SetHeader(header.nal_ref_idc, header.nal_unit_type);
        if (ns_util::rvcResult r = nal.Process(writer)) return finish(r);
        if (ns_util::rvcResult r = header.Process(writer)) return finish(r);
        if (header.pps != nullptr && header.pps->entropy_coding_mode_flag) {
            // Every mb_skip_flag 1 (its neighbours skipped or outside the
            // slice, so always the first context), each followed by its
            // end_of_slice_flag; the last one's flush ends the slice.
            writer->AlignWithOnes();
            rvcCCabacEncEngine engine(ns_util::rvc_cpu_flags());
            engine.StartOnWriter(writer);
            const int32_t set = std::clamp(cfg_.cabac_init_idc, 0, 2);
            const auto& pair = kCabacInitPairs[set].mn[11];
            uint8_t skipContext = rvcCabacInitState(pair[0], pair[1], std::clamp(pictureQp_, 0, 51));
            for (int32_t n = firstMb; n < endMb; ++n) {
                engine.EncodeDecision(1, &skipContext);
                engine.EncodeTerminate(n + 1 == endMb ? 1 : 0);
            }
            writer->FlushToByte();
            writer->MarkPosition();
        } else {
            writer->WriteUe(static_cast<uint32_t>(endMb - firstMb));
            writer->EndNalUnit();
        }
        if (writer->Overflowed()) return finish(enc_core_error::kOverflow);
        // What the macroblock encoder records for a skip: the deblocking
        // filter's and the static count's view of the picture.
        rvcEncMbState skip;
        skip.slice = s;
        skip.kind = mbkind::kPSkip;
        skip.qp = static_cast<uint8_t>(pictureQp_);
        for (int8_t& q : skip.refs) q = 0;
        for (int32_t n = firstMb; n < endMb; ++n) states_[static_cast<size_t>(n)] = skip;
    }
    // Reference 0's samples for the job's macroblocks, a row run at a time.
    for (int32_t n = job.firstMb; n < job.endMb;) {
        const int32_t row = n / widthMbs_, col = n % widthMbs_;
        const int32_t run = std::min(job.endMb - n, widthMbs_ - col);
        for (int32_t r = 16 * row; r < 16 * row + 16; ++r)
            std::memcpy(recon->y() + r * recon->stride_y() + 16 * col, ref->y() + r * ref->stride_y() + 16 * col,
                        static_cast<size_t>(16 * run));
        for (int32_t r = 8 * row; r < 8 * row + 8; ++r) {
            std::memcpy(recon->u() + r * recon->stride_c() + 8 * col, ref->u() + r * ref->stride_c() + 8 * col,
                        static_cast<size_t>(8 * run));
            std::memcpy(recon->v() + r * recon->stride_c() + 8 * col, ref->v() + r * ref->stride_c() + 8 * col,
                        static_cast<size_t>(8 * run));
        }
        n += run;
    }
    return finish(0);
}

}  // namespace ns_avc
