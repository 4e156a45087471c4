#include "codec/avc/enc_wrapper/encode_session.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <iterator>
#include <new>

#include "codec/avc/decoder/decoder_core.h"
#include "codec/avc/enc_wrapper/enc_nal_pack.h"
#include "codec/avc/enc_wrapper/enc_picture_input.h"
#include "codec/avc/enc_wrapper/enc_repack.h"
#include "codec/base/enc_bitstream.h"
#include "codec/enc_core/enc_core_factory.h"
#include "codec/enc_core/enc_core_result.h"

namespace ns_codec {

using ns_util::rvcEncAccessUnit;
using ns_util::rvcResult;
using ns_util::rvcVppPicDesc;

namespace {

std::unique_ptr<ns_avc::rvcIMbDecision> MakeModeDecision(const ns_avc::rvcModeDecisionConfig& config,
                                                         uint32_t cpu_word) {
    auto set = std::unique_ptr<ns_avc::rvcCModeDecisionSet>(new (std::nothrow) ns_avc::rvcCModeDecisionSet(cpu_word));
    if (!set) return nullptr;
    try {
        if (ns_util::rvcFailed(set->Configure(config))) return nullptr;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    return set;
}

std::atomic<rvcMbDecisionMaker> g_decision_maker{&MakeModeDecision};

// The stream part of two core configurations (every word before the rate
// controller's, all 32-bit integers) is equal.
bool SameStream(const ns_avc::rvcEncStreamConfig& a, const ns_avc::rvcEncStreamConfig& b) {
    static_assert(offsetof(ns_avc::rvcEncStreamConfig, layer) % sizeof(int32_t) == 0);
    return std::memcmp(&a, &b, offsetof(ns_avc::rvcEncStreamConfig, layer)) == 0;
}

bool SameRateWords(const ns_avc::rvcEncLayerConfig& a, const ns_avc::rvcEncLayerConfig& b) {
    return a.frame_rate == b.frame_rate && a.temporal_layer_num == b.temporal_layer_num &&
           std::equal(std::begin(a.layer_frame_rate), std::end(a.layer_frame_rate), std::begin(b.layer_frame_rate)) &&
           a.bitrate == b.bitrate && a.fixqp == b.fixqp && a.min_qp_offset == b.min_qp_offset &&
           a.max_qp_offset == b.max_qp_offset && a.intra_qp_offset == b.intra_qp_offset &&
           a.max_frame_rate == b.max_frame_rate && a.intra_budget_frames == b.intra_budget_frames &&
           a.max_qp_override == b.max_qp_override && a.min_qp_override == b.min_qp_override &&
           a.ratectrl_flags == b.ratectrl_flags && a.ratectrl_mode == b.ratectrl_mode && a.aq_mode == b.aq_mode;
}

bool SameDecision(const ns_avc::rvcModeDecisionConfig& a, const ns_avc::rvcModeDecisionConfig& b) {
    return a.decisionLevel == b.decisionLevel && a.motionLevel == b.motionLevel && a.MD_adaptive == b.MD_adaptive &&
           a.cabac == b.cabac && a.MD_quality_enhance == b.MD_quality_enhance && a.searchRange == b.searchRange &&
           a.allowIntra8x8 == b.allowIntra8x8 && a.allowInter8x8 == b.allowInter8x8 &&
           a.backgroundSkip == b.backgroundSkip && a.backgroundQpGuard == b.backgroundQpGuard &&
           a.screenContent == b.screenContent && a.matchTolerance == b.matchTolerance &&
           a.copyGridStep == b.copyGridStep && a.MD_non_standard == b.MD_non_standard;
}

}  // namespace

void rvcSetMbDecisionMaker(rvcMbDecisionMaker maker) {
    g_decision_maker.store(maker != nullptr ? maker : &MakeModeDecision);
}

ns_avc::rvcModeDecisionConfig rvcDecisionConfigOf(const rvcEncLayerTools& t, int32_t transform8x8) {
    ns_avc::rvcModeDecisionConfig c;
    c.decisionLevel = std::clamp(t.md, 2, 5);
    c.motionLevel = std::clamp(t.me, 1, 5);
    c.MD_adaptive = t.md_adaptive != 0 ? 1 : 0;
    c.cabac = t.entropy == 0 ? 1 : 0;
    c.MD_quality_enhance = t.md_quality_enhance != 0 ? 1 : 0;
    c.allowIntra8x8 = c.allowInter8x8 = transform8x8 != 0 ? 1 : 0;
    c.screenContent = t.screen_search != 0 ? 1 : 0;
    c.copyGridStep = t.md_screen_fast != 0 ? 8 : 4;
    c.MD_non_standard = t.md_non_standard;
    return c;
}

rvcCEncodeSession::rvcCEncodeSession(rvcCEncTestControl* test_control, rvcCEncodeConfig* config,
                                     rvcCEncPreprocess* preprocess, ns_util::rvcIEventCallBack* events)
    : test_control_(test_control), config_(config), preprocess_(preprocess), events_(events) {}

rvcCEncodeSession::~rvcCEncodeSession() { rvcCEncodeSession::Uninit(); }

rvcResult rvcCEncodeSession::Init() {
    Uninit();
    rvcResult r = 0;
    if (threads_.Acquire(threads_.threads() > 0 ? threads_.threads() : 1, &r) == nullptr) {
        Uninit();
        return scode::init_failed;
    }
    err_ = std::make_unique<ns_util::rvcCErrHelp>(events_);
    if (preprocess_ == nullptr || preprocess_->vpp() == nullptr) {
        Uninit();
        return scode::init_failed;
    }
    r = preprocess_->SetThreadManager(&threads_);
    if (ns_util::rvcFailed(r)) {
        Uninit();
        return scode::init_failed;
    }
    initialised_ = 1;
    return r;
}

rvcResult rvcCEncodeSession::Uninit() {
    core_.reset();
    side_writer_.reset();
    nal_writer_.reset();
    decision_.reset();
    core_configured_ = 0;
    err_.reset();
    error_log_armed_ = -1;
    initialised_ = 0;
    direct_mode_ = previous_direct_mode_ = 0;
    direct_decoder_.reset();
    // The output buffers and the hardware picture go; the lent hardware
    // core is forgotten, so the layer's next hardware picture after Init
    // starts with an IDR like any other path change.
    unit_ = ns_util::rvcEncAccessUnit{};
    bitstream_.reset();
    bitstream_capacity_ = 0;
    nal_table_.reset();
    nal_table_capacity_ = 0;
    hw_core_ = nullptr;
    std::vector<uint8_t>().swap(hw_picture_);
    hw_unit_ = ns_util::rvcEncAccessUnit{};
    return 0;
}

rvcResult rvcCEncodeSession::SetLayer(int32_t layer, int32_t slot) {
    layer_ = layer;
    slot_ = slot;
    return 0;
}

rvcResult rvcCEncodeSession::CreateCore() {
    if (codec_type_ != 0) return scode::codec_type;
    // The screen-content core (codec id 1) for the screen profiles, the
    // plain core (codec id 0) for the camera and movie profiles.
    rvcResult made = 0;
    std::unique_ptr<ns_avc::rvcCEncoderCore> core = MakeCore(config_->screen_profile(), &made);
    if (!core) return made;
    // The NAL-header writer, through which the core writes the SEI headers
    // of the side-information writer made over it.
    auto header = std::unique_ptr<ns_avc::rvcCNalHdrWriter>(new (std::nothrow) ns_avc::rvcCNalHdrWriter());
    if (!header) return scode::core_failed;
    rvcResult r = 0;
    std::unique_ptr<rvcCEncSideInfoWriter> side = rvcCEncSideInfoWriter::Create(&r, header.get(), core.get());
    if (!side) return ns_util::rvcFailed(r) ? r : scode::core_failed;
    if (rvcResult c = core->Control(ns_avc::enc_control::kSideInfoWriter, side.get(), nullptr)) return c;
    // The writer refers to the header writer: it goes first.
    side_writer_.reset();
    nal_writer_ = std::move(header);
    side_writer_ = std::move(side);
    // The parse-only decoder of caller and hardware bitstreams comes with the core.
    if (rvcResult r = CreateDirectDecoder(); ns_util::rvcFailed(r)) {
        side_writer_.reset();
        return r;
    }
    decision_.reset();
    core_configured_ = 0;
    core_ = std::move(core);
    return 0;
}

std::unique_ptr<ns_avc::rvcCEncoderCore> rvcCEncodeSession::MakeCore(bool screen, rvcResult* result) {
    rvcResult r = 0;
    std::unique_ptr<ns_avc::rvcCEncoderCore> core =
        ns_avc::rvcCreateEncoderCore(screen ? ns_avc::enc_codec_id::kScreen : ns_avc::enc_codec_id::kPlain, &r);
    if (core) r = core->Control(ns_avc::enc_control::kThreadManager, &threads_, nullptr);
    *result = core ? r : scode::core_failed;
    if (r != 0) core.reset();
    return core;
}

int32_t rvcCEncodeSession::DirectDecoderProfile(int32_t profile, int32_t codec_mode) {
    // Codec mode 3 reads the stream as the session's own profile; otherwise
    // the mobile profiles (1, 3, 5) as profile 1 and every other as 0.
    if (codec_mode == 3) return profile;
    return profile == 1 || profile == 3 || profile == 5 ? 1 : 0;
}

ns_util::rvcDecodeSettings rvcCEncodeSession::DirectDecoderSettings(int32_t connect_mode, int32_t sub_mode,
                                                                    int32_t decoder_profile) {
    ns_util::rvcDecodeSettings s;
    // Connect modes 1 and 3 are read as 2; mode 0 carries the sub-mode (connect
    // class and subclass) in its high byte.
    const int32_t mode = connect_mode == 1 || connect_mode == 3 ? 2 : connect_mode == 0 ? sub_mode << 8 : connect_mode;
    s.connect_mode = static_cast<uint16_t>(mode);
    s.postproc_level = decoder_profile == 0 ? 2 : 0;
    return s;
}

rvcResult rvcCEncodeSession::CreateDirectDecoder() {
    return ConfigureDirectDecoder(DirectDecoderProfile(config_->profile(), config_->highest_codec_mode()));
}

rvcResult rvcCEncodeSession::ConfigureDirectDecoder(int32_t decoder_profile) {
    direct_decoder_.reset();
    ns_util::rvcIDecoder* d = nullptr;
    if (rvcResult r = ns_util::rvcCreateDecoderInterface(&d, decoder_profile); ns_util::rvcFailed(r) || !d)
        return ns_util::rvcFailed(r) ? r : scode::core_failed;
    std::unique_ptr<ns_util::rvcIDecoder> decoder(d);
    // Parse only: the units' headers are read, nothing is reconstructed.
    if (rvcResult r = decoder->Init(nullptr, 2, nullptr); ns_util::rvcFailed(r)) return r;
    ns_util::rvcDecodeSettings settings =
        DirectDecoderSettings(config_->connect_mode(), config_->connect_variant() << 4 | config_->link_variant(),
                              decoder_profile);
    if (rvcResult r = decoder->SetParam(7, &settings); ns_util::rvcFailed(r)) return r;
    uint16_t parse = 0x0102;  // parse setting 2, option 1
    if (rvcResult r = decoder->Control(0x800003, &parse, nullptr); ns_util::rvcFailed(r)) return r;
    direct_decoder_ = std::move(decoder);
    return 0;
}

void rvcCEncodeSession::SetCoreIdrPicId() {
    const int32_t id = idr_pic_id_;
    core_->Control(ns_avc::enc_control::kIdrPicId, &id, nullptr);
}

rvcResult rvcCEncodeSession::ReleaseCore() {
    // The side-information records, which may outlive the core, stop asking
    // it for their headers.
    if (side_writer_) side_writer_->records().encoderCore = nullptr;
    core_.reset();
    return 0;
}

rvcResult rvcCEncodeSession::RefreshCore() {
    if (!initialised_) return scode::refresh_not_init;
    const int32_t kind = config_->LayerChangeKind(slot_);
    if (kind == 2 || kind == 4) {
        ReleaseCore();
        codec_type_ = config_->CodecType(layer_);
        // A codec type without a coder leaves the session without a core;
        // the layer then fails in PrepareLayer and never reaches a core.
        if (codec_type_ == 0) return CreateCore();
    }
    return 0;
}

rvcResult rvcCEncodeSession::FailureTail(rvcResult r) {
    // A source picture acquired and not coded goes back to the core, so
    // that the next picture can acquire it.
    if (source_out_) {
        source_out_ = 0;
        if (core_) core_->ReleaseSourcePicture(1);
    }
    if (ns_util::rvcFailed(r) && error_log_armed_ != 0 && err_) {
        error_log_armed_ = 0;
        const rvcEncLayerState& st = config_->layer_state(layer_);
        err_->Print(1, "[E]=%d,%d,%dx%d", r, picture_type_, st.visible_width, st.visible_height);
    }
    if (layer_ >= 0 && layer_ < config_->MaxLayersOfProfile()) config_->RequestIdr(layer_, 0);
    return r;
}

void rvcCEncodeSession::SetPreprocInputs() {
    rvcCEncPreprocess& p = *preprocess_;
    p.SetProfile(config_->profile());
    p.SetConnectMode(config_->connect_mode());
    p.SetPreprocLevel(config_->settings().preproc_level);
    p.SetSequenceSettings(config_->SequenceSettings(), config_->GlobalToolMask());
    p.SetLayerState(&config_->layer_state(layer_), config_->LayerToolMask(layer_));
    p.SetConversionThreads(config_->LayerThreadCount(layer_));
    p.SetLayerAnalysisSwitch(config_->LayerAnalysisSwitch(layer_));
    p.SetTestAnalysisRecord(test_control_ != nullptr ? test_control_->TestAnalysisRecord(layer_) : nullptr);
}

rvcResult rvcCEncodeSession::Preprocess(const rvcVppPicDesc& input, std::vector<uint8_t>* picture) {
    rvcEncLayerState& st = config_->layer_state(layer_);
    SetPreprocInputs();
    const rvcResult r = preprocess_->Process(input, st.visible_width, st.visible_height, st.width, st.height, picture);
    if (!ns_util::rvcFailed(r)) config_->CopyFrameWordsToLayer(layer_);
    return r;
}

rvcResult rvcCEncodeSession::PrepareLayer() {
    if (!initialised_) return scode::prepare_not_init;
    if (!core_) return FailureTail(codec_type_ != 0 ? scode::codec_type : scode::no_core);
    const int32_t kind = config_->LayerChangeKind(slot_);
    if (rvcResult r = ApplyLayerConfig(kind == 2 || (kind >= 4 && kind <= 7)); ns_util::rvcFailed(r))
        return FailureTail(r);
    if (rvcResult r = UpdateDirectMode(); ns_util::rvcFailed(r)) return FailureTail(r);
    if (rvcResult r = UpdateHardwareMode(); ns_util::rvcFailed(r)) return FailureTail(r);
    return 0;
}

rvcResult rvcCEncodeSession::UpdateDirectMode() {
    // Direct mode: the caller's bitstream replaces the software core for this layer.
    const int32_t direct = config_->DirectMode(layer_);
    if (direct && config_->DirectInput() == nullptr) return scode::direct_without_input;
    if (direct != previous_direct_mode_) {
        config_->RequestIdr(layer_, 0);
        since_idr_ = since_intra_period_ = 0;
        temporal_cycle_ = 0;
        if (picture_type_ == ptype::idr && direct == 0) SetCoreIdrPicId();
        previous_direct_mode_ = direct;
    }
    direct_mode_ = direct;
    return 0;
}

rvcResult rvcCEncodeSession::UpdateHardwareMode() {
    // Hardware mode: a core lent by the configuration replaces the software core.
    const int32_t direct = direct_mode_;
    rvcCHwEncoderCore* hw = direct ? nullptr : config_->HardwareCore(layer_);
    // A layer lent a core that is not ready fails rather than falling back.
    if (!direct && hw == nullptr && config_->HardwareMode(layer_)) return scode::no_hardware_core;
    if (hw != hw_core_ || (hw != nullptr && hw->reassigned())) {
        config_->RequestIdr(layer_, 0);
        since_idr_ = since_intra_period_ = 0;
        temporal_cycle_ = 0;
        if (hw != nullptr) {
            hw->SetStateWord(0);
            hw->ClearReassigned();
        } else if (hw_core_ != nullptr) {
            SetCoreIdrPicId();
        }
        hw_core_ = hw;
    }
    return 0;
}

rvcResult rvcCEncodeSession::ApplyLayerConfig(bool reopen) {
    const rvcEncLayerState& st = config_->layer_state(layer_);
    if (!core_configured_ || !SameStream(st.core, applied_core_) || st.slice_count != applied_slices_) reopen = true;
    if (!reopen && !SameRateWords(st.core.layer, applied_core_.layer)) {
        rvcResult r = core_->Control(ns_avc::enc_control::kLayerWords, &st.core.layer, nullptr);
        const rvcResult otherController = ns_util::rvcErrorClass(ns_avc::enc_core_error::kBadConfig);
        if (r == otherController)
            reopen = true;  // another controller: made anew
        else if (ns_util::rvcFailed(r)) return r;
        else applied_core_.layer = st.core.layer;
    }
    if (reopen) {
        core_configured_ = 0;
        rvcResult r = core_->Configure(st.core, st.slice_count);
        if (ns_util::rvcFailed(r)) return r;
        applied_core_ = st.core;
        applied_slices_ = st.slice_count;
        core_configured_ = 1;
        config_->ResetLayerPacing(layer_);
        config_->layer_state(layer_).references.clear();
        since_idr_ = since_intra_period_ = 0;
        temporal_cycle_ = 0;
        skip_budget_ = 0;
    }
    const ns_avc::rvcModeDecisionConfig want = rvcDecisionConfigOf(st.tools, st.core.transform_mode == 2 ? 1 : 0);
    if (!decision_ || !SameDecision(want, applied_decision_)) {
        decision_ = g_decision_maker.load()(want, config_->cpu_word());
        if (!decision_) return scode::core_failed;
        applied_decision_ = want;
    }
    return 0;
}

bool rvcCEncodeSession::ContentFromCore() const {
    return config_->layer_state(layer_).p2p_size_match && applied_core_.screen_content;
}

rvcResult rvcCEncodeSession::AnalysePicture(bool content_only) {
    rvcEncLayerState& st = config_->layer_state(layer_);
    const rvcEncSequenceTools& seq = *config_->SequenceSettings();
    rvcEncAnalysisInput in;
    in.screen_profile = config_->profile() >= 4 ? 1 : 0;
    in.content_stage = seq.content_detect;
    in.content_mode = seq.detect_complexity;
    in.content_run_reference = st.p2p_pending;
    // The static test is exact, like the scrolling rows (below).
    in.content_from_core = ContentFromCore() ? 1 : 0;
    in.content_keep = seq.screen_p2p;
    // Exact comparisons unless the layer's rate value loosens them (no core
    // of this encoder reports one).
    in.content_tolerance = st.rate_value;
    in.threads = &threads_;
    in.scroll_stage = seq.scroll_detect;
    in.scroll_run = st.scroll_pending;
    // Rows are matched exactly (no rate value loosens them), and the core's
    // reconstruction keeps text exact only where it codes text macroblocks:
    // the rows compare with the picture the pre-processing kept.
    in.scroll_from_core = 0;
    in.scene_stage = st.tools.scene_change_detect;
    in.scene_run = st.tools.scene_check;
    in.scene_level = st.tools.analysis_level;
    in.fade_test = st.tools.wp == 1 && st.tools.wp_active == 1 ? 1 : 0;
    // A dropped picture: the content detection alone.
    if (content_only) preprocess_->SetAnalysisOnly();
    rvcVppPicDesc recon;
    if (const ns_avc::rvcEncPicture* p = core_->LastReconstruction(); p != nullptr && p->y() != nullptr) {
        recon.format = ns_util::VIDEOFMT_I420;
        recon.plane[0] = p->y();
        recon.plane[1] = p->u();
        recon.plane[2] = p->v();
        recon.stride[0] = p->stride_y();
        recon.stride[1] = recon.stride[2] = p->stride_c();
        recon.width = recon.cropWidth = p->width();
        recon.height = recon.cropHeight = p->height();
    }
    // The core's last reconstruction is the analysis's first reference
    // picture for this run only (it lives in the core).
    preprocess_->SetReference1(recon.plane[0] != nullptr ? &recon : nullptr);
    in.regions = st.regions.data();
    in.region_count = static_cast<int32_t>(st.regions.size());
    in.scene_result = &st.tools.scene_change;
    // The layer's picture: packed I420 at the coded size, the visible part at 0, 0.
    rvcVppPicDesc picture;
    picture.format = ns_util::VIDEOFMT_I420;
    picture.width = st.width;
    picture.height = st.height;
    picture.cropWidth = st.visible_width;
    picture.cropHeight = st.visible_height;
    picture.plane[0] = layer_picture_.data();
    picture.plane[1] = picture.plane[0] + size_t(st.width) * size_t(st.height);
    picture.plane[2] = picture.plane[1] + size_t(st.width / 2) * size_t(st.height / 2);
    picture.stride[0] = st.width;
    picture.stride[1] = picture.stride[2] = st.width / 2;
    const rvcResult r = preprocess_->Analyse(picture, in);
    preprocess_->SetReference1(nullptr);
    return r;
}

rvcResult rvcCEncodeSession::SendSideRecord() {
    const rvcEncSideRecord* side = config_->layer_state(layer_).tools.side_record;
    if (side == nullptr || !side->valid || side_writer_ == nullptr || side_writer_->records().roi == nullptr)
        return core_->Control(ns_avc::enc_control::kRegions, nullptr, nullptr);
    ns_base::rvcRoiRegion regions[ns_base::rvcMaxRoiRegions];
    const int32_t count = std::clamp(side->boxes.count, 0, ns_base::rvcMaxRoiRegions);
    for (int32_t i = 0; i < count; ++i) {
        const float* b = side->boxes.boxes[i];
        regions[i] = ns_base::rvcRoiRegion{b[0], b[1], b[2], b[3], static_cast<int32_t>(b[4])};
    }
    side_writer_->records().roi->SetRegions(regions, count);
    return core_->Control(ns_avc::enc_control::kRegions, &roi_object_, nullptr);
}

void rvcCEncodeSession::NoteReferences(uint16_t picture_number) {
    rvcEncLayerState& st = config_->layer_state(layer_);
    st.references.clear();
    st.last_picture_id = picture_number;
    if (!core_) return;
    const ns_avc::rvcCEncReflist& list = core_->reference_list();
    for (const auto* entries : {&list.short_terms(), &list.long_terms()})
        for (const ns_avc::rvcEncRefEntry& e : *entries) {
            if (e.long_term && !e.in_use) continue;  // expired: no recovery may name it
            rvcEncRefInfo info;
            info.picture_id = static_cast<uint16_t>(e.picture_id);
            info.temporal_id = static_cast<uint8_t>(e.temporal_id);
            info.long_term = e.long_term ? 1 : 0;
            st.references.push_back(info);
        }
}

rvcResult rvcCEncodeSession::CheckSkip(const rvcVppPicDesc* input, int32_t* handled) {
    if (!initialised_) return scode::skip_not_init;
    *handled = 0;
    const int32_t skip = config_->SkipLayerFrame(layer_, &skip_budget_);
    if (!skip) {
        config_->PointLastLayerHeader(layer_);
        return 0;
    }
    // A dropped picture is analysed only in screen profiles outside the
    // multipoint modes, when the configuration asks for it, and only by a
    // layer its own software core codes.
    const bool analyse = config_->profile() >= 4 && config_->AnalyseDroppedPictures() && config_->connect_mode() <= 2 &&
                         input != nullptr && core_ && !direct_mode_ && hw_core_ == nullptr;
    if (!analyse) {
        config_->PointLastLayerHeader(layer_);
        *handled = 1;
        return 0;
    }
    // The content analysis compares with the core's last reconstruction when
    // it compares at all; a core holding none (it lost its pictures) cannot
    // serve, so the picture is coded after all, as an IDR.
    config_->UpdateP2pAnalysis(layer_, since_idr_);
    rvcEncLayerState& st = config_->layer_state(layer_);
    if (st.p2p_pending && ContentFromCore() && core_->LastReconstruction() == nullptr) {
        st.frame_skipped = 0;
        config_->PointLastLayerHeader(layer_);
        config_->RequestIdr(layer_, 0);
        return 0;
    }
    config_->PointLastLayerHeader(layer_);
    rvcResult r = Preprocess(*input, &layer_picture_);
    if (!ns_util::rvcFailed(r)) r = AnalyzeOnly();
    if (ns_util::rvcFailed(r)) return FailureTail(r);
    *handled = 1;
    return 0;
}

rvcResult rvcCEncodeSession::EnsureBuffers(uint32_t bytes, uint32_t nals) {
    if (rvcResult r = EnsureBitstreamBuffer(bytes); ns_util::rvcFailed(r)) return r;
    return EnsureNalTable(nals);
}

rvcResult rvcCEncodeSession::EnsureBitstreamBuffer(uint32_t bytes) {
    if (bytes > bitstream_capacity_) {
        bitstream_.reset();
        bitstream_capacity_ = bytes;
    }
    if (!bitstream_) {
        bitstream_.reset(static_cast<uint8_t*>(ns_util::rvcAlignedMalloc(
            bitstream_capacity_, ns_util::rvcTag(0x350, static_cast<uint32_t>(config_->instance())))));
        if (!bitstream_) {
            bitstream_capacity_ = 0;
            unit_.data = nullptr;
            unit_.length = 0;
            return scode::no_buffer;
        }
    }
    unit_.type = 0;
    unit_.data = bitstream_.get();
    unit_.length = bitstream_capacity_;
    unit_.side = &info_;
    unit_.side_size = sizeof(info_);
    return 0;
}

rvcResult rvcCEncodeSession::EnsureNalTable(uint32_t nals) {
    // Room beside the units for the software core's records (parameter sets, side information).
    const uint32_t reserve = codec_type_ == 0 ? 257 : 0;
    if (uint64_t(nals) + reserve > nal_table_capacity_) {
        nal_table_.reset();
        if (uint64_t(nals) + reserve > 0xFFFFFFFFu / sizeof(ns_util::rvcNalEntry)) {
            nal_table_capacity_ = 0;
            unit_.nals = nullptr;
            unit_.nal_capacity = 0;
            return scode::no_table;
        }
        nal_table_capacity_ = nals + reserve;
    }
    if (!nal_table_) {
        void* block = ns_util::rvcAlignedCalloc(size_t(nal_table_capacity_) * sizeof(ns_util::rvcNalEntry),
                                                ns_util::rvcTag(0x368, static_cast<uint32_t>(config_->instance())));
        if (block == nullptr) {
            nal_table_capacity_ = 0;
            unit_.nals = nullptr;
            unit_.nal_capacity = 0;
            return scode::no_table;
        }
        auto* entries = static_cast<ns_util::rvcNalEntry*>(block);
        for (uint32_t i = 0; i < nal_table_capacity_; ++i) {
            ns_util::rvcNalEntry* e = new (entries + i) ns_util::rvcNalEntry();
            e->side = reinterpret_cast<ns_util::rvcDecodeSideInput*>(&info_);
            e->side_size = sizeof(info_);
        }
        nal_table_.reset(entries);
    }
    unit_.nals = nal_table_.get();
    unit_.nal_capacity = nal_table_capacity_;
    return 0;
}

rvcResult rvcCEncodeSession::EncodeLayer(const rvcVppPicDesc* input, rvcEncAccessUnit* out, int32_t* produced,
                                         uint16_t picture_number) {
    if (produced != nullptr) *produced = 0;
    if (out != nullptr) out->filled = 0;
    if (!initialised_) return scode::layer_not_init;
    if (out == nullptr || produced == nullptr) return FailureTail(scode::no_core);
    picture_number_ = picture_number;
    // Every picture of the layer, whatever its path, moves the writer's
    // stream clock on by one picture and takes the video-assist record.
    if (side_writer_) {
        side_writer_->AdvanceClock(config_->layer_state(layer_).frame_rate);
        side_writer_->SetVideoAssist(config_->bits_info_on() ? config_->VideoAssistRecord() : nullptr);
    }
    if (direct_mode_) return EncodeDirectBitstream(out, produced, picture_number);
    if (hw_core_ != nullptr) return EncodeHardware(input, out, produced, picture_number);
    if (input == nullptr) return FailureTail(scode::no_core);
    if (!core_) return FailureTail(scode::no_core);
    const rvcEncLayerState& st = config_->layer_state(layer_);
    const uint32_t needed = static_cast<uint32_t>(st.width) * static_cast<uint32_t>(st.height) * 2;
    // No core of this encoder reports a rate value to loosen the comparisons.
    config_->SetLayerRateValue(layer_, 0);
    // The picture, pre-processed to the layer's size.
    rvcResult r = Preprocess(*input, &layer_picture_);
    if (ns_util::rvcFailed(r)) return FailureTail(r);
    // A transcoded picture: the input's grid, target class and placement,
    // and the core follows the decoded picture's QP.
    ns_avc::rvcTrcHintMapper* trc = layer_ == 0 ? config_->AssistRecord() : nullptr;
    if (trc != nullptr)
        if (rvcResult t = config_->UpdateTrcPlacement(); ns_util::rvcFailed(t)) return FailureTail(t);
    if (rvcResult t = core_->Control(ns_avc::enc_control::kHintMapper, trc, nullptr); ns_util::rvcFailed(t))
        return FailureTail(t);
    // A caller's picture for the layer's reconstruction (the core fills it while coding).
    if (ns_avc::rvcEncReconExport* external = config_->ExternalReference(layer_); external != nullptr)
        if (rvcResult t = core_->Control(ns_avc::enc_control::kExportRecon, nullptr, external); ns_util::rvcFailed(t))
            return FailureTail(t);
    // Temporal id and picture type.
    int32_t tid = config_->NextTemporalId(layer_, temporal_cycle_);
    config_->CheckRandomAccess(layer_);
    config_->DeferKeyFrame(layer_, since_idr_, tid);
    config_->UpdateP2pAnalysis(layer_, since_idr_);
    config_->UpdateScrollAnalysis(layer_, since_idr_);
    config_->UpdateSceneFlags(layer_, since_idr_);
    if (rvcResult a = AnalysePicture(); ns_util::rvcFailed(a)) return FailureTail(a);
    int32_t type = config_->DecideFrameType(layer_, since_idr_, since_idr_);
    config_->NoteRandomAccessPoint(layer_, type);
    config_->SelectQMatrixForFrame(layer_, type);
    config_->ResetLayerRegion(layer_, type);
    // The regions whose content moved (kept for a scrolled picture) go to the core.
    moves_.clear();
    for (const rvcEncLayerRegion& g : st.regions)
        if (g.companion != 0) moves_.push_back(ns_avc::rvcEncRegion{g.rect.x, g.rect.y, g.rect.width, g.rect.height, g.companion});
    ns_avc::rvcEncRegionList moves{static_cast<int32_t>(moves_.size()), moves_.data()};
    config_->RefreshDue(layer_, type, 0);
    if (type == ptype::idr) tid = 0;
    else tid = config_->CapTemporalIdAfterChange(layer_, type, tid);
    picture_type_ = type;
    temporal_id_ = tid;
    FillSideInfoWords(type);
    // The core's source picture.
    ns_avc::rvcEncPicture* source = nullptr;
    r = core_->AcquireSourcePicture(&source);
    if (ns_util::rvcFailed(r) || source == nullptr) return FailureTail(r);
    source_out_ = 1;
    source->CopyFromI420(layer_picture_.data());
    ns_avc::rvcEncPictureInput pic;
    SetPictureType(&pic, static_cast<uint8_t>(type));
    SetTemporalId(&pic, static_cast<uint8_t>(tid));
    SetPictureNumber(&pic, picture_number);
    SetLayerIndex(&pic, static_cast<uint8_t>(layer_));
    // An armed recovery picture predicts from the reference the search found.
    // The request also expires the long-term references the receiver may
    // have lost (the core ignores it outside long-term mode).
    if (type != ptype::idr && st.recovery_pending) {
        pic.reference_picture_id = st.recovery_reference;
        pic.invalidation = st.recovery_type;
        pic.layer_bound = st.recovery_bound;
        pic.picture_id_bound = st.recovery_frame;
        pic.keep_picture_id = st.recovery_frame3;
    }
    if (!moves_.empty()) pic.moves = &moves;
    const size_t wbytes = static_cast<size_t>(needed) + 65536;
    if (writer_buffer_.size() < wbytes) writer_buffer_.resize(wbytes);
    rvcResult wr = 0;
    ns_avc::rvcCBsWriter writer(writer_buffer_.data(), static_cast<uint32_t>(writer_buffer_.size()), &wr);
    if (ns_util::rvcFailed(wr)) return FailureTail(wr);
    if (rvcResult t = SendSideRecord(); ns_util::rvcFailed(t)) return FailureTail(t);
    // The test control's override record of the layer (the core may read it).
    if (test_control_ != nullptr)
        if (rvcResult t =
                core_->Control(ns_avc::enc_control::kNoEffect, test_control_->TestOverrideRecord(layer_), nullptr);
            ns_util::rvcFailed(t))
            return FailureTail(t);
    ns_avc::rvcEncPictureResult result;
    source_out_ = 0;  // the core takes the source back, coded or not
    r = core_->EncodePicture(pic, decision_.get(), &writer, &result);
    if (ns_util::rvcFailed(r)) return FailureTail(r);
    // The rate controller's answers: pictures to leave out, an IDR next.
    if (result.skip_frames > 0) skip_budget_ = std::min(skip_budget_ + result.skip_frames, 60);
    if (result.idr_requested) config_->RequestIdr(layer_, 0);
    if (result.bytes == 0) return 0;  // a repeated picture above temporal layer 0: nothing written
    if (type == ptype::idr) {
        since_idr_ = 0;
        since_intra_period_ = 0;
        error_log_armed_ = 1;
        idr_pic_id_ = result.idr_pic_id >= 0 ? ((result.idr_pic_id + 1) & 0xFFFF) : idr_pic_id_;
    } else if (type == ptype::intra) {
        error_log_armed_ = 1;
    }
    if (tid == 0) temporal_cycle_ = 0;
    r = EnsureBuffers(needed, static_cast<uint32_t>(writer.MarkCount()));
    if (ns_util::rvcFailed(r)) return FailureTail(r);
    unit_.filled = 0;
    unit_.nal_count = 0;
    const ns_base::rvcCEncBitstream* writers[1] = {&writer};
    r = PackNals(&unit_, writers, 1);
    if (ns_util::rvcFailed(r)) return FailureTail(r);
    // The picture information.
    ns_avc::rvcEncPictureInfo core_info;
    if (core_->Control(ns_avc::enc_control::kPictureInfo, nullptr, &core_info) == 0) {
        info_ = ns_util::rvcEncPictureInfo{};
        info_.picture_number = picture_number;
        info_.spatial_layer = static_cast<uint8_t>(layer_);
        info_.temporal_id = static_cast<uint8_t>(tid);
        info_.idr = core_info.idr;
        info_.base_layer = tid == 0 ? 1 : 0;
        info_.picture_id = core_info.reference_id;
        info_.idr2 = core_info.idr;
        info_.intra_kind = core_info.kind;
        info_.coder_value = core_info.qp;
        info_.rect[0] = 0;
        info_.rect[1] = 0;
        info_.rect[2] = st.visible_width;
        info_.rect[3] = st.visible_height;
    }
    *out = unit_;
    *produced = 1;
    // The picture's statistics go into the next bits-information record.
    if (side_writer_) {
        ns_base::rvcBitsInfoPictureStats& stats = side_writer_->records().bitsStats;
        stats.field3 = info_.coder_value;
        stats.field6 = static_cast<int32_t>(std::min<uint32_t>(unit_.filled / 1024, 0xFFFF));
        stats.field7 = idr_pic_id_ & 0xFFFF;
        stats.field8 = since_idr_ & 0xFFFF;
        stats.field9 = picture_number;
        stats.flagB = info_.idr;
        stats.flagC = tid == 0 ? 1 : 0;
    }
    NoteReferences(picture_number);
    int32_t static_mbs = 0;
    if (st.max_static_mbps != 0) core_->Control(ns_avc::enc_control::kStaticMbs, nullptr, &static_mbs);
    // The picture's slice count is the layer's reported value, as on the
    // direct and hardware paths.
    uint8_t slices = 1;
    core_->Control(ns_avc::enc_control::kSliceCount, nullptr, &slices);
    config_->OnLayerEncoded(layer_, picture_number, tid, type, slices, static_mbs);
    config_->ClearLayerRequests(layer_);
    ++since_idr_;
    ++since_intra_period_;
    ++temporal_cycle_;
    return 0;
}

rvcResult rvcCEncodeSession::ParseDirectBitstream(const ns_util::rvcAccessUnit* unit, ParsedUnit* parsed,
                                                  uint16_t picture_number, int32_t temporal_id) {
    *parsed = ParsedUnit{};
    // The unit's side block learns the picture number and the temporal id
    // (the picture information's layout: 16-bit number, layer, temporal id).
    ns_util::rvcDecodeSideInput* side =
        unit->kind == 2 ? (unit->list.entries != nullptr ? unit->list.entries[0].side : nullptr) : unit->side;
    if (side != nullptr) {
        auto* bytes = reinterpret_cast<uint8_t*>(side->words);
        std::memcpy(bytes, &picture_number, sizeof picture_number);
        bytes[3] = static_cast<uint8_t>(temporal_id);
    }
    if (!direct_decoder_)
        if (rvcResult r = CreateDirectDecoder(); ns_util::rvcFailed(r)) return r;
    // A hardware encoder's units: slice headers read, CABAC allowed.
    if (hw_core_ != nullptr) {
        uint16_t parse = 0x0101;
        direct_decoder_->Control(0x800003, &parse, nullptr);
    }
    // The decoder reads a table's units without their start codes.
    ns_util::rvcAccessUnit bare = *unit;
    if (unit->kind == 2 && unit->list.entries != nullptr) {
        parse_entries_.assign(unit->list.entries, unit->list.entries + unit->list.count2);
        for (ns_util::rvcNalEntry& e : parse_entries_) {
            uint32_t code = 0;
            if (e.data != nullptr && e.length >= 4 && e.data[0] == 0 && e.data[1] == 0)
                code = e.data[2] == 1 ? 3 : (e.data[2] == 0 && e.data[3] == 1) ? 4 : 0;
            e.data += code;
            e.length -= code;
            e.length2 = e.length;
        }
        bare.list.entries = parse_entries_.data();
        bare.list.count = bare.list.count2 = static_cast<uint32_t>(parse_entries_.size());
    }
    ns_util::rvcDecodeInput in;
    in.au = &bare;
    ns_util::rvcVppPicDesc picture;
    picture.format = ns_util::VIDEOFMT_I420;
    if (rvcResult r = direct_decoder_->DecodeEx(&in, &picture); ns_util::rvcFailed(r)) return r;
    uint64_t time_stamp = 0;  // asked for as the decoder expects; not used
    direct_decoder_->GetParam(10, &time_stamp);
    ns_avc::rvcPictureProps props;
    if (direct_decoder_->Control(ns_avc::decctl::picture_info, &props, nullptr) == 0) {
        parsed->kind = props.pictureKind;
        parsed->pps_index = static_cast<int32_t>(std::min<uint32_t>(props.ppsIndex, 255));
        parsed->picture_id = static_cast<uint16_t>(props.pictureId);
        parsed->idr_pic_id = static_cast<int32_t>(props.idrPicId & 0xFFFF);
        parsed->slices = static_cast<int32_t>(std::clamp<uint32_t>(props.sliceCount, 1, 0xFFFF));
        parsed->flags = static_cast<uint8_t>(props.gapsAllowed);
    }
    return 0;
}

void rvcCEncodeSession::FillSideInfoWords(int32_t type) {
    if (!side_writer_) return;
    ns_base::rvcCPacketUnitExtWriter& w = side_writer_->records();
    const rvcEncLayerState& st = config_->layer_state(layer_);
    w.bitsInfoSwitch = config_->bits_info_on();
    side_writer_->SetPictureType(type);
    ns_base::rvcBitsInfoLayerParams& l = w.bitsLayer;
    l.field0 = layer_;
    l.field1 = st.visible_width;
    l.field2 = st.visible_height;
    l.field4 = std::clamp(static_cast<int32_t>(st.frame_rate), 0, 255);
    l.field5 = st.level_idc;
    l.temporalLayers = st.temporal_count;
    l.flagA = st.explicit_temporal;
    l.level = st.profile_idc;
    l.targetBitrateBps = st.tools.rate_bitrate;
}

rvcResult rvcCEncodeSession::PackDirectBitstream(const ns_util::rvcAccessUnit* unit, rvcEncAccessUnit* out,
                                                 int32_t* produced, uint16_t picture_number,
                                                 int32_t reported_temporal_id) {
    const rvcEncLayerState& st = config_->layer_state(layer_);
    rvcRepackResult repacked;
    ParsedUnit parsed;
    rvcResult r = ParseDirectBitstream(unit, &parsed, picture_number, reported_temporal_id);
    if (ns_util::rvcFailed(r)) return r;
    // Room for the unit with longer start codes, at least the layer's size.
    uint64_t bytes = uint64_t(st.width) * uint64_t(st.height) * 2;
    r = bytes > 0x7FFFFFFF ? scode::no_buffer
                           : EnsureBuffers(static_cast<uint32_t>(bytes), static_cast<uint32_t>(parsed.slices));
    if (r == 0) {
        unit_.filled = 0;
        unit_.nal_count = 0;
        // The side-information records go in front of the first unit kept
        // (bits information when due, regions) and of the first SPS (video
        // assistance), as the software core writes them into its pictures.
        FillSideInfoWords(0);
        rvcRepackSideInfo side;
        if (side_writer_) {
            ns_base::rvcCPacketUnitExtWriter& w = side_writer_->records();
            side.writer = &w;
            side.bits_info = st.core.sei_bits_info && w.bitsInfoSwitch ? 1 : 0;
            side.regions = st.core.sei_regions && w.roi && (w.roi->regionCount >= 0 || w.roi->maskInfo) ? 1 : 0;
            side.video_assist = st.core.sei_video_assist;
        }
        // Of several PPS units the one the decoder found the slices use stays; a
        // hardware encoder's sequence header is written again in this encoder's own form.
        r = RepackNals(&unit_, unit, parsed.pps_index, st.keep_all_pps != 0, &repacked, hw_core_ != nullptr, &side);
    }
    if (ns_util::rvcFailed(r)) return r;
    picture_type_ = repacked.picture_type;
    info_ = ns_util::rvcEncPictureInfo{};
    info_.picture_number = picture_number;
    info_.spatial_layer = static_cast<uint8_t>(layer_);
    info_.temporal_id = static_cast<uint8_t>(reported_temporal_id);
    // The picture information tells what the decoder found in the unit.
    info_.idr = info_.idr2 = parsed.kind == ptype::idr ? 1 : 0;
    info_.base_layer = reported_temporal_id == 0 ? 1 : 0;
    info_.picture_id = parsed.picture_id;
    info_.intra_kind = parsed.kind == ptype::idr ? 2 : parsed.kind == ptype::intra ? 1 : 0;
    info_.coder_value = parsed.flags;
    info_.hardware_word = hw_core_ != nullptr ? 1 : 0;
    *out = unit_;
    *produced = 1;
    if (picture_type_ == ptype::idr) {
        // The next IDR this encoder codes itself follows the unit's idr_pic_id
        // (never 0 or 1), so two IDRs in a row never share one.
        since_idr_ = since_intra_period_ = 0;
        idr_pic_id_ = (parsed.idr_pic_id + 1) & 0xFFFF;
        if (idr_pic_id_ < 2) idr_pic_id_ = 2;
        error_log_armed_ = 1;
    }
    temporal_id_ = 0;
    temporal_cycle_ = 0;
    // The stream holds references this encoder does not know.
    config_->layer_state(layer_).references.clear();
    config_->layer_state(layer_).last_picture_id = picture_number;
    config_->OnLayerEncoded(layer_, picture_number, 0, picture_type_, parsed.slices);
    config_->ClearLayerRequests(layer_);
    ++since_idr_;
    ++since_intra_period_;
    ++temporal_cycle_;
    return 0;
}

rvcResult rvcCEncodeSession::EncodeDirectBitstream(rvcEncAccessUnit* out, int32_t* produced, uint16_t picture_number) {
    if (!initialised_) return scode::direct_not_init;
    const ns_util::rvcAccessUnit* unit = config_->DirectInput();
    rvcResult r = 0;
    if (unit == nullptr) r = scode::direct_no_input;
    temporal_id_ = 0;
    const rvcEncLayerState& st = config_->layer_state(layer_);
    if (r == 0) r = PackDirectBitstream(unit, out, produced, picture_number, 0);
    if (ns_util::rvcFailed(r)) {
        since_idr_ = since_intra_period_ = 0;
        temporal_cycle_ = 0;
        // A unit the parse-only decoder had no picture for is no failure of
        // the encoder: nothing comes out, and the next picture is an IDR.
        if (scode::DecoderHadNoPicture(r)) {
            *produced = 0;
            out->filled = 0;
            config_->RequestIdr(layer_, 0);
            return 0;
        }
        if (error_log_armed_ != 0 && err_) {
            error_log_armed_ = 0;
            err_->Print(0, "[DirectBs]=%d,%d,%d,%d", r, picture_type_, st.visible_width, st.visible_height);
        }
        config_->RequestIdr(layer_, 0);
        return r;
    }
    return 0;
}

rvcResult rvcCEncodeSession::EncodeHardware(const rvcVppPicDesc* input, rvcEncAccessUnit* out, int32_t* produced,
                                            uint16_t picture_number) {
    if (!initialised_) return scode::hardware_not_init;
    rvcCHwEncoderCore* hw = hw_core_;
    const rvcEncLayerState& st = config_->layer_state(layer_);
    rvcResult r = input == nullptr ? scode::no_core : 0;
    int32_t type = ptype::inter;
    if (r == 0) {
        config_->SetLayerRateValue(layer_, 0);
        config_->CheckRandomAccess(layer_);
        const int32_t tid = config_->NextTemporalId(layer_, temporal_cycle_);
        // A picture that repeats the previous one hands the core the layer's
        // last picture again; any other is pre-processed anew (I420 at the
        // coded size, as for the software core).
        const bool repeat = config_->DeferKeyFrame(layer_, since_idr_, tid) != 0 &&
                            hw_picture_.size() == size_t(st.width) * size_t(st.height) * 3 / 2;
        if (!repeat) r = Preprocess(*input, &hw_picture_);
    }
    if (r == 0) {
        // A hardware layer runs none of the analyses: their words are cleared.
        config_->UpdateP2pAnalysis(layer_, since_idr_);
        config_->UpdateScrollAnalysis(layer_, since_idr_);
        config_->UpdateSceneFlags(layer_, since_idr_);
        type = config_->DecideFrameType(layer_, since_idr_, since_idr_);
        // The transform knows no repeated pictures: a repeat request is an inter picture.
        if (type == ptype::repeat) type = ptype::inter;
        config_->NoteRandomAccessPoint(layer_, type);
        picture_type_ = type;
        try {
            r = hw->SetFrameConfig(&st, 2, type);
        } catch (...) {
            r = scode::hardware_config_crash;
            if (err_) err_->Print(0, "[hwE]=%d,crash", r);
        }
    }
    if (r == 0) {
        rvcVppPicDesc source;
        source.format = ns_util::VIDEOFMT_I420;
        source.width = source.cropWidth = st.width;
        source.height = source.cropHeight = st.height;
        source.plane[0] = hw_picture_.data();
        source.plane[1] = source.plane[0] + static_cast<size_t>(st.width) * st.height;
        source.plane[2] = source.plane[1] + static_cast<size_t>(st.width / 2) * (st.height / 2);
        source.stride[0] = st.width;
        source.stride[1] = source.stride[2] = st.width / 2;
        hw->SetPreprocess(preprocess_);
        hw_unit_ = rvcEncAccessUnit{};
        ns_util::rvcEncodeOutput hw_out;
        hw_out.units = &hw_unit_;
        hw_out.count = 1;
        r = hw->EncodeFrameGuarded(&source, &hw_out);
        if (r == 0 && hw_out.produced && hw_unit_.filled > 0) {
            ns_util::rvcAccessUnit unit;
            unit.kind = 1;
            unit.single.data = hw_unit_.data;
            unit.single.length = unit.single.length2 = hw_unit_.filled;
            r = PackDirectBitstream(&unit, out, produced, picture_number, hw->GetTemporalId());
        }
        const rvcResult released = hw->ReleaseOutput();
        if (r == 0) r = released;
    }
    config_->RecordHwStatus(layer_, r);
    if (!ns_util::rvcFailed(r)) return r;
    // The tail: the core is not used again; the layer continues in software with an IDR.
    hw->SetStateWord(0);
    hw->MarkUnusable();
    hw_core_ = nullptr;
    if (core_) SetCoreIdrPicId();
    *produced = 0;
    out->filled = 0;
    since_idr_ = since_intra_period_ = 0;
    temporal_cycle_ = 0;
    if (error_log_armed_ != 0 && err_) {
        error_log_armed_ = 0;
        err_->Print(0, "[hwE]=%d,%d,%d,%d", r, picture_type_, st.visible_width, st.visible_height);
    }
    config_->RequestIdr(layer_, 0);
    return r;
}

rvcResult rvcCEncodeSession::Encode(const rvcVppPicDesc* input, ns_util::rvcEncodeOutput* output) {
    if (output == nullptr || output->units == nullptr || output->count < 1) return scode::no_core;
    SetLayer(0, 0);
    if (rvcResult r = RefreshCore()) return r;
    if (rvcResult r = PrepareLayer()) return r;
    int32_t handled = 0;
    if (rvcResult r = CheckSkip(input, &handled)) return r;
    if (handled) return 0;
    int32_t produced = 0;
    rvcResult r = EncodeLayer(input, &output->units[0], &produced, config_->PictureNumber());
    if (ns_util::rvcFailed(r)) return r;
    config_->AdvancePictureCounter();
    if (produced) {
        output->count = 1;
        output->produced = 1;
    }
    return 0;
}

rvcResult rvcCEncodeSession::Control(uint32_t id, void* in, void* out) {
    if (!core_) return scode::no_core;
    return core_->Control(id, in, out);
}

// --- several layers -----------------------------------------------------------------

rvcCEncodeMultiSpatialSession::rvcCEncodeMultiSpatialSession(rvcCEncTestControl* test_control,
                                                             rvcCEncodeConfig* config, rvcCEncPreprocess* preprocess,
                                                             ns_util::rvcIEventCallBack* events)
    : rvcCEncodeSession(test_control, config, preprocess, events) {}

rvcCEncodeMultiSpatialSession::~rvcCEncodeMultiSpatialSession() { rvcCEncodeMultiSpatialSession::Uninit(); }

rvcResult rvcCEncodeMultiSpatialSession::Init() {
    Uninit();
    // The layers' shared thread manager, for the wrapper's limit; the shared
    // pre-processor and its video processing work on it.
    rvcResult acquired = 0;
    if (layer_threads_.Acquire(layer_threads_.threads() > 0 ? layer_threads_.threads() : 1, &acquired) == nullptr) {
        Uninit();
        return ns_util::rvcFailed(acquired) ? acquired : scode::multi_open_failed;
    }
    if (preprocess_ == nullptr || preprocess_->vpp() == nullptr) {
        Uninit();
        return scode::multi_no_vpp;
    }
    if (rvcResult r = preprocess_->SetThreadManager(&layer_threads_); ns_util::rvcFailed(r)) {
        Uninit();
        return r;
    }
    err_ = std::make_unique<ns_util::rvcCErrHelp>(events_);
    initialised_ = 1;
    for (int32_t k = 0; k < rvcCEncodeConfig::kSlots; ++k) {
        rvcResult r = 0;
        child_preprocess_[static_cast<size_t>(k)].reset(rvcCreateChildEncPreprocess(preprocess_, nullptr, &r));
        if (!child_preprocess_[static_cast<size_t>(k)]) {
            Uninit();
            return ns_util::rvcFailed(r) ? r : static_cast<rvcResult>(0xFFBDFFEEu);
        }
        children_[static_cast<size_t>(k)].reset(new (std::nothrow) rvcCEncodeSession(
            test_control_, config_, child_preprocess_[static_cast<size_t>(k)].get(), events_));
        if (!children_[static_cast<size_t>(k)]) {
            Uninit();
            return scode::multi_open_failed;
        }
    }
    opened_ = 1;
    return 0;
}

rvcResult rvcCEncodeMultiSpatialSession::Uninit() {
    for (auto& c : children_) c.reset();
    for (auto& p : child_preprocess_) p.reset();
    layer_threads_.Release();
    opened_ = 0;
    return rvcCEncodeSession::Uninit();
}

rvcResult rvcCEncodeMultiSpatialSession::Run(void* job) {
    auto* j = static_cast<Job*>(job);
    if (j == nullptr || j->session == nullptr) return scode::multi_null_job;
    // A worker thread must not end in an exception: memory running out is a code.
    try {
        j->result = j->session->EncodeLayer(j->input, j->out, &j->produced, j->picture_number);
    } catch (const std::bad_alloc&) {
        j->result = static_cast<rvcResult>(0xFF5BFFF0u);
    }
    return j->result;
}

rvcResult rvcCEncodeMultiSpatialSession::Encode(const rvcVppPicDesc* input, ns_util::rvcEncodeOutput* output) {
    if (!opened_) return scode::multi_not_open;
    // Layer update by the slots' change codes.
    for (int32_t k = 0; k < rvcCEncodeConfig::kSlots; ++k) {
        const int32_t code = config_->LayerChangeKind(k);
        rvcCEncodeSession* child = children_[static_cast<size_t>(k)].get();
        if (code == 0) continue;
        if (code == 3) {
            child->Uninit();
            continue;
        }
        const int32_t layer = config_->slot_layer(k);
        if (layer < 0) return scode::multi_bad_layer;
        if (code == 2)
            if (rvcResult r = child->Init(); ns_util::rvcFailed(r)) return r;
        child->SetLayer(layer, k);
        if (rvcResult r = child->RefreshCore()) return r;
        if (rvcResult r = child->PrepareLayer()) return r;
    }
    // The shared step: unless every layer drops the picture (the
    // frame-dropped words then make each layer skip it), the input, I420 or
    // not, is converted once into I420 at its crop size, which every layer
    // then scales from. A dropped picture is not converted: a layer that
    // analyses it pre-processes the input itself.
    rvcVppPicDesc shared;
    const rvcVppPicDesc* layer_input = input;
    const int32_t whole_drop = config_->DropWholeFrame(config_->fastest_layer(), config_->slowest_layer());
    if (input != nullptr && whole_drop == 1) {
        // Every layer drops the picture; a screen picture that reports
        // changed rectangles still goes through the pre-processing of this
        // session's own layer, so that its detectors see it. The picture
        // itself is not kept.
        const rvcEncLayerState& own = config_->layer_state(layer_);
        if (config_->screen_profile() && own.regions_seen) {
            std::vector<uint8_t> discarded;
            SetPreprocInputs();
            if (rvcResult r = preprocess_->Process(*input, own.visible_width, own.visible_height, own.width, own.height,
                                                   &discarded);
                ns_util::rvcFailed(r))
                return r;
        }
    }
    if (input != nullptr && whole_drop != 1) {
        // The picture-wide stages run here once: the shared picture has the
        // turned input's size (a turn keeps whole sample pairs).
        SetPreprocInputs();
        const int32_t rotation = preprocess_->InputSwitches(*input).rotation;
        const bool turned = rotation == 1 || rotation == 3;
        const bool turn = turned || rotation == 2;
        const int32_t even_w = turn ? input->cropWidth & ~1 : (input->cropWidth + 1) & ~1;
        const int32_t even_h = turn ? input->cropHeight & ~1 : (input->cropHeight + 1) & ~1;
        const int32_t w = turned ? even_h : even_w, h = turned ? even_w : even_h;
        if (rvcResult r = preprocess_->Process(*input, w, h, w, h, &shared_picture_); ns_util::rvcFailed(r)) return r;
        shared.format = ns_util::VIDEOFMT_I420;
        shared.width = shared.cropWidth = w;
        shared.height = shared.cropHeight = h;
        shared.plane[0] = shared_picture_.data();
        shared.plane[1] = shared.plane[0] + static_cast<size_t>(w) * h;
        shared.plane[2] = shared.plane[1] + static_cast<size_t>(w / 2) * (h / 2);
        shared.stride[0] = w;
        shared.stride[1] = shared.stride[2] = w / 2;
        layer_input = &shared;
    }
    // Jobs for the layers that are due.
    int32_t count = 0;
    int32_t largest_job = -1;
    for (int32_t k = 0; k < rvcCEncodeConfig::kSlots; ++k) {
        const int32_t code = config_->LayerChangeKind(k);
        if (code == 0 || code == 3) continue;
        rvcCEncodeSession* child = children_[static_cast<size_t>(k)].get();
        const int32_t layer = config_->slot_layer(k);
        if (layer < 0) return scode::multi_job_bad_layer;
        int32_t handled = 0;
        if (rvcResult r = child->CheckSkip(layer_input, &handled)) return r;
        if (handled) continue;
        // The records are indexed by layer (kSlots of them); without an
        // output array no layer is coded.
        if (layer >= rvcCEncodeConfig::kSlots || output == nullptr || output->units == nullptr) break;
        Job& j = jobs_[static_cast<size_t>(count)];
        j = Job{};
        j.session = child;
        j.input = layer_input;
        j.out = &output->units[layer];
        j.picture_number = config_->PictureNumber();
        config_->AdvancePictureCounter();
        if (layer == config_->largest_layer()) largest_job = count;
        ++count;
    }
    if (count == 0) return 0;
    const rvcEncLayerState& big = config_->layer_state(config_->largest_layer());
    int32_t threads = std::min(count, config_->max_threads());
    if (int64_t(big.visible_width) * big.visible_height <= 921600) threads = 1;
    last_threads_ = threads;
    rvcResult result = 0;
    if (threads <= 1) {
        for (int32_t i = 0; i < count && !ns_util::rvcFailed(result); ++i) result = Run(&jobs_[static_cast<size_t>(i)]);
    } else {
        rvcResult r = 0;
        ns_util::rvcCThreadMgr* manager = layer_threads_.Acquire(threads, &r);
        if (manager == nullptr) return ns_util::rvcFailed(r) ? r : static_cast<rvcResult>(0xFF06FFBFu);
        manager->SetActiveThreads(threads);
        for (int32_t i = 0; i < count && !ns_util::rvcFailed(result); ++i)
            if (i != largest_job) result = manager->Run(this, &jobs_[static_cast<size_t>(i)]);
        if (largest_job >= 0 && !ns_util::rvcFailed(result)) result = Run(&jobs_[static_cast<size_t>(largest_job)]);
        const rvcResult w = manager->WaitAll(-1);
        const rvcResult t = manager->TakeResult();
        if (!ns_util::rvcFailed(result) && ns_util::rvcFailed(w)) result = w;
        // The first failing layer in layer order, whichever worker ran it.
        for (int32_t i = 0; i < count && !ns_util::rvcFailed(result); ++i)
            if (ns_util::rvcFailed(jobs_[static_cast<size_t>(i)].result)) result = jobs_[static_cast<size_t>(i)].result;
        if (!ns_util::rvcFailed(result)) result = t;
    }
    if (ns_util::rvcFailed(result)) return result;
    int32_t produced = 0;
    for (int32_t i = 0; i < count; ++i) produced |= jobs_[static_cast<size_t>(i)].produced;
    // The count of coded layers grows by the layers this picture ran.
    output->count += count;
    output->produced = produced;
    return 0;
}

rvcResult rvcCEncodeMultiSpatialSession::Control(uint32_t id, void* in, void* out) {
    for (auto& c : children_) {
        if (!c || c->core() == nullptr) continue;
        const rvcResult r = c->Control(id, in, out);
        if (ns_util::rvcFailed(r)) return ns_util::rvcErrorClass(r);
    }
    return 0;
}

rvcCEncodeSession* rvcCreateEncodeSession(int32_t multi_spatial, rvcCEncTestControl* test_control,
                                          rvcCEncodeConfig* config, rvcCEncPreprocess* preprocess,
                                          ns_util::rvcIEventCallBack* events) {
    if (multi_spatial == 1)
        return new (std::nothrow) rvcCEncodeMultiSpatialSession(test_control, config, preprocess, events);
    return new (std::nothrow) rvcCEncodeSession(test_control, config, preprocess, events);
}

}  // namespace ns_codec
