// The encode sessions. rvcCEncodeSession codes one spatial layer: it keeps
// the layer's software core in step with the configuration's slot change
// codes, drops pictures the frame control paces out, pre-processes the input
// into the layer's picture, decides the picture type and temporal id, codes
// the picture in the core and packs the core's NAL units into the layer's
// Annex-B access unit with its NAL table and picture information.
// rvcCEncodeMultiSpatialSession drives one such session per resolution slot
// of a multipoint configuration; layers whose largest picture exceeds
// 921,600 samples are coded in parallel, the largest on the caller's thread.
//
// The session names of the multi-layer description map to these: Open/Close
// are Init/Uninit, Prepare is Preprocess, PrepareLayerInput is CheckSkip,
// PrepareSingle is AnalyzeOnly (the content detection of a dropped picture).
//
// A picture the frame control drops is normally left out; in a screen
// profile outside the multipoint modes, with the configuration's
// analyse_dropped switch, it still goes through the content detection, and
// when that would compare with the core's reconstruction but the core holds
// none, the picture is coded after all, as an IDR.
//
// A layer given a caller's access unit for the picture (Control 0x70000010)
// takes the direct path: the unit is read by the session's parse-only
// decoder (a unit it refuses fails the picture) and re-packed (enc_repack.h)
// instead of coded. A layer the configuration lends a hardware encoder core takes the
// hardware path: the pre-processed picture is coded by the core and its
// access unit read and re-packed like a direct one, its SPS written again
// by this encoder's SPS writer; a failed hardware picture gives
// the cores back and the layer continues in software. Switching between
// the paths asks for an IDR.
//
// Threads: one caller drives a session; a multi-spatial session's children
// run EncodeLayer on its worker threads at the same time, each writing only
// its own layer's state in the configuration, its own core, pre-processing,
// buffers and output record. Each child owns its thread manager, which its
// core uses for slices.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "codec/avc/enc_wrapper/enc_preprocess.h"
#include "codec/avc/enc_wrapper/enc_side_info_writer.h"
#include "codec/avc/enc_wrapper/enc_test_control.h"
#include "codec/avc/enc_wrapper/encode_config.h"
#include "codec/avc/enc_wrapper/hw_encoder_core.h"
#include "codec/enc_core/enc_core.h"
#include "codec/enc_core/enc_mb_decision.h"
#include "codec/enc_core/mode_decision.h"
#include "codec/util/aligned_memory.h"
#include "codec/util/decoder_api.h"
#include "codec/util/encoder_api.h"
#include "codec/util/err_help.h"
#include "codec/util/thread_pool.h"

namespace ns_codec {

namespace scode {
inline constexpr ns_util::rvcResult C(uint32_t p) { return static_cast<ns_util::rvcResult>(p); }
inline constexpr ns_util::rvcResult init_failed = C(0xFF7EFFEE);
inline constexpr ns_util::rvcResult core_failed = C(0xFF20FFEE);
inline constexpr ns_util::rvcResult refresh_not_init = C(0xFEB3FFF5);
inline constexpr ns_util::rvcResult prepare_not_init = C(0xFE9DFFF5);
inline constexpr ns_util::rvcResult skip_not_init = C(0xFE62FFF5);
inline constexpr ns_util::rvcResult layer_not_init = C(0xFE15FFF5);
inline constexpr ns_util::rvcResult direct_without_input = C(0xFC57FFCE);
inline constexpr ns_util::rvcResult no_hardware_core = C(0xFA43FFCE);
inline constexpr ns_util::rvcResult no_core = C(0xFCBFFFF5);
inline constexpr ns_util::rvcResult no_buffer = C(0xFCAAFFEF);
inline constexpr ns_util::rvcResult no_table = C(0xFC95FFEF);
// A layer whose codec type has no coder.
inline constexpr ns_util::rvcResult codec_type = C(0xFF1DFFEE);
inline constexpr ns_util::rvcResult multi_not_open = C(0xFF9DFFF5);
inline constexpr ns_util::rvcResult multi_bad_layer = C(0xFF7BFFF5);
inline constexpr ns_util::rvcResult multi_job_bad_layer = C(0xFF31FFF5);
inline constexpr ns_util::rvcResult multi_open_failed = C(0xFFB6FFEE);
inline constexpr ns_util::rvcResult multi_null_job = C(0xFED6FFBF);
// The shared pre-processor has no video-processing interface.
inline constexpr ns_util::rvcResult multi_no_vpp = C(0xFF44FFF5);
inline constexpr ns_util::rvcResult direct_not_init = C(0xFC31FFF5);
inline constexpr ns_util::rvcResult direct_no_input = C(0xFC2EFFF5);
inline constexpr ns_util::rvcResult hardware_not_init = C(0xFA12FFF5);
// The hardware core threw while taking the picture's frame settings.
inline constexpr ns_util::rvcResult hardware_config_crash = C(0xF9EAFFCE);
// The low 16 bits of a parse-only decoder's failure that only says the unit
// gave it no picture: the direct path answers it with an empty output.
inline constexpr uint32_t decoder_no_picture_low = 0xFD40;
inline constexpr bool DecoderHadNoPicture(ns_util::rvcResult r) {
    return (static_cast<uint32_t>(r) & 0xFFFFu) == decoder_no_picture_low;
}
}  // namespace scode

// rvcEncPictureType values of the session.
namespace ptype {
inline constexpr int32_t inter = 0, idr = 2, intra = 3, repeat = 4;
}

// Makes the macroblock decision object of a layer's core from the levels
// the layer's tools chose and the CPU word; null when it cannot be made. The
// default is the mode decision (rvcCModeDecisionSet); tests may install
// another (null restores the default).
using rvcMbDecisionMaker = std::unique_ptr<ns_avc::rvcIMbDecision> (*)(const ns_avc::rvcModeDecisionConfig& config,
                                                                        uint32_t cpu_word);
void rvcSetMbDecisionMaker(rvcMbDecisionMaker maker);
// The mode decision's levels of a layer's tool block: decision and motion
// levels (a hint-following level 1 needs a transcoder's hints, which this
// encoder never has, so it searches at level 2), QP-adaptive dispatch,
// quality enhancement, the 8x8 transform, and for screen content the block
// copy search (md_screen_fast searches the straight lines on a coarser grid).
ns_avc::rvcModeDecisionConfig rvcDecisionConfigOf(const rvcEncLayerTools& tools, int32_t transform8x8);

class rvcCEncodeSession {
public:
    rvcCEncodeSession(rvcCEncTestControl* test_control, rvcCEncodeConfig* config, rvcCEncPreprocess* preprocess,
                      ns_util::rvcIEventCallBack* events);
    virtual ~rvcCEncodeSession();
    rvcCEncodeSession(const rvcCEncodeSession&) = delete;
    rvcCEncodeSession& operator=(const rvcCEncodeSession&) = delete;

    virtual ns_util::rvcResult Init();
    virtual ns_util::rvcResult Uninit();
    virtual ns_util::rvcResult Encode(const ns_util::rvcVppPicDesc* input, ns_util::rvcEncodeOutput* output);
    virtual ns_util::rvcResult Control(uint32_t id, void* in, void* out);

    // The layer steps, in this order for one picture.
    ns_util::rvcResult SetLayer(int32_t layer, int32_t slot);
    ns_util::rvcResult RefreshCore();
    ns_util::rvcResult PrepareLayer();
    // The two mode checks of PrepareLayer (in this order): the layer's direct
    // switch and its lent hardware core; a change asks for an IDR. A failure
    // is returned without PrepareLayer's failure tail.
    ns_util::rvcResult UpdateDirectMode();
    ns_util::rvcResult UpdateHardwareMode();
    // Deletes the software core (the side-information writer, which may
    // outlive it, forgets it); 0.
    ns_util::rvcResult ReleaseCore();
    // The analysis of a picture that is not coded (a dropped screen picture):
    // the content detection alone, against the core's reconstruction when
    // the detection compares with it.
    ns_util::rvcResult AnalyzeOnly() { return AnalysePicture(/*content_only=*/true); }
    ns_util::rvcResult CheckSkip(const ns_util::rvcVppPicDesc* input, int32_t* handled);
    ns_util::rvcResult EncodeLayer(const ns_util::rvcVppPicDesc* input, ns_util::rvcEncAccessUnit* out,
                                   int32_t* produced, uint16_t picture_number);

    // For tests and the multi-layer session.
    ns_avc::rvcCEncoderCore* core() const { return core_.get(); }
    ns_avc::rvcIMbDecision* decision() const { return decision_.get(); }
    int32_t layer() const { return layer_; }
    int32_t last_picture_type() const { return picture_type_; }
    int32_t last_temporal_id() const { return temporal_id_; }
    const ns_util::rvcEncAccessUnit& layer_unit() const { return unit_; }
    rvcCEncPreprocess* preprocess() const { return preprocess_; }
    ns_util::rvcCThreadMgrWrapper& threads() { return threads_; }
    // The NAL-header writer the core writes the side information's SEI headers through.
    const ns_avc::rvcCNalHdrWriter* nal_header_writer() const { return nal_writer_.get(); }
    rvcCEncSideInfoWriter* side_info_writer() const { return side_writer_.get(); }
    const ns_util::rvcEncPictureInfo& picture_info() const { return info_; }
    // The regions whose content moved, as the core received them with the last picture.
    const std::vector<ns_avc::rvcEncRegion>& last_moves() const { return moves_; }
    // 1 while the layer is coded by a hardware encoder core.
    int32_t hardware_mode() const { return hw_core_ != nullptr ? 1 : 0; }

protected:
    // The pre-processing's inputs of the layer's picture (the configuration's
    // records and words, the test control's analysis record).
    void SetPreprocInputs();
    // The caller's access unit (the configuration's direct input) re-packed into the output.
    ns_util::rvcResult EncodeDirectBitstream(ns_util::rvcEncAccessUnit* out, int32_t* produced,
                                             uint16_t picture_number);
    // The picture coded by the layer's hardware encoder core.
    ns_util::rvcResult EncodeHardware(const ns_util::rvcVppPicDesc* input, ns_util::rvcEncAccessUnit* out,
                                      int32_t* produced, uint16_t picture_number);
    // Re-packs an access unit made outside the software core into the
    // layer's output and does the picture's bookkeeping (direct and hardware paths).
    ns_util::rvcResult PackDirectBitstream(const ns_util::rvcAccessUnit* unit, ns_util::rvcEncAccessUnit* out,
                                           int32_t* produced, uint16_t picture_number, int32_t reported_temporal_id);
    // What the parse-only decoder reports of a foreign unit's picture.
    struct ParsedUnit {
        int32_t kind = 0;       // 2 IDR, 3 other intra, 0 inter
        int32_t pps_index = 0;  // the first slice's PPS: its place among the PPS units
        uint16_t picture_id = 0;
        int32_t idr_pic_id = 0;
        int32_t slices = 1;     // at least 1
        uint8_t flags = 0;      // the sequence's frame_num gaps flag
    };
    // The unit read by the session's parse-only decoder (made with the core):
    // a unit it cannot read fails the picture. The unit's side block (when it
    // has one) gets the picture number and temporal id first.
    ns_util::rvcResult ParseDirectBitstream(const ns_util::rvcAccessUnit* unit, ParsedUnit* parsed,
                                            uint16_t picture_number, int32_t temporal_id);
    ns_util::rvcResult CreateCore();
    // The parse-only decoder of direct and hardware bitstreams: created with
    // the core for the profile DirectDecoderProfile gives, with the settings
    // record DirectDecoderSettings gives and parse mode 0x0102.
    ns_util::rvcResult CreateDirectDecoder();

public:
    // The parse-only decoder for direct bitstreams, made and set up for a
    // decoder profile (replacing the one held; none is held after a failure).
    ns_util::rvcResult ConfigureDirectDecoder(int32_t decoder_profile);
    ns_util::rvcIDecoder* direct_decoder() const { return direct_decoder_.get(); }
    static int32_t DirectDecoderProfile(int32_t profile, int32_t codec_mode);
    static ns_util::rvcDecodeSettings DirectDecoderSettings(int32_t connect_mode, int32_t sub_mode,
                                                            int32_t decoder_profile);

protected:
    // The bits-information record's words of the layer's next picture.
    void FillSideInfoWords(int32_t type);
    ns_util::rvcResult FailureTail(ns_util::rvcResult r);
    // The input pre-processed into `picture` (packed I420 at the layer's
    // coded size) with the stages the configuration switches on; the stages
    // that ran are noted in the layer's state.
    virtual ns_util::rvcResult Preprocess(const ns_util::rvcVppPicDesc& input, std::vector<uint8_t>* picture);
    ns_util::rvcResult EnsureBuffers(uint32_t bytes, uint32_t nals);
    // The output buffer holds at least `bytes` (grown, never shrunk): a
    // 32-byte aligned block tagged with site 0x350 and the configuration's
    // instance. The layer unit's picture information is set here.
    ns_util::rvcResult EnsureBitstreamBuffer(uint32_t bytes);
    // The NAL table holds at least `nals` entries beside a reserve (257 for
    // the software core's units, none for other codec types): a zeroed
    // 32-byte aligned block tagged with site 0x368, every entry pointing at
    // the picture information.
    ns_util::rvcResult EnsureNalTable(uint32_t nals);

    // Brings the core and the decision in line with the layer's derived
    // configuration: a new stream configuration reopens the core (the next
    // picture is an IDR), new rate-control words reach it at once.
    ns_util::rvcResult ApplyLayerConfig(bool reopen);
    // The pre-processing's analysis stages on the layer's picture, as the
    // layer's analysis words ask: the regions' displacements and the scene result.
    // With content_only (a dropped picture): the content detection alone.
    ns_util::rvcResult AnalysePicture(bool content_only = false);
    // The content detection compares with the core's reconstruction (the
    // source and the last layer have one 16-aligned size and the core keeps
    // screen content exact).
    bool ContentFromCore() const;
    // The picture's side record (the last layer's regions of interest) to
    // the core and its side-information writer; none clears them.
    ns_util::rvcResult SendSideRecord();
    // The core's references after a coded picture, for the recovery search.
    void NoteReferences(uint16_t picture_number);

    rvcCEncTestControl* test_control_;
    rvcCEncodeConfig* config_;
    rvcCEncPreprocess* preprocess_;
    ns_util::rvcIEventCallBack* events_;
    int32_t layer_ = 0;
    int32_t slot_ = 0;
    // The layer's core (rvcCreateEncoderCore): the screen-content core for
    // the screen profiles, the plain core otherwise. The session drives it through its
    // ns_base::rvcIEncoderCore operations and reads the last reconstruction
    // and the reference list of the plain core.
    std::unique_ptr<ns_avc::rvcCEncoderCore> core_;
    // A core of the content asked for, opened, sharing the session's workers
    // (null with *result set: none could be made).
    std::unique_ptr<ns_avc::rvcCEncoderCore> MakeCore(bool screen, ns_util::rvcResult* result);
    // The session's idr_pic_id as the core's next (control 0x800002).
    void SetCoreIdrPicId();
    // The NAL-header writer and the core's side-information writer over it
    // (made with the core; the writer is destroyed first).
    std::unique_ptr<ns_avc::rvcCNalHdrWriter> nal_writer_;
    std::unique_ptr<rvcCEncSideInfoWriter> side_writer_;
    std::unique_ptr<ns_avc::rvcIMbDecision> decision_;
    // What the core and the decision were last given.
    ns_avc::rvcEncStreamConfig applied_core_;
    int32_t applied_slices_ = 0;
    int32_t core_configured_ = 0;
    ns_avc::rvcModeDecisionConfig applied_decision_;
    int32_t codec_type_ = 0;
    int32_t initialised_ = 0;
    // Output: the layer's access unit and its storage.
    ns_util::rvcEncAccessUnit unit_;
    std::unique_ptr<uint8_t, ns_util::rvcAlignedDeleter> bitstream_;
    uint32_t bitstream_capacity_ = 0;
    std::unique_ptr<ns_util::rvcNalEntry, ns_util::rvcAlignedDeleter> nal_table_;
    uint32_t nal_table_capacity_ = 0;
    ns_util::rvcEncPictureInfo info_;
    std::vector<uint8_t> writer_buffer_;
    std::vector<uint8_t> layer_picture_;  // the pre-processed picture, packed I420 at the coded size
    std::vector<ns_avc::rvcEncRegion> moves_;  // the picture's moved regions for the core
    // The core's region object while the picture's side record is sent
    // (its regions reach the writer's region-of-interest record).
    ns_avc::rvcEncRegionOfInterest roi_object_;
    ns_util::rvcCThreadMgrWrapper threads_;
    std::unique_ptr<ns_util::rvcCErrHelp> err_;
    int32_t error_log_armed_ = -1;
    // 1 from a successful acquisition of the core's source picture until the
    // core codes it; the failure tail hands it back.
    int32_t source_out_ = 0;
    // Counters.
    int32_t since_idr_ = 0;
    int32_t since_intra_period_ = 0;
    uint8_t temporal_cycle_ = 0;
    int32_t skip_budget_ = 0;
    uint16_t picture_number_ = 0;
    int32_t temporal_id_ = 255;
    int32_t picture_type_ = ptype::idr;
    int32_t direct_mode_ = 0;
    int32_t previous_direct_mode_ = 0;
    int32_t idr_pic_id_ = 2;
    // The hardware encoder core of the layer (lent by the configuration) and
    // its picture and output record.
    rvcCHwEncoderCore* hw_core_ = nullptr;
    // The parse-only decoder of the direct and hardware paths.
    std::unique_ptr<ns_util::rvcIDecoder> direct_decoder_;
    std::vector<ns_util::rvcNalEntry> parse_entries_;
    std::vector<uint8_t> hw_picture_;
    ns_util::rvcEncAccessUnit hw_unit_;
};

class rvcCEncodeMultiSpatialSession : public rvcCEncodeSession, public ns_util::rvcIThreadRoutine {
public:
    rvcCEncodeMultiSpatialSession(rvcCEncTestControl* test_control, rvcCEncodeConfig* config,
                                  rvcCEncPreprocess* preprocess, ns_util::rvcIEventCallBack* events);
    ~rvcCEncodeMultiSpatialSession() override;

    ns_util::rvcResult Init() override;
    ns_util::rvcResult Uninit() override;
    ns_util::rvcResult Encode(const ns_util::rvcVppPicDesc* input, ns_util::rvcEncodeOutput* output) override;
    ns_util::rvcResult Control(uint32_t id, void* in, void* out) override;
    ns_util::rvcResult Run(void* job) override;

    rvcCEncodeSession* child(int32_t slot) const { return children_[static_cast<size_t>(slot)].get(); }
    // Layers coded in parallel in the last Encode (1: one after another).
    int32_t last_parallel_threads() const { return last_threads_; }

private:
    struct Job {
        rvcCEncodeSession* session = nullptr;
        const ns_util::rvcVppPicDesc* input = nullptr;
        ns_util::rvcEncAccessUnit* out = nullptr;
        int32_t produced = 0;
        uint16_t picture_number = 0;
        // The job's own result: a pool worker remembers only its last job's,
        // and one worker may run several layers of a picture.
        ns_util::rvcResult result = 0;
    };
    std::array<std::unique_ptr<rvcCEncodeSession>, rvcCEncodeConfig::kSlots> children_;
    std::array<std::unique_ptr<rvcCEncPreprocess>, rvcCEncodeConfig::kSlots> child_preprocess_;
    std::array<Job, rvcCEncodeConfig::kSlots> jobs_;
    ns_util::rvcCThreadMgrWrapper layer_threads_;
    std::vector<uint8_t> shared_picture_;  // the input as I420 at its crop size
    int32_t opened_ = 0;
    int32_t last_threads_ = 1;
};

// The factory: a multi-spatial session when multi_spatial is 1.
rvcCEncodeSession* rvcCreateEncodeSession(int32_t multi_spatial, rvcCEncTestControl* test_control,
                                          rvcCEncodeConfig* config, rvcCEncPreprocess* preprocess,
                                          ns_util::rvcIEventCallBack* events);

}  // namespace ns_codec
