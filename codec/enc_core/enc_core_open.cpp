// The encoder core's life outside the picture flow: opening and closing its
// owned objects, releasing the per-configuration buffers, the per-picture
// configuration and the caller's SPS.
#include "codec/enc_core/enc_core.h"

#include "codec/avc/decoder/trc_vid_helper.h"

#include "codec/enc_core/enc_core_result.h"
#include "codec/enc_core/enc_param_sets.h"
#include "codec/util/cpu_flags.h"

namespace ns_avc {

rvcCEncoderCore::~rvcCEncoderCore() = default;

ns_util::rvcResult rvcCEncoderCore::Open() {
    Close();
    ns_util::rvcResult r = 0;
    nalHeader_ = rvcCNalHdrWriter::Create(&r);
    if (nalHeader_) sps_ = nalHeader_->CreateSpsWriter(&r);
    if (sps_) givenSps_ = nalHeader_->CreateSpsWriter(&r);
    if (givenSps_) deblock_.reset(rvcCDeblock::Create(0x4b4c4244, ns_util::rvc_cpu_flags(), nullptr));
    if (deblock_) r = CreateBackgroundObjects();
    if (deblock_ && !ns_util::rvcFailed(r)) r = CreatePictureStats();
    if (!deblock_ || ns_util::rvcFailed(r)) {
        Close();
        return ns_util::rvcFailed(r) ? r : enc_core_error::kBadConfig;
    }
    return 0;
}

ns_util::rvcResult rvcCEncoderCore::Close() {
    ReleaseBuffers();
    // The PPS and SPS writers were made from the NAL-header writer: they go first.
    for (std::unique_ptr<rvcCPpsWriter>& pps : pps_) pps.reset();
    ppsCount_ = 0;
    givenSps_.reset();
    sps_.reset();
    nalHeader_.reset();
    deblock_.reset();
    rc_.reset();
    aq_.reset();
    wp_.reset();
    bgd_.reset();
    ltrBg_.reset();
    picStats_.reset();
    aqPicStats_.reset();
    wpPicStats_.reset();
    bgDistortion_.reset();
    evaluation_.reset();
    scAnalyze_.reset();
    scScene_.reset();
    scDistortion_.reset();
    for (std::unique_ptr<rvcCEncSlice>& slice : slices_) slice.reset();
    jobRecords_.clear();
    return 0;
}

namespace {

template <typename T>
void FreeVector(std::vector<T>* v) {
    std::vector<T>().swap(*v);
}

}  // namespace

ns_util::rvcResult rvcCEncoderCore::ReleaseBuffers() {
    configured_ = false;
    // The pictures: the sources, the references and every spare one.
    lastRecon_ = nullptr;
    codingRecon_ = nullptr;
    codingRefs_.clear();
    codingRefSources_.clear();
    if (srcList_) srcList_->Close();
    nonRefRecon_.reset();
    refList_->Reset();
    releasedRecons_.clear();
    reconPool_.Reset(0, 0);
    sourcePool_.Reset(0, 0);
    weightedRefs_.clear();
    // The per-macroblock arrays of the macroblock encoders, the filter and the analyses.
    FreeVector(&states_);
    FreeVector(&sliceIds_);
    FreeVector(&kinds_);
    FreeVector(&qps_);
    FreeVector(&qpcs_);
    FreeVector(&nz_);
    FreeVector(&mvs_);
    FreeVector(&refIdx_);
    FreeVector(&cabacKinds_);
    FreeVector(&cabacChromaModes_);
    FreeVector(&cabacCbps_);
    FreeVector(&cabacCbf_);
    FreeVector(&cabacRefIdx_);
    FreeVector(&cabacMvds_);
    FreePictureStats();
    FreeVector(&lastMvs_);
    lastMvsFrameNum_ = -1;
    ReleaseBackgroundBuffers();
    FreeVector(&scSelected_);
    scSelectedPtr_ = nullptr;
    for (std::vector<uint8_t>& plane : scPlanes_) FreeVector(&plane);
    // The wavefront parts of the slice encoders and the row stores they were lent.
    for (std::unique_ptr<rvcCEncSlice>& slice : slices_)
        if (slice) slice->UninitWorkers();
    rowStores_.Release();
    rowCoded_.reset();
    return 0;
}

ns_util::rvcResult rvcCEncoderCore::SetPictureConfig(const rvcEncStreamConfig* cfg) {
    if (cfg == nullptr) return enc_core_error::kNullArgument;
    if (!configured_) return enc_core_error::kNotConfigured;
    if (cfg->disable_deblocking < 0 || cfg->disable_deblocking > 2 || cfg->alpha_offset_div2 < -6 ||
        cfg->alpha_offset_div2 > 6 || cfg->beta_offset_div2 < -6 || cfg->beta_offset_div2 > 6)
        return enc_core_error::kBadConfig;
    // Every slice header and the filter read these per picture; the PPS
    // always carries deblocking_filter_control_present_flag.
    cfg_.disable_deblocking = cfg->disable_deblocking;
    cfg_.alpha_offset_div2 = cfg->alpha_offset_div2;
    cfg_.beta_offset_div2 = cfg->beta_offset_div2;
    return 0;
}

ns_util::rvcResult rvcCEncoderCore::WriteSps(rvcCBsWriter* writer, rvcCNalHdrWriter* header, const rvcCSpsNal* sps) {
    if (writer == nullptr || header == nullptr || sps == nullptr) return enc_core_error::kNullArgument;
    if (!configured_) return enc_core_error::kNotConfigured;
    ns_util::rvcResult made = 0;
    if (!givenSps_ && !(givenSps_ = header->CreateSpsWriter(&made))) return made;
    givenSps_->CopyFrom(*sps);
    if (givenSps_->vui_parameters_present_flag) {
        givenSps_->vui_parameters_present_flag = 0;
        givenSps_->vui = rvcVuiParams{};
        rvcEncApplyVui(cfg_, givenSps_.get());
    }
    header->SetHeader(3, 7);
    if (ns_util::rvcResult r = header->Process(writer)) return r;
    if (ns_util::rvcResult r = givenSps_->Process(writer)) return r;
    writer->EndNalUnit();
    return writer->Overflowed() ? enc_core_error::kOverflow : 0;
}

int32_t rvcCEncoderCore::ScreenNalRefIdc(int32_t referenceLevel) {
    return referenceLevel > 0 ? 3 : referenceLevel == 0 ? 2 : 0;
}

int32_t rvcCEncoderCore::PictureNalRefIdc(int32_t tid) const {
    // The screen-content configuration of a core that follows its configuration.
    if (cfg_.screen_content) return ScreenNalRefIdc(cfg_.sc_reference_level);
    if (hintMapper_ != nullptr) return HintedNalRefIdc(*hintMapper_);
    return ComputeNalRefIdc(cfg_.temporal_layers, tid);
}

int32_t rvcCEncoderCore::HintedNalRefIdc(const rvcTrcHintMapper& mapper) {
    if (mapper.overrideRecord != nullptr && mapper.overrideRecord->flag != 0) return 0;
    const rvcTrcPicInfo* decoded = mapper.source;
    return decoded != nullptr && decoded->marking != nullptr && decoded->marking->isReference != 0 ? 2 : 1;
}

}  // namespace ns_avc
