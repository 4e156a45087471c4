// The encoder's pre-processing: turns the caller's input picture (its crop)
// into the layer's picture at the layer's coded size through the
// video-processing library — colour conversion (algorithm 1) for RGB and
// other YUV layouts, the bilinear scaler (algorithm 3) when the picture
// shrinks on both axes, the cubic resampler (algorithm 5) for any other size
// change, a plain copy when nothing changes — and repeats the last row and
// column up to the coded size.
//
// After the picture stages come the analysis stages (enc_preprocess_analysis.cpp):
// scrolling detection over the layer's changed regions, which gives each
// region the displacement its content moved by, and scene-change detection,
// which tells the frame control that the picture shows a new scene. Each
// compares the picture with the core's last reconstruction or with the
// picture the pre-processing kept from its previous run.
//
// Threads: each session has its own pre-processing (layers coded in parallel
// never share one); its calls come from the thread that codes the layer. The
// video-processing algorithms may run stripes on the thread manager given.
#pragma once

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

namespace ns_codec {

struct rvcEncLayerRegion;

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
    ns_util::rvcResult Process(const ns_util::rvcVppPicDesc& input, int32_t visible_w, int32_t visible_h,
                               int32_t coded_w, int32_t coded_h, std::vector<uint8_t>* out);
    // The analysis stages on the layer's picture (its visible crop at 0, 0).
    ns_util::rvcResult Analyse(const ns_util::rvcVppPicDesc& picture, const rvcEncAnalysisInput& in);
    // The content detection's last result (1 screen content).
    int32_t content_result() const { return content_result_; }
    ns_vpp::rvcIVpp* vpp() const { return loader_ ? loader_->vpp() : nullptr; }
    // The algorithms of the last Process in order (1, 3, 5; 0 a copy).
    const std::vector<int32_t>& last_stages() const { return stages_; }

private:
    rvcCEncPreprocess() = default;
    friend rvcCEncPreprocess* rvcCreateChildEncPreprocess(const rvcCEncPreprocess* parent, void* reserved,
                                                          ns_util::rvcResult* result);
    std::unique_ptr<ns_util::rvcCVppLoader> loader_;
    ns_util::rvcIEventCallBack* events_ = nullptr;
    int32_t vpp_value_ = 0;
    std::vector<uint8_t> converted_;  // the input converted to I420 at its crop size
    std::vector<int32_t> stages_;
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
// A multi-spatial session's pre-processing for one child session, over the
// parent's event callback. No memory: 0xFFBDFFEE.
rvcCEncPreprocess* rvcCreateChildEncPreprocess(const rvcCEncPreprocess* parent, void* reserved,
                                               ns_util::rvcResult* result);

}  // namespace ns_codec
