// The settings object of one encoder: the caller's settings (validated on a
// copy and committed only when valid), the platform facts, what validation
// splits out (largest, fastest and slowest layer, DPB frames, highest codec
// mode), the frame input of the picture being encoded, the per-layer derived
// state the sessions read (sizes, level, references, the core's stream
// configuration, slices and threads), the resolution slots with their change
// codes, and the per-layer frame control (pacing on the process clock or by
// frame count, temporal ids, IDR / key-frame / skip / recovery requests,
// random access).
//
// Threads: one encoder thread drives it. Sessions of several layers coding
// in parallel read it and write only their own layer's words (LayerState).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "codec/avc/decoder/trc_vid_helper.h"
#include "codec/avc/enc_wrapper/enc_layer_tools.h"
#include "codec/avc/enc_wrapper/enc_params.h"
#include "codec/avc/enc_wrapper/enc_test_control.h"
#include "codec/avc/enc_wrapper/hw_enc_manager.h"
#include "codec/base/level_limits.h"
#include "codec/enc_core/enc_stream_config.h"
#include "codec/util/encoder_api.h"

namespace ns_avc {
struct rvcEncReconExport;
}

namespace ns_codec {

// Kinds of the configuration's failures (negated in the low 16 bits).
namespace ckind {
inline constexpr uint32_t not_ready = 10, not_allowed = 11, grid_memory = 16, no_memory = 17, missing = 65,
                          geometry = 67, out_of_range = 70, connect = 72, codec_mode = 73, preproc = 74,
                          source_level = 76, layer_count = 77, layer_size = 78, qos = 79, complexity = 80,
                          profile_idx = 81, level_idx = 82, ref_count = 83, temporal = 84, frame_rate = 85,
                          entropy = 86, random_access = 87, ref_options = 88, rate = 89, capability = 90, slices = 91;
}

// The platform facts the configuration reads at construction.
struct rvcEncPlatform {
    int32_t cores = 1;
    const char* brand = "";  // the processor's brand string
    uint32_t cpu_word = 0;
};
// The facts of this machine.
rvcEncPlatform rvcCurrentEncPlatform();

using ns_avc::rvcLevelRow;
using ns_avc::rvcLevelTableRow;

// One reference the layer's core holds, as the recovery search sees it: the
// picture number it was handed out with (what a receiver reports), its
// temporal id and whether it is a long-term reference.
struct rvcEncRefInfo {
    uint16_t picture_id = 0;
    uint8_t temporal_id = 0;
    int32_t long_term = 0;
};

// One changed rectangle of a layer's region list and its companion word
// (the analysis fills it; zero on input).
struct rvcEncLayerRegion {
    ns_util::rvcEncRect rect;
    int32_t companion = 0;
};

// The caller's overlay as one layer lays it out (DeriveOverlayRegions): the
// placement in the layer, the block grid (one byte per block, grown on
// demand; -1 x -1 for the strength-based kind, 0 x 0 in mode 1), the block
// size, the strength of the strength-based kind, the caller's three words,
// and the fill colour with its flag (fill kind).
struct rvcEncLayerOverlay {
    ns_util::rvcEncRect placement;
    int32_t grid_cols = 0, grid_rows = 0;
    int32_t block_width = 0, block_height = 0;
    std::vector<uint8_t> grid;
    int32_t strength = 0;
    int32_t extra[3] = {};
    uint8_t fill[3] = {};
    int32_t fill_on = 0;
};

// Recovery types of an armed recovery picture.
namespace recovery {
inline constexpr int32_t by_layer = 1, from_base = 2, by_frame = 3;
}

// Per-layer state the sessions read and the frame control keeps.
struct rvcEncLayerState {
    // Derived at ApplySettings.
    int32_t width = 0, height = 0;                 // coded size (16-aligned)
    int32_t visible_width = 0, visible_height = 0;  // even target size
    float frame_rate = 0;
    int32_t level_row = 0;
    int32_t level_idc = 0;
    int32_t profile_idc = 66;
    int32_t ref_count = 1;
    int32_t temporal_count = 1;
    int32_t explicit_temporal = 0;
    int32_t slice_count = 1;
    int32_t thread_count = 1;
    int32_t ra_enabled = 0, ra_period = 0;
    int32_t intra_period = 0;
    // A direct or hardware access unit keeps every PPS unit (else only the
    // one its slices use).
    int32_t keep_all_pps = 0;
    ns_avc::rvcEncStreamConfig core;  // the stream configuration for the layer's core
    rvcEncLayerTools tools;           // the coding tools, rate control, slices and threads
    rvcEncLayerTools saved_tools;     // the block as tool selection left it
    // The picture stages the pre-processing ran for the layer's last
    // picture (bit 1 << stage type); kept per layer, as layers run in parallel.
    int32_t preproc_tools = 0;
    int32_t mv_limit = 64;            // the level's vertical vector range, limited by profile
    // Requests (until the layer's next coded picture).
    int32_t idr_requested = 0;
    int32_t keyframe_requested = 0;
    int32_t keyframe_deferred = 0;
    int32_t skip_requested = 0;
    int32_t frame_dropped = 0;
    int32_t frame_skipped = 0;
    int32_t ra_state = 0;
    // Pacing (microseconds on the process clock) and counters.
    int64_t pace_start_us = 0;
    int32_t pace_started = 0;
    int32_t pace_count = 0;
    int32_t pace_reset = 0;
    int32_t source_counter = 0;
    int64_t ra_stamp_us = 0;
    int32_t ra_stamped = 0;
    int32_t ra_counter = 0;
    int32_t frame_num = 0;
    int32_t last_temporal_id = 0;
    int32_t layer_report_value = 1;
    // The value that loosens the layer's content comparisons (the core's
    // rate controller's; 0: exact). Cleared for repeated and hardware pictures.
    int32_t rate_value = 0;
    // The input reported changed rectangles (sticky until the layer's next
    // coded picture); significant: mode 0, or more than half the picture.
    int32_t regions_seen = 0;
    int32_t regions_significant = 0;
    // The input's changed rectangles as this layer codes them (until the
    // frame input is cleared).
    std::vector<rvcEncLayerRegion> regions;
    // Set by the derivation until the layer's next coded picture: the
    // temporal layer count changed; a screen layer's tool bit 2 changed.
    int32_t temporal_changed = 0;
    int32_t tool_bit2_changed = 0;
    // The picture's analysis words (before the layer's analysis): run the
    // point-to-point motion analysis, the scroll analysis, and whether the
    // source and the last layer have the same 16-aligned size. Kept per
    // layer so that layers coding in parallel write only their own.
    int32_t p2p_pending = 0;
    int32_t p2p_size_match = 0;
    int32_t scroll_pending = 0;
    int32_t scroll_size_match = 0;
    // Temporal pacing with a rate list: the rate of each temporal layer, and
    // per layer its frame counter (restarts after 60) and start stamp.
    std::array<float, 5> temporal_rate{};
    std::array<int32_t, 5> temporal_counter{};
    std::array<int64_t, 5> temporal_stamp_us{};
    std::array<int32_t, 5> temporal_stamped{};
    // Device capability: macroblocks per second in general and for static
    // macroblocks, the last coded picture's time and static macroblocks.
    int32_t custom_max_mbps = 0;
    int32_t max_static_mbps = 0;
    int64_t device_last_us = 0;
    int32_t device_stamped = 0;
    int32_t device_static_mbs = 0;
    // Refresh timer (screen layers at constant QP) and screen timer.
    int32_t refresh_due = 0;
    int32_t refresh_counter = 0;
    int64_t refresh_stamp_us = 0;
    int32_t refresh_stamped = 0;
    int32_t screen_counter = 0;
    int64_t screen_stamp_us = 0;
    int32_t screen_stamped = 0;
    // The references the layer's software core holds after its last picture
    // and that picture's number (the session keeps them; empty for a layer
    // without a software core or on the direct path).
    std::vector<rvcEncRefInfo> references;
    int32_t last_picture_id = 0;
    // An armed recovery picture: type (recovery::), flag or temporal bound,
    // the reported frame of types 1 and 2, of type 3, and the reference it predicts from.
    int32_t recovery_pending = 0;
    int32_t recovery_type = 0;
    int32_t recovery_bound = 0;
    int32_t recovery_frame = 0;
    int32_t recovery_frame3 = 0;
    int32_t recovery_reference = -1;
};

class rvcCEncodeConfig {
public:
    static constexpr int32_t kMaxLayers = 5;
    static constexpr int32_t kSlots = 5;
    // The most temporal layers a layer of any profile has.
    static constexpr int32_t kMaxTemporalLayers = 3;

    // Null with *result set when the object cannot be made (kind -17).
    static rvcCEncodeConfig* Create(int32_t profile, const ns_util::rvcEncoderInitParam* params, int32_t mode,
                                    int32_t instance, rvcCEncTestControl* test_control, ns_util::rvcResult* result,
                                    const rvcEncPlatform& platform = rvcCurrentEncPlatform());
    rvcCEncodeConfig(int32_t profile, int32_t mode, int32_t instance, rvcCEncTestControl* test_control,
                     const rvcEncPlatform& platform);
    ~rvcCEncodeConfig();
    rvcCEncodeConfig(const rvcCEncodeConfig&) = delete;
    rvcCEncodeConfig& operator=(const rvcCEncodeConfig&) = delete;

    // The encoder instance this configuration belongs to (the owner word of its sessions' tags).
    int32_t instance() const { return instance_; }
    // --- hardware encoding ----------------------------------------------------
    // The manager whose cores serve the layers of codec mode 2 (null: none).
    void SetHwManager(rvcCHwEncManager* manager) { hw_manager_ = manager; }
    // Once the manager is ready: registers this configuration and lets it
    // hand cores to the top hardware layers (called with every ApplySettings).
    void AssignHardwareCores();
    // The hardware encoder serving a layer, or null (software).
    rvcCHwEncoderCore* hardware_core(int32_t layer) const;
    // Whether a core was lent to the layer (and its pictures have not failed
    // since): set while hardware_core is null means the core is not usable.
    bool hardware_switch(int32_t layer) const;
    // Once the manager is ready and a layer has codec mode 2: registers this
    // configuration and asks the manager for one core per hardware layer.
    void AcquireHwCores();
    // Every core goes back to the manager (a failed hardware picture, the
    // highest codec mode leaving 2).
    void ReleaseHwCores();
    // After a hardware picture (on the layer's thread): the layer's status
    // triple (the manager still initialising its cores; the core's state, 0
    // usable, 1 not; the picture's result). A failure takes the layer off its
    // core at once and sets the triple to {probing, 1, 0}; the next
    // AssignHardwareCores gives every core of this configuration back to the
    // manager, which lends the usable ones again.
    void RecordHwStatus(int32_t layer, ns_util::rvcResult result);
    // Control 0x70000006: the status triple of the last layer ({1, 0, 0}
    // until a hardware picture was coded).
    void GetHwStatus(int32_t triple[3]) const;
    // Control 0x70000007: starts the initialisation of the manager's cores
    // (the front end's, else this configuration's) and waits until it is over.
    ns_util::rvcResult WaitHwProbe(rvcCHwEncManager* manager);

    // --- setters --------------------------------------------------------------
    // SetParam 1: the record is copied, split and validated on a copy; only a
    // valid record replaces the current settings.
    ns_util::rvcResult SetSettings(const ns_util::rvcEncSettings* settings);
    // SetParam 6: source rate, minimum rate, one rate per layer (count values);
    // stored only when every value is valid.
    ns_util::rvcResult SetFrameRates(const float* values, int32_t count);
    // SetParam 11: recording mode with one layer only; the new size and
    // reference count are validated with the rest of the settings and
    // stored only when valid.
    ns_util::rvcResult SetLayerGeometry(const ns_util::rvcEncLayerGeometry* geometry);
    // SetParam 4: the layer's next picture is an IDR. strength (0..3) sets
    // the block's IDR strength word in device mode with connect variant 4;
    // with a transcoder input the source picture is the one to refresh.
    ns_util::rvcResult RequestIdr(int32_t layer, int32_t strength);
    // SetParam 5: the next picture of the layer repeats the previous one
    // (coded as a static picture) when the temporal rules allow it.
    ns_util::rvcResult RequestKeyFrame(int32_t layer);
    // SetParam 24.
    ns_util::rvcResult RequestSkipFrame(int32_t layer);
    // The recovery requests (SetParam 2, 3, 20): a search of the layer's
    // references arms a recovery picture that predicts from the reference
    // found; without a candidate (or a software core's references) the layer
    // is refreshed with an IDR. Frame numbers are picture numbers, compared
    // modulo 65536 relative to the layer's last picture.
    ns_util::rvcResult RequestRecoveryByLayer(int32_t layer, int32_t temporal_bound, int32_t frame);
    ns_util::rvcResult RequestRecoveryByFrame(int32_t layer, int32_t frame);
    ns_util::rvcResult RequestRecoveryFromBase(int32_t layer);
    // The temporal id a picture of the type may take: a changed temporal
    // structure and a random-access point take 0; an armed recovery limits
    // it (with a rate list to its temporal bound - 1, else to 0), and so
    // does an attached transcoder input (0).
    int32_t CapTemporalIdAfterChange(int32_t layer, int32_t type, int32_t temporal_id) const;

    // Control 0x7000000d: the five layers' output records (base + k), until
    // the frame input is cleared; null clears them.
    void SetLayerOutputRecords(ns_util::rvcEncAccessUnit* base);
    ns_util::rvcEncAccessUnit* LayerOutputRecord(int32_t layer) const {
        return ValidLayer(layer) ? output_records_[static_cast<size_t>(layer)] : nullptr;
    }
    // Control 0x7000000e: the value last reported for the largest layer (the
    // slice count of its last picture; 1 before any).
    int32_t GetLayerValue() const { return layer_state(largest_).layer_report_value; }

    // --- transcoder input (recording mode, camera profiles) --------------------
    // The helper that carries the transcoder input: the configuration is
    // initialised exactly while it exists (Create makes it; failure: its code).
    ns_util::rvcResult CreateTrcHelper();
    void DestroyTrcHelper();
    bool initialised() const { return trc_helper_ != nullptr; }
    // The decoded picture the encoder re-encodes (Control 0x70000002) and the
    // override rectangles of an update picture (Control 0x70000003) live in
    // the helper's hint mapper until the frame input is cleared. A null
    // picture detaches the input and fails (-11); another mode or profile
    // fails with -11, so does an override without an attached picture. An
    // override whose flag is 0 removes the one attached.
    ns_util::rvcResult AttachTrcInput(const ns_avc::rvcTrcPicInfo* picture);
    ns_util::rvcResult AttachTrcSecondary(const ns_avc::rvcTrcOverride* record);
    int32_t transcoder_attached() const { return trc_active_; }
    // The hint mapper while a picture is attached (the core follows its hints), else null.
    ns_avc::rvcTrcHintMapper* transcoder_input() const {
        return trc_active_ && trc_helper_ ? trc_helper_->mapper() : nullptr;
    }
    // Per picture with an attached input: layer 0's grid (the helper's
    // arrays sized for it), size, target class (IDR for an intra source, a
    // rotation change or an IDR request naming the source picture; an
    // override picture is never one) and the placement of the source.
    ns_util::rvcResult UpdateTrcPlacement();
    // The picture number of the next access unit: with an attached picture
    // and no override, the source picture's number becomes the counter.
    uint16_t PictureNumber();
    void SetFixedTiming(int32_t v) {
        if ((v != 0 ? 1 : 0) != fixed_timing_) derive_pending_ = 1;
        fixed_timing_ = v != 0 ? 1 : 0;
    }
    // The next ApplySettings derives the layers' tools again (the test
    // control's words or the ROI QP list changed) without reopening cores.
    void RequestDerive() { derive_pending_ = 1; }
    const rvcEncSequenceTools& sequence_tools() const { return sequence_; }
    rvcEncSequenceTools& sequence_tools() { return sequence_; }
    // Screen profiles in connect modes 0 to 2: a picture the frame control
    // drops still goes through the content analysis (1), so that the
    // analysis sees every picture; off (0) unless set.
    void SetAnalyseDropped(int32_t v) { analyse_dropped_ = v != 0 ? 1 : 0; }
    int32_t analyse_dropped() const { return analyse_dropped_; }

    // --- derivation helpers ---------------------------------------------------
    // The 16.16 factor that fits a from_w x from_h picture inside to_w x
    // to_h: the smaller of the two side ratios, exactly 65536 when the
    // deciding sides are equal.
    static int32_t ScaleFactor16(int32_t from_w, int32_t from_h, int32_t to_w, int32_t to_h);
    // 1 when the source a x b scaled by `scale` (16.16, each side rounded
    // and made even) misses the layer's even size w x h although it lands
    // in the same 16-aligned size, or when that size is met and a source
    // side already has the layer's 16-aligned size; 0 when the source and
    // the layer have the same 16-aligned size.
    static int32_t ScaledSizeMismatch(int32_t a, int32_t b, int32_t w, int32_t h, int32_t scale);
    // The block size of the block-grid overlay in a layer of `area` even
    // samples for an overlay `width` wide: 8, 16 .. 48 by the width's share
    // of a step that grows with the layer (40, 60, 80 or 160 samples).
    static int32_t MosaicBlockSize(int64_t area, int32_t width);
    // The type of the picture's overlay, -1 when it has none, differs from
    // the one the settings were last derived with.
    bool OverlayChanged() const;
    // Per picture (ApplySettings): whether each layer may use the picture's
    // regions of interest, and each layer's overlay record when the picture
    // has an overlay; a grid that cannot grow fails (-16).
    ns_util::rvcResult DeriveOverlayRegions();
    // The layer's overlay record for this picture, null when none.
    const rvcEncLayerOverlay* LayerOverlay(int32_t layer) const {
        return ValidLayer(layer) ? overlay_of_[static_cast<size_t>(layer)] : nullptr;
    }
    // Per picture, by the session once the pre-processing ran: the shared
    // picture's and the layer's pre-processing words into the layer's block.
    void CopyFrameWordsToLayer(int32_t layer);

    // --- per picture ----------------------------------------------------------
    ns_util::rvcResult PrepareFrame(const ns_util::rvcVppPicDesc* input);
    ns_util::rvcResult ApplySettings();
    // After a successful picture: clears the rebuild request and settles the slots.
    void CommitPicture();
    void ClearFrameInput();

    // --- validation (on the candidate settings) -----------------------------
    ns_util::rvcResult ValidateFrameInput(const ns_util::rvcVppPicDesc* input);

    // --- frame control --------------------------------------------------------
    // 1: the layer's picture is not due (paced out).
    int32_t PaceLayer(int32_t layer);
    // 1: the layer skips this picture; budget is the session's skip budget.
    int32_t SkipLayerFrame(int32_t layer, int32_t* budget);
    // The temporal id of a layer's next picture: the pattern of the layer's
    // temporal count, or with a rate list the lowest temporal layer that is
    // due (fixed timing: by frame index; clock: by its pacing).
    int32_t NextTemporalId(int32_t layer, int32_t frame_index);
    // 1: temporal layer k of the layer is not due (clock pacing); an unset
    // stamp starts now and is due.
    int32_t TemporalPacingDue(int32_t layer, int32_t k);
    // 1: the input picture is dropped for every layer (multi-spatial
    // sessions, once per picture); every layer's frame-dropped word is then set.
    int32_t DropWholeFrame(int32_t fastest, int32_t slowest);
    // 1: the device's macroblock rate (general and static) does not allow
    // the layer's next picture yet.
    int32_t DeviceTooSoon(int32_t layer);
    // The refresh timer of screen layers at constant QP: 1 when the picture
    // of the type is a refresh (the layer's refresh-due word); the timer
    // advances after each coded picture.
    int32_t RefreshDue(int32_t layer, int32_t type, int32_t hold);
    // RefreshDue's test without its effects: 1 while the picture of the type
    // is no refresh (always for layers without the refresh timer).
    int32_t RefreshNotDue(int32_t layer, int32_t type, int32_t hold) const;
    void UpdateRefreshTimer(int32_t layer, int32_t type);
    // Screen profiles outside recording mode: 1 when every layer's screen
    // timer is at least a second old.
    int32_t AllLayersIdle();
    // The picture counter advanced, and its new value.
    uint16_t NextSequenceNumber() {
        picture_counter_ = static_cast<uint16_t>(picture_counter_ + 1);
        return picture_counter_;
    }
    // 2 IDR, 4 repeat (deferred key frame), else the transcoder input's
    // target class when one is attached, else 0 inter; flag = pictures since
    // the core opened. A screen layer's changed tool bit 2 and, in other
    // profiles, a scene change more than the layer's minimum gap after the
    // last IDR (since_idr pictures) also give an IDR. The type goes back
    // into the transcoder input; the layer's block receives the header's
    // per-picture word and whether this is a first picture or a scene change.
    int32_t DecideFrameType(int32_t layer, int32_t flag, int32_t since_idr = 0);
    void CheckRandomAccess(int32_t layer);
    // CheckRandomAccess's test without its effects: 1 while the layer's
    // random-access point is not due (always without random access).
    int32_t RandomAccessNotDue(int32_t layer) const;
    // Before the layer's picture of the type is coded: an IDR is a
    // random-access point, and the block receives the random-access state.
    void NoteRandomAccessPoint(int32_t layer, int32_t type);
    // After the layer's picture of the type: an IDR is a random-access
    // point; with random access the timer restarts at a point (count 1,
    // stamp now) and otherwise counts the picture.
    void UpdateRandomAccessTimer(int32_t layer, int32_t type);
    // 1 when the layer's picture repeats the previous one (a repeat was
    // allowed, no IDR, recovery or random-access point is pending, pictures
    // since the IDR is not 0, and the temporal id is at least the last
    // picture's in screen profiles, else the layer's highest); the answer
    // stays in the layer's deferred word for DecideFrameType.
    int32_t DeferKeyFrame(int32_t layer, int32_t since_idr, int32_t temporal_id);
    // The analysis words of a layer's picture, before its analysis (flag as
    // for DecideFrameType). A hardware layer gets them all cleared.
    void UpdateP2pAnalysis(int32_t layer, int32_t flag);
    void UpdateScrollAnalysis(int32_t layer, int32_t flag);
    void UpdateSceneFlags(int32_t layer, int32_t flag);
    // The quantisation matrices of the layer's picture of the type.
    void SelectQMatrixForFrame(int32_t layer, int32_t type);
    // The layer codes its whole picture: its region list becomes one
    // rectangle of its 16-aligned size (not for a scrolled picture of a
    // layer at the source rate, nor for types 2 and 4).
    void ResetLayerRegion(int32_t layer, int32_t type);
    // The last layer's block points at the header's side record (the
    // picture's regions of interest) when the picture gave one (a skipped
    // picture invalidates it); every other layer's at none.
    void PointLastLayerHeader(int32_t layer);
    // After a coded picture: v the picture's slice count, the layer's
    // reported value (0 keeps the last), s its static macroblocks.
    void OnLayerEncoded(int32_t layer, int32_t frame_num, int32_t temporal_id, int32_t type, int32_t v = 0,
                        int32_t s = 0);
    void ClearLayerRequests(int32_t layer);
    void ResetLayerPacing(int32_t layer);

    // --- reads ----------------------------------------------------------------
    bool ready() const { return settings_valid_; }
    int32_t profile() const { return profile_; }
    // The screen profiles (4 desktop, 5 mobile): their layers are coded by
    // the screen-content core.
    bool screen_profile() const { return profile_ >= 4; }
    int32_t mode() const { return mode_; }
    int32_t connect_mode() const { return current_.get().connect_mode & 0xFF; }
    int32_t connect_variant() const { return connect_variant_; }
    int32_t link_variant() const { return link_variant_; }
    int32_t layer_count() const { return current_.get().spatial_layer_num; }
    const ns_util::rvcEncSettings& settings() const { return current_.get(); }
    const ns_util::rvcEncLayerSettings& layer_settings(int32_t i) const { return current_.layer(i); }
    rvcEncLayerState& layer_state(int32_t i) { return state_[static_cast<size_t>(i)]; }
    const rvcEncLayerState& layer_state(int32_t i) const { return state_[static_cast<size_t>(i)]; }
    int32_t max_dpb_frames(int32_t i) const { return max_dpb_[static_cast<size_t>(i)]; }
    int32_t largest_layer() const { return largest_; }
    int32_t fastest_layer() const { return fastest_; }
    int32_t slowest_layer() const { return slowest_; }
    int32_t highest_codec_mode() const { return highest_codec_mode_; }
    int32_t software_layer_present() const { return software_layer_present_; }
    int32_t codec_type(int32_t i) const { return codec_type_[static_cast<size_t>(i)]; }
    int32_t strong_cpu() const { return strong_cpu_; }
    int32_t cores() const { return cores_; }
    int32_t max_threads() const { return max_threads_; }
    uint32_t cpu_word() const { return cpu_word_; }
    int32_t fixed_timing() const { return fixed_timing_; }
    bool rebuild_pending() const { return rebuild_pending_ != 0; }
    // The change code of a resolution slot (0 free, 1 unchanged, 2 new, 3
    // removed, 4 codec type, 5 size, 6 profile or tools, 7 references) and the
    // layer it carries (-1 none).
    int32_t slot_change(int32_t slot) const { return slot_change_[static_cast<size_t>(slot)]; }
    int32_t slot_layer(int32_t slot) const { return slot_layer_[static_cast<size_t>(slot)]; }
    // The input frame's crop size (even), format and time.
    int32_t source_width() const { return source_w_; }
    int32_t source_height() const { return source_h_; }
    int32_t input_format() const { return input_format_; }
    // The input's quarter turns (its side record's rotation).
    int32_t rotation() const { return rotation_; }
    // The input's region mode (0: the rectangles mark changed areas of the
    // whole picture, 1: they limit what is coded) and the mode the settings
    // were last derived with.
    int32_t region_mode() const { return region_mode_; }
    int32_t previous_region_mode() const { return prev_region_mode_; }
    int64_t frame_time_us() const { return frame_time_us_; }
    uint16_t picture_counter() const { return picture_counter_; }
    void AdvancePictureCounter() { picture_counter_ = static_cast<uint16_t>(picture_counter_ + 1); }
    void SetPictureCounter(uint16_t v) { picture_counter_ = v; }
    // Control 0x70000010: the caller's access unit becomes the layer's
    // input for this picture. The layer must exist with codec mode 3 (-11);
    // a buffer needs data and a length, a table entries, each with data and
    // a length (-65); a null unit -65.
    ns_util::rvcResult AttachDirectBitstream(int32_t layer, const ns_util::rvcAccessUnit* unit);
    // The direct-bitstream input and its layer, unchecked; -1 none.
    void SetDirectInput(int32_t layer, const ns_util::rvcAccessUnit* unit);
    const ns_util::rvcAccessUnit* direct_input() const { return direct_input_; }
    int32_t direct_layer() const { return direct_layer_; }
    int32_t encoder_switch() const { return encoder_switch_; }
    void SetEncoderSwitch(int32_t v) { encoder_switch_ = v; }
    // ROI QP list of Control 0x70000016 (entries of a 32-bit active word, max, min QP).
    struct RoiQp {
        int32_t active;
        int8_t max_qp;
        int8_t min_qp;
    };
    ns_util::rvcResult SetRoiQpList(int32_t count, const RoiQp* entries);
    int32_t roi_qp_count() const { return roi_qp_count_; }
    const RoiQp& roi_qp(int32_t i) const { return roi_qp_[static_cast<size_t>(i)]; }
    // Control 0x70000013: the 28-byte video-assist record (rvcCEncSideInfoWriter::SetVideoAssist
    // gives its layout), copied into each layer's side-information writer
    // per picture; a caller who gives one also gets bits-information records
    // in the layers' streams (IDR and intra pictures, else at most one a second).
    ns_util::rvcResult SetBitstreamInfo(const void* record);
    // The stored record (zero until a caller gave one).
    const uint8_t* VideoAssistRecord() const { return video_assist_.data(); }
    // 1 once a caller gave the record.
    int32_t bits_info_on() const { return bits_info_on_; }
    int32_t MaxLayersOfProfile() const { return profile_ >= 4 ? 1 : 5; }
    // Steps of the layers' validation: the layer's maximum DPB frames from
    // its level row (automatic: 16, or 19 with tool bit 0) and macroblock
    // count, 1..16 (0 for an empty layer); and, for screen layers with
    // long-term references in connect modes 2 and 3, the temporal layers the
    // DPB cannot hold given up (their rates shifted down).
    static int32_t ComputeMaxDpbFrames(const ns_util::rvcEncLayerSettings& layer);
    // Single rules of the layers' validation that SetLayerGeometry and
    // SetFrameRates run on their own: the layer's size (positive and even;
    // in connect modes 0-1 within the frame-size limits of level 5.2, or
    // 6.2 with tool bit 0), a layer rate in (0, source rate], and the
    // reference count against the DPB frames, the attached transcoder
    // input, tool bit 1 and the temporal layers.
    ns_util::rvcResult CheckLayerSize(const ns_util::rvcEncLayerSettings& layer, int32_t mode) const;
    ns_util::rvcResult CheckLayerFrameRate(float rate, float source_rate) const;
    ns_util::rvcResult CheckReferenceCount(const ns_util::rvcEncLayerSettings& layer, int32_t dpb, int32_t mode) const;
    void ReduceTemporalLayersForDpb(ns_util::rvcEncLayerSettings* layer, int32_t dpb, int32_t mode) const;

    // --- the sessions' reads of single words -----------------------------------
    // The high byte of the settings' connect mode (connect class in its low
    // nibble, connect subclass in its high nibble).
    uint16_t ConnectSubMode() const { return static_cast<uint16_t>(link_variant_ | connect_variant_ << 4); }
    int32_t LayerChangeKind(int32_t slot) const { return slot >= 0 && slot < kSlots ? slot_change(slot) : 0; }
    int32_t CodecType(int32_t layer) const { return ValidLayer(layer) ? codec_type(layer) : 0; }
    int32_t IdrRequest(int32_t layer) const { return ValidLayer(layer) ? layer_state(layer).idr_requested : 0; }
    int32_t RecoveryRequest(int32_t layer) const {
        return ValidLayer(layer) ? layer_state(layer).recovery_pending : 0;
    }
    // The layer's key-frame request (SetParam 5, or the idle screen's periodic refresh).
    int32_t ForcedPicture(int32_t layer) const { return ValidLayer(layer) ? layer_state(layer).keyframe_requested : 0; }
    // 1 while the layer takes the caller's access units (Control 0x70000010).
    int32_t DirectMode(int32_t layer) const { return direct_layer_ == layer && layer >= 0 ? 1 : 0; }
    // 1 while a hardware core was lent to the layer and has not failed.
    int32_t HardwareMode(int32_t layer) const { return ValidLayer(layer) && hardware_switch(layer) ? 1 : 0; }
    // The layer's hardware core for layers 0 to 4, null for any other index.
    rvcCHwEncoderCore* HardwareCore(int32_t layer) const { return ValidLayer(layer) ? hardware_core(layer) : nullptr; }
    int32_t CountBasedTiming() const { return fixed_timing_; }
    int32_t AnalyseDroppedPictures() const { return analyse_dropped_; }
    // 1 when the layer's settings give a static macroblock rate (the session
    // then asks the core for the static macroblock count).
    int32_t StaticCountWanted(int32_t layer) const {
        return ValidLayer(layer) && layer < layer_count() && layer_settings(layer).max_static_mbps != 0 ? 1 : 0;
    }
    int32_t LayerThreadCount(int32_t layer) const {
        return ValidLayer(layer) && layer < layer_count() ? layer_settings(layer).thread_num : 0;
    }
    // The sequence-wide tool words, a layer's tool block and its core's
    // stream configuration (null for an index outside 0 to 4).
    rvcEncSequenceTools* SequenceSettings() { return &sequence_; }
    rvcEncLayerTools* LayerTools(int32_t layer) { return ValidLayer(layer) ? &layer_state(layer).tools : nullptr; }
    ns_avc::rvcEncStreamConfig* LayerCoreConfig(int32_t layer) {
        return ValidLayer(layer) ? &layer_state(layer).core : nullptr;
    }
    // The pre-processing's tool masks (bit 1 << stage type of every picture
    // stage it built): the shared picture's (a multi-spatial session's
    // picture-wide stages) and a layer's own (null outside layers 0 to 4).
    int32_t* GlobalToolMask() { return &sequence_.preproc_tools; }
    int32_t* LayerToolMask(int32_t layer) { return ValidLayer(layer) ? &layer_state(layer).preproc_tools : nullptr; }
    // The layer's switch that lets the pre-processing shrink with the
    // down-sampler (1 unless the test control's word turned it off; 0
    // outside layers 0 to 4).
    int32_t LayerAnalysisSwitch(int32_t layer) const {
        return ValidLayer(layer) ? layer_state(layer).tools.downsample_allowed : 0;
    }
    // The caller's access unit of Control 0x70000010 (null: none).
    const ns_util::rvcAccessUnit* DirectInput() const { return direct_input_; }
    // The transcoder input the core follows this picture (null: none attached).
    ns_avc::rvcTrcHintMapper* AssistRecord() const { return transcoder_input(); }
    // A caller's picture that receives the reconstruction of each picture
    // the layer's software core codes (the core's control 0x810001), until
    // set again; null: none. Ignored outside layers 0 to 4.
    void SetExternalReference(int32_t layer, ns_avc::rvcEncReconExport* target) {
        if (ValidLayer(layer)) external_reference_[static_cast<size_t>(layer)] = target;
    }
    ns_avc::rvcEncReconExport* ExternalReference(int32_t layer) const {
        return ValidLayer(layer) ? external_reference_[static_cast<size_t>(layer)] : nullptr;
    }
    void SetLayerRateValue(int32_t layer, int32_t value) {
        if (ValidLayer(layer)) layer_state(layer).rate_value = value;
    }
    void ClearLayerFrameRate(int32_t layer) {
        if (ValidLayer(layer)) layer_state(layer).frame_rate = 0;
    }

private:
    static bool ValidLayer(int32_t layer) { return layer >= 0 && layer < kMaxLayers; }
    struct Validation {
        int32_t largest = 0, fastest = 0, slowest = 0, highest_codec_mode = 0;
        int32_t all_rate_controlled = 1, software_present = 0;
        std::array<int32_t, kMaxLayers> max_dpb{};
        std::array<int32_t, kMaxLayers> codec_type{};
    };
    // The layers' validation and then the combinations'; the first failure.
    ns_util::rvcResult ValidateSettings(ns_util::rvcEncSettings& s, Validation* v) const;
    ns_util::rvcResult ValidateLayers(ns_util::rvcEncSettings& s, Validation* v) const;
    ns_util::rvcResult ValidateModeCombinations(const ns_util::rvcEncSettings& s, const Validation& v) const;
    ns_util::rvcResult Fail(uint32_t site, uint32_t kind) const { return ns_util::rvcFail(site, kind); }
    // Layer j at `rate` against the fastest and slowest layer so far (the
    // best rates start at -1 and 100): a rate beyond the best by more than
    // 1e-6 wins; an equal one wins with another 16-aligned size that is at
    // least as large (fastest) or smaller (slowest).
    static void NoteLayerRate(const ns_util::rvcEncSettings& s, int32_t j, float rate, int32_t* fastest,
                              float* best_fast, int32_t* slowest, float* best_slow);
    void AssignLayerSlots();
    // Every layer's derivation in order (the first failure ends it), and one
    // layer's: geometry, then the steps below, then the tools.
    ns_util::rvcResult DeriveLayerSettings();
    ns_util::rvcResult DeriveLayer(int32_t i);
    int32_t OverlayType() const { return overlay_ != nullptr ? overlay_->type : -1; }
    // The grids of the fill and block-grid overlays in the layer's record.
    ns_util::rvcResult FillGrid(int32_t i, rvcEncLayerOverlay* o);
    ns_util::rvcResult MosaicGrid(int32_t i, rvcEncLayerOverlay* o);
    // Grows a layer overlay's grid to cols x rows (-16 when it cannot).
    ns_util::rvcResult GrowOverlayGrid(rvcEncLayerOverlay* o, int32_t cols, int32_t rows);
    // A rate change beyond 95..105 % restarts the layer's pacing; the rate is stored.
    void UpdateLayerFrameTiming(int32_t i);
    // Temporal count (a change is marked) and the rate list, when its first value is positive.
    void UpdateTemporalRates(int32_t i);
    // The block's mode flags and sample range; screen layers in conference
    // modes: a changed tool bit 2 is marked.
    void DeriveLayerFlags(int32_t i);
    // The long-term reference words: enabled, slot and interval.
    void DeriveLtrSettings(int32_t i);
    // The header without its tool words (the frame input's words kept).
    void ResetSequenceTools();
    // With fixed timing, constant-QP layers code without AQ, IDR re-coding,
    // the large background detection and the intra QP offset.
    void ClearFixedTimingTools();
    // min(DPB frames, ref_frame_num); outside recording mode at most 10 for
    // screen layers and, without a rate list, 5 (modes 0 and 2) or 2 for the others.
    void DeriveReferenceCounts(int32_t i);
    // profile_idc, the level row (explicit, or the first of 17 rows, 20 with
    // tool bit 0, that holds the layer's macroblock rate, frame size, DPB and,
    // below High, bit rate; none: modes 0-1 fail with -67, the others take
    // the last row) and the vertical vector range.
    ns_util::rvcResult SelectLevel(int32_t i);
    // The tool steps of a layer's derivation (encode_tools.cpp), in this order.
    void ResetTools(int32_t i);
    void SelectTools(int32_t i);
    void DeriveRateControl(int32_t i);
    void CapToolLevels(int32_t i);
    void DeriveThreadsAndSlices(int32_t i);
    // The layer's core configuration from its tool block.
    void ApplyToolsToCore(int32_t i);
    void DeriveSequenceTools();
    // After every layer: the test control's overrides, the fixed-timing
    // clearing, the cores' configurations and the settings dump.
    void FinishTools();
    bool RoiQpActive(int32_t i) const;
    ns_util::rvcResult LayerCheck(int32_t layer, uint32_t site) const;
    int32_t Wrapped(const rvcEncLayerState& st, int32_t n) const;
    void ArmRecovery(rvcEncLayerState& st, int32_t type, int32_t bound, int32_t frame, const rvcEncRefInfo* ref);

    int32_t profile_;
    int32_t mode_;
    int32_t instance_;
    rvcCEncTestControl* test_control_;
    int32_t cores_ = 1;
    int32_t strong_cpu_ = 0;
    int32_t max_threads_ = 2;
    uint32_t cpu_word_ = 0;
    rvcEncSettingsStore current_;
    rvcEncSettingsStore candidate_;
    rvcEncSettingsStore applied_;
    bool settings_valid_ = false;
    int32_t connect_variant_ = 0, link_variant_ = 0;
    int32_t prev_connect_mode_ = -1;
    uint32_t source_flags_ = 0;
    int32_t largest_ = 0, fastest_ = 0, slowest_ = 0, highest_codec_mode_ = 0;
    int32_t all_rate_controlled_ = 1;
    int32_t software_layer_present_ = 0;
    // The encoder's cost tables, made by the first derivation that has a
    // software layer and kept to the end.
    ns_avc::rvcEncCostTables* cost_tables_ = nullptr;
    std::array<int32_t, kMaxLayers> max_dpb_{};
    std::array<int32_t, kMaxLayers> codec_type_{};
    std::array<int32_t, kMaxLayers> prev_codec_type_{};
    int32_t codec_types_changed_ = 1;
    int32_t rebuild_pending_ = 1;
    int32_t fixed_timing_ = 0;
    int32_t derive_pending_ = 0;
    // The transcoder helper (encoder side) and whether an input is attached;
    // the derivation's view of the latter.
    std::unique_ptr<ns_avc::rvcCTrcVidHelper> trc_helper_;
    int32_t trc_active_ = 0;
    int32_t derived_trc_active_ = 0;
    rvcEncSequenceTools sequence_;
    int32_t analyse_dropped_ = 0;
    int32_t encoder_switch_ = 0;
    // Frame input.
    int32_t source_w_ = 0, source_h_ = 0, prev_source_w_ = -1, prev_source_h_ = -1;
    int32_t crop_x_ = 0, crop_y_ = 0;
    int32_t input_format_ = ns_util::VIDEOFMT_I420;
    // A YUV input whose colour-range byte is given.
    int32_t yuv_with_range_ = 1;
    int32_t rotation_ = 0;
    int32_t region_mode_ = 0;
    ns_util::rvcEncOverlay* overlay_ = nullptr;
    int64_t frame_time_us_ = 0;
    // The frame input and split-out words the settings were last derived
    // with (a change of any of them derives again).
    int32_t prev_region_mode_ = 0;
    int32_t prev_rotation_ = 0;
    int32_t prev_connect_high_ = -1;
    uint32_t prev_source_flags_ = 0;
    int32_t prev_overlay_type_ = -1;
    std::array<rvcEncLayerOverlay, kMaxLayers> overlays_{};
    std::array<rvcEncLayerOverlay*, kMaxLayers> overlay_of_{};
    // Layers and slots.
    std::array<rvcEncLayerState, kMaxLayers> state_{};
    std::array<int32_t, kSlots> slot_change_{};
    std::array<int32_t, kSlots> slot_layer_{-1, -1, -1, -1, -1};
    std::array<int32_t, kSlots> slot_used_{};
    uint16_t picture_counter_ = 0;
    const ns_util::rvcAccessUnit* direct_input_ = nullptr;
    int32_t direct_layer_ = -1;
    std::array<RoiQp, 5> roi_qp_{};
    int32_t roi_qp_count_ = 0;
    std::array<uint8_t, 28> video_assist_{};
    int32_t bits_info_on_ = 0;
    // Hardware cores lent by the manager, one slot per layer.
    rvcCHwEncManager* hw_manager_ = nullptr;
    rvcCHwEncManager::Slots hw_slots_{};
    int32_t hw_registered_ = 0;
    // Layers whose hardware picture failed (written by the layers' threads).
    std::array<std::atomic<int32_t>, kMaxLayers> hw_failed_{};
    // Each layer's hardware status triple (written by its own layer's thread).
    std::array<std::array<int32_t, 3>, kMaxLayers> hw_status_{};
    std::array<ns_util::rvcEncAccessUnit*, kMaxLayers> output_records_{};
    std::array<ns_avc::rvcEncReconExport*, kMaxLayers> external_reference_{};
};

// The encoder's configuration (the front end makes it through this): null
// with *result when it cannot be made (0xFEC8FFEE, or the transcoder
// helper's code).
inline rvcCEncodeConfig* rvcCreateEncodeConfig(int32_t profile, const ns_util::rvcEncoderInitParam* params,
                                               int32_t mode, int32_t instance, rvcCEncTestControl* test_control,
                                               ns_util::rvcResult* result,
                                               const rvcEncPlatform& platform = rvcCurrentEncPlatform()) {
    return rvcCEncodeConfig::Create(profile, params, mode, instance, test_control, result, platform);
}

}  // namespace ns_codec
