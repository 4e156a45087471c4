// The encoder's pre-processing: turns the caller's input picture (its crop)
// into the layer's picture at the layer's coded size through a chain of at
// most eight picture stages, each an algorithm of the video-processing
// library, built afresh for every picture from the switches of the run:
// colour conversion (algorithm 1) for RGB and other YUV layouts, colour
// adaptation (13), rotation (2), shrinking (the bilinear scaler 3, or the
// down-sampler 17 where the layer allows it and the sizes suit it), spatial
// denoise (4), growing or any other size change (the cubic resampler 5),
// sharpening (10), and a plain copy into the target when no stage wrote it.
// The last row and column are repeated up to the coded size. The stages
// record in two tool words which of them ran (bit 1 << stage type).
//
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "codec/avc/detect/content_detect.h"
#include "codec/avc/detect/picture_detectors.h"
#include "codec/avc/enc_wrapper/enc_preprocess_geometry.h"
#include "codec/util/picture_desc.h"
#include "codec/util/result.h"
#include "codec/util/thread_pool.h"
#include "vpp/vpp_loader.h"

namespace ns_vpp {
struct rvcVppMaskRecord;
struct rvcVppBlockMap;
}  // namespace ns_vpp

namespace ns_codec {

struct rvcEncLayerRegion;
struct rvcEncSequenceTools;
struct rvcEncLayerState;

// The step after the chain that hands the configuration's mask record (the
// 80-byte block at the start of its region-box record) to the special
// method (video-processing algorithm 26), by the record's operation word:
//   0 (single session and layers): the record, its rectangle's size set to
//     the region list's whole size, becomes the special method's mask
//     record (parameter 6), and the chain's picture is cleared outside the
//     mask (its operation 7);
//   1 (single session and layers): the block map of the record's mask into
//     `map` (its operation 0);
//   2: in a single session and a layer the block map as for 1, of the
//     record with its rectangle at 0, 0 and of the region list's whole
//     size; in a single session and a shared picture the record becomes the
//     mask record and the chain's picture is laid over the record's fill
//     colour outside the mask (its operation 16).
// A disabled record, or none, adds no step.
struct rvcPreprocSpecialStep {
    int32_t disable = 0;
    int32_t operation = 0;
    const ns_vpp::rvcVppMaskRecord* block = nullptr;
    ns_vpp::rvcVppBlockMap* map = nullptr;  // the layer's block map (operations 1 and 2)
};

// What the analysis stages of one picture are asked to do (the
// configuration's per-picture analysis words) and where their results go.
struct rvcEncAnalysisInput {
    // Content detection: the stage is built (the sequence's content
    // detection; without it every picture of a screen profile counts as
    // screen content), its mode (the detection complexity, 1 or 2), whether
    // it compares with a previous picture at all (the point-to-point word),
    // whether with the core's reconstruction instead of the kept picture, and
    // whether the pre-processing keeps pictures for it; the tolerance index.
    // Its result (1 screen content) decides whether scrolling is looked for
    // (screen content only) or scene changes (only outside it).
    int32_t screen_profile = 0;
    int32_t content_stage = 0;
    int32_t content_mode = 1;
    int32_t content_run_reference = 0;
    int32_t content_from_core = 0;
    int32_t content_keep = 0;
    int64_t content_tolerance = 0;
    ns_util::rvcCThreadMgrWrapper* threads = nullptr;
    // Scrolling: the stage is built (the sequence's scrolling detection), it
    // runs this picture, and it compares with the core's reconstruction
    // instead of the kept picture; the rows' match tolerance (0..2).
    int32_t scroll_stage = 0;
    int32_t scroll_run = 0;
    int32_t scroll_from_core = 0;
    int32_t scroll_tolerance = 0;
    // Scene change: the stage is built (the layer's scene-change detection),
    // it runs this picture, and the analysis level (1 against the core's
    // reconstruction, 2 against the kept picture at a quarter of each side,
    // else against the kept picture at full size); 1 lets a global brightness
    // change withdraw a scene change (both weighted-prediction switches on).
    int32_t scene_stage = 0;
    int32_t scene_run = 0;
    int32_t scene_level = 0;
    int32_t fade_test = 0;
    // The core's last reconstruction (null: none yet), the layer's region
    // list (each region's companion word receives its displacement: dx in
    // the low 16 bits, dy in the high 16 bits) and the scene result (1 a
    // new scene; written only when the check runs).
    const ns_util::rvcVppPicDesc* core_reference = nullptr;
    rvcEncLayerRegion* regions = nullptr;
    int32_t region_count = 0;
    int32_t* scene_result = nullptr;
};

class rvcCEncTestControl;

// Stage types of the chain: the video-processing algorithm ids, and the
// pre-processing's own stages with bit 19 set.
namespace pstage {
inline constexpr int32_t convert = 1, rotate = 2, bilinear = 3, denoise = 4, upsample = 5, scroll = 6, sharpen = 10,
                         adapt = 13, downsample = 17, copy = 0x80001, place_shift = 0x80002, place = 0x80003,
                         content = 0x80004, scene = 0x80005;
inline constexpr int32_t kMaxStages = 8;
}  // namespace pstage

// What a pre-processing serves: 0 a single session's layer (every stage),
// 1 a multi-spatial session's shared picture (the picture-wide stages:
// conversion, colour adaptation, rotation, denoise), 2 one layer of a
// multi-spatial session from that shared picture (the layer's stages:
// scaling, sharpening, or a copy).
namespace pmode {
inline constexpr int32_t single = 0, master = 1, child = 2;
}

// The switches of one run's picture stages (the configuration's sequence
// and layer words); all off by default, which gives conversion, scaling and
// copy only.
struct rvcPreprocSwitches {
    int32_t profile = 0;
    int32_t connect_mode = 2;
    int32_t level = 2;               // PROC_LEVEL_*: 2 high quality
    int32_t colour_range = 0;        // the conversion's colour mode (0 BT.601 limited range, 1 full range)
    int32_t conversion_threads = -1;  // the conversion's thread count (0 or less: its default)
    int32_t colour_adapt = 0;        // the sequence's colour adaptation
    int32_t adapt_range = 0;         // its parameter 0 (0 full to video range)
    int32_t rotation = 0;            // the input's quarter turns (1: 90, 2: 180, 3: 270 degrees)
    int32_t denoise = 0;             // the sequence's spatial denoise
    int32_t sharpen = 0;             // the layer's sharpening
    int32_t downsample_allowed = 0;  // the layer's switch allowing the down-sampler (algorithm 17)
    // The sequence's scale factor (16.16 fixed point). 0 scales the picture
    // to the layer's visible size, whatever the ratio. Another factor scales
    // each side s to ((factor x s + 0x8000) >> 16) + 1 rounded down to even
    // (0x10000 leaves the size), and a picture that then differs from the
    // layer's visible size is placed centred into it (stage place_shift,
    // the regions shifted with it); a scaled picture larger than the layer
    // fails the placement (0xFE35FFBD).
    int32_t scale_factor = 0;
    // The special method's step after the chain (null: none).
    const rvcPreprocSpecialStep* special = nullptr;
    // An analysis-only run (a dropped picture), with the analysis inputs:
    // the chain stops after the conversion, the colour adaptation and the
    // rotation, each writing a picture of the pre-processing's own at the
    // current size, and ends with the content stage (pstage::content) on
    // the last of them (on the input when no stage came before it); the
    // output is not written and no special-method step runs. Without the
    // content detection switch of the inputs the content stage is left out
    // (a screen profile then counts as screen content). Null: a picture run.
    const rvcEncAnalysisInput* analysis_only = nullptr;
    // The layer's region list, kept in step with a rotation (null parts are left alone).
    rvcPreprocRegionList regions;
};

class rvcCEncPreprocess {
public:
    // Null with *result when the object cannot be made (0xFFD7FFEE) or has
    // no video-processing loader (the loader's code, else 0xFFAAFFBC).
    static rvcCEncPreprocess* Create(ns_util::rvcIEventCallBack* events, ns_util::rvcResult* result,
                                     ns_util::rvcCVppLoader::factory_fn factory = ns_vpp::rvcCreateVppInterface);
    ~rvcCEncPreprocess();

    // Shares the session's worker pool with the video-processing algorithms;
    // 0xFF44FFF5 without the interface or the pool.
    ns_util::rvcResult SetThreadManager(ns_util::rvcCThreadMgrWrapper* threads);
    // Stores the value and hands its address to the video-processing
    // interface (its control 0x70000004); 0xFF57FFBF without a loader,
    // 0xFF55FFBF without an interface.
    ns_util::rvcResult SetVppValue(int32_t value);
    int32_t vpp_value() const { return vpp_value_; }
    // The colour conversion (algorithm 1) from source into target;
    // 0xF74FFFBF without a loader, 0xF74DFFBF without an interface.
    ns_util::rvcResult ConvertColour(const ns_util::rvcVppPicDesc* target, const ns_util::rvcVppPicDesc* source);
    // The stage count of the last Process and, when types is given, the
    // stage types in order (types holds at least 8); 0.
    ns_util::rvcResult GetStageTypes(int32_t* count, int32_t* types) const;
    // rvcCropDescriptor.
    static ns_util::rvcResult CropDescriptor(ns_util::rvcVppPicDesc* desc, const ns_util::rvcEncRect& rect) {
        return rvcCropDescriptor(desc, rect);
    }
    // The picture for the layer: visible size (even) inside a packed I420
    // frame of the coded size; `out` receives the packed frame (Y, U, V).
    // With switches, the stages they turn on join the chain (none: the
    // inputs set above); a chain that would need more than eight stages
    // fails with 0xF8FFFFF5 (nothing run). The run clears the analysis-only mark.
    // Without a loader 0xFF3DFFBF, without an interface 0xF918FFBF; a mode
    // other than pmode's three 0xFEF3FFC0.
    ns_util::rvcResult Process(const ns_util::rvcVppPicDesc& input, int32_t visible_w, int32_t visible_h,
                               int32_t coded_w, int32_t coded_h, std::vector<uint8_t>* out,
                               const rvcPreprocSwitches* switches = nullptr);
    // --- the inputs of the next run ------------------------------------------
    // The session sets them before each Process; a Process given no switches
    // runs with them: profile, connect mode, level and the conversion's
    // thread count as given; the conversion's colour range, colour
    // adaptation (with its range) and spatial denoise from the sequence
    // settings; sharpening from the layer state; the down-sampler as the
    // layer analysis switch allows; the rotation from the input's frame side
    // record (not for a child's layer picture). The tool bits of the chain
    // go into the layer tool mask (single session and child) or the global
    // tool mask (the shared picture).
    void SetProfile(int32_t profile) { inputs_.profile = profile; }
    void SetConnectMode(int32_t connect_mode) { inputs_.connect_mode = connect_mode; }
    void SetPreprocLevel(int32_t level) { inputs_.level = level; }
    // The region list kept in step with the geometric stages and the
    // special method's step after the chain (null: none).
    void SetRegionSources(const rvcPreprocRegionList& regions, const rvcPreprocSpecialStep* box_source) {
        inputs_.regions = regions;
        inputs_.special = box_source;
    }
    // The layer's own region record (a child's copy of the region list).
    void SetLayerRegionRecord(rvcPreprocRegionList* record) { layer_region_record_ = record; }
    void SetSequenceSettings(const rvcEncSequenceTools* settings, int32_t* global_tool_mask) {
        sequence_settings_ = settings;
        global_tool_mask_ = global_tool_mask;
    }
    void SetLayerState(const rvcEncLayerState* state, int32_t* layer_tool_mask) {
        layer_state_ = state;
        layer_tool_mask_ = layer_tool_mask;
    }
    // The core's pictures the analysis may compare with (null: none); the
    // first is the last reconstruction, which the analysis stages use when
    // their inputs name none.
    void SetReference1(const ns_util::rvcVppPicDesc* picture) { references_[0] = picture; }
    void SetReference2(const ns_util::rvcVppPicDesc* picture) { references_[1] = picture; }
    void SetReference3(const ns_util::rvcVppPicDesc* picture) { references_[2] = picture; }
    // The next run only analyses (a dropped picture); the run clears it.
    void SetAnalysisOnly() { analysis_only_ = 1; }
    int32_t analysis_only() const { return analysis_only_; }
    void SetConversionThreads(int32_t threads) { inputs_.conversion_threads = threads; }
    int32_t conversion_threads() const { return inputs_.conversion_threads; }
    void SetLayerAnalysisSwitch(int32_t on) { inputs_.downsample_allowed = on; }
    // The test control's analysis record of the layer (null: none).
    void SetTestAnalysisRecord(uint8_t* record) { test_analysis_record_ = record; }
    uint8_t* test_analysis_record() const { return test_analysis_record_; }
    const ns_util::rvcVppPicDesc* reference(int32_t i) const {
        return i >= 0 && i < 3 ? references_[static_cast<size_t>(i)] : nullptr;
    }
    rvcPreprocRegionList* layer_region_record() const { return layer_region_record_; }
    // The switches a run given none uses (the inputs above).
    rvcPreprocSwitches InputSwitches(const ns_util::rvcVppPicDesc& input) const;

    // The tool bits of the picture stages of the last chain (bit 1 << stage type).
    int32_t tool_mask() const { return tool_mask_; }
    // The chain's kind (pmode); a new pre-processing serves a single session.
    int32_t mode() const { return mode_; }
    void set_mode(int32_t mode) { mode_ = mode; }
    // The down-sampler's choice (with the other switches met): a source of
    // more than 235,519 samples (sides rounded up to 16) shrunk to one of
    // 15,360 to 76,800 samples.
    static bool DownsamplerFits(int32_t src_w, int32_t src_h, int32_t dst_w, int32_t dst_h);
    // A side scaled by a 16.16 factor: ((factor x side + 0x8000) >> 16) + 1
    // rounded down to even.
    static int32_t ScaledSide(int32_t factor, int32_t side);
    // The analysis stages on the layer's picture (its visible crop at 0, 0);
    // after SetAnalysisOnly the content detection alone (the mark is cleared).
    // Inputs without a reconstruction take reference picture 1.
    ns_util::rvcResult Analyse(const ns_util::rvcVppPicDesc& picture, const rvcEncAnalysisInput& in);
    // The content detection's last result (1 screen content).
    int32_t content_result() const { return content_result_; }
    ns_vpp::rvcIVpp* vpp() const { return loader_ ? loader_->vpp() : nullptr; }
    // The stage types of the last Process in order (pstage).
    const std::vector<int32_t>& last_stages() const { return stages_; }
    // The special method's operations the last Process ran after the chain,
    // in order (0, 7 or 16; none when no step ran).
    const std::vector<int32_t>& last_special_ops() const { return special_ops_; }

private:
    rvcCEncPreprocess() = default;
    friend rvcCEncPreprocess* rvcCreateChildEncPreprocess(rvcCEncPreprocess* parent, void* reserved,
                                                          ns_util::rvcResult* result);
    std::unique_ptr<ns_util::rvcCVppLoader> loader_;
    ns_util::rvcIEventCallBack* events_ = nullptr;
    int32_t vpp_value_ = 0;
    int32_t mode_ = pmode::single;
    // The inputs of the next run (the setters above).
    rvcPreprocSwitches inputs_;
    rvcPreprocRegionList* layer_region_record_ = nullptr;
    const rvcEncSequenceTools* sequence_settings_ = nullptr;
    const rvcEncLayerState* layer_state_ = nullptr;
    int32_t* global_tool_mask_ = nullptr;
    int32_t* layer_tool_mask_ = nullptr;
    std::array<const ns_util::rvcVppPicDesc*, 3> references_{};
    int32_t analysis_only_ = 0;
    uint8_t* test_analysis_record_ = nullptr;
    // One stage of the chain: its type and output size (the crop of its
    // packed I420 picture, which is rounded up to even).
    struct Stage {
        int32_t type = 0;
        int32_t w = 0, h = 0;
    };
    ns_util::rvcResult BuildChain(const ns_util::rvcVppPicDesc& input, int32_t vw, int32_t vh,
                                  const rvcPreprocSwitches& sw, std::vector<Stage>* chain) const;
    ns_util::rvcResult RunStage(const Stage& stage, const ns_util::rvcVppPicDesc& source,
                                ns_util::rvcVppPicDesc* target, const rvcPreprocSwitches& sw);
    // The special method's step on the chain's picture (rvcPreprocSpecialStep).
    ns_util::rvcResult SpecialStep(ns_util::rvcVppPicDesc* picture, const rvcPreprocSwitches& sw);
    // The intermediate pictures (packed I420; picture k is the output of stage k).
    std::vector<uint8_t> intermediate_[pstage::kMaxStages];
    std::vector<int32_t> stages_;
    std::vector<int32_t> special_ops_;
    int32_t tool_mask_ = 0;
    // A picture kept for the next run's comparison: packed I420 (or luma
    // only) and its descriptor; empty until the first copy.
    struct Kept {
        std::vector<uint8_t> bytes;
        ns_util::rvcVppPicDesc desc;
        bool held() const { return desc.plane[0] != nullptr; }
    };
    ns_util::rvcResult Content(const ns_util::rvcVppPicDesc& picture, const rvcEncAnalysisInput& in);
    ns_util::rvcResult Scroll(const ns_util::rvcVppPicDesc& picture, const rvcEncAnalysisInput& in);
    ns_util::rvcResult SceneChange(const ns_util::rvcVppPicDesc& picture, const rvcEncAnalysisInput& in);
    std::unique_ptr<rvcCContentDetect> content_detect_;
    int32_t content_result_ = 0;
    Kept content_reference_;
    std::unique_ptr<rvcCScrollingDetect> scroll_detect_;
    std::unique_ptr<rvcCSceneChangeDetect> scene_detect_;
    Kept scroll_reference_, scene_reference_;
    std::vector<uint8_t> quarter_;  // the picture's luma at a quarter of each side
    std::vector<rvcRegion> scroll_regions_;
    std::vector<rvcMotionResult> scroll_results_;
};

// The encoder's pre-processing (the front end and the sessions make theirs
// through it): over the initialisation record's event callback; the
// instance id and the test control are taken for the record of who made it.
rvcCEncPreprocess* rvcCreateEncPreprocess(int32_t instance_id, ns_util::rvcResult* result,
                                          const ns_util::rvcEncoderInitParam* params,
                                          rvcCEncTestControl* test_control);
// A multi-spatial session's pre-processing for one child session (mode
// child), over the parent's event callback; the parent then serves the
// shared picture (mode master). No memory: 0xFFBDFFEE.
rvcCEncPreprocess* rvcCreateChildEncPreprocess(rvcCEncPreprocess* parent, void* reserved, ns_util::rvcResult* result);

}  // namespace ns_codec
