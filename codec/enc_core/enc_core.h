// The encoder core of one layer: keeps the stream configuration, the source
// picture the caller fills, the reference list (short-term sliding window,
// long-term pictures, temporal layers), the frame_num, picture-order and
// idr_pic_id counters, and codes one picture at a time into a caller's bit
// writer: for IDR and I pictures the SPS and the PPS set, then one slice NAL
// unit per slice (rows split evenly), each macroblock as the decision object
// says.
//
// Entropy coding is CAVLC or CABAC (entropy_cabac, with the configuration's
// cabac_init_idc for P slices); CABAC in a Baseline stream is refused
// (kCabacUnavailable). The
// reconstruction is the same for both. The slices carry the configuration's deblocking
// settings and the reconstruction is filtered the same way after the slices;
// a non-reference picture is filtered only when its reconstruction is wanted
// (an export target or the reconstruction-request flag).
//
// Control ids (Control(id, in, out); a null record where one is needed is
// kNullArgument, other ids are accepted without effect; a failure is
// returned as its class, ns_util::rvcErrorClass, without the site):
//   0x70000001 in rvcCThreadMgrWrapper*: shares the caller's worker pool
//   0x800001 in rvcTrcHintMapper* (null removes): a transcoded picture's
//     hints. While set with a decoded picture that has hint entries (and
//     the mapper is sized for the core's grid), every picture first has the
//     mapper choose its hint mode, which sets the decision's levels
//     (rvcIMbDecision::SetLevels: mode 0, 1, 2 give decision and motion
//     level 1, 2, 4; any other mode fails the picture with kBadHintMode),
//     then has it map its hints onto the picture (the mapper's arrays are
//     written). The decoded picture's first slice QP is the picture QP at
//     fixed QP (and the rate controller's external QP record), and when the
//     mapper's grid is the core's its hint entries reach the decision
//     through the slice record (level 1 follows them). The first picture
//     without the mapper gives the decision its configured levels back.
//     The decoded picture's weighting word (rvcTrcPicInfo::weightedPred) is
//     the weighted-prediction decision of the picture (see Weighted
//     prediction) unless the mapper's mode word is non-zero. A P picture
//     re-encoding a weighted decoded picture takes the weighting decision
//     first and follows the hints only when it ends up not weighted; when it
//     is weighted it is decided at the configured levels. While a mapper is
//     set, a non-IDR picture's nal_ref_idc follows the decoded picture
//     (plain content): 0 when the mapper's override record has its flag
//     set, 2 when the decoded picture was a reference, else 1.
//   0x800004: accepted, no effect
//   0x800002 in int32_t: the next idr_pic_id
//   0x800003 in rvcEncRegionOfInterest* (null clears): regions for the SEI
//   0x800006 in rvcIEncSideInfoWriter* (null clears): writes the SEI payloads
//   0x800005 in rvcEncReconRequest*: its flag word forces deblocking
//   0x800007 in rvcEncLayerConfig*: new rate-control words for the next
//     pictures (bit rate, QP bounds, frame rates, flags); kBadConfig (its class) when the
//     rate-control or adaptive-quantisation mode differs from the configured one
//   0x810001 out rvcEncReconExport*: receives the next reconstruction (cropped)
//   0x810002 out rvcEncPictureInfo: the last picture's information
//   0x810003 out int32_t: static macroblocks of the last picture
//   0x810004 out uint8_t: slices of the last picture
//   0x810005 out uint32_t: the OR of the last picture's slice error flags
//     (non-zero when it was dropped: the caller's cue to code an IDR next)
//   0x810006 out uint32_t: the screen-content core's scene counter (the
//     static-scene checks that came out true in a row, see
//     rvcEncStreamConfig::sc_scene_check); the plain core leaves the record
//     untouched
//
// Source pictures: the caller acquires the one source picture, fills it
// (every sample: after the first picture it holds an earlier picture's
// samples, the core reusing the pictures it no longer holds) and codes it.
// The source list (rvcCEncSrclist, enc_src_list.h) keeps them: a coded
// reference picture's source is marked from the same slice-header marking as
// its reconstruction (so that list 0's sources, ordered like list 0, reach
// the decision and the analyses), a coded non-reference picture's source
// stays as the previous picture until the next picture is coded; the screen
// content list also keeps the scene analysis' per-reference match maps and
// the picture's match, motion and reference-index maps. GetSourcePicture
// hands out the last coded picture's source, or by id a long-term
// reference's. ReleaseSourcePicture and DiscardSourcePicture hand an acquired
// but uncoded source picture back (EncodePicture hands it back itself).
//
// A picture that fails after its first byte is dropped: its bytes and NAL
// marks are taken back out of the caller's writer, the reconstruction is
// forgotten and the counters and references stay as they were, so the next
// picture continues the stream as if the dropped one had never been coded.
// A slice whose macroblock fails (a refused decision, a full writer) stops at
// that macroblock and sets its error flags (enc_slice_error); the picture's
// result is the first failure.
//
// Rate control: with the layer words' ratectrl_mode 1 or 2 the video rate
// controller decides every picture's QP from the source statistics (sums and
// squares, and 8x8 SADs against reference 0 for P pictures) and the basic
// units' QPs of the macroblocks whose decision leaves the QP open; it learns
// each coded picture's size. Mode 0 codes at the configuration's QP through
// the fixed-QP controller: limited to 12 to 51, moved by the layer's
// intra_qp_offset on intra pictures (and by temporal_qp_cascade), and an
// IDR picture re-coded in screen content when the controller asks for it.
// Wavefront rows take their basic units' QPs from the controller's row plan:
// a unit is planned from the bits of the rows more than eight rows above it
// (always coded by then, at most eight rows being in flight) and a row's
// macroblocks follow its own bits, so the QPs and bytes are the same for
// every thread count (they differ from the plain encode's, whose units see
// every macroblock before them).
// Adaptive quantisation (aq_mode 1 or 2) moves every open QP by its
// macroblock's level (flat macroblocks down, busy ones up): intra pictures
// and P pictures below the top temporal layer are measured against the
// previous source picture, the others by the rate controller's statistics;
// the spatial measure alone when the picture is weighted. The picture's
// average level moves the picture QP from then on (the rate controller's
// QP offset); a macroblock's QP stays within 26 below and
// 25 above the slice QP, at or above the controller's minimum plus the
// layer's min_qp_offset and at or below the quantiser's ceiling (36 in
// mode 1, 37 in mode 2) plus the layer's max_qp_offset.
//
// Weighted prediction: with the layer's luma-measure switch (wp.wp_detect 1)
// and wp_mode 1, a P picture whose mean luma differs from the previous
// picture's (a fade) gets the weighted-prediction decision's luma weight w
// (denominator 5, offset 0) for reference 0, kept when the picture's SAD
// against the weighted reference is below 30/32 of that against the plain
// one. The picture then uses a PPS with weighted_pred_flag (the
// configuration's when one PPS is written: weighted_pred must be on), its
// slice headers carry the weight table, the macroblocks predict from
// reference 0 through the weights as a decoder does, and the decision
// searches a weighted copy of reference 0. With a hint mapper (control
// 0x800001) whose mode word is 0, the decoded picture's weighting word
// replaces both decisions: 1 proposes the weight of the luma sums whenever
// they give one (32 when they are equal) and keeps it whatever the
// comparison, 0 weights nothing.
//
// Threads: one caller thread drives the core. With threads > 1 and several
// slices, the slices are coded as jobs on the codec's worker pool (each
// slice with its own macroblock encoder and bit writer, appended in order
// afterwards, so the bytes equal an inline encode); the caller's thread waits
// for all of them. The decision object is then called from the workers,
// concurrently for macroblocks of different slices. The jobs also filter the
// rows behind their coding, one job at a time (see DeblockAfterJobs), so the
// reconstruction equals an inline encode's too. With wavefront rows
// (rvcEncStreamConfig::wavefront) the slices are coded one after another,
// each by threads - 1 row workers on the pool that store their rows'
// macroblocks while the caller's thread writes the finished rows in order
// through the wavefront bitstream writer (enc_wpp_bs_writer.h), which also
// books each macroblock's bits with the rate controller; the decision is then called
// concurrently for macroblocks of different rows.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "codec/avc/deblock.h"
#include "codec/avc/mb_record.h"
#include "codec/base/pps.h"
#include "codec/base/sps.h"
#include "codec/enc_analysis/adapt_quant.h"
#include "codec/enc_analysis/background_detect.h"
#include "codec/enc_analysis/enc_collector.h"
#include "codec/enc_analysis/ltr_background.h"
#include "codec/enc_analysis/enc_distortion.h"
#include "codec/enc_analysis/enc_evaluation.h"
#include "codec/enc_analysis/scene_analysis.h"
#include "codec/enc_analysis/screen_analysis.h"
#include "codec/enc_analysis/pic_stats.h"
#include "codec/enc_analysis/rate_ctrl_base.h"
#include "codec/enc_analysis/weighted_pred.h"
#include "codec/util/encoder_core_iface.h"
#include "codec/enc_core/enc_mb_encoder.h"
#include "codec/enc_core/enc_slice.h"
#include "codec/enc_core/enc_slice_data.h"
#include "codec/enc_core/enc_slice_rows.h"
#include "codec/enc_core/enc_wpp_bs_writer.h"
#include "codec/enc_core/enc_param_sets.h"
#include "codec/enc_core/enc_picture.h"
#include "codec/enc_core/enc_picture_pool.h"
#include "codec/enc_core/enc_ref_list.h"
#include "codec/enc_core/enc_side_info.h"
#include "codec/enc_core/enc_sc_src_list.h"
#include "codec/enc_core/enc_src_list.h"
#include "codec/enc_core/enc_stream_config.h"
#include "codec/enc_core/sc_copy_decision.h"
#include "codec/enc_core/sc_match_decision.h"
#include "codec/util/thread_pool.h"

namespace ns_avc {

struct rvcTrcHintMapper;

// Static: a P picture whose content did not change; without quality
// enhancement it repeats its reference (not a reference itself) and one of a
// temporal layer above 0 is not coded at all.
enum class rvcEncPictureType { Idr, I, P, Static };

// Screen content: the caller's text information of a picture, one byte per
// macroblock in each plane (content class: 0 ordinary, 1..3 text and
// graphics; measure A, the text's contrast; measure B, its density). Used
// only when its size is the picture's in macroblocks.
struct rvcEncScreenMap {
    const uint8_t* textClass = nullptr;
    const uint8_t* measureA = nullptr;
    const uint8_t* measureB = nullptr;
    int32_t widthMbs = 0, heightMbs = 0;
};

// What the caller says about one picture.
struct rvcEncPictureInput {
    rvcEncPictureType type = rvcEncPictureType::Idr;
    int32_t temporal_id = 0;
    int32_t picture_id = 0;  // 16-bit
    uint8_t layer_index = 0;  // the spatial layer the picture belongs to
    // A P picture that predicts from one held reference only, the one coded
    // with this picture_id (a recovery picture); -1: the list's own choice.
    int32_t reference_picture_id = -1;
    // A receiver lost pictures (long-term mode only; ignored for IDR and
    // static pictures): the long-term references it may not hold are
    // expired before this picture is coded and never predicted from again.
    // 1: those of temporal id layer_bound - 1 and above newer than
    // picture_id_bound; 2: every one above layer 0 and the base layer's
    // newer than picture_id_bound; 3: every one above layer 0 and the base
    // layer's other than keep_picture_id (with layer long-term quotas the
    // base long-term reference always stays; the plain list expires every
    // one newer than picture_id_bound whatever the request). The picture then
    // becomes a long-term recovery picture: it predicts from
    // reference_picture_id when that is still usable, else from the newest
    // usable long-term reference (none: it is coded as an IDR picture), and
    // its marking unmarks the expired pictures and the short-term references
    // it may not trust (see rvcCEncReflist).
    int32_t invalidation = 0;
    int32_t layer_bound = 0;
    int32_t picture_id_bound = 0;
    int32_t keep_picture_id = -1;
    // Screen content: the picture's text information (null: every
    // macroblock ordinary content).
    const rvcEncScreenMap* screen_map = nullptr;
    // Screen content with sc_multi_reference: regions of this picture whose
    // content moved since the previous coded picture (a scroll, a dragged
    // window; luma samples), each with its displacement: what is now at
    // (x, y) was at (x + dx, y + dy) there (dx in the low 16 bits, dy in the
    // high 16 bits, signed). A macroblock inside a region that is exactly the
    // previous picture's block at the displacement repeats it (a whole-sample
    // vector, no residual) when the previous picture is a held reference.
    const rvcEncRegionList* moves = nullptr;
    // P pictures: list 0's explicit prediction weights as the caller decided
    // them (a transcoded picture's decoded weights; index = ref_idx, flags
    // only for references the list holds, denominators 0 to 7, weights and
    // offsets -128 to 127). Written into every slice header and applied by
    // the macroblocks instead of the core's own weight decision; the
    // picture's PPS must carry weighted_pred_flag. Null: the core decides.
    const rvcEncPredWeights* weights = nullptr;
    // Slices where the caller wants them: the first macroblock of every
    // slice, increasing, starting at 0 (any macroblock; up to one slice per
    // macroblock). Null or a count of 0: the configured slices. Not with
    // size-limited slices or wavefront rows. Whatever the thread count, the
    // slices are the same bytes; threads only change where they run.
    const int32_t* slice_starts = nullptr;
    int32_t slice_start_count = 0;
    // The picture's list 0 modification and reference marking as the caller
    // decided them (see rvcEncRefRecords), written into every slice header
    // and applied to the core's references, so that its reconstructions are
    // referenced as a decoder references them. Not with static pictures,
    // invalidation, a named reference, long-term mode, screen content or
    // temporal layers (kBadRefRecords). Null: the core's own scheme.
    const rvcEncRefRecords* ref_records = nullptr;
    // The nal_ref_idc of a non-IDR picture as the caller chooses it (1 to
    // 3: a reference picture of that priority); 0: the core's own (by the
    // temporal layers or the screen reference level). IDR pictures carry 3.
    int32_t nal_ref_idc = 0;
};

// Control 0x800005: a non-zero flag word asks for every reconstruction.
struct rvcEncReconRequest {
    uint32_t flags = 0;
};

// Control 0x810001: the next reconstruction, packed I420 cropped to the
// display size, when flags is non-zero; the target serves the next
// EncodePicture call only (a picture that fails or is not coded leaves it
// untouched).
struct rvcEncReconExport {
    uint32_t flags = 1;
    int32_t width = 0, height = 0;
    std::vector<uint8_t> i420;
};

// Control 0x810002.
struct rvcEncPictureInfo {
    uint16_t picture_id = 0;
    uint8_t spatial_layer = 0;
    uint8_t temporal_id = 0;
    uint8_t idr_or_long_term = 0;  // IDR, or a long-term recovery picture (long-term request 2)
    uint8_t base_layer = 0;        // temporal id 0
    uint16_t reference_id = 0;     // the newest reference's id for P pictures, else the picture's
    uint8_t idr = 0;
    uint8_t kind = 0;  // 2 IDR, 1 I, 0 P
    uint8_t qp = 0;
    uint8_t zero = 0;
    // the crop rectangle as 32-bit words x, y, width, height (0, 0 and the
    // display size); the regions of interest's video-assist values instead
    // when they are set and sent (sei_video_assist)
    uint8_t crop[16] = {};
};

namespace enc_control {
inline constexpr uint32_t kThreadManager = 0x70000001;
inline constexpr uint32_t kHintMapper = 0x800001;
inline constexpr uint32_t kIdrPicId = 0x800002;
inline constexpr uint32_t kRegions = 0x800003;
inline constexpr uint32_t kNoEffect = 0x800004;
inline constexpr uint32_t kSideInfoWriter = 0x800006;
inline constexpr uint32_t kReconRequest = 0x800005;
inline constexpr uint32_t kLayerWords = 0x800007;
inline constexpr uint32_t kExportRecon = 0x810001;
inline constexpr uint32_t kPictureInfo = 0x810002;
inline constexpr uint32_t kStaticMbs = 0x810003;
inline constexpr uint32_t kSliceCount = 0x810004;
inline constexpr uint32_t kErrorFlags = 0x810005;
inline constexpr uint32_t kSceneCounter = 0x810006;
}  // namespace enc_control

namespace enc_slice_error {
inline constexpr uint32_t kMacroblock = 1;  // a decision or a macroblock was refused
inline constexpr uint32_t kOverflow = 2;    // the slice's writer ran out of room
}  // namespace enc_slice_error

struct rvcEncPictureResult {
    int32_t bytes = 0;  // bytes written into the caller's writer for this picture
    int32_t nal_ref_idc = 0;
    int32_t frame_num = 0;
    int32_t poc = 0;
    int32_t idr_pic_id = -1;  // -1 for non-IDR pictures
    int32_t qp = 0;           // the picture's (slice) QP
    int32_t slices = 0;
    int32_t temporal_id = 0;
    int32_t long_term = 0;  // 1: stored as a long-term reference
    int32_t luma_weight = 0;  // reference 0's explicit luma weight (denominator 32), 0: not weighted
    bool deblocked = false;
    // A failed picture: the OR of its slices' error flags (0 when it failed
    // elsewhere); nothing of it stays in the writer.
    uint32_t error_flags = 0;
    // The rate controller's answers after the picture: frames to skip before
    // the next one, and a request to code the next picture as IDR.
    int32_t skip_frames = 0;
    int32_t idr_requested = 0;
};

// A macroblock QP kept within [max(0, sliceQp - 26, minQp), min(51,
// sliceQp + 25, maxQp)] (the lower bound gives way where the two cross).
int32_t rvcEncClampMbQp(int32_t qp, int32_t sliceQp, int32_t minQp, int32_t maxQp);

// Codec ids: mode << 4 | content; the low four bits 1 select screen content.
namespace enc_codec_id {
inline constexpr int32_t kPlain = 0;
inline constexpr int32_t kScreen = 1;
inline bool IsScreen(int32_t codecId) { return (codecId & 0xF) == kScreen; }
}  // namespace enc_codec_id

// The plain core. Constructed with a codec id, it is the core of that id's
// content; the default-constructed core (tests and tools) codes what each
// configuration's screen_content says, screen content included.
class rvcCEncoderCore : public ns_base::rvcIEncoderCore, public ns_util::rvcIThreadRoutine {
public:
    static constexpr int32_t kMaxSlices = 8;

    rvcCEncoderCore() = default;
    explicit rvcCEncoderCore(int32_t codecId) : codecId_(codecId) {}
    ~rvcCEncoderCore() override;
    rvcCEncoderCore(const rvcCEncoderCore&) = delete;
    rvcCEncoderCore& operator=(const rvcCEncoderCore&) = delete;

    int32_t codec_id() const { return codecId_; }
    // The codec id's content: 1 screen content.
    int32_t screen_flag() const { return enc_codec_id::IsScreen(codecId_) ? 1 : 0; }
    // The codec id's work mode (its bits above the content nibble).
    int32_t work_mode() const { return codecId_ >> 4; }

    ns_util::rvcResult Configure(const rvcEncStreamConfig& cfg, int32_t sliceCount) override;
    ns_util::rvcResult ReleaseBuffers() override;
    ns_util::rvcResult SetPictureConfig(const rvcEncStreamConfig* cfg) override;
    // The source picture for the caller to fill; fails while it is already handed out.
    ns_util::rvcResult AcquireSourcePicture(rvcEncPicture** picture) override;
    // Hand the acquired source picture back without coding it (flag must be non-zero).
    ns_util::rvcResult ReleaseSourcePicture(int32_t flag) override;
    ns_util::rvcResult DiscardSourcePicture(int32_t flag) override;
    // byId 0: the last coded picture's source; otherwise the source of the
    // long-term reference with the 16-bit picture id `id` (negative fails).
    ns_util::rvcResult GetSourcePicture(const rvcEncPicture** picture, int32_t byId, int32_t id) const override;
    // A caller's SPS (enc_core_open.cpp): written through `header` with
    // nal_ref_idc 3; a VUI in it gives way to the configuration's choices.
    // Any null argument, or a core that is not configured, fails.
    ns_util::rvcResult WriteSps(rvcCBsWriter* writer, rvcCNalHdrWriter* header, const rvcCSpsNal* sps) override;
    // Codes the acquired source picture; the source is handed back in every case.
    ns_util::rvcResult EncodePicture(const rvcEncPictureInput& input, rvcIMbDecision* decision, rvcCBsWriter* writer,
                                     rvcEncPictureResult* result) override;
    ns_util::rvcResult EncodePicture(rvcEncPictureType type, rvcIMbDecision* decision, rvcCBsWriter* writer,
                                     rvcEncPictureResult* result) {
        rvcEncPictureInput input;
        input.type = type;
        return EncodePicture(input, decision, writer, result);
    }
    // Codes the acquired source picture as a P picture that repeats
    // reference 0 exactly, the last reconstruction: every macroblock P_Skip
    // (in a picture of skips the predicted vector is zero) without residual,
    // so the reconstruction is reference 0 and the deblocking filter has no
    // edge to filter (every strength 0). The bytes, reconstruction, counters
    // and marking are those EncodePicture gives for the same input when the
    // decision chooses P_Skip everywhere, without the macroblock work; the
    // caller fills the source with reference 0's samples as for that call.
    // kSkipPictureUnavailable, with nothing written and the source still the
    // caller's, when the core would code it differently: not a plain P
    // picture (a type other than P, weights, a reference choice or an
    // invalidation), a last picture that is not reference 0 (none, or not a
    // reference), rate control, adaptive quantisation, the weighted-prediction
    // decision, screen content, hints, side information, wavefront rows or
    // size-limited slices. See enc_core_skip_picture.cpp.
    ns_util::rvcResult EncodeSkipPicture(const rvcEncPictureInput& input, rvcCBsWriter* writer,
                                         rvcEncPictureResult* result);
    ns_util::rvcResult Control(uint32_t id, const void* in, void* out) override;
    // Open creates the writers, the filter, the background detector and the
    // long-term background the core owns (Configure creates the ones still
    // missing, so a core may also be configured without it; a configuration
    // only sizes the two analyses, by its switches); Close deletes every
    // owned object with the buffers.
    ns_util::rvcResult Open() override;
    ns_util::rvcResult Close() override;
    // The thread routine: codes one slice job (an rvcEncSliceJobRecord of
    // this core) through the record's slice encoder, then frees the record.
    ns_util::rvcResult Run(void* job) override;
    // The reconstruction of the last coded picture (null before the first).
    const rvcEncPicture* LastReconstruction() const { return lastRecon_; }
    void SetIdrPicId(int32_t id) { idrPicId_ = id & 0xFFFF; }
    // Builds the macroblock encoder of slice job slot `slot` (Init run;
    // null with *result set on failure), for a caller that codes through
    // its own encoder class (the transcoder). Set before Configure; the
    // encoders built so far are dropped. Empty: the core's own.
    using MbEncoderFactory = rvcEncMbEncoderFactory;
    void SetMbEncoderFactory(MbEncoderFactory factory) {
        mbFactory_ = std::move(factory);
        for (auto& slice : slices_) slice.reset();
    }
    // The thread set-up of the last Configure: the pool's thread maximum
    // (the configured count, at most 8), the active threads (the configured
    // count, at most the maximum) and the job records kept (active + 1 when
    // more than one thread is active, else 1; more when a picture has more
    // slice jobs than that).
    int32_t max_threads() const { return maxThreads_; }
    int32_t active_threads() const { return activeThreads_; }
    int32_t job_record_count() const { return static_cast<int32_t>(jobRecords_.size()); }
    // The slice encoder of job slot `slot` (null before Configure).
    const rvcCEncSlice* slice_encoder(int32_t slot) const {
        return slot >= 0 && slot < kMaxSlices ? slices_[static_cast<size_t>(slot)].get() : nullptr;
    }
    // The same for settings between pictures (e.g. its statistics switch).
    rvcCEncSlice* slice_encoder(int32_t slot) {
        return slot >= 0 && slot < kMaxSlices ? slices_[static_cast<size_t>(slot)].get() : nullptr;
    }
    // The background analyses (made by Open, null before it or after Close
    // on a core never configured).
    const rvcCBackgroundDetect* background_detector() const { return bgd_.get(); }
    const rvcCLtrBackground* ltr_background() const { return ltrBg_.get(); }
    // The picture statistics: the analysis' own, the adaptive quantiser's
    // and the weighted reference's, and the record the last picture's
    // analyses read.
    const rvcCPicStats* analysis_stats() const { return picStats_.get(); }
    const rvcCPicStats* aq_stats() const { return aqPicStats_.get(); }
    const rvcCPicStats* weighted_stats() const { return wpPicStats_.get(); }
    const rvcPicStatsData* current_stats() const { return currentStats_; }
    // The frame_num the next non-IDR picture is coded with.
    int32_t next_frame_num() const { return frameNum_; }
    int32_t reference_count() const { return refList_->short_term_count() + refList_->long_term_count(); }
    const rvcCEncReflist& reference_list() const { return *refList_; }
    // nal_ref_idc of a non-IDR picture of temporal id tid with `layers` temporal layers.
    static int32_t ComputeNalRefIdc(int32_t layers, int32_t tid);
    // The statistics of the last picture's slices (the collector's picture
    // block): slice NAL units, slice runs, the bits of the slice NAL units,
    // the screen-content count, the OR of the slices' error flags, and the
    // coded macroblocks by type and reference index (see rvcEncStats). Also
    // filled for a picture that failed in its slices.
    const rvcEncStats& picture_stats() const { return collector_.stats(); }
    // A SEI NAL unit's header (nal_ref_idc 0, type 6) through `header`
    // (null: a writer of the core's own).
    ns_util::rvcResult WriteSeiHeader(rvcCBsWriter* writer, rvcCNalHdrWriter* header) override;

protected:
    // nal_ref_idc of a coded non-IDR picture of temporal id tid that is not
    // a repeat: by the temporal layers (ComputeNalRefIdc), with a hint mapper
    // (control 0x800001) by the decoded picture (HintedNalRefIdc), or in
    // screen content by the reference-level word alone.
    virtual int32_t PictureNalRefIdc(int32_t tid) const;
    // A transcoded picture follows the decoded one: 0 when the mapper's
    // override record has its flag set (the decoded picture is given up as
    // a reference), else 2 when the decoded picture was a reference, else 1.
    static int32_t HintedNalRefIdc(const rvcTrcHintMapper& mapper);
    // The reference-level rule of screen content: above 0 → 3, 0 → 2, below 0 → 0.
    static int32_t ScreenNalRefIdc(int32_t referenceLevel);
    // The configuration applied by the last Configure (and SetPictureConfig).
    const rvcEncStreamConfig& configured_config() const { return cfg_; }

private:
    int32_t codecId_ = enc_codec_id::kPlain;
    // The SPS and then the PPS set (WritePpsSet) of an IDR or I picture.
    ns_util::rvcResult WriteParameterSets(rvcCBsWriter* writer);
    // Every PPS variant of the configuration, in the order Configure made
    // them (rvcEncPpsVariants), each through WritePps.
    ns_util::rvcResult WritePpsSet(rvcCBsWriter* writer);
    // One PPS NAL unit (nal_ref_idc 3, type 8): the writer of index `index`.
    ns_util::rvcResult WritePps(rvcCBsWriter* writer, int32_t index);
    // The PPS writer the picture's slices refer to (rvcEncChoosePpsVariant
    // for the picture's weighting) and its id; kNoPps when the set has no
    // PPS of that id.
    ns_util::rvcResult ChoosePpsVariant(const rvcCPpsWriter** pps, int32_t* ppsId) const;
    ns_util::rvcResult WriteSideInfo(rvcCBsWriter* writer, bool intra, bool idr);
    ns_util::rvcResult Deblock(rvcEncPicture* recon, const std::vector<int32_t>& sliceFirstMbs);
    // The pieces of Deblock: the filter's per-macroblock arrays of
    // macroblocks [first, end) from their records, the geometry and slice
    // settings, the strengths of [first, end), and one row's filtering (the
    // rows above filtered already).
    // Macroblocks before keepEnd take keepQp (a wavefront row's QP before
    // the writer settles it).
    void FillDeblockRecords(int32_t first, int32_t end, int32_t keepEnd = -1, int32_t keepQp = 0);
    void PrepareDeblock(const rvcEncPicture* recon, const std::vector<int32_t>& sliceFirstMbs);
    void CalcStrengths(int32_t first, int32_t end);
    ns_util::rvcResult DeblockRow(rvcEncPicture* recon, int32_t row);
    // The filter behind plain slice jobs (jobStrengths_). A job fills the
    // filter's records of each run of a row it coded and the strengths of
    // the run's macroblocks whose neighbours are its own (RowRunCoded); a
    // row is filtered once it and the row below are coded (the row below
    // predicts from its unfiltered samples) and the rows above are filtered,
    // by whichever job finds it so (FilterReadyRows: one at a time, the
    // others go on coding), with the strengths of the macroblocks whose
    // neighbours were in another job. DeblockAfterJobs filters the rows left
    // when the jobs end. Each row is filtered once, in row order, from the
    // same records and strengths as Deblock's: the samples do not depend on
    // the thread count or on which job filtered what.
    ns_util::rvcResult DeblockAfterJobs(rvcEncPicture* recon);
    void RowRunCoded(int32_t jobFirstMb, int32_t first, int32_t end);
    void FilterReadyRows();
    bool RowReady(int32_t row) const;
    void FilterJobRow(int32_t row);
    // Codes the picture's slices into the caller's writer: the PPS
    // (ChoosePpsVariant), the slice ranges, then the slice jobs, inline or
    // on the pool, or the wavefront rows, or the slices cut by size.
    ns_util::rvcResult EncodeSlices(rvcEncPictureType type, const rvcCSliceHdrWriter& base,
                                    const std::vector<const rvcEncPicture*>& list0, rvcIMbDecision* decision,
                                    rvcCBsWriter* writer, rvcEncPicture* recon, rvcEncPictureResult* result);
    // Slices cut by size (slice_max_bytes), on the caller's thread.
    ns_util::rvcResult CodeSizedSlices(rvcEncPictureType type, const rvcCSliceHdrWriter& base,
                                       const std::vector<const rvcEncPicture*>& list0, const rvcCPpsWriter* pps,
                                       int32_t ppsId, rvcIMbDecision* decision, rvcCBsWriter* writer,
                                       rvcEncPicture* recon, rvcEncPictureResult* result);
    int32_t CountStaticMbs() const;
    // Control's work; Control returns its code's class (rvcErrorClass).
    ns_util::rvcResult ControlCommand(uint32_t id, const void* in, void* out);
    // The screen-content core's first IDR picture with idr_reencode: coded
    // up to three times, one QP higher each time, while a pass at fixed QP
    // takes more than 999,999 bits; a pass whose reconstruction strays from
    // the first one's (evaluation score 0.65 or less) gives way to the last
    // pass kept, restored exactly (bytes, NAL marks, reconstruction).
    ns_util::rvcResult CodeFirstIdrPasses(const rvcCSliceHdrWriter& base, rvcIMbDecision* decision,
                                          rvcCBsWriter* writer, rvcEncPicture* recon, rvcEncPictureResult* result);
    ns_util::rvcResult EncodeCodedPicture(const rvcEncPictureInput& input, rvcIMbDecision* decision,
                                          rvcCBsWriter* writer, rvcEncPictureResult* result);

    // The picture EncodeCodedPicture is coding, as its steps work it out
    // (enc_core_handlers.cpp): what the caller asked for, the type and
    // numbering the core settled on, the decision the macroblocks ask (the
    // caller's, or one of the core's wrapping it), the slice header fields
    // every slice shares and list 0.
    struct PictureFlow {
        const rvcEncPictureInput* input = nullptr;
        rvcEncPictureType type = rvcEncPictureType::Idr;
        bool isStatic = false;  // a static picture (coded as a P picture)
        bool repeat = false;    // a static picture that repeats its reference
        bool recovery = false;  // a long-term recovery picture
        bool idr = false;
        int32_t tid = 0;
        int32_t frameNum = 0;
        int32_t poc = 0;
        int32_t nalRefIdc = 0;
        int32_t request = 0;  // the reconstruction's long-term request
        const rvcEncRefRecords* records = nullptr;
        rvcIMbDecision* decision = nullptr;
        rvcCSliceHdrWriter base;
        std::vector<const rvcEncPicture*> list0;
        // The analysis: the reference the statistics were taken against
        // (null for intra pictures) and their SAD total.
        const rvcEncPicture* statsRef = nullptr;
        uint32_t sad = 0;
        // Index of the handler tables: 0 P, 1 B (never coded), 2 IDR, 3 I, 4 static.
        int32_t Kind() const { return isStatic ? 4 : idr ? 2 : type == rvcEncPictureType::I ? 3 : 0; }
    };
    using PictureHandler = ns_util::rvcResult (rvcCEncoderCore::*)(PictureFlow&);
    // The handlers of each picture kind (PictureFlow::Kind; null for B):
    // the reference handler brings list 0 and the picture ids up to date,
    // the analysis handler measures the picture for the rate controller.
    static const PictureHandler kReferenceHandlers[5];
    static const PictureHandler kAnalysisHandlers[5];
    // Reference-list work before the picture is numbered: the source list's
    // picture set-up and, in screen content with several references, the
    // scene analysis' reference choice (which may make the picture an I
    // picture).
    ns_util::rvcResult PrepareReferences(PictureFlow& flow);
    // Reference handler of IDR and I pictures: no list 0; the picture ids
    // are the picture's own but, in screen content, an I picture's layer
    // reference id (the newest reference of its temporal layer).
    ns_util::rvcResult UpdateIntraReferenceIds(PictureFlow& flow);
    // Reference handler of P and static pictures: list 0 (the caller's
    // records, the scene analysis' order or the list's own), with the
    // screen-content match decision over it, and the picture ids (the
    // newest reference's, the layer reference's).
    ns_util::rvcResult UpdateReferenceLists(PictureFlow& flow);
    // Screen content: the picture information's reference, the layer
    // reference id of the reference list (rvcCEncReflist::GetLayerReferenceId)
    // once the picture's long-term request is decided.
    void SetLayerReferenceId(const PictureFlow& flow);
    // Analysis handlers: the rate controller's statistics (against
    // reference 0 as its weights make it, for P and static pictures), the
    // background analysis, and their hand-over to the rate controller.
    ns_util::rvcResult AnalyseIntra(PictureFlow& flow);
    ns_util::rvcResult AnalyseInter(PictureFlow& flow);
    // The picture's QP from the rate controller (its start of the picture),
    // and the controller's minimum QP of the picture.
    ns_util::rvcResult DecidePictureQp(const PictureFlow& flow);
    // The reconstruction of the picture, from the reconstruction pool,
    // stamped with its frame_num, order count, QP and IDR flag (screen
    // content: every macroblock not yet exact).
    ns_util::rvcResult AcquireReconPicture(const PictureFlow& flow, std::unique_ptr<rvcEncPicture>* recon);
    // A reconstruction the picture will not keep goes back to its pool.
    void DropReconPicture(std::unique_ptr<rvcEncPicture>* recon);
    // The three picture ids of the picture being coded: its own, the newest
    // reference's (P pictures) and its layer reference's (screen content).
    int32_t pictureIds_[3] = {0, 0, 0};
    // The three picture-statistics objects (enc_core_pic_stats.cpp): made
    // at Open (or at the first configuration of a core configured without
    // it), sized for what the layer configuration switches on, and their
    // bands set up on the core's thread manager.
    ns_util::rvcResult CreatePictureStats();
    ns_util::rvcResult ConfigurePictureStats(const rvcEncStreamConfig& cfg);
    void FreePictureStats();
    // The picture's statistics by its kind (0 P, 2 IDR, 3 I, 4 static),
    // before the background detection: intra pictures against the previous
    // source picture (themselves when there is none or the picture is
    // weighted), predicted ones against the source of reference 0. The
    // result becomes the current record and total.
    ns_util::rvcResult MeasurePicture(const PictureFlow& flow);
    // Adaptive quantisation's statistics of the picture against the
    // previous source picture (aqPicStats_).
    ns_util::rvcResult MeasureAgainstPrevious(const rvcEncPicture& previous);
    // The source of list 0's first reference (null when the list is empty).
    const rvcEncPicture* SourceReference() const;
    // The picture's adaptive-quantisation levels (aqType: 0 P, 2 IDR, 3 I,
    // 4 static); its average level moves the picture QP.
    ns_util::rvcResult RunAdaptiveQuant(int32_t aqType, int32_t tid, bool hinted);
    // The background analysis (enc_core_background.cpp): set-up per
    // configuration; per picture (pictureType: 0 P, 2 IDR, 3 I, 4 static)
    // the detection before the weighting decision (which clears the map of a
    // weighted picture), the long-term background before the rate
    // controller starts the picture; after it was coded.
    ns_util::rvcResult ConfigureBackground(const rvcEncStreamConfig& cfg);
    ns_util::rvcResult DetectBackground(int32_t pictureType);
    void ClearBackgroundMap();
    int32_t BackgroundPercentage() const;
    ns_util::rvcResult AnalyseBackground(int32_t pictureType, int32_t tid, int32_t frameNum,
                                         const rvcEncPicture* reference);
    void FinishBackground(int32_t frameNum);
    rvcMbDecisionSlice DecisionSlice(int32_t slot, int32_t sliceType, int32_t firstMb) const;
    // With a hint mapper whose decoded picture has hint entries and whose
    // grid is the core's, and when the picture follows them: its hint mode
    // sets the decision's levels, its hints are mapped and become the
    // decision's hints. Otherwise levels an earlier mapper set are given back.
    ns_util::rvcResult PrepareHints(rvcIMbDecision* decision, bool follow);
    // The weighted-prediction decision of a P picture: fills the header's
    // weight table and the macroblock encoders' weights when kept. With a
    // control record (a transcoded picture's; null: none) whose disable word
    // is 0, its decision word replaces the comparison of the two references.
    ns_util::rvcResult DecideWeights(const std::vector<const rvcEncPicture*>& list0, int32_t tid,
                                     rvcCSliceHdrWriter* base, const rvcEncControlRecord* control);
    // The picture's statistics against reference 0's source picture as the
    // weights make it (the picture's temporal id picks what is measured).
    ns_util::rvcResult MeasureWeightedSource(int32_t tid, int32_t weight, int32_t logWD, int32_t offset);
    // The caller's weights (rvcEncPictureInput::weights) for the picture:
    // checked, written into the header's table and kept for the macroblocks.
    ns_util::rvcResult UseCallerWeights(const rvcEncPredWeights& weights, const std::vector<const rvcEncPicture*>& list0,
                                        rvcCSliceHdrWriter* base);
    // Reference `ref` as the weights of list 0 index `index` make it (every
    // plane, borders included), for the decision's search; kept in weightedRefs_.
    ns_util::rvcResult MakeWeightedCopy(int32_t index, const rvcEncPicture& ref, const rvcEncPredWeights& weights);

    bool configured_ = false;
    // EncodeSkipPicture's picture is being coded: its slice jobs write the
    // skipped slices (RunSkipSlices) and the filter is not run.
    bool skipPicture_ = false;
    bool firstIdr_ = true;  // cleared by the first IDR picture the core codes
    bool rowDeblock_ = false;  // the picture's wavefront rows are filtered while it is coded
    // The picture's plain slice jobs filter its rows behind their coding
    // (see DeblockAfterJobs); not in screen content, whose block copies read
    // the unfiltered rows further up.
    bool jobStrengths_ = false;
    int32_t codedJobs_ = 0;  // the jobs of the picture's last EncodeSlices
    // Filtering behind the jobs: per row the macroblocks coded (with their
    // records and own strengths), the rows filtered, and the filter's token
    // (held by the one job that filters).
    std::unique_ptr<std::atomic<int32_t>[]> rowCoded_;
    std::atomic<int32_t> rowsFiltered_{0};
    std::atomic<bool> filterToken_{false};
    rvcEncPicture* filterRecon_ = nullptr;
    // Screen content, level 2: the intra pictures' copy search (on a pool of
    // its own), every macroblock selected, and the decision it wraps.
    std::unique_ptr<rvcCEncDistortion> scDistortion_;
    std::unique_ptr<rvcCEncEvaluation> evaluation_;  // screen content: the first IDR picture's passes
    ns_util::rvcCThreadMgrWrapper scThreads_;
    std::vector<uint8_t> scSelected_;
    const uint8_t* scSelectedPtr_ = nullptr;
    std::unique_ptr<rvcCScreenMeAnalyze> scAnalyze_;
    rvcCScCopyDecision scCopies_;
    // Screen content with sc_multi_reference: the scene analysis of P
    // pictures, its map per candidate reference, the chosen list 0 and the
    // picture's match and reference-index maps.
    ns_util::rvcResult ChooseScreenReferences(int32_t tid, int32_t frameNum, const rvcEncRegionList* moves,
                                              rvcEncPictureType* type);
    // Marks in the previous picture's map (and the motion map) the
    // macroblocks of the moved regions that repeat it displaced; returns how many.
    int32_t MatchMoves(const rvcEncRegionList& moves, const rvcEncPicture& previous, uint8_t* map);
    // After a picture: the scene analysis' long-term counters learn how much of it was unchanged.
    ns_util::rvcResult UpdateSceneCounters(bool idr, int32_t tid, int32_t request);
    std::unique_ptr<rvcCEncSceneAnalyze> scScene_;
    rvcScenePicture scCurrent_;  // the picture the analysis last saw
    bool scAnalysed_ = false;    // the picture being coded went through the analysis
    bool scSuggestLt_ = false;   // the analysis asks for a long-term picture
    rvcEncLtrSettings scLtr_;
    rvcEncRegionList scRegions_;
    std::vector<const rvcEncRefEntry*> scOrder_;
    rvcCScMatchDecision scMatches_;
    // Screen content: the picture's text information planes (class, measure A, measure B).
    std::vector<uint8_t> scPlanes_[3];
    rvcEncPicture* rowRecon_ = nullptr;  // the reconstruction those rows are in
    // The statistics collector: after the slices of a picture, every slice's
    // macroblocks are counted into a slice block (from their records), the
    // slices into their job's block and the jobs, in order, into the
    // picture's block. The slice bits are those between the slice NAL units'
    // marks in the caller's writer, from startBits and startMarks on.
    void CollectPictureStats(const rvcCBsWriter& writer, int64_t startBits, int32_t startMarks, int32_t sliceType);
    rvcCEncCollector collector_;
    rvcEncStreamConfig cfg_;
    int32_t sliceCount_ = 1;
    int32_t widthMbs_ = 0, heightMbs_ = 0;
    std::unique_ptr<rvcCNalHdrWriter> nalHeader_;
    std::unique_ptr<rvcCSpsWriter> sps_;
    std::unique_ptr<rvcCSpsWriter> givenSps_;  // WriteSps's copy of a caller's SPS
    std::unique_ptr<rvcCPpsWriter> pps_[kMaxPpsVariants];
    int32_t ppsCount_ = 0;
    // Pictures nobody holds any more, for the next pictures' reconstructions
    // and sources (dropped on Configure), and the reconstructions the
    // reference list just released.
    rvcCEncPicturePool reconPool_, sourcePool_;
    std::vector<std::unique_ptr<rvcEncPicture>> releasedRecons_;
    // The source pictures: the current one the caller fills, the previous
    // one, and those of the references, marked in step with the reference
    // list (the plain list until a configuration asks for screen content).
    std::unique_ptr<rvcCEncSrclist> srcList_;
    rvcEncPicture* CurrentSource() const { return srcList_ ? srcList_->current_picture() : nullptr; }
    // The last coded picture's source (null: none).
    const rvcEncPicture* LastSource() const;
    // The screen-content source list (null in plain content).
    rvcCScEncSrclist* ScSources() const;
    // List 0 of the sources in the order of the reconstructions' list0 (whose
    // entries the reference list holds); the picture stops when they differ.
    ns_util::rvcResult OrderSourceList0(const std::vector<const rvcEncPicture*>& list0, int32_t frameNum);
    // Marks the coded picture's source as its reconstruction is about to be
    // marked (header: the picture's marking fields) and makes the next
    // source picture current.
    ns_util::rvcResult MarkSource(bool reference, const rvcCSliceHdrWriter& header);
    // The held sources are those of the held references, part for part and
    // in the same order (checked in debug builds after every marking).
    bool SourcesInStep() const;
    // Hands every picture the core no longer holds to its pool.
    void RecyclePictures();
    // Control 0x800001: the transcoding hints, the decision record made from
    // them (the decoded QP and weighting word) with the weighting override's
    // record, and the picture's hints when the grids agree.
    rvcTrcHintMapper* hintMapper_ = nullptr;
    bool hintLevelsSet_ = false;  // the decision runs at the levels of a hint mode
    rvcRcExternalQp hintQp_;
    rvcEncControlRecord hintControl_;
    std::vector<rvcMbHint> hints_;
    bool hintsInUse_ = false;
    // The plain list until a configuration asks for screen content
    // (rvcCEncReflist::Create by the configuration's switch).
    std::unique_ptr<rvcCEncReflist> refList_ = std::make_unique<rvcCEncReflist>();
    std::unique_ptr<rvcEncPicture> nonRefRecon_;  // the last picture when it was not a reference
    const rvcEncPicture* lastRecon_ = nullptr;
    const rvcEncReconRequest* reconRequest_ = nullptr;
    rvcIEncSideInfoWriter* sideInfo_ = nullptr;
    const rvcEncRegionOfInterest* regions_ = nullptr;
    uint32_t lastBitsInfoClock_ = 0;
    rvcEncReconExport* exportTarget_ = nullptr;
    rvcEncPictureInfo info_;
    int32_t lastSlices_ = 0;
    uint32_t errorFlags_ = 0;
    bool lastWeighted_ = false;
    // The picture being coded: its reconstruction and list 0 (for the decision).
    const rvcEncPicture* codingRecon_ = nullptr;
    std::vector<const rvcEncPicture*> codingRefs_;
    std::vector<const rvcEncPicture*> codingRefSources_;
    // Weighted prediction: the decision, the previous picture's luma sum,
    // the picture's weights and reference 0 weighted for the decision.
    std::unique_ptr<rvcCEncWeightedPred> wp_;
    rvcPredWeightTable wpTable_;
    uint32_t prevLumaSum_ = 0;
    uint32_t lumaSum_ = 0;
    rvcEncPredWeights codingWeights_;
    bool codingWeighted_ = false;
    // Per list 0 index: the weighted copy the decision searches (null: none).
    std::vector<std::unique_ptr<rvcEncPicture>> weightedRefs_;
    int32_t codingT8_ = 0;
    int32_t codingPictureType_ = 0;  // 4: a static picture coded with the caller's decision
    int32_t codingTemporalId_ = 0;
    // One slice encoder per slice job (its range, header, writer and
    // slice-data writer; slot k's slice-data writer is also wavefront worker k's).
    std::array<std::unique_ptr<rvcCEncSlice>, kMaxSlices> slices_;
    rvcCEncSlice& Slice(int32_t slot) const { return *slices_[static_cast<size_t>(slot)]; }
    // Creates the missing slice encoders (and their slice-data writers) and
    // sizes and configures every one for the configuration.
    ns_util::rvcResult CreateSliceEncoders(const rvcEncStreamConfig& cfg, const rvcMbInfoArrays& cabacArrays);
    // Gives a slice encoder's macroblock encoder the picture's macroblock
    // grid and per-macroblock state array (a new one gets them when made).
    ns_util::rvcResult BindMbBuffers(rvcCEncSlice& slice);
    // The pool's threads for the configuration and the job records (EnsureJobs).
    ns_util::rvcResult SetupThreads(const rvcEncStreamConfig& cfg);
    // Keeps exactly n job records when more are held, else appends up to n.
    ns_util::rvcResult EnsureJobs(int32_t n);
    // The first job record not busy, made busy (null: every one is busy).
    rvcEncSliceJobRecord* TakeFreeJob();
    std::vector<std::unique_ptr<rvcEncSliceJobRecord>> jobRecords_;
    int32_t maxThreads_ = 0, activeThreads_ = 0;
    // The picture's settings of every slice-data writer: the QP maps, the
    // decision's view of each slot, and the entropy coding.
    void BindSliceAnalysis(int32_t sliceType);
    // A job's slices of EncodeSkipPicture's picture: the headers, one
    // mb_skip_run each, reference 0's samples as the reconstruction.
    ns_util::rvcResult RunSkipSlices(rvcCEncSlice& job);
    // The row store arrays of wavefront slices (per picture row what its
    // worker stored), lent to the slice encoder coding in wavefront rows.
    rvcEncRowStoreArrays rowStores_;
    MbEncoderFactory mbFactory_;
    std::vector<rvcEncMbState> states_;
    ns_util::rvcCThreadMgrWrapper threads_;
    int32_t pictureQp_ = 28;
    // The rate controller (the fixed-QP one in mode 0, made at Configure)
    // and the statistics of modes 1 and 2.
    std::unique_ptr<rvcCRateCtrlBase> rc_;
    bool RateControlled() const { return layer_.ratectrl_mode != 0; }
    rvcEncLayerConfig layer_;
    // The picture statistics: the analysis' own (against the reference),
    // the adaptive quantiser's (against the previous source picture) and
    // the weighted reference's; the record and the SAD total the picture's
    // analyses read (one of the first or the third).
    std::unique_ptr<rvcCPicStats> picStats_, aqPicStats_, wpPicStats_;
    const rvcPicStatsData* currentStats_ = nullptr;
    int32_t currentTotal_ = 0;
    // Reference 0's source as the weights make it, measured by wpPicStats_.
    std::unique_ptr<rvcEncPicture> weightedSource_;
    // Adaptive quantisation (layer aq_mode 1 or 2): per-macroblock QP offsets for open QPs.
    std::unique_ptr<rvcCAdaptQuant> aq_;
    // The rate controller's minimum QP of the picture.
    int32_t rcMinQp_ = 0;
    // Background detection (layer bgd_mode 1) and the long-term background
    // (layer ltr_background), not for screen content; their statistics of
    // the picture against the previous source picture.
    std::unique_ptr<rvcCBackgroundDetect> bgd_;
    std::unique_ptr<rvcCLtrBackground> ltrBg_;
    std::unique_ptr<rvcCEncDistortion> bgDistortion_;
    // The configuration switched them on (sized for its picture).
    bool bgdOn_ = false, ltrBgOn_ = false;
    // Makes the two objects (and the long-term background's distortion) when missing.
    ns_util::rvcResult CreateBackgroundObjects();
    // Frees their per-configuration buffers; both are off until the next configuration.
    void ReleaseBackgroundBuffers();
    uint16_t lastChangeLevel_ = 0;  // the previous source picture's change level
    // The vectors (x, y per macroblock) of the last coded picture and its frame_num.
    std::vector<int16_t> lastMvs_;
    int32_t lastMvsFrameNum_ = -1;
    // This P picture's slices refresh the flagged background macroblocks
    // (read by the slice threads; written between pictures).
    bool ltrActive_ = false;
    // How far the average level moved the picture QP from the fixed QP (0
    // with a rate controller, whose macroblock QPs do not carry it).
    int32_t aqShift_ = 0;
    std::unique_ptr<rvcCDeblock> deblock_;
    // The per-macroblock arrays the filter reads.
    std::vector<uint32_t> sliceIds_;
    std::vector<uint8_t> kinds_, qps_, qpcs_;
    std::vector<uint8_t> nz_;     // 24 per macroblock
    std::vector<rvcMv> mvs_;      // 16 per macroblock
    std::vector<int8_t> refIdx_;  // 4 per macroblock
    // What the CABAC contexts read of the neighbours (the macroblock
    // encoders' shared records, see rvcCMbEncoder::SetEntropy).
    std::vector<uint8_t> cabacKinds_, cabacChromaModes_;
    std::vector<int32_t> cabacCbps_;
    std::vector<uint32_t> cabacCbf_;
    std::vector<int8_t> cabacRefIdx_;  // 4 per macroblock
    std::vector<rvcMv> cabacMvds_;     // 16 per macroblock
    std::vector<int32_t> sliceFirstMbs_;
    // The picture's slice starts as the caller gave them (empty: the configured slices).
    std::vector<int32_t> callerStarts_;
    int32_t frameNum_ = 0;
    // nal_ref_idc of the last coded picture (0 before the first): a picture
    // after a non-reference one is never demoted (ConsiderDemotion).
    int32_t heldNalRefIdc_ = 0;
    int32_t poc_ = 0;
    int32_t idrPicId_ = 2;
};

}  // namespace ns_avc
