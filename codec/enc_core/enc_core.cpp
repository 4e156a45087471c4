#include "codec/util/cpu_flags.h"
#include "codec/enc_core/enc_core.h"

#include <algorithm>
#include <cassert>
#include <cstdlib>
#include <cstring>

#include "codec/avc/decoder/trc_hint_mapper.h"
#include "codec/avc/decoder/trc_vid_helper.h"
#include "codec/avc/weighted_predict.h"
#include "codec/base/nal_unit.h"
#include "codec/base/slice_header.h"
#include "codec/enc_analysis/enc_evaluation.h"
#include "codec/enc_analysis/pic_stats.h"
#include "codec/enc_core/enc_core_result.h"
#include "codec/enc_core/sc_ref_select.h"
#include "codec/util/cpu_instructions.h"
#include "codec/util/thread_pool.h"

namespace ns_avc {

namespace {

// The instance tag of the core's reference list.
constexpr uint32_t kRefListTag = 0x5246;
constexpr uint32_t kSrcListTag = 0x5352;

ns_util::rvcResult WriteHeaderByte(rvcCBsWriter* writer, int32_t refIdc, int32_t type) {
    rvcCNalHdrWriter header;
    header.SetHeader(refIdc, type);
    return header.Process(writer);
}

// The fixed-QP controller's word for the configuration's QP: the controller
// reads 0 as 28, so QP 0 asks for its lowest QP (1, limited to 12 like
// every QP below 12).
int32_t FixedQpWord(int32_t qp) { return qp == 0 ? 1 : qp; }

// A coded macroblock the scene analysis takes as unchanged: a P-skip, or
// (unless the picture was weighted) an inter macroblock without residual that
// copies reference 0 at vector (0, 0).
bool UnchangedForScene(const rvcEncMbState& st, bool weighted) {
    if (st.slice < 0) return false;
    if (st.kind == mbkind::kPSkip) return true;
    if (weighted || rvcIsIntraKind(st.kind) || st.cbp != 0) return false;
    if (st.refs[0] != 0 || st.refs[1] != 0 || st.refs[2] != 0 || st.refs[3] != 0) return false;
    for (int32_t b : {0, 2, 8, 10})
        if (st.mvs[b][0] != 0 || st.mvs[b][1] != 0) return false;
    return true;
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
    if (cfg.temporal_layers < 1 || cfg.temporal_layers > 4) return enc_core_error::kBadConfig;
    if (cfg.entropy_cabac < 0 || cfg.entropy_cabac > 1 || cfg.cabac_init_idc < 0 || cfg.cabac_init_idc > 2)
        return enc_core_error::kBadConfig;
    if (cfg.entropy_cabac && cfg.profile_idc == 66)
        return enc_core_error::kCabacUnavailable;
    if (cfg.screen_content && (cfg.sc_level < 0 || cfg.sc_level > 2)) return enc_core_error::kBadConfig;
    if (cfg.scaling_matrix && cfg.profile_idc != 100) return enc_core_error::kBadConfig;
    int32_t variants[kMaxPpsVariants];
    if (ns_util::rvcResult r = rvcEncPpsVariants(cfg, variants, &ppsCount_)) return r;
    cfg_ = cfg;
    sliceCount_ = sliceCount;
    widthMbs_ = cfg.width / 16;
    heightMbs_ = cfg.height / 16;
    // The parameter-set writers come from the core's NAL header writer.
    ns_util::rvcResult made = 0;
    if (!nalHeader_ && !(nalHeader_ = rvcCNalHdrWriter::Create(&made))) return made;
    if (!sps_ && !(sps_ = nalHeader_->CreateSpsWriter(&made))) return made;
    rvcEncFillSps(cfg_, sps_.get());
    for (int32_t k = 0; k < ppsCount_; ++k) {
        if (!pps_[k] && !(pps_[k] = nalHeader_->CreatePpsWriter(&made))) return made;
        rvcEncFillPps(cfg_, variants[k], cfg_.several_pps ? variants[k] : 0, pps_[k].get());
    }
    // The source list of the configuration's kind, opened for its references
    // (pictures of the earlier configuration are not reused), with a current
    // picture to fill.
    if (!srcList_ || srcList_->screen_content() != (cfg.screen_content != 0)) {
        ns_util::rvcResult r = 0;
        srcList_.reset();
        srcList_ = rvcCEncSrclist::Create(kSrcListTag, &r, cfg.screen_content != 0 ? 1 : 0, ns_util::rvc_cpu_flags(),
                                          &sourcePool_, kEncMaxFrameNum, nullptr);
        if (!srcList_) return r;
    }
    srcList_->SetPictureSize(widthMbs_, heightMbs_);
    srcList_->Close();
    sourcePool_.Reset(cfg.width, cfg.height);
    if (ns_util::rvcResult r = srcList_->Open(cfg.ref_frames)) return r;
    if (ns_util::rvcResult r = srcList_->AdvanceCurrentPicture(nullptr)) return r;
    // Wavefront coding runs threads - 1 row workers on the pool (the caller's
    // thread writes the rows), so it takes one thread more than the pool
    // holds. More threads than that are clamped to it.
    const int32_t maxThreads = cfg.wavefront ? ns_util::rvcMaxPoolThreads + 1 : ns_util::rvcMaxPoolThreads;
    if (cfg.threads < 1 || cfg.slice_max_bytes < 0) return enc_core_error::kBadConfig;
    cfg_.threads = std::min(cfg.threads, maxThreads);
    if (cfg.wavefront && (cfg.threads < 2 || cfg.slice_max_bytes > 0)) return enc_core_error::kBadConfig;
    if (cfg.wavefront_deblock < 0 || cfg.wavefront_deblock > 1) return enc_core_error::kBadConfig;
    states_.assign(static_cast<size_t>(widthMbs_) * heightMbs_, rvcEncMbState{});
    rvcMbInfoArrays cabacArrays;
    if (cfg.entropy_cabac) {
        const size_t n = static_cast<size_t>(widthMbs_) * heightMbs_;
        cabacKinds_.assign(n, mbkind::kUnavailable);
        cabacChromaModes_.assign(n, 0);
        cabacCbps_.assign(n, 0);
        cabacCbf_.assign(n, 0);
        cabacRefIdx_.assign(4 * n, -1);
        cabacMvds_.assign(16 * n, rvcMv{});
        cabacArrays.mbKinds = cabacKinds_.data();
        cabacArrays.chromaModes = cabacChromaModes_.data();
        cabacArrays.cbps = cabacCbps_.data();
        cabacArrays.cbfBits = cabacCbf_.data();
        cabacArrays.refIdx = reinterpret_cast<int8_t(*)[4]>(cabacRefIdx_.data());
        cabacArrays.mvds = reinterpret_cast<rvcMv(*)[16]>(cabacMvds_.data());
    }
    // The row store arrays of wavefront slices, lent to the slice encoders
    // with their workers (CreateSliceEncoders).
    if (cfg.wavefront)
        rowStores_.Allocate(widthMbs_, heightMbs_);
    else
        rowStores_.Release();
    if (ns_util::rvcResult r = CreateSliceEncoders(cfg_, cabacArrays)) return r;
    if (ns_util::rvcResult r = SetupThreads(cfg_)) return r;
    rowCoded_ = std::make_unique<std::atomic<int32_t>[]>(static_cast<size_t>(heightMbs_));
    if (!deblock_) deblock_.reset(rvcCDeblock::Create(0x4b4c4244, ns_util::rvc_cpu_flags(), nullptr));
    if (!deblock_) return enc_core_error::kBadConfig;
    const size_t mbs = static_cast<size_t>(widthMbs_) * heightMbs_;
    // Every picture of the core has the source picture's layout.
    deblock_->SetGeometry(CurrentSource()->stride_y(), CurrentSource()->stride_c(), widthMbs_);
    if (ns_util::rvcResult r = deblock_->Alloc(static_cast<int32_t>(mbs))) return r;
    sliceIds_.assign(mbs, 0);
    kinds_.assign(mbs, 0);
    qps_.assign(mbs, 0);
    qpcs_.assign(mbs, 0);
    nz_.assign(mbs * 24, 0);
    mvs_.assign(mbs * 16, rvcMv{});
    refIdx_.assign(mbs * 4, -1);
    layer_ = cfg.layer;
    layer_.width = cfg.width;
    layer_.height = cfg.height;
    // Mode 0 codes at the configuration's QP through the fixed-QP controller.
    if (layer_.ratectrl_mode == 0) layer_.fixqp = FixedQpWord(cfg.qp);
    {
        ns_util::rvcResult r = 0;
        rvcCRateCtrlBase* rc = rvcCreateRateCtrl(0, &r, layer_.ratectrl_mode, rc_.release());
        rc_.reset(rc);
        if (rc == nullptr) return r != 0 ? r : rc_error::kBadMode;
        if (ns_util::rvcResult c = rc->SetMaxSliceCount(kMaxSlices)) return c;
        if (ns_util::rvcResult c = rc->SetSliceCount(sliceCount)) return c;
        if (ns_util::rvcResult c = rc->Configure(&layer_)) return c;
    }
    if (layer_.aq_mode == 1 || layer_.aq_mode == 2) {
        ns_util::rvcResult r = 0;
        aq_.reset(rvcCreateAdaptQuant(0, ns_util::rvc_cpu_flags(), &r));
        if (!aq_) return r != 0 ? r : aq_error::kNoObject;
        if (ns_util::rvcResult a = aq_->Alloc(layer_.aq_mode, cfg.width, cfg.height)) return a;
    } else {
        aq_.reset();
    }
    if (ns_util::rvcResult r = ConfigureBackground(cfg)) return r;
    if (ns_util::rvcResult r = ConfigurePictureStats(cfg)) return r;
    if (layer_.wp.wp_detect == 1) {
        if (!wp_) wp_.reset(rvcCreateEncWeightedPred(0, ns_util::rvc_cpu_flags()));
        if (!wp_) return wp_error::kMemory;
        if (ns_util::rvcResult r = wp_->Alloc(layer_.wp, cfg.width, cfg.height)) return r;
    } else {
        wp_.reset();
    }
    weightedRefs_.clear();
    prevLumaSum_ = 0;
    // Screen content judges the re-coded passes of its first IDR picture.
    if (cfg.screen_content && !evaluation_) {
        evaluation_.reset(rvcCEncEvaluation::Create(ns_util::rvc_cpu_flags()));
        if (!evaluation_) return enc_core_error::kNoEvaluator;
    }
    scAnalyze_.reset();
    if (cfg.screen_content && cfg.sc_level >= 2 && cfg.sc_copies) {
        const uint32_t cpu = ns_util::rvc_cpu_flags();
        if (!scDistortion_) scDistortion_ = std::make_unique<rvcCEncDistortion>(cpu);
        ns_util::rvcResult r = 0;
        if (scThreads_.manager() == nullptr && scThreads_.Acquire(1, &r) == nullptr)
            return r != 0 ? r : enc_core_error::kBadConfig;
        scSelected_.assign(mbs, 1);
        scSelectedPtr_ = scSelected_.data();
        scAnalyze_ = std::make_unique<rvcCScreenMeAnalyze>(&scThreads_, scDistortion_.get(), &scSelectedPtr_, cpu,
                                                           0x5343);
        if (ns_util::rvcResult s = scAnalyze_->SetThreadMode(1)) return s;
        if (ns_util::rvcResult s = scAnalyze_->Setup(1, widthMbs_, heightMbs_)) return s;
    }
    for (std::vector<uint8_t>& plane : scPlanes_) plane.assign(cfg.screen_content ? mbs : 0, 0);
    scScene_.reset();
    if (cfg.screen_content && cfg.sc_multi_reference) {
        if (!scDistortion_) scDistortion_ = std::make_unique<rvcCEncDistortion>(ns_util::rvc_cpu_flags());
        ns_util::rvcResult r = 0;
        scScene_ = std::make_unique<rvcCEncSceneAnalyze>(0x5343, &r, 0, nullptr, scDistortion_.get());
        if (r == 0) r = scScene_->Alloc(cfg.width, cfg.height);
        if (r != 0) return r;
    }
    rvcEncRefSettings refs;
    refs.capacity = cfg.ref_frames;
    refs.long_term = cfg.long_term;
    refs.long_term_period = cfg.long_term_period;
    refs.long_term_count = cfg.long_term_count;
    refs.single = cfg.single_reference || cfg.temporal_layers > 1;
    refs.demotion = cfg.demotion != 0 ? 1 : 0;
    if (cfg.screen_content && (cfg.temporal_layers > 1 || cfg.long_term)) {
        // Every layer keeps short-term slots of its own and, in long-term
        // mode, its own share of the long-term indices.
        rvcScLayerQuotas quotas;
        if (ns_util::rvcResult r = rvcScComputeLayerQuotas(cfg.ref_frames, cfg.temporal_layers, cfg.long_term != 0,
                                                           cfg.long_term ? cfg.long_term_count : 0, &quotas))
            return r;
        std::copy(std::begin(quotas.shortTerm), std::end(quotas.shortTerm), std::begin(refs.layer_quota));
        std::copy(std::begin(quotas.longTerm), std::end(quotas.longTerm), std::begin(refs.layer_lt_quota));
        refs.layer_lt_fill = cfg.sc_multi_reference;
    }
    // The scene analysis keeps its long-term counters in long-term mode.
    scLtr_.ltr_mode = cfg.screen_content && cfg.long_term ? 1 : 0;
    if (refList_->screen_content() != (cfg.screen_content != 0)) {
        // The list of the other kind; the pictures of the old one go with it.
        ns_util::rvcResult r = 0;
        std::unique_ptr<rvcCEncReflist> list =
            rvcCEncReflist::Create(kRefListTag, &r, cfg.screen_content != 0 ? 1 : 0, kEncMaxFrameNum);
        if (!list) return r;
        refList_ = std::move(list);
    }
    if (ns_util::rvcResult r = refList_->Open(refs)) return r;
    nonRefRecon_.reset();
    lastRecon_ = nullptr;
    // Pictures of the earlier configuration are not reused.
    releasedRecons_.clear();
    refList_->TakeReleased(&releasedRecons_);
    releasedRecons_.clear();
    reconPool_.Reset(cfg.width, cfg.height);
    frameNum_ = 0;
    heldNalRefIdc_ = 0;
    poc_ = 0;
    configured_ = true;
    return 0;
}

ns_util::rvcResult rvcCEncoderCore::AcquireSourcePicture(rvcEncPicture** picture) {
    if (picture == nullptr) return enc_core_error::kNullArgument;
    if (!configured_) return enc_core_error::kNotConfigured;
    if (srcList_->current_out()) return enc_core_error::kBadConfig;
    rvcEncPicture* acquired = nullptr;
    if (ns_util::rvcResult r = srcList_->AcquireCurrentPicture(&acquired)) return r;
    *picture = acquired;
    return 0;
}

const rvcEncPicture* rvcCEncoderCore::LastSource() const {
    const rvcEncPicture* last = nullptr;
    return srcList_ && srcList_->GetLastSource(&last) == 0 ? last : nullptr;
}

rvcCScEncSrclist* rvcCEncoderCore::ScSources() const {
    return srcList_ && srcList_->screen_content() ? static_cast<rvcCScEncSrclist*>(srcList_.get()) : nullptr;
}

ns_util::rvcResult rvcCEncoderCore::ReleaseSourcePicture(int32_t flag) {
    if (flag == 0) return enc_core_error::kBadFlag;
    if (!configured_) return enc_core_error::kNotConfigured;
    return srcList_->ReleaseCurrentPicture();
}

ns_util::rvcResult rvcCEncoderCore::DiscardSourcePicture(int32_t flag) { return ReleaseSourcePicture(flag); }

ns_util::rvcResult rvcCEncoderCore::GetSourcePicture(const rvcEncPicture** picture, int32_t byId, int32_t id) const {
    if (picture == nullptr) return enc_core_error::kNullArgument;
    *picture = nullptr;
    if (!configured_) return enc_core_error::kNotConfigured;
    const rvcEncPicture* found = nullptr;
    if (byId != 0)
        (void)srcList_->FindLongTermById(&found, id);
    else
        (void)srcList_->GetLastSource(&found);
    if (found == nullptr) return enc_core_error::kNoSourcePicture;
    *picture = found;
    return 0;
}

ns_util::rvcResult rvcCEncoderCore::WriteParameterSets(rvcCBsWriter* writer) {
    if (ns_util::rvcResult r = WriteHeaderByte(writer, 3, 7)) return r;
    if (ns_util::rvcResult r = sps_->Process(writer)) return r;
    writer->EndNalUnit();
    return WritePpsSet(writer);
}

ns_util::rvcResult rvcCEncoderCore::WritePpsSet(rvcCBsWriter* writer) {
    for (int32_t k = 0; k < ppsCount_; ++k)
        if (ns_util::rvcResult r = WritePps(writer, k)) return r;
    return 0;
}

ns_util::rvcResult rvcCEncoderCore::WritePps(rvcCBsWriter* writer, int32_t index) {
    if (index < 0 || index >= ppsCount_ || !pps_[index]) return enc_core_error::kNoPps;
    if (ns_util::rvcResult r = WriteHeaderByte(writer, 3, 8)) return r;
    if (ns_util::rvcResult r = pps_[index]->Process(writer)) return r;
    writer->EndNalUnit();
    return 0;
}

ns_util::rvcResult rvcCEncoderCore::ChoosePpsVariant(const rvcCPpsWriter** pps, int32_t* ppsId) const {
    *ppsId = rvcEncChoosePpsVariant(cfg_, cfg_.weighted_pred || codingWeighted_ ? 1 : 0);
    *pps = nullptr;
    for (int32_t k = 0; k < ppsCount_; ++k)
        if (pps_[k]->pic_parameter_set_id == *ppsId) *pps = pps_[k].get();
    return *pps != nullptr ? 0 : enc_core_error::kNoPps;
}

int32_t rvcCEncoderCore::ComputeNalRefIdc(int32_t layers, int32_t tid) {
    if (tid == 0) return 3;
    if (tid < layers - 1) return 2;
    return 0;
}

ns_util::rvcResult rvcCEncoderCore::EncodePicture(const rvcEncPictureInput& input, rvcIMbDecision* decision,
                                                  rvcCBsWriter* writer, rvcEncPictureResult* result) {
    if (decision == nullptr || writer == nullptr || result == nullptr) return enc_core_error::kNullArgument;
    if (!configured_) return enc_core_error::kNotConfigured;
    if (!srcList_->current_out()) return enc_core_error::kBadConfig;
    srcList_->ReleaseCurrentPicture();
    *result = rvcEncPictureResult{};
    errorFlags_ = 0;
    collector_.Clear();
    lastSlices_ = 0;
    const int64_t startBits = writer->BitPosition();
    const int32_t startMarks = writer->MarkCount();
    const ns_util::rvcResult r = EncodeCodedPicture(input, decision, writer, result);
    // The picture's vector work is done; the x87 state is usable again.
    ns_util::rvc_emms();
    if (r != 0) {
        // The picture is dropped: none of its NAL units stays in the writer.
        while (writer->MarkCount() > startMarks) writer->RemoveMark(writer->Marks()[writer->MarkCount() - 1]);
        writer->RewindTo(startBits);
        *result = rvcEncPictureResult{};
        result->error_flags = errorFlags_;
        lastSlices_ = 0;
    }
    return r;
}

void rvcCEncoderCore::CollectPictureStats(const rvcCBsWriter& writer, int64_t startBits, int32_t startMarks,
                                          int32_t sliceType) {
    rvcEncStats& picture = collector_.stats();
    collector_.Clear();
    const int32_t slices = static_cast<int32_t>(sliceFirstMbs_.size());
    const int32_t mbCount = widthMbs_ * heightMbs_;
    // The slices' NAL units are the marks written after startMarks, one per
    // slice (the whole when the slices left another number of marks).
    const int32_t marks = writer.MarkCount() - startMarks;
    const bool perSlice = marks == slices;
    auto sliceBits = [&](int32_t s) -> int64_t {
        if (!perSlice) return s == 0 ? writer.BitPosition() - startBits : 0;
        const uint32_t* m = writer.Marks();
        const int64_t from = s == 0 ? startBits : int64_t{m[startMarks + s - 1]};
        return int64_t{m[startMarks + s]} - from;
    };
    // Slices by job: the jobs' slice ranges, or every slice in job 0 when
    // they were cut by size.
    const bool sized = cfg_.slice_max_bytes > 0;
    const int32_t jobCount = sized ? 1 : codedJobs_;
    int32_t runs = 0, units = 0;
    for (int32_t j = 0; j < jobCount; ++j) {
        const rvcCEncSlice::Range& job = Slice(j).range();
        const int32_t first = sized ? 0 : job.firstSlice, end = sized ? slices : job.endSlice;
        rvcEncStats jobStats;
        for (int32_t s = first; s < end && s < slices; ++s) {
            rvcCEncCollector slice;
            slice.stats().words[rvcEncStats::kSliceUnits] = 1;
            const int32_t firstMb = sliceFirstMbs_[static_cast<size_t>(s)];
            const int32_t endMb = s + 1 < slices ? sliceFirstMbs_[static_cast<size_t>(s + 1)] : mbCount;
            for (int32_t addr = firstMb; addr < endMb; ++addr) {
                const rvcEncMbState& st = states_[static_cast<size_t>(addr)];
                if (st.slice < 0 && !skipPicture_) continue;  // not coded (the slice stopped before it)
                const int32_t kind = skipPicture_ ? mbkind::kPSkip : st.kind;
                // The screen-content count: macroblocks the scene analysis takes as unchanged.
                slice.CountMacroblock(kind, 0, cfg_.screen_content, UnchangedForScene(st, lastWeighted_) ? 1 : 0, 0,
                                      skipPicture_ ? 0 : st.refs[0], sliceType);
            }
            rvcCollectSlice(jobStats, slice.stats(), static_cast<int32_t>(sliceBits(s)));
            // The macroblock counts go straight to the picture.
            for (int32_t w = rvcEncStats::kMbCounted; w < rvcEncStats::kWords; ++w)
                picture.words[w] += slice.stats().words[w];
        }
        jobStats.words[rvcEncStats::kDrop] |= static_cast<int32_t>(sized ? errorFlags_ : Slice(j).error_flags());
        rvcCollectJob(picture, jobStats, &runs, &units);
    }
    picture.words[rvcEncStats::kSliceRuns] = runs;
    picture.words[rvcEncStats::kSliceUnits] = units;
    // Failures outside the jobs' slices (the writer, a refused picture) count too.
    picture.words[rvcEncStats::kDrop] |= static_cast<int32_t>(errorFlags_);
    errorFlags_ = static_cast<uint32_t>(picture.words[rvcEncStats::kDrop]);
}

ns_util::rvcResult rvcCEncoderCore::EncodeCodedPicture(const rvcEncPictureInput& input, rvcIMbDecision* decision,
                                                       rvcCBsWriter* writer, rvcEncPictureResult* result) {
    // The export target serves this picture only, coded or not.
    rvcEncReconExport* const exportTarget = exportTarget_;
    exportTarget_ = nullptr;
    PictureFlow flow;
    flow.input = &input;
    // A static picture is a P picture; without quality enhancement it repeats
    // its reference (see below) and a non-base layer's is not coded at all.
    flow.isStatic = input.type == rvcEncPictureType::Static;
    flow.repeat = flow.isStatic && !cfg_.quality_enhancement;
    const bool isStatic = flow.isStatic, repeat = flow.repeat;
    flow.type = isStatic ? rvcEncPictureType::P : input.type;
    if (input.type != rvcEncPictureType::Idr && (input.temporal_id < 0 || input.temporal_id >= cfg_.temporal_layers))
        return enc_core_error::kBadConfig;
    if (input.invalidation < 0 || input.invalidation > 3) return enc_core_error::kBadConfig;
    // A transcoded picture's references follow the decoded stream's.
    refList_->SetHintMapper(hintMapper_, input.picture_id);
    // An invalidation request: the long-term references the receiver may
    // not hold go out of use, and the picture recovers from one it holds
    // (without any, it starts over as an IDR picture).
    flow.recovery = cfg_.long_term && input.invalidation > 0 && flow.type == rvcEncPictureType::P;
    const bool recovery = flow.recovery;
    if (recovery) {
        rvcEncInvalidation request;
        request.request = input.invalidation;
        request.layer_bound = input.layer_bound;
        request.picture_id_bound = input.picture_id_bound;
        request.keep_picture_id = input.keep_picture_id;
        refList_->ExpireLongTermRefs(request, input.picture_id);
        if (!refList_->HasUsableLongTerm(input.temporal_id)) flow.type = rvcEncPictureType::Idr;
    }
    // Screen content: a P picture with nothing of its layer or below to
    // predict from starts over, as an IDR picture in the base layer and as an
    // I picture above it.
    if (cfg_.screen_content && flow.type == rvcEncPictureType::P && !isStatic && input.reference_picture_id < 0 &&
        refList_->Eligible(input.temporal_id).empty())
        flow.type = input.temporal_id == 0 ? rvcEncPictureType::Idr : rvcEncPictureType::I;
    flow.idr = flow.type == rvcEncPictureType::Idr;
    flow.tid = flow.idr ? 0 : input.temporal_id;
    // A higher layer's picture may take the layer of the lone oldest
    // short-term picture of a full buffer, when the picture before it was a
    // reference (not for a picture whose reference the caller names, nor for
    // one that repeats its reference without being a reference itself).
    if (flow.type == rvcEncPictureType::P && !repeat && input.reference_picture_id < 0 &&
        input.ref_records == nullptr) {
        bool toIdr = false;
        refList_->ConsiderDemotion(heldNalRefIdc_ != 0, recovery ? 2 : 0, &toIdr, &flow.tid);
        if (toIdr) {
            flow.type = rvcEncPictureType::Idr;
            flow.idr = true;
            flow.tid = 0;
        }
    }
    const bool idr = flow.idr;
    const int32_t tid = flow.tid;
    if (repeat && tid != 0) return 0;
    callerStarts_.clear();
    if (input.slice_starts != nullptr && input.slice_start_count > 0) {
        const int32_t mbCount = widthMbs_ * heightMbs_;
        if (cfg_.slice_max_bytes > 0 || cfg_.wavefront || input.slice_start_count > mbCount ||
            input.slice_starts[0] != 0)
            return enc_core_error::kBadSliceStarts;
        for (int32_t i = 1; i < input.slice_start_count; ++i)
            if (input.slice_starts[i] <= input.slice_starts[i - 1] || input.slice_starts[i] >= mbCount)
                return enc_core_error::kBadSliceStarts;
        callerStarts_.assign(input.slice_starts, input.slice_starts + input.slice_start_count);
    }
    codingPictureType_ = isStatic ? 4 : 0;
    codingTemporalId_ = tid;
    // Caller reference records replace the core's own reference scheme; they
    // do not mix with a scheme that chooses references itself.
    flow.records = input.ref_records;
    const rvcEncRefRecords* records = flow.records;
    if (records != nullptr && (isStatic || recovery || input.reference_picture_id >= 0 || cfg_.long_term ||
                               cfg_.screen_content || cfg_.temporal_layers > 1))
        return enc_core_error::kBadRefRecords;
    if (flow.type == rvcEncPictureType::P && reference_count() == 0) return enc_core_error::kNoReference;
    const int64_t startBits = writer->BitPosition();
    flow.frameNum = idr ? 0 : frameNum_;
    const int32_t frameNum = flow.frameNum;
    if (ns_util::rvcResult r = PrepareReferences(flow)) return r;
    flow.poc = idr ? 0 : poc_;
    const int32_t poc = flow.poc;
    flow.nalRefIdc = idr                     ? 3
                     : repeat                ? 0
                     : input.nal_ref_idc > 0 ? std::min(input.nal_ref_idc, 3)
                                             : PictureNalRefIdc(tid);
    const int32_t nalRefIdc = flow.nalRefIdc;
    // The repeated picture is coded as zero vectors on reference 0 without
    // residual (P_Skip where its predicted vector is zero), so that a decoder
    // reconstructs exactly the reference, as the core does.
    rvcCRepeatDecision repeatDecision;
    if (repeat) decision = &repeatDecision;
    // Screen content: intra pictures copy the blocks the screen analysis finds repeated.
    if (scAnalyze_ && flow.type != rvcEncPictureType::P) {
        const ns_util::rvcResult r = scAnalyze_->Run(CurrentSource()->y(), CurrentSource()->stride_y(), 1);
        if (ns_util::rvcFailed(r)) return r;
        scCopies_.Bind(decision, scAnalyze_->result());
        decision = &scCopies_;
    }
    flow.decision = decision;

    // The slice header fields every slice shares.
    rvcCSliceHdrWriter& base = flow.base;
    base.SetHeader(nalRefIdc, idr ? 5 : 1);
    base.frame_num = frameNum;
    base.idr_pic_id = idr ? idrPicId_ : 0;
    base.pic_order_cnt_lsb = poc;
    // The reference handler of the picture's kind: list 0 and the picture ids.
    if (ns_util::rvcResult r = (this->*kReferenceHandlers[flow.Kind()])(flow)) return r;
    decision = flow.decision;
    const rvcEncPictureType type = flow.type;
    const std::vector<const rvcEncPicture*>& list0 = flow.list0;
    if (cfg_.screen_content) {
        // The caller's text information when it fits the picture, else every macroblock ordinary.
        const rvcEncScreenMap* map = input.screen_map;
        const bool fits = map != nullptr && map->widthMbs == widthMbs_ && map->heightMbs == heightMbs_ &&
                          map->textClass != nullptr && map->measureA != nullptr && map->measureB != nullptr;
        const uint8_t* from[3] = {fits ? map->textClass : nullptr, fits ? map->measureA : nullptr,
                                  fits ? map->measureB : nullptr};
        for (int32_t k = 0; k < 3; ++k) {
            if (fits)
                std::copy(from[k], from[k] + scPlanes_[k].size(), scPlanes_[k].begin());
            else if (k == 0)
                std::fill(scPlanes_[0].begin(), scPlanes_[0].end(), uint8_t{0});
        }
    }
    // A static picture repeats (or refines) its reference and never becomes
    // long-term; every other reference picture takes the list's decision.
    flow.request = nalRefIdc == 0 || records != nullptr ? 0
                   : isStatic                           ? refList_->ClearLongTermRequest()
                              : refList_->DecideLongTerm(idr, tid, type == rvcEncPictureType::I, scSuggestLt_,
                                                         recovery && type == rvcEncPictureType::P);
    const int32_t request = flow.request;
    // Screen content: the layer's reference id depends on whether the picture becomes long-term.
    if (cfg_.screen_content && !idr) SetLayerReferenceId(flow);
    if (nalRefIdc != 0 && records != nullptr) {
        if (ns_util::rvcResult r = refList_->CheckRecordMarking(idr, frameNum, *records, &base)) return r;
    } else if (nalRefIdc != 0) {
        if (ns_util::rvcResult r = refList_->SetIdrMarking(idr, frameNum, request, &base, tid)) return r;
    }
    // The source picture is numbered as its reconstruction, and list 0 of
    // the sources follows list 0 of the reconstructions.
    const int32_t sourceKind = idr                            ? enc_src_kind::kIdr
                               : type == rvcEncPictureType::I ? enc_src_kind::kI
                               : isStatic                     ? enc_src_kind::kStatic
                                                              : enc_src_kind::kP;
    if (ns_util::rvcResult r = srcList_->DescribeCurrentPicture(sourceKind, frameNum, tid, input.picture_id, request))
        return r;
    if (ns_util::rvcResult r = OrderSourceList0(list0, frameNum)) return r;

    // A transcoded picture: the decoded picture's record carries its QP and
    // its weighting word, which the rate controller and the weighted-prediction
    // decision read (the mapper's mode word turns the weighting override off).
    const rvcTrcPicInfo* hinted = hintMapper_ != nullptr ? hintMapper_->source : nullptr;
    if (hinted != nullptr) {
        hintQp_.qp = static_cast<uint8_t>(std::min<int32_t>(hinted->sliceQp, 51));
        hintQp_.forced_wp_decision = hinted->weightedPred != 0 ? 1 : 0;
    }
    hintControl_.decision = hinted != nullptr ? &hintQp_ : nullptr;
    hintControl_.disable = hintMapper_ != nullptr ? hintMapper_->modeWord : uint16_t{0};
    if (wp_) wp_->SetControlRecord(hinted != nullptr ? &hintControl_ : nullptr);

    // The picture's statistics, then the background share of the picture,
    // which the weighting decision reads.
    if (ns_util::rvcResult r = MeasurePicture(flow)) return r;
    if (ns_util::rvcResult r = DetectBackground(flow.Kind())) return r;
    // No picture inherits the previous one's weighting (intra and static
    // pictures take no weighting decision).
    codingWeighted_ = false;
    layer_.picture_wp_flag = 0;
    if (wp_)
        lumaSum_ =
            static_cast<uint32_t>(wp_->Sum(CurrentSource()->y(), CurrentSource()->stride_y(), cfg_.width, cfg_.height));
    const bool callerWeights = type == rvcEncPictureType::P && input.weights != nullptr && !repeat;
    // A static picture (repeating its reference or not) predicts unweighted:
    // its prediction-weight table stays empty.
    const bool ownWeights = !callerWeights && wp_ && type == rvcEncPictureType::P && !isStatic;
    if (callerWeights) {
        if (ns_util::rvcResult r = UseCallerWeights(*input.weights, list0, &base)) return r;
    } else if (ownWeights) {
        if (ns_util::rvcResult r = DecideWeights(list0, tid, &base, hinted != nullptr ? &hintControl_ : nullptr))
            return r;
    }
    // The hints of a decoded picture that was weighted wait for the weighting
    // decision: a picture that keeps its weighting decides its macroblocks
    // itself (the decoded kinds and vectors were chosen against the decoded
    // weights), one that does not follows them.
    const bool hintsWaited = ownWeights && hinted != nullptr && hinted->weightedPred != 0;
    const bool followHints = !hintsWaited || !codingWeighted_;

    if ((cfg_.sei_bits_info || cfg_.sei_regions || cfg_.sei_video_assist) && sideInfo_ == nullptr)
        return enc_core_error::kNoSideInfoWriter;
    if (ns_util::rvcResult r = WriteSideInfo(writer, type != rvcEncPictureType::P, idr)) return r;
    if (type != rvcEncPictureType::P)
        if (ns_util::rvcResult r = WriteParameterSets(writer)) return r;

    // A transcoded picture keeps the decoded picture's QP at fixed QP (the
    // fixed-QP controller reports the external record's QP).
    rc_->SetExternalQpRecord(hinted != nullptr ? &hintQp_ : nullptr);
    // The statistics below are measured once the hints have set the
    // decision's levels (they do not depend on them).
    if (ns_util::rvcResult r = PrepareHints(decision, followHints)) return r;
    // The analysis handler of the picture's kind, then the picture's QP.
    if (ns_util::rvcResult r = (this->*kAnalysisHandlers[flow.Kind()])(flow)) return r;
    if (ns_util::rvcResult r = DecidePictureQp(flow)) return r;
    if (aq_)
        if (ns_util::rvcResult r = RunAdaptiveQuant(flow.Kind(), tid, hinted != nullptr)) return r;

    // The reconstruction and the next source picture (this one stays with
    // its reconstruction), pictures the core no longer holds when there are
    // any: the macroblocks write every sample of the reconstruction, the
    // caller every sample of the source.
    std::unique_ptr<rvcEncPicture> recon, nextSource;
    if (ns_util::rvcResult r = AcquireReconPicture(flow, &recon)) return r;
    if (ns_util::rvcResult r = sourcePool_.Take(&nextSource)) {
        DropReconPicture(&recon);
        return r;
    }
    // A picture that fails from here on gives both back.
    struct GiveBack {
        rvcCEncoderCore* core;
        std::unique_ptr<rvcEncPicture>*recon, *source;
        ~GiveBack() {
            core->DropReconPicture(recon);
            core->sourcePool_.Give(std::move(*source));
        }
    } giveBack{this, &recon, &nextSource};
    // A picture nobody predicts from or looks at is not filtered. Wavefront
    // rows are filtered while the picture is coded, except in screen content
    // (block copies read the unfiltered rows above).
    const bool wanted = nalRefIdc != 0 || (exportTarget != nullptr && exportTarget->flags != 0) ||
                        (reconRequest_ != nullptr && reconRequest_->flags != 0);
    rowDeblock_ = cfg_.wavefront && cfg_.disable_deblocking != 1 && wanted && !cfg_.screen_content;
    // Plain slice jobs filter the rows behind their coding, except in screen
    // content (as above).
    const bool reencodeIdr = idr && firstIdr_ && cfg_.screen_content && cfg_.idr_reencode;
    jobStrengths_ = cfg_.disable_deblocking != 1 && wanted && !cfg_.wavefront && cfg_.slice_max_bytes <= 0 &&
                    !skipPicture_ && !cfg_.screen_content;
    struct ClearJobStrengths {
        bool* flag;
        ~ClearJobStrengths() { *flag = false; }
    } clearJobStrengths{&jobStrengths_};
    const int64_t sliceStartBits = writer->BitPosition();
    const int32_t sliceStartMarks = writer->MarkCount();
    const ns_util::rvcResult coded = reencodeIdr
                                         ? CodeFirstIdrPasses(base, decision, writer, recon.get(), result)
                                         : EncodeSlices(type, base, list0, decision, writer, recon.get(), result);
    CollectPictureStats(*writer, sliceStartBits, sliceStartMarks, type == rvcEncPictureType::P ? 0 : 2);
    // The first IDR picture whose slices were coded ends the passes for
    // good, whether it failed or not: later IDR pictures are coded once.
    if (idr) firstIdr_ = false;
    if (coded != 0) return coded;
    if (writer->Overflowed()) return enc_core_error::kOverflow;
    // The slices' bytes must fit what the caller's buffer had left for them.
    {
        ns_base::BitstreamBuffer whole;
        writer->GetBuffer(&whole);
        const int64_t left = static_cast<int64_t>(whole.size) - sliceStartBits / 8;
        if (ns_util::rvcResult r =
                rvcCheckOutputSize(collector_.stats(), static_cast<uint32_t>(std::clamp<int64_t>(left, 0, UINT32_MAX))))
            return r;
    }
    // A picture nobody predicts from or looks at is not filtered.
    if (cfg_.disable_deblocking != 1 && wanted) {
        // A picture of skips on one reference has every strength 0.
        if (!rowDeblock_ && !skipPicture_)
            if (ns_util::rvcResult r = jobStrengths_ ? DeblockAfterJobs(recon.get()) : Deblock(recon.get(), sliceFirstMbs_))
                return r;
        result->deblocked = true;
    }

    result->bytes = static_cast<int32_t>((writer->BitPosition() - startBits + 7) / 8);
    result->qp = pictureQp_;
    result->nal_ref_idc = nalRefIdc;
    result->frame_num = frameNum;
    result->poc = poc;
    result->idr_pic_id = idr ? idrPicId_ : -1;
    result->temporal_id = tid;
    result->long_term = request != 0 ? 1 : 0;
    result->luma_weight = codingWeighted_ ? codingWeights_.weight[0] : 0;
    lastSlices_ = result->slices;
    {
        int32_t skip = 0, flag = 0;
        if (ns_util::rvcResult r = rc_->EndPicture(tid, result->bytes * 8, &skip, &flag)) return r;
        result->skip_frames = skip;
        result->idr_requested = flag != 0 ? 1 : 0;
        layer_.skip_frames = skip;
    }

    info_ = rvcEncPictureInfo{};
    info_.picture_id = static_cast<uint16_t>(input.picture_id);
    info_.spatial_layer = input.layer_index;
    info_.temporal_id = static_cast<uint8_t>(tid);
    // A recovery picture (long-term request 2) starts a receiver over as an IDR picture does.
    info_.idr_or_long_term = idr || request == 2 ? 1 : 0;
    info_.base_layer = tid == 0 ? 1 : 0;
    // The newest reference's id for P pictures, else the picture's own.
    info_.reference_id = static_cast<uint16_t>(pictureIds_[1]);
    if (cfg_.screen_content) {
        // The screen-content record: the long-term flag where the plain one
        // has the base-layer flag, and the layer reference's id.
        info_.base_layer = request != 0 ? 1 : 0;
        info_.reference_id = static_cast<uint16_t>(pictureIds_[2]);
    }
    info_.idr = idr ? 1 : 0;
    info_.kind = idr ? 2 : type == rvcEncPictureType::I ? 1 : 0;
    info_.qp = static_cast<uint8_t>(pictureQp_);
    // The crop rectangle (x, y, width, height): the displayed part, top left.
    const int32_t crop[4] = {0, 0, cfg_.displayWidth > 0 ? cfg_.displayWidth : cfg_.width,
                             cfg_.displayHeight > 0 ? cfg_.displayHeight : cfg_.height};
    // The tail: the video-assist values of the regions of interest when they
    // are sent, else the crop rectangle.
    if (regions_ != nullptr && cfg_.sei_video_assist)
        std::memcpy(info_.crop, regions_->video_assist, sizeof info_.crop);
    else
        std::memcpy(info_.crop, crop, sizeof crop);

    if (exportTarget != nullptr && exportTarget->flags != 0) {
        exportTarget->i420.clear();
        exportTarget->width = cfg_.displayWidth > 0 ? cfg_.displayWidth : cfg_.width;
        exportTarget->height = cfg_.displayHeight > 0 ? cfg_.displayHeight : cfg_.height;
        recon->ExportI420(&exportTarget->i420, exportTarget->width, exportTarget->height);
    }
    if (scScene_)
        if (ns_util::rvcResult r = UpdateSceneCounters(idr, tid, request)) return r;
    FinishBackground(frameNum);
    lastRecon_ = recon.get();
    bool frameNumReset = false;
    // The source is marked as its reconstruction is about to be, and the
    // next source picture becomes current (the spare taken above is what it
    // takes, so nothing is allocated once the picture is coded).
    sourcePool_.Give(std::move(nextSource));
    if (ns_util::rvcResult r = MarkSource(nalRefIdc != 0, base)) return r;
    if (nalRefIdc != 0) {
        recon->PadBorders();
        if (records != nullptr)
            refList_->MarkCurrentByRecords(std::move(recon), idr, frameNum, tid, input.picture_id, *records,
                                           &frameNumReset);
        else
            refList_->MarkCurrent(std::move(recon), idr, frameNum, tid, input.picture_id, request);
        reconPool_.Give(std::move(nonRefRecon_));
        frameNum_ = ((frameNumReset ? 0 : frameNum) + 1) % kEncMaxFrameNum;
    } else {
        refList_->CountNonReference();
        reconPool_.Give(std::move(nonRefRecon_));
        nonRefRecon_ = std::move(recon);
        frameNum_ = frameNum;
    }
    heldNalRefIdc_ = nalRefIdc;
    assert(SourcesInStep());
    RecyclePictures();
    if (wp_) prevLumaSum_ = lumaSum_;
    // After an operation 5 the picture counts as order 0 (its POC less its
    // own), so the next one continues from there.
    poc_ = ((frameNumReset ? 0 : poc) + 1) % kEncMaxFrameNum;
    if (idr) idrPicId_ = std::max(2, (idrPicId_ + 1) & 0xFFFF);
    return 0;
}

void rvcCEncoderCore::RecyclePictures() {
    refList_->TakeReleased(&releasedRecons_);
    for (std::unique_ptr<rvcEncPicture>& p : releasedRecons_) reconPool_.Give(std::move(p));
    releasedRecons_.clear();
}

ns_util::rvcResult rvcCEncoderCore::WriteSeiHeader(rvcCBsWriter* writer, rvcCNalHdrWriter* header) {
    if (header == nullptr) return WriteHeaderByte(writer, 0, 6);
    header->SetHeader(0, 6);
    return header->Process(writer);
}

ns_util::rvcResult rvcCEncoderCore::WriteSideInfo(rvcCBsWriter* writer, bool intra, bool idr) {
    if (sideInfo_ == nullptr) return 0;
    rvcCNalHdrWriter* const header = sideInfo_->NalHeaderWriter();
    if (cfg_.sei_bits_info && sideInfo_->BitsInfoEnabled()) {
        const uint32_t now = sideInfo_->Clock();
        if (intra || now - lastBitsInfoClock_ >= 1001) {
            if (ns_util::rvcResult r = WriteSeiHeader(writer, header)) return r;
            if (ns_util::rvcResult r = sideInfo_->WriteBitsInfo(writer, cfg_, idr)) return r;
            lastBitsInfoClock_ = now;
        }
    }
    if (cfg_.sei_regions && regions_ != nullptr) {
        if (ns_util::rvcResult r = WriteSeiHeader(writer, header)) return r;
        if (ns_util::rvcResult r = sideInfo_->WriteRegions(writer, *regions_)) return r;
    }
    if (cfg_.sei_video_assist && intra) {
        static constexpr uint8_t kNone[16] = {};
        if (ns_util::rvcResult r = WriteSeiHeader(writer, header)) return r;
        if (ns_util::rvcResult r = sideInfo_->WriteVideoAssist(writer, regions_ ? regions_->video_assist : kNone))
            return r;
    }
    return writer->Overflowed() ? enc_core_error::kOverflow : 0;
}

ns_util::rvcResult rvcCEncoderCore::Control(uint32_t id, const void* in, void* out) {
    // The caller sees the class of a failure, not the site that raised it.
    return ns_util::rvcErrorClass(ControlCommand(id, in, out));
}

ns_util::rvcResult rvcCEncoderCore::ControlCommand(uint32_t id, const void* in, void* out) {
    switch (id) {
        case enc_control::kHintMapper:
            // The core writes the mapper's mode and hint arrays per picture.
            hintMapper_ = const_cast<rvcTrcHintMapper*>(static_cast<const rvcTrcHintMapper*>(in));
            return 0;
        case enc_control::kSceneCounter:
            if (!cfg_.screen_content) return 0;  // the plain core has no scene counter
            if (out == nullptr) return enc_core_error::kNullArgument;
            *static_cast<uint32_t*>(out) = static_cast<uint32_t>(srcList_ ? srcList_->GetSceneCounter() : 0);
            return 0;
        case enc_control::kRegions:
            regions_ = static_cast<const rvcEncRegionOfInterest*>(in);
            return 0;
        case enc_control::kSideInfoWriter:
            sideInfo_ = const_cast<rvcIEncSideInfoWriter*>(static_cast<const rvcIEncSideInfoWriter*>(in));
            return 0;
        case enc_control::kThreadManager:
            if (in == nullptr) return enc_core_error::kNullArgument;
            return threads_.Share(*const_cast<ns_util::rvcCThreadMgrWrapper*>(
                static_cast<const ns_util::rvcCThreadMgrWrapper*>(in)));
        case enc_control::kIdrPicId:
            if (in == nullptr) return enc_core_error::kNullArgument;
            SetIdrPicId(*static_cast<const int32_t*>(in));
            return 0;
        case enc_control::kReconRequest:
            if (in == nullptr) return enc_core_error::kNullArgument;
            reconRequest_ = static_cast<const rvcEncReconRequest*>(in);
            return 0;
        case enc_control::kExportRecon:
            if (out == nullptr) return enc_core_error::kNullArgument;
            exportTarget_ = static_cast<rvcEncReconExport*>(out);
            return 0;
        case enc_control::kPictureInfo:
            if (out == nullptr) return enc_core_error::kNullArgument;
            if (!configured_) return enc_core_error::kNotConfigured;
            *static_cast<rvcEncPictureInfo*>(out) = info_;
            return 0;
        case enc_control::kStaticMbs:
            if (out == nullptr) return enc_core_error::kNullArgument;
            *static_cast<int32_t*>(out) = configured_ ? CountStaticMbs() : 0;
            return 0;
        case enc_control::kSliceCount:
            if (out == nullptr) return enc_core_error::kNullArgument;
            *static_cast<uint8_t*>(out) = static_cast<uint8_t>(lastSlices_);
            return 0;
        case enc_control::kErrorFlags:
            if (out == nullptr) return enc_core_error::kNullArgument;
            *static_cast<uint32_t*>(out) = errorFlags_;
            return 0;
        case enc_control::kLayerWords: {
            if (in == nullptr) return enc_core_error::kNullArgument;
            if (!configured_) return enc_core_error::kNotConfigured;
            const auto& words = *static_cast<const rvcEncLayerConfig*>(in);
            // The rate controller and adaptive quantisation are made at Configure.
            if (words.ratectrl_mode != layer_.ratectrl_mode || words.aq_mode != layer_.aq_mode)
                return enc_core_error::kBadConfig;
            const rvcEncLayerConfig kept = layer_;
            layer_ = words;
            layer_.width = kept.width;
            layer_.height = kept.height;
            layer_.skip_frames = kept.skip_frames;
            layer_.ratectrl_status = kept.ratectrl_status;
            if (layer_.ratectrl_mode == 0) layer_.fixqp = FixedQpWord(cfg_.qp);
            return 0;
        }
        default:
            return 0;
    }
}

ns_util::rvcResult rvcCEncoderCore::CodeFirstIdrPasses(const rvcCSliceHdrWriter& base, rvcIMbDecision* decision,
                                                       rvcCBsWriter* writer, rvcEncPicture* recon,
                                                       rvcEncPictureResult* result) {
    constexpr int32_t kPasses = 3;
    const std::vector<const rvcEncPicture*> none;
    const int64_t start = writer->BitPosition();  // after the parameter sets: a NAL unit boundary
    const int32_t startMarks = writer->MarkCount();
    // The last pass kept aside: its slice NAL units, reconstruction,
    // macroblock records, QP and slice layout.
    struct Saved {
        std::vector<std::vector<uint8_t>> units;
        rvcEncPicture recon;
        std::vector<rvcEncMbState> states;
        int32_t qp = 0, slices = 0;
        std::vector<int32_t> firstMbs;
    } saved;
    rvcEncPicture first;  // pass 0's reconstruction, the measure of the later passes
    auto rewind = [&] {
        while (writer->MarkCount() > startMarks) writer->RemoveMark(writer->Marks()[writer->MarkCount() - 1]);
        writer->RewindTo(start);
    };
    for (int32_t pass = 0;; ++pass) {
        if (ns_util::rvcResult r = EncodeSlices(rvcEncPictureType::Idr, base, none, decision, writer, recon, result))
            return r;
        if (writer->Overflowed()) return enc_core_error::kOverflow;
        const int64_t bits = writer->BitPosition() - start;
        bool acceptable = true;
        double score = 0;
        if (pass == 0) {
            first.CopyFrom(*recon);
        } else {
            // The pass against pass 0: the reconstruction at the configured
            // size (whole macroblocks compared, the whole area counted).
            ns_util::rvcVppPicDesc desc;
            desc.plane[0] = recon->y();
            desc.plane[1] = recon->u();
            desc.plane[2] = recon->v();
            desc.stride[0] = recon->stride_y();
            desc.stride[1] = desc.stride[2] = recon->stride_c();
            desc.width = desc.cropWidth = cfg_.width;
            desc.height = desc.cropHeight = cfg_.height;
            ns_util::rvcResult wrapped = 0;
            const ns_util::rvcCYuvPicBase picture(desc, &wrapped);
            if (wrapped != 0) return wrapped;
            ns_util::rvcVppPicDesc reference;
            reference.plane[0] = first.y();
            int32_t accept = 0;
            if (ns_util::rvcResult r = evaluation_->Evaluate(&picture, &reference, &accept, &score)) return r;
            acceptable = accept != 0;
        }
        if (!acceptable) {
            // Back to the last pass kept, exactly as it was coded.
            rewind();
            for (const std::vector<uint8_t>& unit : saved.units) {
                if (writer->PutBytesAligned(unit.data(), static_cast<uint32_t>(unit.size())) != 0)
                    return enc_core_error::kOverflow;
                writer->MarkPosition();
            }
            recon->CopyFrom(saved.recon);
            states_ = saved.states;
            pictureQp_ = saved.qp;
            result->slices = saved.slices;
            sliceFirstMbs_ = saved.firstMbs;
            break;
        }
        // The controller decides whether the picture is coded again (at
        // fixed QP: above its bit budget, one QP higher).
        const bool another =
            rc_->NeedsRecode(static_cast<int32_t>(std::min<int64_t>(bits, INT32_MAX)), acceptable ? 1 : 0, score) != 0;
        if (!another || pass == kPasses - 1) break;
        ns_base::BitstreamBuffer buffer;
        writer->GetBuffer(&buffer);
        saved.units.clear();
        int64_t from = start;
        for (int32_t m = startMarks; m < writer->MarkCount(); ++m) {
            const int64_t to = writer->Marks()[m];
            saved.units.emplace_back(buffer.data + from / 8, buffer.data + to / 8);
            from = to;
        }
        saved.recon.CopyFrom(*recon);
        saved.states = states_;
        saved.qp = pictureQp_;
        saved.slices = result->slices;
        saved.firstMbs = sliceFirstMbs_;
        rewind();
        rc_->PrepareRecode(score, 0);
        pictureQp_ = std::clamp<int32_t>(rc_->GetPictureQp(), 0, 51);
    }
    recon->qp = pictureQp_;
    return 0;
}

ns_util::rvcResult rvcCEncoderCore::UpdateSceneCounters(bool idr, int32_t tid, int32_t request) {
    rvcCScEncSrclist* const sources = ScSources();
    if (idr)
        *sources->frames_since_static() = 0;
    else if (!scAnalysed_ && *sources->static_counter() > 0)
        ++*sources->frames_since_static();
    if (!scAnalysed_) {
        // Pictures the analysis did not compare still count in its layers.
        scCurrent_ = rvcScenePicture{};
        scCurrent_.temporal_layer = static_cast<uint8_t>(tid);
        if (ns_util::rvcResult r =
                scScene_->SetPicture(&scLtr_, &scRegions_, static_cast<int8_t>(cfg_.temporal_layers), &scCurrent_))
            return r;
    }
    scCurrent_.type = idr ? 2 : 0;
    scCurrent_.ltr_mark = static_cast<uint8_t>(request);
    // The picture's screen-content count (its unchanged macroblocks).
    return scScene_->UpdateLtrCounters(collector_.stats().words[rvcEncStats::kScreenCount], 1, 1);
}

int32_t rvcCEncoderCore::CountStaticMbs() const {
    if (lastWeighted_) return 0;
    int32_t count = 0;
    for (int32_t n = 0; n < widthMbs_ * heightMbs_; ++n) {
        const rvcEncMbState& st = states_[static_cast<size_t>(n)];
        if (st.slice < 0 || st.kind == mbkind::kPSkip || rvcIsIntraKind(st.kind)) continue;
        if (st.cbp != 0) continue;
        if (st.refs[0] != 0 || st.refs[1] != 0 || st.refs[2] != 0 || st.refs[3] != 0) continue;
        bool moving = false;
        for (int32_t b : {0, 2, 8, 10}) moving |= st.mvs[b][0] != 0 || st.mvs[b][1] != 0;
        if (!moving) ++count;
    }
    return count;
}

ns_util::rvcResult rvcCEncoderCore::EncodeSlices(rvcEncPictureType type, const rvcCSliceHdrWriter& base,
                                                 const std::vector<const rvcEncPicture*>& list0,
                                                 rvcIMbDecision* decision, rvcCBsWriter* writer, rvcEncPicture* recon,
                                                 rvcEncPictureResult* result) {
    const bool idr = type == rvcEncPictureType::Idr;
    const int32_t sliceType = type == rvcEncPictureType::P ? 0 : 2;
    const rvcCPpsWriter* pps = nullptr;
    int32_t ppsId = 0;
    if (ns_util::rvcResult r = ChoosePpsVariant(&pps, &ppsId)) return r;
    lastWeighted_ = pps->weighted_pred_flag != 0;

    std::fill(states_.begin(), states_.end(), rvcEncMbState{});
    codingRecon_ = recon;
    codingRefs_ = list0;
    // The sources of list 0 (ordered like it by OrderSourceList0).
    codingRefSources_.clear();
    for (size_t k = 0; k < list0.size(); ++k) {
        const rvcEncSourceRecord* ref =
            static_cast<int32_t>(k) < srcList_->list0_length() ? srcList_->list0(static_cast<int32_t>(k)) : nullptr;
        codingRefSources_.push_back(ref != nullptr ? ref->picture.get() : nullptr);
    }
    // The decision searches reference 0 as the weights make it.
    if (codingWeighted_)
        for (size_t k = 0; k < codingRefs_.size() && k < weightedRefs_.size(); ++k)
            if (weightedRefs_[k]) codingRefs_[k] = weightedRefs_[k].get();
    const rvcEncPredWeights* weights = codingWeighted_ ? &codingWeights_ : nullptr;
    codingT8_ = pps->transform_8x8_mode_flag;
    // The picture's PPS says the entropy coding (a CABAC configuration has
    // CAVLC variants too, for the combinations without a CABAC one).
    for (auto& slice : slices_)
        if (ns_util::rvcResult r = slice->slice_data().SelectEntropyCoder(pps->entropy_coding_mode_flag,
                                                                          pps->pic_scaling_matrix_present_flag))
            return r;
    BindSliceAnalysis(sliceType);
    if (cfg_.slice_max_bytes > 0) return CodeSizedSlices(type, base, list0, pps, ppsId, decision, writer, recon, result);
    const int32_t mbCount = widthMbs_ * heightMbs_;
    sliceFirstMbs_.clear();
    if (!callerStarts_.empty()) {
        sliceFirstMbs_ = callerStarts_;
        result->slices = static_cast<int32_t>(sliceFirstMbs_.size());
    } else {
        ns_util::rvcCPairList ranges;
        int32_t count = sliceCount_;
        ranges.SplitEven(1, heightMbs_, &count, sliceType == 2 && cfg_.intra_split ? 0 : base.frame_num);
        result->slices = count;
        for (int32_t s = 0; s < count; ++s) {
            const int32_t firstMb = static_cast<int32_t>(ranges.pairs()[static_cast<size_t>(s)].first) * widthMbs_;
            const int32_t endMb =
                (static_cast<int32_t>(ranges.pairs()[static_cast<size_t>(s)].second) + 1) * widthMbs_;
            if (endMb > firstMb) sliceFirstMbs_.push_back(firstMb);  // an empty range writes nothing
        }
    }
    // One job per slice; more slices than jobs go to the jobs in runs of
    // about equal macroblock counts, each job coding its run in order.
    const int32_t sliceTotal = static_cast<int32_t>(sliceFirstMbs_.size());
    const int32_t groups = std::min(sliceTotal, kMaxSlices);
    int32_t jobCount = 0;
    for (int32_t s = 0; s < sliceTotal;) {
        const int32_t group = static_cast<int32_t>(int64_t(sliceFirstMbs_[static_cast<size_t>(s)]) * groups / mbCount);
        int32_t e = s + 1;
        while (sliceTotal > kMaxSlices && e < sliceTotal &&
               int64_t(sliceFirstMbs_[static_cast<size_t>(e)]) * groups / mbCount == group)
            ++e;
        const int32_t firstMb = sliceFirstMbs_[static_cast<size_t>(s)];
        const int32_t endMb = e < sliceTotal ? sliceFirstMbs_[static_cast<size_t>(e)] : mbCount;
        rvcCEncSlice& job = Slice(jobCount);
        rvcCEncSlice::Range range;
        range.index = s;
        range.firstMb = firstMb;
        range.endMb = endMb;
        range.firstSlice = s;
        range.endSlice = e;
        job.SetRange(range);
        s = e;
        job.SetDecision(decision);
        job.ClearResult();
        job.header() = base;
        rvcCSliceHdrWriter& h = job.header();
        h.sps = sps_.get();
        h.pps = pps;
        h.first_mb_in_slice = firstMb;
        h.slice_type = sliceType;
        h.pic_parameter_set_id = ppsId;
        if (sliceType != 0) {
            h.num_ref_idx_active_override_flag = 0;
            h.num_ref_idx_l0_active_minus1 = 0;
            h.ref_pic_list_modification_flag_l0 = 0;
        }
        h.SetHeader(base.nal_ref_idc, idr ? 5 : 1);
        h.slice_qp_delta = pictureQp_ - 26 - pps->pic_init_qp_minus26;
        h.cabac_init_idc = cfg_.cabac_init_idc;
        h.disable_deblocking_filter_idc = cfg_.disable_deblocking;
        h.slice_alpha_c0_offset_div2 = cfg_.alpha_offset_div2;
        h.slice_beta_offset_div2 = cfg_.beta_offset_div2;
        if (ns_util::rvcResult r = job.slice_data().SetCheckedRefPictures(CurrentSource(), recon, list0, sliceType,
                                                                          pps->transform_8x8_mode_flag, weights))
            return r;
        ++jobCount;
    }

    codedJobs_ = jobCount;
    ns_util::rvcCThreadMgr* pool = threads_.manager();
    const bool inlineJobs = jobCount < 2 || cfg_.threads < 2 || pool == nullptr;
    // Jobs coded one after another filter the picture after them, as a whole
    // (the same samples, without the interleaving).
    if (inlineJobs) jobStrengths_ = false;
    // The filter's geometry and slice settings, read by the jobs' strengths.
    if (jobStrengths_) {
        PrepareDeblock(recon, sliceFirstMbs_);
        for (int32_t r = 0; r < heightMbs_; ++r) rowCoded_[static_cast<size_t>(r)].store(0);
        rowsFiltered_.store(0);
        filterToken_.store(false);
        filterRecon_ = recon;
    }
    ns_util::rvcCPairList layout;
    {
        for (int32_t j = 0; j < jobCount; ++j)
            layout.SetPair(static_cast<uint32_t>(Slice(j).range().firstMb),
                           static_cast<uint32_t>(Slice(j).range().endMb - 1), static_cast<uint32_t>(j));
        if (ns_util::rvcResult r = rc_->SetSliceCount(jobCount)) return r;
        if (ns_util::rvcResult r = rc_->SetSliceLayout(jobCount, &layout)) return r;
    }
    if (cfg_.wavefront) {
        for (auto& slice : slices_)
            if (ns_util::rvcResult r = slice->slice_data().SetCheckedRefPictures(
                    CurrentSource(), recon, list0, sliceType, pps->transform_8x8_mode_flag, weights))
                return r;
        rowRecon_ = recon;
        if (rowDeblock_) PrepareDeblock(recon, sliceFirstMbs_);
        // The filter behind the rows: the writer's or the workers'.
        rvcEncRowFilter filter;
        if (rowDeblock_) {
            filter.fillRecords = [this](int32_t first, int32_t end, int32_t keepEnd, int32_t keepQp) {
                FillDeblockRecords(first, end, keepEnd, keepQp);
            };
            filter.filterRow = [this](int32_t row) { return DeblockRow(rowRecon_, row); };
        }
        for (int32_t j = 0; j < jobCount; ++j) {
            rvcCEncSlice& job = Slice(j);
            if (ns_util::rvcResult r = job.PrepareThreads(cfg_, threads_.manager())) return r;
            job.SetReferencePictures(CurrentSource(), recon, list0, sliceType, pps->transform_8x8_mode_flag, weights);
            job.SetRowFilter(filter);
            const ns_util::rvcResult r = job.EncodeWavefrontSlice(writer);
            errorFlags_ |= job.error_flags();
            if (r != 0) return r;
        }
        return 0;
    }
    // The filter behind the jobs hears of every row run a job finished.
    for (int32_t j = 0; j < jobCount; ++j) {
        rvcCEncSlice& job = Slice(j);
        if (jobStrengths_) {
            const int32_t jobFirstMb = job.range().firstMb;
            job.SetRowSink([this, jobFirstMb](int32_t first, int32_t end) { RowRunCoded(jobFirstMb, first, end); });
        } else {
            job.SetRowSink(nullptr);
        }
    }
    if (jobCount > job_record_count())
        if (ns_util::rvcResult r = EnsureJobs(jobCount)) return r;
    if (inlineJobs) {
        // Inline, straight into the caller's writer.
        for (int32_t j = 0; j < jobCount; ++j) {
            rvcCEncSlice& job = Slice(j);
            job.SetWriter(writer);
            rvcEncSliceJobRecord* record = TakeFreeJob();
            if (record == nullptr) return enc_core_error::kNullArgument;
            record->sliceIndex = static_cast<uint32_t>(job.range().index);
            record->writer = writer;
            record->slice = &job;
            const ns_util::rvcResult r = Run(record);
            errorFlags_ |= job.error_flags();
            if (r != 0) return r;
        }
        return 0;
    }
    // Each slice into its own writer on the pool, then appended in order. A
    // slice may take as many bytes as the caller has left (so that every
    // picture that fits inline fits here too), bounded by a worst case per macroblock.
    ns_base::BitstreamBuffer whole;
    writer->GetBuffer(&whole);
    const int64_t left = static_cast<int64_t>(whole.size) - writer->BytesWritten();
    for (int32_t j = 0; j < jobCount; ++j) {
        rvcCEncSlice& job = Slice(j);
        const int64_t cap = std::min<int64_t>(std::max<int64_t>(left, 0),
                                              int64_t(job.range().endMb - job.range().firstMb) * 2048 + 4096);
        job.AttachOwnWriter(cap);
    }
    ns_util::rvcResult first = 0;
    int32_t started = 0;
    for (; started < jobCount; ++started) {
        rvcEncSliceJobRecord* record = TakeFreeJob();
        if (record == nullptr) {
            first = enc_core_error::kNullArgument;
            break;
        }
        rvcCEncSlice& job = Slice(started);
        record->sliceIndex = static_cast<uint32_t>(job.range().index);
        record->writer = job.writer();
        record->slice = &job;
        if ((first = pool->Run(this, record)) != 0) {
            record->busy.store(0);
            break;
        }
    }
    const ns_util::rvcResult waited = pool->WaitAll(-1);
    const ns_util::rvcResult taken = pool->TakeResult();
    if (first == 0) first = waited;
    // The first failing slice in slice order, whichever worker ran it (the
    // pool keeps only each worker's last result).
    for (int32_t j = 0; j < started; ++j) {
        errorFlags_ |= Slice(j).error_flags();
        if (first == 0) first = Slice(j).result();
    }
    if (first == 0) first = taken;
    if (first != 0) return first;
    for (int32_t j = 0; j < jobCount; ++j) {
        // The job's slices, one NAL unit each (its writer's marks).
        const rvcCEncSlice& job = Slice(j);
        uint32_t from = 0;
        for (int32_t m = 0; m < job.own_writer().MarkCount(); ++m) {
            const uint32_t to = job.own_writer().Marks()[m] / 8;
            if (writer->PutBytesAligned(job.own_bytes() + from, to - from) != 0) return enc_core_error::kOverflow;
            writer->MarkPosition();
            from = to;
        }
    }
    return 0;
}

ns_util::rvcResult rvcCEncoderCore::CodeSizedSlices(rvcEncPictureType type, const rvcCSliceHdrWriter& base,
                                                    const std::vector<const rvcEncPicture*>& list0,
                                                    const rvcCPpsWriter* pps, int32_t ppsId, rvcIMbDecision* decision,
                                                    rvcCBsWriter* writer, rvcEncPicture* recon,
                                                    rvcEncPictureResult* result) {
    const int32_t sliceType = type == rvcEncPictureType::P ? 0 : 2;
    const int32_t mbCount = widthMbs_ * heightMbs_;
    const int64_t limitBits = int64_t(cfg_.slice_max_bytes) * 8;
    rvcCEncSliceData& data = Slice(0).slice_data();
    rvcCMbEncoder& mb = *data.mb_encoder();
    if (ns_util::rvcResult r =
            data.SetCheckedRefPictures(CurrentSource(), recon, list0, sliceType, pps->transform_8x8_mode_flag,
                                       codingWeighted_ ? &codingWeights_ : nullptr))
        return r;
    // The rate controller sees one slice over the picture, started again at every cut.
    ns_util::rvcCPairList layout;
    layout.SetPair(0, static_cast<uint32_t>(mbCount - 1), 0);
    if (rc_) {
        if (ns_util::rvcResult r = rc_->SetSliceCount(1)) return r;
        if (ns_util::rvcResult r = rc_->SetSliceLayout(1, &layout)) return r;
    }
    sliceFirstMbs_.clear();
    int32_t addr = 0;
    for (int32_t s = 0; addr < mbCount; ++s) {
        sliceFirstMbs_.push_back(addr);
        rvcCSliceHdrWriter h = base;
        h.SetHeader(base.nal_ref_idc, type == rvcEncPictureType::Idr ? 5 : 1);
        h.sps = sps_.get();
        h.pps = pps;
        h.first_mb_in_slice = addr;
        h.slice_type = sliceType;
        h.pic_parameter_set_id = ppsId;
        if (sliceType != 0) {
            h.num_ref_idx_active_override_flag = 0;
            h.num_ref_idx_l0_active_minus1 = 0;
            h.ref_pic_list_modification_flag_l0 = 0;
        }
        h.slice_qp_delta = pictureQp_ - 26 - pps->pic_init_qp_minus26;
        h.cabac_init_idc = cfg_.cabac_init_idc;
        h.disable_deblocking_filter_idc = cfg_.disable_deblocking;
        h.slice_alpha_c0_offset_div2 = cfg_.alpha_offset_div2;
        h.slice_beta_offset_div2 = cfg_.beta_offset_div2;
        const int64_t start = writer->BitPosition();
        if (ns_util::rvcResult r = WriteHeaderByte(writer, h.nal_ref_idc, h.nal_unit_type)) return r;
        if (ns_util::rvcResult r = h.Process(writer)) return r;
        if (ns_util::rvcResult r = data.StartSlice(decision, s, addr, writer)) return r;
        if (rc_)
            if (ns_util::rvcResult r = rc_->StartSlice(0, 0, addr, mbCount - 1, writer)) return r;
        for (const int32_t first = addr; addr < mbCount; ++addr) {
            const int64_t before = writer->BitPosition();
            const rvcCMbEncoder::State kept = mb.SaveState();
            if (ns_util::rvcResult r = data.EncodeMb(0, addr, sliceType, writer)) {
                errorFlags_ |= writer->Overflowed() ? enc_slice_error::kOverflow : enc_slice_error::kMacroblock;
                return r;
            }
            // The slice as it would end here: the pending skip run and the
            // stop bit (CAVLC) or the engine's flush (CABAC), to the byte.
            const int64_t end = writer->BitPosition() + mb.PendingEndBits(writer->BitPosition());
            const int64_t bits = end - start;
            // The slice's first macroblock always stays, whatever its size:
            // cutting it would restart the next slice at the same macroblock.
            if (bits > limitBits && addr > first) {
                writer->RewindTo(before);
                mb.RestoreState(kept);
                break;
            }
        }
        mb.EndSlice();
        mb.EndNalUnit(writer);
        if (rc_) rc_->EndSlice(0, 0, writer);
        if (writer->Overflowed()) {
            errorFlags_ |= enc_slice_error::kOverflow;
            return enc_core_error::kOverflow;
        }
    }
    result->slices = static_cast<int32_t>(sliceFirstMbs_.size());
    return 0;
}


rvcMbDecisionSlice rvcCEncoderCore::DecisionSlice(int32_t slot, int32_t sliceType, int32_t firstMb) const {
    rvcMbDecisionSlice s;
    s.slot = slot;
    s.sliceType = sliceType;
    s.firstMb = firstMb;
    s.sliceQp = pictureQp_;
    s.widthMbs = widthMbs_;
    s.heightMbs = heightMbs_;
    s.transform8x8 = codingT8_;
    s.source = CurrentSource();
    s.recon = codingRecon_;
    s.refs = &codingRefs_;
    s.states = states_.data();
    s.encoder = Slice(slot).slice_data().mb_encoder();
    s.refSources = &codingRefSources_;
    s.pictureType = sliceType == 0 ? codingPictureType_ : 0;
    s.temporalId = codingTemporalId_;
    s.hints = hintsInUse_ ? &hints_ : nullptr;
    if (cfg_.screen_content) {
        s.textClass = scPlanes_[0].data();
        s.textMeasureA = scPlanes_[1].data();
        s.textMeasureB = scPlanes_[2].data();
        s.textAllowed = cfg_.sc_level >= 1 ? 1 : 0;
    }
    return s;
}

ns_util::rvcResult rvcCEncoderCore::RunAdaptiveQuant(int32_t aqType, int32_t tid, bool hinted) {
    // The P pictures below the top temporal layer are measured against the
    // previous source picture; the others use the picture's current
    // statistics (intra pictures': against the previous source picture).
    const rvcPicStatsData* record = currentStats_;
    const bool belowTop = aqType == 0 && tid < cfg_.temporal_layers - 1;
    if (belowTop) {
        const rvcEncPicture* previous = LastSource();
        if (previous == nullptr) return enc_core_error::kNoSourcePicture;
        if (ns_util::rvcResult r = MeasureAgainstPrevious(*previous)) return r;
        record = aqPicStats_->record();
    }
    const int32_t qp = std::clamp<int32_t>(rc_->GetPictureQp(), 0, 51);
    if (ns_util::rvcResult r = aq_->Process(layer_.aq_mode, layer_.picture_wp_flag, record, aqType, qp)) return r;
    // The picture's average level moves the picture (and slice) QP.
    rc_->SetQpOffset(aq_->average_level());
    pictureQp_ = std::clamp<int32_t>(rc_->GetPictureQp(), 0, 51);
    aqShift_ = 0;
    if (!RateControlled() && !hinted) {
        // At fixed QP an open macroblock starts from the controller's
        // macroblock QP, not from the picture QP the average level moved
        // (wavefront rows, which do not ask the controller, start there too).
        uint8_t mbQp = 0;
        if (ns_util::rvcResult r = rc_->GetMbQp(0, 0, &mbQp, nullptr)) return r;
        aqShift_ = pictureQp_ - int32_t{mbQp};
    }
    return 0;
}

int32_t rvcEncClampMbQp(int32_t qp, int32_t sliceQp, int32_t minQp, int32_t maxQp) {
    const int32_t lower = std::max({0, sliceQp - 26, minQp});
    const int32_t upper = std::min({51, sliceQp + 25, maxQp});
    return std::min(std::max(qp, lower), upper);
}

void rvcCEncoderCore::FillDeblockRecords(int32_t first, int32_t end, int32_t keepEnd, int32_t keepQp) {
    for (int32_t n = first; n < end; ++n) {
        const rvcEncMbState& st = states_[static_cast<size_t>(n)];
        const size_t i = static_cast<size_t>(n);
        sliceIds_[i] = static_cast<uint32_t>(st.slice + 1);
        kinds_[i] = st.kind;
        // I_PCM samples are filtered as if coded at QP 0.
        // So are the screen content's exact macroblocks (text, copies) at its levels.
        const int32_t qp = n < keepEnd ? keepQp : st.qp;
        qps_[i] = st.kind == mbkind::kIPcm || st.zeroQp ? 0 : static_cast<uint8_t>(qp);
        qpcs_[i] = static_cast<uint8_t>(rvcChromaQp(qps_[i]));
        std::copy(std::begin(st.nz), std::end(st.nz), nz_.begin() + 24 * i);
        if (st.t8)  // an 8x8 block's four counts stand for the whole block
            for (int32_t q = 0; q < 4; ++q) {
                const int32_t r0 = 8 * (q / 2) + 2 * (q % 2);
                const uint8_t sum = static_cast<uint8_t>(st.nz[r0] + st.nz[r0 + 1] + st.nz[r0 + 4] + st.nz[r0 + 5]);
                for (int32_t r : {r0, r0 + 1, r0 + 4, r0 + 5}) nz_[24 * i + size_t(r)] = sum;
            }
        std::copy(&st.nzC[0][0], &st.nzC[0][0] + 8, nz_.begin() + 24 * i + 16);
        for (int32_t b = 0; b < 16; ++b) mvs_[16 * i + b] = rvcMv{st.mvs[b][0], st.mvs[b][1]};
        for (int32_t q = 0; q < 4; ++q) refIdx_[4 * i + q] = rvcIsIntraKind(st.kind) ? int8_t{-1} : st.refs[q];
    }
}

void rvcCEncoderCore::PrepareDeblock(const rvcEncPicture* recon, const std::vector<int32_t>& sliceFirstMbs) {
    const int32_t mbCount = widthMbs_ * heightMbs_;
    deblock_->SetGeometry(recon->stride_y(), recon->stride_c(), widthMbs_);
    for (size_t s = 0; s < sliceFirstMbs.size(); ++s) {
        const int32_t first = sliceFirstMbs[s];
        const int32_t end = s + 1 < sliceFirstMbs.size() ? sliceFirstMbs[s + 1] : mbCount;
        deblock_->SetSliceParams(first, end - first, cfg_.disable_deblocking, cfg_.alpha_offset_div2,
                                 cfg_.beta_offset_div2);
    }
}

void rvcCEncoderCore::CalcStrengths(int32_t first, int32_t end) {
    rvcMbInfoArrays arrays;
    arrays.sliceIds = sliceIds_.data();
    arrays.mbKinds = kinds_.data();
    arrays.qps = qps_.data();
    arrays.chromaQps = qpcs_.data();
    arrays.nzCounts = reinterpret_cast<uint8_t(*)[24]>(nz_.data());
    arrays.mvs = reinterpret_cast<rvcMv(*)[16]>(mvs_.data());
    arrays.refIdx = reinterpret_cast<int8_t(*)[4]>(refIdx_.data());
    for (int32_t n = first; n < end; ++n) {
        rvcMbCursor c;
        rvcSeekMbCursor(&c, arrays, static_cast<uint32_t>(n));
        deblock_->CalcMbStrength(&c, n, states_[static_cast<size_t>(n)].t8, n % widthMbs_ > 0, n / widthMbs_ > 0);
    }
}

ns_util::rvcResult rvcCEncoderCore::Deblock(rvcEncPicture* recon, const std::vector<int32_t>& sliceFirstMbs) {
    const int32_t mbCount = widthMbs_ * heightMbs_;
    FillDeblockRecords(0, mbCount);
    PrepareDeblock(recon, sliceFirstMbs);
    CalcStrengths(0, mbCount);
    return deblock_->FilterRows(recon->y(), recon->u(), recon->v(), qps_.data(), qpcs_.data(), kinds_.data(),
                                heightMbs_);
}

void rvcCEncoderCore::RowRunCoded(int32_t jobFirstMb, int32_t first, int32_t end) {
    FillDeblockRecords(first, end);
    // The job's own neighbours: every macroblock from its second row's run on
    // (the picture's first job has no neighbour outside itself).
    const int32_t own = jobFirstMb == 0 ? 0 : jobFirstMb + widthMbs_;
    if (end > own) CalcStrengths(std::max(first, own), end);
    rowCoded_[static_cast<size_t>(first / widthMbs_)].fetch_add(end - first);
    FilterReadyRows();
}

bool rvcCEncoderCore::RowReady(int32_t row) const {
    return rowCoded_[static_cast<size_t>(row)].load() == widthMbs_ &&
           (row + 1 == heightMbs_ || rowCoded_[static_cast<size_t>(row + 1)].load() == widthMbs_);
}

void rvcCEncoderCore::FilterReadyRows() {
    // A job that finds the token taken leaves the rows to its holder, who
    // looks again after putting the token back (so a row made ready
    // meanwhile is not left behind).
    for (;;) {
        if (filterToken_.exchange(true)) return;
        int32_t row = rowsFiltered_.load();
        for (; row < heightMbs_ && RowReady(row); ++row) {
            FilterJobRow(row);
            rowsFiltered_.store(row + 1);
        }
        filterToken_.store(false);
        if (row >= heightMbs_ || !RowReady(row)) return;
    }
}

void rvcCEncoderCore::FilterJobRow(int32_t row) {
    const int32_t first = row * widthMbs_, end = first + widthMbs_;
    // The strengths of the row's macroblocks whose neighbours were in another job.
    for (int32_t j = 0; j < codedJobs_; ++j) {
        const rvcCEncSlice::Range& job = Slice(j).range();
        if (job.firstMb == 0) continue;
        const int32_t a = std::max(first, job.firstMb);
        const int32_t b = std::min({end, job.firstMb + widthMbs_, job.endMb});
        if (a < b) CalcStrengths(a, b);
    }
    rvcEncPicture* const recon = filterRecon_;
    deblock_->FilterRow(recon->y() + 16 * int64_t(row) * recon->stride_y(),
                        recon->u() + 8 * int64_t(row) * recon->stride_c(),
                        recon->v() + 8 * int64_t(row) * recon->stride_c(), qps_.data() + first,
                        qpcs_.data() + first, kinds_.data() + first, first);
}

ns_util::rvcResult rvcCEncoderCore::DeblockAfterJobs(rvcEncPicture* recon) {
    // Every job has ended: the rows left are coded, and nobody holds the token.
    filterRecon_ = recon;
    for (int32_t row = rowsFiltered_.load(); row < heightMbs_; ++row) FilterJobRow(row);
    rowsFiltered_.store(heightMbs_);
    return 0;
}

ns_util::rvcResult rvcCEncoderCore::DeblockRow(rvcEncPicture* recon, int32_t row) {
    const int32_t first = row * widthMbs_;
    CalcStrengths(first, first + widthMbs_);
    return deblock_->FilterRow(recon->y() + 16 * int64_t(row) * recon->stride_y(),
                               recon->u() + 8 * int64_t(row) * recon->stride_c(),
                               recon->v() + 8 * int64_t(row) * recon->stride_c(), qps_.data() + first,
                               qpcs_.data() + first, kinds_.data() + first, first);
}

ns_util::rvcResult rvcCEncoderCore::PrepareHints(rvcIMbDecision* decision, bool follow) {
    hintsInUse_ = false;
    rvcTrcHintMapper* m = hintMapper_;
    const size_t count = static_cast<size_t>(widthMbs_) * static_cast<size_t>(heightMbs_);
    // The hints reach the decision only from a decoded picture with hint
    // entries, through a mapper sized for the core's grid; a level-1
    // decision has nothing to follow otherwise.
    const rvcTrcPicInfo* src = m != nullptr ? m->source : nullptr;
    const bool mappable = src != nullptr && src->entries != nullptr && src->entryCount != 0 &&
                          src->entryCount >= static_cast<uint32_t>(src->widthMbs) * src->heightMbs &&
                          m->ownHints != nullptr && m->motion != nullptr &&
                          m->widthMbs == widthMbs_ && m->heightMbs == heightMbs_ && m->mbCount >= count &&
                          m->capacity >= m->mbCount;
    if (!mappable || !follow) {
        // Nothing is mapped, and the decision decides at its own levels again.
        if (hintLevelsSet_ && decision != nullptr)
            if (ns_util::rvcResult r = decision->SetLevels(0, 0)) return r;
        hintLevelsSet_ = false;
        return 0;
    }
    static constexpr int32_t kModeLevels[3] = {1, 2, 4};
    const int32_t mode = m->ChooseMode();
    if (mode < 0 || mode > 2) return enc_core_error::kBadHintMode;
    if (decision != nullptr) {
        if (ns_util::rvcResult r = decision->SetLevels(kModeLevels[mode], kModeLevels[mode])) return r;
        hintLevelsSet_ = true;
    }
    m->MapHints();
    if (m->hints == nullptr) return 0;
    hints_.resize(count);
    for (size_t n = 0; n < count; ++n) {
        const rvcTrcHintEntry& e = m->hints[n];
        rvcMbHint& h = hints_[n];
        h = rvcMbHint{};
        h.kind = e.kind;
        h.i16Mode = e.i16Mode;
        h.chromaMode = e.chromaMode;
        for (int32_t b = 0; b < 16; ++b) {
            h.intraModes[b] = static_cast<uint8_t>(e.intraModes[b] < 0 ? 2 : e.intraModes[b]);
            h.mvs[b][0] = e.mvs[b][0];
            h.mvs[b][1] = e.mvs[b][1];
        }
        h.refIdx = static_cast<int8_t>(e.refIdx[0]);
        if (m->motion != nullptr) {
            const rvcTrcHintMotion& r = m->motion[n];
            h.hasMotion = 1;
            h.motion.costBits = r.costBits;
            h.motion.intraBits = r.intraBits;
            h.motion.candidateKinds = r.candidateKinds;
            h.motion.refineBits = r.refineBits;
            h.motion.integerBits = r.integerBits;
            h.motion.integerBits2 = r.integerBits2;
            h.motion.mv16x16[0] = r.mv16x16[0];
            h.motion.mv16x16[1] = r.mv16x16[1];
            std::copy(std::begin(r.extraCount), std::end(r.extraCount), std::begin(h.motion.extraCount));
            std::copy(&r.extra[0][0][0], &r.extra[0][0][0] + 32, &h.motion.extra[0][0][0]);
            h.motion.skipTest = r.skipTest;
        }
    }
    hintsInUse_ = true;
    return 0;
}

ns_util::rvcResult rvcCEncoderCore::DecideWeights(const std::vector<const rvcEncPicture*>& list0, int32_t tid,
                                                  rvcCSliceHdrWriter* base, const rvcEncControlRecord* control) {
    codingWeighted_ = false;
    layer_.picture_wp_flag = 0;
    if (list0.empty() || prevLumaSum_ == 0) return 0;
    // Only a PPS with weighted_pred_flag carries the table.
    const int32_t ppsId = rvcEncChoosePpsVariant(cfg_, 1);
    bool canWeight = false;
    for (int32_t k = 0; k < ppsCount_; ++k)
        if (pps_[k]->pic_parameter_set_id == ppsId) canWeight = pps_[k]->weighted_pred_flag != 0;
    if (!canWeight) return 0;
    rvcWpPicture current;
    current.luma = CurrentSource()->y();
    current.stride = CurrentSource()->stride_y();
    current.width = cfg_.width;
    current.height = cfg_.height;
    rvcWpPicture previous;
    previous.luma_sum = prevLumaSum_;
    if (ns_util::rvcResult r =
            wp_->Detect(layer_.wp, &wpTable_, &current, &previous, nullptr, 0, BackgroundPercentage()))
        return r;
    const auto& t = wpTable_.w;
    if (wp_->decision() == 0 || t[rvcPredWeightTable::kLumaFlag] == 0) {
        wp_->Reset();
        return 0;
    }
    const int32_t w = t[rvcPredWeightTable::kLumaWeight];
    const int32_t logWD = t[rvcPredWeightTable::kLumaDenom];
    const int32_t offset = t[rvcPredWeightTable::kLumaOffset];
    // Reference 0 as the weights make it (whole samples, borders included).
    const rvcEncPicture& ref = *list0[0];
    weightedRefs_.resize(1);
    if (!weightedRefs_[0]) weightedRefs_[0] = std::make_unique<rvcEncPicture>();
    rvcEncPicture* const copy = weightedRefs_[0].get();
    if (copy->width() != ref.width() || copy->height() != ref.height())
        if (ns_util::rvcResult r = copy->Allocate(ref.width(), ref.height())) return r;
    copy->CopyFrom(ref);
    rvcWeightBlockC(copy->y(), copy->stride_y(), copy->y(), copy->stride_y(),
                    ref.width(), ref.height(), logWD, w, offset);
    copy->PadBorders();
    // Kept when it predicts the picture clearly better than the plain
    // reference, or when a control record's decision says so.
    // The picture against reference 0's source as the weights make it.
    if (ns_util::rvcResult r = MeasureWeightedSource(tid, w, logWD, offset)) return r;
    bool keep;
    if (control != nullptr && control->disable == 0 && control->decision != nullptr)
        keep = control->decision->forced_wp_decision != 0;
    else
        keep = 32 * int64_t{wpPicStats_->total()} < 30 * int64_t{picStats_->total()};
    if (!keep) {
        wp_->Reset();
        return 0;
    }
    codingWeighted_ = true;
    layer_.picture_wp_flag = 1;
    ClearBackgroundMap();
    // The rest of the picture's analysis reads the statistics against the
    // weighted reference.
    currentStats_ = wpPicStats_->record();
    currentTotal_ = wpPicStats_->total();
    codingWeights_ = rvcEncPredWeights{};
    codingWeights_.logWD = logWD;
    codingWeights_.flag[0] = 1;
    codingWeights_.weight[0] = static_cast<int16_t>(w);
    codingWeights_.offset[0] = static_cast<int16_t>(offset);
    base->luma_log2_weight_denom = logWD;
    base->chroma_log2_weight_denom = t[rvcPredWeightTable::kChromaDenom];
    base->luma_weight_l0_flag = {};
    base->chroma_weight_l0_flag = {};
    base->luma_weight_l0_flag[0] = 1;
    base->luma_weight_l0[0] = w;
    base->luma_offset_l0[0] = offset;
    return 0;
}

}  // namespace ns_avc
