#include "codec/enc_core/enc_core.h"

#include <algorithm>

#include "codec/base/nal_unit.h"
#include "codec/base/slice_header.h"
#include "codec/enc_core/enc_core_result.h"
#include "codec/util/thread_pool.h"

namespace ns_avc {

namespace {

ns_util::rvcResult WriteHeaderByte(rvcCBsWriter* writer, int32_t refIdc, int32_t type) {
    rvcCNalHdrWriter header;
    header.SetHeader(refIdc, type);
    return header.Process(writer);
}

}  // namespace

ns_util::rvcResult rvcCEncoderCore::Configure(const rvcEncStreamConfig& cfg, int32_t sliceCount) {
    configured_ = false;
    if (cfg.width <= 0 || cfg.height <= 0 || cfg.width % 16 || cfg.height % 16) return enc_core_error::kBadConfig;
    if (cfg.ref_frames < 1 || cfg.ref_frames > 16 || cfg.qp < 0 || cfg.qp > 51) return enc_core_error::kBadConfig;
    if (sliceCount < 1 || sliceCount > kMaxSlices) return enc_core_error::kBadConfig;
    if (cfg.entropy_cabac) return enc_core_error::kCabacUnavailable;
    int32_t variants[kPpsVariantCount];
    if (ns_util::rvcResult r = rvcEncPpsVariants(cfg, variants, &ppsCount_)) return r;
    cfg_ = cfg;
    sliceCount_ = sliceCount;
    widthMbs_ = cfg.width / 16;
    heightMbs_ = cfg.height / 16;
    rvcEncFillSps(cfg_, &sps_);
    for (int32_t k = 0; k < ppsCount_; ++k)
        rvcEncFillPps(cfg_, variants[k], cfg_.several_pps ? variants[k] : 0, &pps_[k]);
    if (ns_util::rvcResult r = source_.Allocate(cfg.width, cfg.height)) return r;
    if (ns_util::rvcResult r = mb_.Init(widthMbs_, heightMbs_)) return r;
    refs_.clear();
    sourceOut_ = false;
    frameNum_ = 0;
    poc_ = 0;
    configured_ = true;
    return 0;
}

ns_util::rvcResult rvcCEncoderCore::AcquireSourcePicture(rvcEncPicture** picture) {
    if (picture == nullptr) return enc_core_error::kNullArgument;
    if (!configured_) return enc_core_error::kNotConfigured;
    if (sourceOut_) return enc_core_error::kBadConfig;
    sourceOut_ = true;
    *picture = &source_;
    return 0;
}

ns_util::rvcResult rvcCEncoderCore::WriteParameterSets(rvcCBsWriter* writer) {
    if (ns_util::rvcResult r = WriteHeaderByte(writer, 3, 7)) return r;
    if (ns_util::rvcResult r = sps_.Process(writer)) return r;
    writer->EndNalUnit();
    for (int32_t k = 0; k < ppsCount_; ++k) {
        if (ns_util::rvcResult r = WriteHeaderByte(writer, 3, 8)) return r;
        if (ns_util::rvcResult r = pps_[k].Process(writer)) return r;
        writer->EndNalUnit();
    }
    return 0;
}

ns_util::rvcResult rvcCEncoderCore::EncodePicture(rvcEncPictureType type, rvcIMbDecision* decision,
                                                  rvcCBsWriter* writer, rvcEncPictureResult* result) {
    if (decision == nullptr || writer == nullptr || result == nullptr) return enc_core_error::kNullArgument;
    if (!configured_) return enc_core_error::kNotConfigured;
    if (!sourceOut_) return enc_core_error::kBadConfig;
    sourceOut_ = false;
    if (type == rvcEncPictureType::P && refs_.empty()) return enc_core_error::kNoReference;
    *result = rvcEncPictureResult{};
    const int64_t startBits = writer->BitPosition();
    const bool idr = type == rvcEncPictureType::Idr;
    // An IDR restarts the counters and empties the reference list, but only
    // once it is coded: a failed picture leaves the core as it was.
    const int32_t savedFrameNum = frameNum_, savedPoc = poc_;
    if (idr) {
        frameNum_ = 0;
        poc_ = 0;
    }
    auto restore = [&](ns_util::rvcResult r) {
        frameNum_ = savedFrameNum;
        poc_ = savedPoc;
        return r;
    };
    if (type != rvcEncPictureType::P)
        if (ns_util::rvcResult r = WriteParameterSets(writer)) return restore(r);

    auto recon = std::make_unique<rvcEncPicture>();
    if (ns_util::rvcResult r = recon->Allocate(cfg_.width, cfg_.height)) return restore(r);
    recon->frame_num = frameNum_;
    recon->poc = poc_;
    if (ns_util::rvcResult r = CodeSlices(type, decision, writer, recon.get(), result)) return restore(r);
    if (writer->Overflowed()) return restore(enc_core_error::kOverflow);

    result->bytes = static_cast<int32_t>((writer->BitPosition() - startBits + 7) / 8);
    result->nal_ref_idc = 3;
    result->frame_num = frameNum_;
    result->poc = poc_;
    result->idr_pic_id = idr ? idrPicId_ : -1;

    // Every picture is a reference: it joins the list (sliding window).
    if (idr) refs_.clear();
    recon->PadBorders();
    refs_.push_front(std::move(recon));
    while (static_cast<int32_t>(refs_.size()) > cfg_.ref_frames) refs_.pop_back();
    frameNum_ = (frameNum_ + 1) & 0xFFFF;
    poc_ = (poc_ + 1) & 0xFFFF;
    if (idr) idrPicId_ = std::max(2, (idrPicId_ + 1) & 0xFFFF);
    return 0;
}

ns_util::rvcResult rvcCEncoderCore::CodeSlices(rvcEncPictureType type, rvcIMbDecision* decision,
                                               rvcCBsWriter* writer, rvcEncPicture* recon,
                                               rvcEncPictureResult* result) {
    const bool idr = type == rvcEncPictureType::Idr;
    const int32_t sliceType = type == rvcEncPictureType::P ? 0 : 2;
    const int32_t ppsId = rvcEncChoosePpsVariant(cfg_, 0);
    const rvcCPpsWriter* pps = nullptr;
    for (int32_t k = 0; k < ppsCount_; ++k)
        if (pps_[k].pic_parameter_set_id == ppsId) pps = &pps_[k];
    if (pps == nullptr) return enc_core_error::kNoPps;

    std::vector<const rvcEncPicture*> list0;
    if (sliceType == 0)
        for (const auto& ref : refs_) list0.push_back(ref.get());
    mb_.BeginPicture(&source_, recon, list0, sliceType);

    ns_util::rvcCPairList ranges;
    int32_t count = sliceCount_;
    ranges.SplitEven(1, heightMbs_, &count, sliceType == 2 && cfg_.intra_split ? 0 : frameNum_);
    result->slices = count;
    for (int32_t s = 0; s < count; ++s) {
        const int32_t firstMb = static_cast<int32_t>(ranges.pairs()[static_cast<size_t>(s)].first) * widthMbs_;
        const int32_t endMb = (static_cast<int32_t>(ranges.pairs()[static_cast<size_t>(s)].second) + 1) * widthMbs_;
        if (endMb <= firstMb) continue;
        rvcCSliceHdrWriter h;
        h.SetHeader(3, idr ? 5 : 1);
        h.sps = &sps_;
        h.pps = pps;
        h.first_mb_in_slice = firstMb;
        h.slice_type = sliceType;
        h.pic_parameter_set_id = ppsId;
        h.frame_num = frameNum_;
        h.idr_pic_id = idr ? idrPicId_ : 0;
        h.pic_order_cnt_lsb = poc_;
        h.num_ref_idx_active_override_flag = sliceType == 0 ? 1 : 0;
        h.num_ref_idx_l0_active_minus1 = sliceType == 0 ? static_cast<int32_t>(list0.size()) - 1 : 0;
        h.slice_qp_delta = cfg_.qp - 26 - pps->pic_init_qp_minus26;
        h.disable_deblocking_filter_idc = 1;
        if (ns_util::rvcResult r = WriteHeaderByte(writer, 3, idr ? 5 : 1)) return r;
        if (ns_util::rvcResult r = h.Process(writer)) return r;
        mb_.BeginSlice(s, cfg_.qp, writer);
        for (int32_t addr = firstMb; addr < endMb; ++addr) {
            rvcMbDecisionRecord d;
            if (ns_util::rvcResult r = decision->Decide(addr, sliceType, &d)) return r;
            if (ns_util::rvcResult r = mb_.EncodeMb(addr, d)) return r;
            if (writer->Overflowed()) return enc_core_error::kOverflow;
        }
        mb_.EndSlice();
        writer->EndNalUnit();
    }
    return 0;
}

}  // namespace ns_avc
