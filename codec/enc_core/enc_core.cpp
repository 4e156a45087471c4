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
    if (cfg.disable_deblocking < 0 || cfg.disable_deblocking > 2 || cfg.alpha_offset_div2 < -6 ||
        cfg.alpha_offset_div2 > 6 || cfg.beta_offset_div2 < -6 || cfg.beta_offset_div2 > 6)
        return enc_core_error::kBadConfig;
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
    if (!deblock_) deblock_.reset(rvcCDeblock::Create(0x4b4c4244, 0, nullptr));
    if (!deblock_) return enc_core_error::kBadConfig;
    const size_t mbs = static_cast<size_t>(widthMbs_) * heightMbs_;
    // Every picture of the core has the source picture's layout.
    deblock_->SetGeometry(source_.stride_y(), source_.stride_c(), widthMbs_);
    if (ns_util::rvcResult r = deblock_->Alloc(static_cast<int32_t>(mbs))) return r;
    sliceIds_.assign(mbs, 0);
    kinds_.assign(mbs, 0);
    qps_.assign(mbs, 0);
    qpcs_.assign(mbs, 0);
    nz_.assign(mbs * 24, 0);
    mvs_.assign(mbs * 16, rvcMv{});
    refIdx_.assign(mbs * 4, -1);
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
    if (cfg_.disable_deblocking != 1)
        if (ns_util::rvcResult r = Deblock(recon.get(), sliceFirstMbs_)) return restore(r);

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

ns_util::rvcResult rvcCEncoderCore::CodeSlices(rvcEncPictureType type, rvcIMbDecision* decision, rvcCBsWriter* writer,
                                               rvcEncPicture* recon, rvcEncPictureResult* result) {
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
    sliceFirstMbs_.clear();
    for (int32_t s = 0; s < count; ++s) {
        const int32_t firstMb = static_cast<int32_t>(ranges.pairs()[static_cast<size_t>(s)].first) * widthMbs_;
        const int32_t endMb = (static_cast<int32_t>(ranges.pairs()[static_cast<size_t>(s)].second) + 1) * widthMbs_;
        if (endMb <= firstMb) continue;
        sliceFirstMbs_.push_back(firstMb);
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
        h.disable_deblocking_filter_idc = cfg_.disable_deblocking;
        h.slice_alpha_c0_offset_div2 = cfg_.alpha_offset_div2;
        h.slice_beta_offset_div2 = cfg_.beta_offset_div2;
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

ns_util::rvcResult rvcCEncoderCore::Deblock(rvcEncPicture* recon, const std::vector<int32_t>& sliceFirstMbs) {
    const int32_t mbCount = widthMbs_ * heightMbs_;
    for (int32_t n = 0; n < mbCount; ++n) {
        const rvcEncMbState& st = mb_.state(n);
        const size_t i = static_cast<size_t>(n);
        sliceIds_[i] = static_cast<uint32_t>(st.slice + 1);
        kinds_[i] = st.kind;
        // I_PCM samples are filtered as if coded at QP 0.
        qps_[i] = st.kind == mbkind::kIPcm ? 0 : st.qp;
        qpcs_[i] = static_cast<uint8_t>(rvcChromaQp(qps_[i]));
        std::copy(std::begin(st.nz), std::end(st.nz), nz_.begin() + 24 * i);
        std::copy(&st.nzC[0][0], &st.nzC[0][0] + 8, nz_.begin() + 24 * i + 16);
        for (int32_t b = 0; b < 16; ++b) mvs_[16 * i + b] = rvcMv{st.mvs[b][0], st.mvs[b][1]};
        for (int32_t q = 0; q < 4; ++q) refIdx_[4 * i + q] = rvcIsIntraKind(st.kind) ? int8_t{-1} : st.refs[q];
    }
    rvcMbInfoArrays arrays;
    arrays.sliceIds = sliceIds_.data();
    arrays.mbKinds = kinds_.data();
    arrays.qps = qps_.data();
    arrays.chromaQps = qpcs_.data();
    arrays.nzCounts = reinterpret_cast<uint8_t(*)[24]>(nz_.data());
    arrays.mvs = reinterpret_cast<rvcMv(*)[16]>(mvs_.data());
    arrays.refIdx = reinterpret_cast<int8_t(*)[4]>(refIdx_.data());
    deblock_->SetGeometry(recon->stride_y(), recon->stride_c(), widthMbs_);
    for (size_t s = 0; s < sliceFirstMbs.size(); ++s) {
        const int32_t first = sliceFirstMbs[s];
        const int32_t end = s + 1 < sliceFirstMbs.size() ? sliceFirstMbs[s + 1] : mbCount;
        deblock_->SetSliceParams(first, end - first, cfg_.disable_deblocking, cfg_.alpha_offset_div2,
                                 cfg_.beta_offset_div2);
    }
    for (int32_t n = 0; n < mbCount; ++n) {
        rvcMbCursor c;
        rvcSeekMbCursor(&c, arrays, static_cast<uint32_t>(n));
        deblock_->CalcMbStrength(&c, n, 0, n % widthMbs_ > 0, n / widthMbs_ > 0);
    }
    return deblock_->FilterRows(recon->y(), recon->u(), recon->v(), qps_.data(), qpcs_.data(), kinds_.data(),
                                heightMbs_);
}

}  // namespace ns_avc
