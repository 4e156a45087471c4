// Background extraction (video-processing algorithm 14): separates the person
// in front of the camera from the background of each frame and replaces the
// background with a picture, a solid colour or the caller's mask.
//
// A reference analysis (SetParam 1 with a colour, or 2, 3, 5 with a sample
// frame) must succeed before frames are accepted; it chooses the key pipeline
// (a saturated, uniform colour screen) or the natural one (an ordinary room).
// Each frame is converted into a planar RGB working picture at the 16-aligned
// size, reduced to block statistics and regions, classified, and composed
// into the I420 output.
//
// The key pipeline passes frames through until its key model exists. The
// mask stage refines the classifiers' alphas of undecided blocks with
// colour-guided filters, removes the key colour's spill beside the person
// and, from the 33rd frame of a size on, steadies the alphas over the last
// four frames. With an OpenCL platform (SetParam 255) that reports ready and
// the switch on (SetParam 254), frames of at least 640 x 360 are converted
// and, after the region stages, classified, masked and composed by the OpenCL
// layer's two methods (bgx_opencl.cpp); any failure of the hand-over switches
// OpenCL off and the same frame finishes on the CPU.
//
// Threads: SetParam, Process and the destructor come from one caller thread
// at a time; the object has no lock. During a striped pass the pool's workers
// call Run with distinct job records (each writes only its own stripe's rows
// or its range of listed blocks: their block records and plane samples, its
// list, sums and scratch rows), and the caller waits for all of them before
// it reads any result.
#pragma once

#include "codec/util/aligned_memory.h"
#include "codec/util/err_help.h"
#include "codec/util/thread_pool.h"
#include "vpp/bgx/bgx_colour.h"
#include "vpp/bgx/bgx_kernels.h"
#include "vpp/bgx/bgx_records.h"
#include "vpp/bgx/bgx_region.h"
#include "vpp/bgx/bgx_region_lists.h"
#include "vpp/bgx/sample_stats.h"
#include "vpp/vpp_algo_base.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <vector>

namespace ns_vpp {

class rvcCColorSpaceCvt;
class rvcCRotate;
class rvcCBilinear;
class rvcCUpSampleBilinear;

namespace bgx {
struct ClState;
struct Yuv420Block;
struct ClStateDeleter {
    void operator()(ClState* state) const;
};
}  // namespace bgx

class rvcCBackgroundExtraction : public rvcIVppAlgoBase, public ns_util::rvcIThreadRoutine {
public:
    static constexpr int32_t kTypeId = 14;
    enum : int32_t {
        kParamBackground = 0,
        kParamReferenceColour = 1,
        kParamSamplePoint = 2,
        kParamSampleScreen = 3,
        kParamRotation = 4,
        kParamSampleScreenStrict = 5,
        kParamExternalMask = 8,
        kParamBackgroundColour = 9,
        kParamOpenCl = 254,
        kParamOpenClPlatform = 255,
    };
    // SetParam 1 value.
    struct ReferenceColour {
        uint32_t flags;  // t, u, v in bytes 0..2; bit 24 key pipeline when bit 25
        uint8_t rgb[3];
    };
    // The 16-byte extension record of a SetParam 2/3/5 sample.
    struct SampleRecord {
        int32_t x, y;     // a point of the sample, from its crop origin
        uint32_t answer;  // byte 3: 2 + key pipeline; bytes 2..0: the model averages
        uint8_t rgb[3];   // the background colour found
        uint8_t spare;
    };
    // The per-frame mask record the input's 48-byte extension points at
    // (its last field).
    struct FrameMaskRecord {
        int32_t x, y, width, height;  // the frame's background rectangle
        int32_t mask_width, mask_height, mask_stride;
        int32_t status;  // set to 2 when taken
        uint8_t* mask;
    };
    static constexpr int32_t kFrameExtSize = 48;

    static rvcCBackgroundExtraction* Create(uint32_t cpu_word);
    explicit rvcCBackgroundExtraction(uint32_t cpu_word);
    ~rvcCBackgroundExtraction() override;

    rvcResult Process(const rvcVppPicDesc* in, const rvcVppPicDesc* out) override;
    rvcResult SetParam(int32_t param, void* value) override;
    // One stripe of a pass; the argument is a job record. Always 0.
    rvcResult Run(void* argument) override;

    // --- seams and views for tests -------------------------------------
    // As if the machine had `cores` cores (the stripe count follows).
    void SetCoresForTest(int32_t cores) { m_threadMgr.SetCoresForTest(cores); }
    int32_t job_count() const { return m_iJobCount; }
    bool threaded() const { return m_bThreaded; }
    bool key_pipeline() const { return m_bKeyPipeline != 0; }
    bool ref_ready() const { return m_bRefReady != 0; }
    bool use_cl() const { return m_bUseCl != 0; }
    // The OpenCL wrapper (an ns_vmk::vmkInterface) once made, else null.
    void* vmk_wrapper() const;
    bool cl_tried() const { return m_bClTried != 0; }
    int32_t cl_frame_no() const { return m_iClFrameNo; }
    // Frames finished by the OpenCL passes so far, and the failure that last
    // switched OpenCL off (0 while none did).
    int32_t cl_frames() const { return cl_frames_; }
    rvcResult cl_failure() const { return cl_failure_; }
    // Sets the background model the block pass reads (tests of its
    // parameters): the pure background colour, its luma band and chroma
    // tolerance, and the indices of its smallest and largest channels.
    void SetBackgroundModelForTest(const uint8_t rgb[3], int32_t luma_low, int32_t luma_high, int32_t chroma_tol,
                                   uint8_t min_ch, uint8_t max_ch, bool key) {
        std::copy(rgb, rgb + 3, m_u8AvrPureBgRgb);
        m_iLumaLowAvg = luma_low;
        m_iLumaHighAvg = luma_high;
        m_iChromaTolAvg = chroma_tol;
        m_u8MinCh = min_ch;
        m_u8MaxCh = max_ch;
        m_bKeyPipeline = key;
    }
    // The full-resolution mask (row 0, column 0 of the picture; stride
    // geometry().mask_stride): the CPU mask, or the OpenCL mask of a frame
    // the OpenCL passes finished.
    const uint8_t* mask() const { return m_pMask; }
    // The block-pass parameter block of the current background model: eleven
    // floats (as their values) and the pipeline flag.
    struct ClBlockParams {
        float p[11];
        int32_t key;
    };
    ClBlockParams BuildClBlockParams() const;
    // Maps any picture the OpenCL side holds: `mapped` receives the
    // picture's descriptor and, on success, the three mapped plane pointers.
    // Returns a failed map's result, 0xed08ffc0 when a mapped plane is null
    // (the descriptor's planes are kept), kNullValue for a null argument and
    // kClNoWrapper before the wrapper is made. The owner's thread.
    rvcResult MapClPicture(const rvcVppPicDesc* picture, rvcVppPicDesc* mapped);
    int32_t saved_use_cl() const { return m_iSavedUseCl; }
    bool bg_dirty() const { return m_bBgDirty != 0; }
    int32_t rotation() const { return m_iRotation; }
    int32_t rot_code() const { return m_iRotCode; }
    bgx::Yuv bg_colour_yuv() const { return m_u8BgColorYuv; }
    const uint8_t* sqrt8() const { return m_pSqrt8.get(); }
    const uint16_t* sqrt16() const { return m_pSqrt16.get(); }
    struct Geometry {
        int32_t a, b, w, h, c, r, c16, qs, q, bs, bplane, mask_stride;
        int32_t stride, plane_size, q_width, q_height, q_rows, b_rows;
        int64_t q_pixels, b_pixels;
    };
    Geometry geometry() const {
        return {m_iFrameWidth, m_iFrameHeight, m_iAlignedWidth, m_iAlignedHeight, m_iBlkCols,
                m_iBlkRows,    m_iBlkColsPad,  m_iQStride,      m_iQPlaneSize,    m_iBStride,
                m_iBPlaneSize, m_iMaskStride,  m_iStride,       m_iPlaneSize,     m_iQWidth,
                m_iQHeight,    m_iQRows,       m_iBRows,        m_iQPixels,       m_iBlkPixels};
    }
    const rvcVppPicDesc& work_pic() const { return m_workPic; }
    const rvcVppPicDesc& bg_pic() const { return m_bgPic; }
    const rvcVppPicDesc& user_bg_pic() const { return m_userBgPic; }
    const rvcVppPicDesc* composed_bg() const { return m_pBgPic; }
    const rvcVppPicDesc& ext_mask_pic() const { return m_extMaskPic; }
    const bgx::rvcBgxBlock* blocks() const { return m_pBlocks.get(); }
    const std::vector<bgx::rvcBgxBlock*>& textured_blocks() const { return m_texBlocks; }
    const uint8_t* frame_rgb() const { return m_u8FrameRgb; }
    const uint8_t* slow_bg_rgb() const { return m_u8SlowBgRgb; }
    // Quarter (k 0..2) and block (k 0..2) plane origins of R, G, B.
    const uint8_t* quarter_plane(int k) const { return QPlane(k); }
    const uint8_t* block_plane(int k) const { return BPlane(k); }
    // The stripe rows [start, end) of the last block-statistics pass.
    std::vector<std::pair<int32_t, int32_t>> last_stripes() const;
    // Frame allocations so far (a stream of one size allocates once).
    int32_t frame_allocations() const { return frame_allocations_; }
    // Makes the next frame-buffer allocation fail (tests of the failure path).
    void FailNextFrameAllocationForTest() { fail_next_alloc_ = true; }
    // Runs the block statistics on the current working picture (tests).
    rvcResult BlockStatsAuto();
    // Grows the frame's regions from the block statistics; `flat` gets the
    // number of flat regions. 0xf59fffee when a region cannot be made.
    rvcResult GrowRegions(int32_t* flat);
    // Region and cluster records: every region of a list deleted and the
    // list emptied; one region deleted; a region's run and neighbour lists
    // freed; every colour cluster deleted.
    static void FreeRegions(std::vector<std::unique_ptr<bgx::rvcBgxRegion>>& list);
    static void DeleteRegion(std::unique_ptr<bgx::rvcBgxRegion>& region);
    static void ClearRegionLists(bgx::rvcBgxRegion& region);
    static void DeleteAll(std::vector<std::unique_ptr<bgx::rvcBgxCluster>>& list);
    const std::vector<std::unique_ptr<bgx::rvcBgxRegion>>& regions() const { return m_regions; }
    uint16_t bg_region() const { return m_u16BgRegion; }
    // The nearest non-textured region to a colour, or 0xffff.
    uint16_t NearestRegion(const uint8_t rgb[3]) const;
    // The largest circular distance between `hue` and any block of the runs.
    int32_t MaxHueDeviation(const std::vector<uint32_t>& runs, int32_t hue) const;
    // The natural pipeline's colour stages (each on the frame's regions).
    uint16_t PickBackgroundRegion();
    void MeasureRegionSpread();
    rvcResult CollectForegroundColours();
    void MarkBlendClusters();
    void BuildRegionNeighbours();
    void ClassifyRegions();
    void RejectBackgroundOutliers();
    void MeasureBackgroundSpread();
    // The key colour's seed region and the key-screen tests.
    uint16_t FindKeyScreenRegion(int32_t type) const;
    uint16_t PickKeyRegion();
    int32_t IsKeyScreen(bgx::rvcBgxRegion& s);
    int32_t IsSaturatedColour(const uint8_t rgb[3]) const;
    enum MatchVariant { kMatchPrevBg, kMatchOther, kMatchWide };
    void MatchKeyRegions(uint16_t& best, uint32_t& best_cells, const uint8_t x[3], MatchVariant variant) const;
    int32_t key_chroma_floor() const { return m_iKeyChromaFloor; }
    const uint8_t* cur_ref_rgb() const { return m_u8CurRefRgb; }
    // Sets the seed search's current, slow and analysis colours (tests).
    void SetSeedColoursForTest(const uint8_t cur[3], const uint8_t slow[3], const uint8_t ana[3]) {
        std::copy(cur, cur + 3, m_u8CurRefRgb);
        std::copy(slow, slow + 3, m_u8SlowBgRgb);
        std::copy(ana, ana + 3, m_u8BgRgb);
    }
    // The key colour's history and the colour-screen state.
    rvcResult ResetKeyHistory();
    void ResetKeyModel();
    void ClearScreenState();
    void UpdateKeyHistory();
    void UpdateKeyColourHistory();
    void UpdateScreenState();
    int32_t IsGreenKey() const;
    int32_t HistoryLimit(const bgx::rvcBgxSampleStats& s, int32_t a, int32_t tol) const;
    // Limits this frame's near (p side 0, q side 1) and far (r, s) hue
    // half-widths of lightness half `half` by their histories, in place.
    void LimitHalfWidths(int32_t* p, int32_t* q, int32_t* r, int32_t* s, int32_t half);
    void SetKeyHueForTest(int32_t hue) { m_iKeyHue = hue; }
    // The mask stage's state across frames: frames since the size last
    // changed, the noise level of the temporal check and the key vector
    // {kR, kG, kB, norm} and spill parameters {x, y, z} of the key pipeline.
    int32_t hist_count() const { return m_iHistCount; }
    int32_t noise_level() const { return m_iNoiseLevel; }
    // The frame figures of the noise level (a ring of 32), its next entry
    // and their sum.
    const int32_t* noise_hist() const { return m_iNoiseHist; }
    int32_t noise_pos() const { return m_iNoisePos; }
    int32_t noise_sum() const { return m_iNoiseSum; }
    const int32_t* key_vec() const { return m_iKeyVec; }
    const int32_t* spill_ycc() const { return m_iSpillYcc; }
    // The classifier set-up of a frame (tests): the key vector, spill
    // parameters and key classifier in the key pipeline, the natural band
    // {t, u, E, D, v, w} and natural classifier otherwise.
    void SetUpClassifiersForTest() { SetUpClassifiers(); }
    const int16_t* nat_band() const { return m_i16NatBand; }
    bool key_classifier() const { return m_maskState == &rvcCBackgroundExtraction::ClassifyKeyBlock; }
    // A block word decoded into a block, and the edge-marking pass over the
    // blocks of the last frame's size (tests).
    static void DecodeWordForTest(bgx::rvcBgxBlock& k, uint32_t word) { DecodeWord(k, word); }
    bgx::rvcBgxBlock* BlocksForTest() { return m_pBlocks.get(); }
    void MarkEdgesForTest() { MarkEdges(); }
    // The noise level from the running mean m of the frame figures and the
    // background's lightness.
    static int32_t NoiseLevel(int32_t m, int32_t light);
    // Blocks whose temporal check ran in the last frame (tests).
    int32_t temporal_checks() const { return temporal_checks_; }
    // Counts `frames` more frames of this size as done, so that the temporal
    // check starts early (its history slots hold the real last frames once
    // five have been processed).
    void AdvanceHistoryForTest(int32_t frames) { m_iHistCount += frames; }
    const bgx::rvcBgxSampleStats& near_width_stats(int side) const { return m_nearWidthStats[side]; }
    // Step 1 of the key block measures: hue, channels, lightness and chroma
    // of the key colour (m_u8AvrPureBgRgb).
    void MeasureKeyTerms();
    // Sets this frame's key colour (tests of the history stages).
    void SetKeyColourForTest(const uint8_t rgb[3]) {
        std::copy(rgb, rgb + 3, m_u8AvrPureBgRgb);
        MeasureKeyTerms();
    }
    // The boundary table builder and the lightness reach of a half, as the
    // key tables call them (tests of their guarded divisions).
    void BuildBoundaryForTest(uint8_t* table, bool near, int32_t agl_a, int32_t agl_b, int32_t rr) {
        BuildBoundary(table, near, agl_a, agl_b, rr);
    }
    int32_t LightReachForTest(int32_t half, int32_t u) { return LightReach(half, u); }
    bool key_unsteady() const { return m_bKeyUnsteady != 0; }
    bool screen_steady() const { return m_bScreenSteady != 0; }
    const int32_t* cl_key_params() const { return m_clKeyParams; }
    int32_t key_hue() const { return m_iKeyHue; }
    const bgx::rvcBgxSampleStats& key_hue_stats() const { return m_keyHueStats; }
    const bgx::rvcBgxSampleStats& key_chroma_stats() const { return m_keyChromaStats; }
    int32_t green_sum() const { return m_iGreenSum; }
    void SetFarHalfWidthsForTest(int32_t side0, int32_t side1) {
        m_iFarHalfWidth[0][0] = side0;
        m_iFarHalfWidth[0][1] = side1;
    }
    // R in bits 16..23, G in 8..15, B in 0..7: the chroma direction of hue h.
    static uint32_t HueDirection(int32_t h);
    const std::vector<std::unique_ptr<bgx::rvcBgxCluster>>& clusters() const { return m_candList; }
    int32_t chroma_thresh() const { return m_iChromaThresh; }
    int32_t fg_luma_mean() const { return m_iFgLumaMean; }
    const uint8_t* avr_pure_bg_rgb() const { return m_u8AvrPureBgRgb; }
    int32_t ref_count() const { return m_iRefCount; }
    // Sets the background region directly (tests of the stages).
    void SetBgRegionForTest(uint16_t index) { m_u16BgRegion = index; }
    // The running history of the background model (tests): its sums and
    // frame count, and this frame's spread that the next update folds in.
    struct HistoryState {
        int32_t low_sum, high_sum, tol_sum;
        uint32_t frames;
        int32_t luma_min, luma_max, chroma_tol_sq;
    };
    void UpdateBackgroundHistoryForTest(const HistoryState& h) {
        m_iLumaLowSum = h.low_sum;
        m_iLumaHighSum = h.high_sum;
        m_iChromaTolSum = h.tol_sum;
        m_uHistoryFrames = h.frames;
        m_iBgLumaMin = h.luma_min;
        m_iBgLumaMax = h.luma_max;
        m_iBgChromaTolSq = h.chroma_tol_sq;
        UpdateBackgroundHistory();
    }
    HistoryState history_for_test() const {
        return {m_iLumaLowSum, m_iLumaHighSum, m_iChromaTolSum, m_uHistoryFrames,
                m_iBgLumaMin,  m_iBgLumaMax,   m_iBgChromaTolSq};
    }
    // The shading correction of `s` against the background colour k, with
    // the foreground luma mean `fg_luma_mean`.
    void CorrectShadingForTest(bgx::rvcBgxRegion& s, const uint8_t k[3], int32_t i_min, int32_t i_max,
                               int32_t fg_luma_mean) {
        m_iFgLumaMean = fg_luma_mean;
        CorrectShading(s, k, i_min, i_max, 3 - i_max - i_min);
    }
    struct ModelAverages {
        int32_t luma_low, luma_high, chroma_tol;
    };
    ModelAverages model_averages() const { return {m_iLumaLowAvg, m_iLumaHighAvg, m_iChromaTolAvg}; }
    // Makes the next region allocation fail (tests of the failure path).
    void FailRegionAllocationForTest(int32_t after) { fail_region_after_ = after; }

    // The key classification of a colour-screen frame: labels every region
    // (0 key colour, 1 foreground, 2 ramp, 3 undecided, 4 textured) and
    // measures this frame's key colour. Needs the regions, their neighbours
    // and bg_region(). 0xe1e7ffee / 0xd221ffee when a group record cannot
    // be made.
    rvcResult ClassifyKeyRegions();
    // The key-colour block statistics of a key frame (after the
    // classification) with the hue band they call.
    void MeasureKeyBlocks();
    // The key block statistics as the tests read them.
    struct KeyBlockView {
        const std::vector<bgx::rvcBgxBlock*> (&bg_blocks)[2];
        const std::vector<bgx::rvcBgxBlock*> (&fg_blocks)[2];
        const int32_t (&near_half_width)[2][2];
        const int32_t (&bg_chroma_cut)[2];
        int32_t bg_light_max, bg_light_min, counted_blocks;
        const uint8_t (&key_near)[2][360];
        const uint8_t (&key_far)[2][360];
        const int32_t (&near_light_axis)[2];
        const int32_t (&far_light_axis)[2];
        const int32_t (&outer_radius)[2];
        const int32_t (&inner_radius)[2];
    };
    KeyBlockView key_blocks() const {
        return {m_bgBlocks,      m_fgBlocks,       m_iNearHalfWidth, m_iBgChromaCut, m_iBgLightMax,
                m_iBgLightMin,   m_iCountedBlocks, m_u8KeyNear,      m_u8KeyFar,     m_iNearLightAxis,
                m_iFarLightAxis, m_iOuterRadius,   m_iInnerRadius};
    }
    // The boundary model: both halves' radii, tables and lightness axes,
    // then the shape table (361 hue rows of 181 elevations: near radius in
    // the low 16 bits, far radius in the high 16 bits). Sets the key model.
    void BuildKeyTables();
    const uint32_t* key_shape() const { return m_pKeyShapeTable.get(); }
    bool key_model_ready() const { return m_bKeyModelReady != 0; }
    // The squared cosines and sines of 0..89 degrees and the 4096-scaled
    // sine table of the boundary model.
    static const float* SquaredCosines();
    static const float* SquaredSines();
    static int32_t SineTable(int32_t i);
    const kernels::bgx::slots& kernel_slots() const { return m_pfnKernel; }
    // This frame's hue band edges (side 0 upper, side 1 lower) and fringes.
    int32_t band_upper() const { return m_iBandUpper; }
    int32_t band_lower() const { return m_iBandLower; }
    int32_t key_chroma() const { return m_iKeyChroma; }
    int32_t key_light() const { return m_iPureBgLight; }
    const int32_t (&far_half_width() const)[2][2] { return m_iFarHalfWidth; }
    int32_t bg_hue() const { return m_iBgHue; }
    const int32_t* sector_cells() const { return m_iSectorCells; }
    // The second pass's rule for groups beside no similar region, on a state
    // the test prepares (key classification state, background hue).
    struct KeyClassView {
        int32_t& m_iBgChroma;
        int32_t& m_iBgLightBound;
        int32_t& m_iBgDarkBound;
        int32_t (&m_iBgHueSpread)[2];
        int32_t (&m_iHueLimit)[2];
        int16_t (&m_i16SideLimit)[2];
        int32_t& m_iBgMaxLight;
        int32_t& m_iBgMinLight;
        int32_t& m_iBgMaxChroma;
        int32_t& m_iBgMinChroma;
    };
    KeyClassView key_class_for_test() {
        return {m_iBgChroma,    m_iBgLightBound, m_iBgDarkBound, m_iBgHueSpread, m_iHueLimit,
                m_i16SideLimit, m_iBgMaxLight,   m_iBgMinLight,  m_iBgMaxChroma, m_iBgMinChroma};
    }
    void SetBgHueForTest(int32_t hue) { m_iBgHue = hue; }
    void DecideFreeGroupsForTest(bgx::GroupList& list, int32_t A, int32_t v, int32_t D, int32_t C, int32_t B) {
        DecideFreeGroups(list, A, v, D, C, B);
    }
    void DecideSideLimitsForTest() { DecideSideLimits(); }
    // The hue band's edge searches on prepared histograms (tests): the
    // histogram of all blocks, last frame's band edges, no far region.
    uint16_t* hue_hist_all_for_test() { return m_pHueHistAll; }
    void SetBandEdgesForTest(int32_t upper, int32_t lower) {
        m_iBandUpper = upper;
        m_iBandLower = lower;
    }
    int32_t FindUpperHueEdgeForTest(int32_t avg) { return FindUpperHueEdge(nullptr, avg); }
    int32_t FindLowerHueEdgeForTest(int32_t avg) { return FindLowerHueEdge(nullptr, avg); }
    // The colour ramp stage on regions the test builds (the frame buffers
    // of the last size hold the mark bytes).
    std::vector<std::unique_ptr<bgx::rvcBgxRegion>>& regions_for_test() { return m_regions; }
    void DetectColourRampsForTest() { DetectColourRamps(); }
    // The chroma split's resolver toward background on a group the test
    // builds; returns the background region of lowest chroma it labelled.
    bgx::rvcBgxRegion* ResolveTowardBackgroundForTest(bgx::rvcBgxRegionGroup& g, int64_t M, int64_t T, int32_t mode) {
        bgx::BestRegions best;
        ResolveTowardBackground(g, best, M, T, mode);
        return best.bg;
    }
    // The second pass's re-measure of the key colour on the test's regions;
    // returns how many undecided regions it put on the hue list.
    int32_t RemeasureKeyColourForTest() {
        bgx::HueList hues;
        RemeasureKeyColour(hues);
        int32_t n = 0;
        while (!hues.empty()) {
            hues.Unlink(hues.head);
            ++n;
        }
        return n;
    }
    void SetSectorCellsForTest(int32_t a, int32_t b, int32_t c) {
        m_iSectorCells[0] = a;
        m_iSectorCells[1] = b;
        m_iSectorCells[2] = c;
    }
    // Makes the group allocation after `after` more fail (tests).
    void FailGroupAllocationForTest(int32_t after) { fail_group_after_ = after; }
    // The ramp stages, reachable for their own tests.
    void MeasureOffset(bgx::rvcBgxRegion& r, const uint8_t ref[3]);
    static int32_t RampCorrelation(const int32_t* pos, const int32_t* dist, int32_t n);
    int32_t TestRampSteps(const bgx::RampList& ramp, int32_t E, int32_t V);

private:
    using Buffer = std::unique_ptr<uint8_t, ns_util::rvcAlignedDeleter>;

    // Parameters.
    rvcResult SetBackground(const rvcVppPicDesc& p);
    rvcResult ConvertUserBackground(const rvcVppPicDesc& p);
    rvcResult SetReferenceColor(const ReferenceColour& value);
    rvcResult AnalyseSample(int32_t type, const rvcVppPicDesc* sample);
    void ResetColourModels();
    rvcResult AnalyseNaturalSample();
    void UpdateBackgroundHistory();

    // Frame flow.
    rvcResult TakeFrameRecord(const rvcVppPicDesc& in);
    rvcResult RunKeyPipeline();
    rvcResult RunNaturalPipeline();
    rvcResult PassThrough();
    // Ends every frame that reached a pipeline: the mask stage, composition,
    // the history and the mask output (or the OpenCL passes). Handles its
    // own failures; `code` is not used.
    void PostProcess(int32_t code);

    // Preparation.
    rvcResult PrepareObjects();
    rvcResult PrepareBackground();
    rvcResult ViewOrScale(rvcVppPicDesc& source, const bgx::Rect& rect);
    rvcResult RotateBackground();
    rvcResult ConvertInput(const rvcVppPicDesc* in, const rvcVppPicDesc* out);
    static rvcResult EvenCrops(const rvcVppPicDesc& in, rvcVppPicDesc& in_even, rvcVppPicDesc& out_even, bool& short_w,
                               bool& short_h);
    void PadWorkPicture();

    // OpenCL hand-over (bgx_opencl.cpp).
    rvcResult InitOpenCl();
    rvcResult RunClConversion(const rvcVppPicDesc* in, const rvcVppPicDesc* out);
    void MapWorkPicture(const rvcVppPicDesc* out);
    rvcResult RunClBlockPass();
    rvcResult RunClMaskPass(const int32_t* screen);
    rvcResult RunClFrame();
    bool ClWanted() const { return cl_ != nullptr && m_bUseCl != 0; }
    bool ClFrameFits(const rvcVppPicDesc& in, const rvcVppPicDesc& out) const;
    rvcResult ConvertInputOnCl(const rvcVppPicDesc* in, const rvcVppPicDesc* out);
    rvcResult ConvertInputOnCpu(const rvcVppPicDesc* in, const rvcVppPicDesc* out);

    // Geometry.
    rvcResult SetSize(int32_t a, int32_t b);
    void ClearGeometry();
    rvcResult AllocTables();
    void BuildSqrtTables();
    void FreeTables();
    // The reference colour sums by channel (0 R, 1 G, 2 B).
    int32_t& RefSum(int ch) { return ch == 0 ? m_iRefSumR : ch == 1 ? m_iRefSumG : m_iRefSumB; }
    std::array<int32_t, 3> RefSums() const { return {m_iRefSumR, m_iRefSumG, m_iRefSumB}; }
    // Construction's state reset, and the key classification's analysis
    // block cleared (both hue spreads -1).
    void InitState();
    void ResetKeyAnalysis();
    rvcResult AllocFrameBuffers(int32_t w, int32_t h);
    void FreeFrameBuffers();
    void InitBlocks();

    // Block statistics.
    void BlockStats();
    rvcResult BlockStatsThreaded();
    void BlockStatsStripe(int32_t y, int32_t h, std::vector<bgx::rvcBgxBlock*>* list, uint32_t sum[3]);
    void FrameMeans(const uint32_t sum[3]);
    // The block sampler on the block whose top-left pixel r, g, b address:
    // its two variation measures and its textured flag.
    void ClassifyBlock(bgx::rvcBgxBlock& k, const uint8_t* r, const uint8_t* g, const uint8_t* b, int64_t stride);

    // Region growing.
    bgx::rvcBgxBlock& BlockAt(int32_t c, int32_t r) { return m_pBlocks[static_cast<size_t>(r) * m_iBlkCols + c]; }
    void GrowFlatRegion(bgx::rvcBgxRegion& g, int32_t c, int32_t r);
    void ExtendFlatRun(bgx::rvcBgxRegion& g, size_t run);
    void GrowFlatRows(bgx::rvcBgxRegion& g, uint32_t run, int32_t d);
    void GrowTexturedRegion(bgx::rvcBgxRegion& g, int32_t c, int32_t r);
    void ExtendTexturedRun(bgx::rvcBgxRegion& g, size_t run);
    void GrowTexturedRows(bgx::rvcBgxRegion& g, uint32_t run, int32_t d);
    void Join(bgx::rvcBgxRegion& g, bgx::rvcBgxBlock& k);
    void AddColourToClusters(const uint8_t rgb[3], uint32_t weight);
    void UnmixForegroundEdges(std::vector<bgx::rvcBgxRegion*>& f, const uint8_t kc[3]);
    void CorrectShading(bgx::rvcBgxRegion& s, const uint8_t k[3], int32_t i_min, int32_t i_max, int32_t i_mid);
    bool ExceedsThresholds(const bgx::rvcBgxRegion& r) const;

    // Key classification.
    void SetKeyColourTerms(const uint8_t rgb[3]);
    void SeedKeyLabels();
    void GrowKeyRegion(bgx::rvcBgxRegion& q, uint32_t acc[4], std::vector<bgx::rvcBgxRegion*>& work);
    void MeasureKeyColour(const uint32_t acc[4]);
    void OfferVivid(bgx::rvcBgxRegion& r, int32_t cls);
    void DecideHueLimits();
    void SplitLightnessTails(bgx::ChromaList& window, bgx::TailList& dark, bgx::TailList& light, int32_t min_l,
                             int32_t max_l);
    // Chroma split.
    rvcResult NewGroup(std::unique_ptr<bgx::rvcBgxRegionGroup>& g, rvcResult failure);
    void ChromaRefs(int32_t& m0, int64_t& t0) const;
    rvcResult SplitByChroma(bgx::ChromaList& window, int32_t count);
    rvcResult BuildChromaGroups(bgx::GroupLists& lists, bgx::ChromaList& window,
                                const std::vector<bgx::rvcBgxRegion*>& undecided);
    void DecideChromaGroups(bgx::GroupLists& lists, bgx::BestRegions& best, int32_t m0, int64_t t0, int32_t mode);
    void ResolveTowardBackground(bgx::rvcBgxRegionGroup& g, bgx::BestRegions& best, int64_t M, int64_t T, int32_t mode);
    void ResolveTowardForeground(bgx::rvcBgxRegionGroup& g, bgx::BestRegions& best, int64_t M, int64_t T, int32_t mode);
    void ResolveMixedGroup(bgx::rvcBgxRegionGroup& g, bgx::BestRegions& best, int64_t M, int64_t T, int32_t mode);
    void SettleChromaBand(bgx::BestRegions& best, int64_t M, int64_t T,
                          const std::vector<bgx::rvcBgxRegion*>& undecided);
    // Colour ramps.
    void DetectColourRamps();
    void GatherOffsetGroup(bgx::rvcBgxRegionGroup& g, bgx::OffsetList& offsets, bgx::rvcBgxRegion& seed,
                           int32_t min_d[2], int32_t max_d[2]);
    int32_t MeasureRampEnds(const bgx::rvcBgxRegionGroup& g, const bgx::rvcBgxRegion& seed, uint8_t bg_end[3],
                            uint8_t fg_end[3]);
    int32_t TestRamp(bgx::RampList& ramp, const int32_t inner[2]);
    struct RampSpan {
        int64_t n = 0, cnt = 0;
        int32_t c_max = 0, g_max = 0, c_min = 0;
    };
    void TrimRamp(bgx::RampList& ramp, int32_t E, RampSpan* span);
    void ConfirmRamp(const bgx::RampList& ramp, const uint8_t bg_end[3], const uint8_t fg_end[3]);
    // Key block statistics and the hue band.
    bool IsInteriorBlock(const bgx::rvcBgxBlock& b, int32_t label) const;
    void ListKeyBlocks();
    void FindChromaCut(int32_t half);
    void MeasureBgSpread();
    void CountKeyHueChroma(const std::vector<bgx::rvcBgxBlock*>& list, int32_t half);
    void FindFgChromaTop();
    void FindEdgeChroma();
    void EstimateHueBand(int32_t* fringe_lower, int32_t* fringe_upper, int32_t* band_lower, int32_t* band_upper);
    void CollectHueHistograms(const int32_t floor[2], const int32_t hd[2]);
    void FindHueBandEdges(int32_t avg, int32_t* fu, int32_t* fl);
    int32_t FindUpperHueEdge(const bgx::rvcBgxRegion* r, int32_t avg);
    int32_t FindLowerHueEdge(const bgx::rvcBgxRegion* r, int32_t avg);
    int32_t ValleyWidth(const uint16_t* hist, int32_t from, int32_t a) const;
    void ExtendUpperEdge(int32_t s, int32_t edge[2], int32_t a);
    void ExtendLowerEdge(int32_t s, int32_t edge[2], int32_t a);
    void AdjustUpperEdge(int32_t m, int32_t edge[2], int32_t a, bool green);
    void AdjustLowerEdge(int32_t fl, int32_t edge[2], int32_t a);
    int32_t FindUpperFringe(int32_t m, int32_t a, bool green);
    int32_t FindLowerFringe(int32_t fl, int32_t a, bool green);
    // Mask stage and composition.
    static uint32_t ClassifyWord(const uint8_t* alpha, int64_t stride);
    static void DecodeWord(bgx::rvcBgxBlock& k, uint32_t word);
    // The classifiers: 16 alphas of the block's quarter samples (rows
    // `stride` apart) into its coarse alpha; the block word.
    uint32_t ClassifyKeyBlock(bgx::rvcBgxBlock& k, int64_t stride);
    uint32_t ClassifyNaturalBlock(bgx::rvcBgxBlock& k, int64_t stride);
    uint32_t ClassifyBlock(bgx::rvcBgxBlock& k);
    int32_t BlockLabel(const bgx::rvcBgxBlock& k) const;
    void SetUpClassifiers();
    void RefineMask();
    void ReclassifySettledNeighbours();
    void ClassifyBlocks(int32_t row_start, int32_t row_end, std::vector<bgx::rvcBgxBlock*>* list, int32_t* count);
    // The block rows of one stripe; `stripe` (0..3) picks the scratch of
    // the local guided alpha.
    void RefineBlocks(int32_t row_start, int32_t row_end, std::vector<bgx::rvcBgxBlock*>* list, int32_t stripe);
    void PropagateEdges();
    void MarkEdges();
    // Runs pass `kind` (classification, composition or refinement) over
    // m_iJobCount stripes of block rows; 0 or the pool's failure.
    rvcResult RunStripeJobs(uint8_t kind);
    // Composition (job kind 2): ComposeI420 for an I420 input (its last
    // block row, in the last stripe, through ComposeEdgeBlockI420 with the
    // real width and height), ComposeRgb for the other formats.
    void ComposeRows(int32_t row_start, int32_t row_end, bool last_stripe);
    void ComposeI420(int32_t row_start, int32_t row_end, bool last_stripe);
    void ComposeRgb(int32_t row_start, int32_t row_end);
    void ComposeBlockI420(bgx::rvcBgxBlock& k);
    void ComposeBlockRgb(bgx::rvcBgxBlock& k);
    void ComposeEdgeBlockI420(bgx::rvcBgxBlock& k, int32_t width, int32_t h);
    bgx::Yuv420Block BackgroundBlock(const bgx::rvcBgxBlock& k) const;
    void SpillFrom(bgx::rvcBgxBlock& k, const bgx::Yuv420Block& out, const bgx::Yuv420Block& from);
    void SpillBlock(bgx::rvcBgxBlock& k, uint8_t* const dst[3], const int64_t dst_stride[3],
                    const uint8_t* const src[3], const int64_t src_stride[3]);
    // The mask output: definite blocks 0 or 255 (edge blocks keep the
    // smoothed mask), then scaled into the caller's mask picture.
    void FillDefiniteMask();
    // Down-scales when the target is smaller both ways, else up-samples;
    // the scaler's result.
    rvcResult ScalePicture(const rvcVppPicDesc& source, const rvcVppPicDesc& target);
    // Guided alphas and the key colour's spill.
    uint16_t* ProductPlane(int32_t t) const;
    uint32_t* SumPlanes() const;
    float* CoefficientPlanes() const;
    void BuildBlockGuide();
    // Box sums and coefficient planes of the block model: the whole picture
    // (stripe 0's scratch), or one stripe's block rows (job kind 3).
    void BlockModelCoefficients();
    void BlockModelCoefficientsStripe(int32_t row_start, int32_t row_end, int32_t stripe);
    void BlockModelAlpha(bgx::rvcBgxBlock& k);
    void GiveSpill(bgx::rvcBgxBlock& k);
    void LocalGuidedAlpha(bgx::rvcBgxBlock& k, int32_t stripe);
    void CollectSpillBlocks();
    // The noise level and the temporal check.
    void EstimateNoise();
    int32_t TemporalCheckBlock(bgx::rvcBgxBlock& k);
    void TemporalCheckRange(int32_t first, int32_t end);
    rvcResult RunTemporalJobs();
    void PropagateTemporal();
    // Boundary tables and the shape table.
    void Report(const char* text, int32_t a, int32_t b, int32_t c, int32_t d, int32_t e);
    int32_t AngleToGamut(int32_t agl);
    void BuildBoundary(uint8_t* table, bool near, int32_t agl_a, int32_t agl_b, int32_t rr);
    int32_t TrendFlag(int32_t half, int32_t flag);
    int32_t NearLightAxis(int32_t half, int32_t hr, int32_t flag);
    int32_t LightReach(int32_t half, int32_t u);
    int32_t EllipseAxis(int32_t t, int32_t hr, int32_t u);
    void FitLightAxes(int32_t half, int32_t* lim1, int32_t* lim2);
    void BuildKeyHalf(int32_t half);
    // Second pass by hue side.
    int32_t VividChroma() const;
    rvcResult ReclassifyBySide();
    void RemeasureKeyColour(bgx::HueList& hues);
    void DecideSideLimits();
    rvcResult BuildHueGroups(bgx::GroupLists& lists, bgx::HueList& hues);
    void DecideBgSideGroups(bgx::GroupList& list, int32_t A, int32_t D, int32_t C, int32_t B);
    void DecideFreeGroups(bgx::GroupList& list, int32_t A, int32_t v, int32_t D, int32_t C, int32_t B);

    // Threading.
    ns_util::rvcCThreadMgrWrapper m_threadMgr;
    bgx::rvcBgxJob m_jobs[8];
    bool m_bThreaded = true;
    int32_t m_iJobCount = 1;
    ns_util::rvcCErrHelp* m_pErrHelp = nullptr;

    // Geometry.
    // Frame crop a x b; aligned W x H; C x R blocks; full-size planes (stride
    // W); masks (stride W + 32, H + 8 rows); quarter planes (qs = W/4 + 4,
    // H/4 + 4 rows); block planes (bs = C16 + 16, R + 16 rows).
    int32_t m_iFrameWidth = 0, m_iFrameHeight = 0;
    int32_t m_iAlignedWidth = 0, m_iAlignedHeight = 0;
    int32_t m_iStride = 0, m_iPlaneSize = 0, m_iBlkCols = 0, m_iBlkRows = 0;
    int32_t m_iMaskStride = 0;
    int32_t m_iQWidth = 0, m_iQHeight = 0, m_iQStride = 0, m_iQRows = 0, m_iQPlaneSize = 0;
    int64_t m_iQPixels = 0;
    int32_t m_iBlkColsPad = 0, m_iBStride = 0, m_iBRows = 0, m_iBPlaneSize = 0;
    int64_t m_iBlkPixels = 0;
    int32_t m_bTablesReady = 0, m_bRefReady = 0;
    int32_t frame_allocations_ = 0;
    bool fail_next_alloc_ = false;

    // Pictures.
    rvcVppPicDesc* m_pBgPic = nullptr;
    rvcVppPicDesc m_bgView{}, m_bgPic{}, m_userBgPic{}, m_rotBgPic{}, m_clAuxPic{};
    // The OpenCL method's third picture: always m_clAuxPic.
    rvcVppPicDesc* const m_pClAuxPic = &m_clAuxPic;
    Buffer user_bg_buf_, rot_bg_buf_;
    int32_t m_iUserBgCap = 0;
    int64_t rot_bg_size_ = 0;
    const rvcVppPicDesc* m_pWorkPic = nullptr;
    rvcVppPicDesc m_workPic{};
    uint8_t m_workExt[112] = {};
    uint8_t* m_pWorkExt = nullptr;
    const rvcVppPicDesc* m_pInPic = nullptr;
    const rvcVppPicDesc* m_pOutPic = nullptr;
    int32_t m_bClBgDirty = 0, m_bBgDirty = 0;

    // Reference colour state and the natural colour model's history.
    int32_t m_iRefCount = 0, m_iRefSumR = 0, m_iRefSumG = 0, m_iRefSumB = 0;
    uint8_t m_u8AvrPureBgRgb[3] = {}, m_u8CurRefRgb[3] = {};
    int32_t m_iBgChromaTolSq = 0, m_iBgLumaMax = 0, m_iBgLumaMin = 0;
    uint8_t m_u8BgRgb[3] = {}, m_u8SlowBgRgb[3] = {};
    uint8_t m_u8MinCh = 0, m_u8MaxCh = 0;
    int32_t m_iBgBlockCount = 0;
    bgx::rvcBgxSampleStats m_refStats[3];
    int32_t m_iLumaLowAvg = 0, m_iLumaHighAvg = 0, m_iChromaTolAvg = 0;
    int32_t m_iLumaLowSum = 0, m_iLumaHighSum = 0, m_iChromaTolSum = 0;
    uint32_t m_uHistoryFrames = 0;
    uint32_t m_uAccSumR = 0, m_uAccSumG = 0, m_uAccSumB = 0, m_uAccCount = 0;
    uint32_t& AccSum(int ch) { return ch == 0 ? m_uAccSumR : ch == 1 ? m_uAccSumG : m_uAccSumB; }
    // The background colour's lightness, one figure for both pipelines: the
    // natural history writes (R + G + B + 1) / 3 of the background colour,
    // the key model the key colour's lightness; the noise level, the key
    // tables and the key vector read whichever was written last.
    int32_t m_iPureBgLight = 0;

    // Frame statistics.
    uint8_t m_u8FrameRgb[3] = {}, m_u8PrevFrameRgb[3] = {};
    uint16_t m_u16BgRegion = bgx::kNoRegion;
    std::unique_ptr<uint8_t[]> m_pSqrt8;
    std::unique_ptr<uint16_t[]> m_pSqrt16;
    std::unique_ptr<uint32_t[]> m_pKeyShapeTable;  // 361 x 181
    // Scratch of the local guided alpha, one set per stripe 0..3: four
    // product buffers of 9 x 64 16-bit values (1152 bytes each), then four
    // sum buffers of 13 x 16 32-bit values (832 bytes each).
    static constexpr int32_t kGuideProductBytes = 9 * 64 * 2, kGuideSumBytes = 13 * 16 * 4;
    std::unique_ptr<uint8_t[]> m_pGuideTab;
    std::unique_ptr<bgx::rvcBgxBlock[]> m_pBlocks;
    std::vector<bgx::rvcBgxBlock*> m_texBlocks;
    std::vector<bgx::rvcBgxBlock*> m_stripeLists[8];
    std::vector<uint32_t> values_list_;
    std::vector<std::unique_ptr<bgx::rvcBgxRegion>> m_regions;
    int32_t fail_region_after_ = -1;
    std::vector<std::unique_ptr<bgx::rvcBgxCluster>> m_candList;
    int32_t m_iFgLumaMean = 0, m_iLumaThresh = 80, m_iChromaThresh = 20;
    uint16_t m_pSpreadHist[520] = {};
    int32_t m_iKeyChromaFloor = 16;

    // Key model: the key colour's histories, in this order (the chroma cut
    // and top histories of both lightness halves between the key hue and the
    // hue half-widths), and whether this frame's key colour jumped.
    int32_t m_bKeyUnsteady = 0;
    bgx::rvcBgxSampleStats m_keyChromaStats;
    bgx::rvcBgxSampleStats m_keyHueStats;
    bgx::rvcBgxSampleStats m_bgChromaStats[2];
    bgx::rvcBgxSampleStats m_fgChromaStats[2];
    bgx::rvcBgxSampleStats m_nearWidthStats[2];
    bgx::rvcBgxSampleStats m_farEdgeStats[2];
    uint8_t m_u8PrevKeyRgb[3] = {};
    bgx::rvcBgxTrend m_keyTrend[2];
    int32_t m_iPrevKeyLight = 0;
    int32_t m_iGreenFrames = 0, m_iGreenSum = 0;
    uint32_t m_uGreenBits = 0;
    int32_t m_iGreenThreshold = 20;
    int32_t m_clKeyParams[7] = {};
    int32_t m_bScreenSteady = 0, m_iScreenSum = 0, m_iScreenFrames = 0, m_iScreenPrevHue = 0;
    uint32_t m_uScreenBits = 0;
    int32_t m_iKeyHue = 0, m_iKeyChroma = 0, m_iKeyMinCh = 0, m_iKeyMaxCh = 0;
    int32_t m_iFarHalfWidth[2][2] = {};
    // Key classification of the frame: the background mean colour's hue,
    // chroma, lightness, saturation, lightness bounds and pivot; the hue
    // spread per side with its regions; per lightness class (dark, middle,
    // light) the extreme background regions and the most vivid foreground
    // region; the hue window per side, the background hue histogram and its
    // thirds; the cut tails; the second pass's limits; the ramp being tested.
    int32_t m_iBgHue = 0, m_iBgChroma = 0, m_iBgLight = 0, m_iBgSat = 0;
    int32_t m_iBgLightBound = 0, m_iBgDarkBound = 0, m_iBgPivot = 0;
    int32_t m_iBgHueSpread[2] = {-1, -1};
    bgx::rvcBgxRegion* m_pBgHueEdge[2] = {};
    bgx::rvcBgxRegion *m_pBgDarkest[3] = {}, *m_pBgLightest[3] = {}, *m_pBgPalest[3] = {}, *m_pFgVivid[3] = {};
    int32_t m_iHueLimit[2] = {};
    uint16_t m_u16BgHueHist[361] = {};
    int32_t m_iSectorCells[3] = {};
    bgx::rvcBgxRegion *m_pDarkTail = nullptr, *m_pLightTail = nullptr;
    int16_t m_i16SideLimit[2] = {};
    int32_t m_iBgMaxLight = 0, m_iBgMinLight = 0, m_iBgMaxChroma = 0, m_iBgMinChroma = 0;
    // The colour ramp being tested: chroma and hue of its background end, and
    // side << 14 plus the hue distance of its foreground end from that hue.
    uint8_t m_u8RampBgChroma = 0;
    int16_t m_i16RampBgHue = 0;
    uint16_t m_u16RampKey = 0;
    int16_t m_i16NatBand[6] = {};  // t, u, E, D, v, w of the natural classifier
    // Key block statistics (per lightness half where indexed [2]).
    std::vector<bgx::rvcBgxBlock*> m_bgBlocks[2], m_fgBlocks[2];
    std::vector<bgx::rvcBgxBlock*> m_undecidedBlocks, m_excludedBlocks;
    std::vector<bgx::rvcBgxBlock*> m_edgeBlocks[2];
    uint16_t m_u16LightHist[256] = {};
    uint16_t m_u16ChromaHist[2][210] = {};
    uint16_t m_u16HueHist[720] = {};
    uint8_t m_u8KeyNear[2][360] = {}, m_u8KeyFar[2][360] = {};
    int32_t m_iBgLightMax = 0, m_iBgLightMin = 0;
    int32_t m_iBgChromaCut[2] = {}, m_iFgChromaTop[2] = {};
    int32_t m_iEdgeChroma[2][2] = {};
    int32_t m_iOuterRadius[2] = {}, m_iInnerRadius[2] = {};
    int32_t m_iNearHalfWidth[2][2] = {};
    int32_t m_iNearLightAxis[2] = {}, m_iFarLightAxis[2] = {};
    int32_t m_iLightAxisCap[2] = {0xffff, 0xffff};
    int32_t m_refBlock[2][3] = {};  // lightness offset, offset chroma, offset hue
    int32_t m_iCountedBlocks = 0;
    // The hue band's histograms (360 hue bins each) and its edges.
    uint16_t m_hueHists[5][360] = {};
    uint16_t* m_pHueHistFgLike = m_hueHists[0];
    uint16_t* m_pHueHistBg = m_hueHists[1];
    uint16_t* m_pHueHistUndecided = m_hueHists[2];
    uint16_t* m_pHueHistAll = m_hueHists[3];
    uint16_t* m_pHueHistTextured = m_hueHists[4];
    int32_t m_iBandUpper = 0, m_iBandLower = 0, m_iFringeUpper = 0, m_iFringeLower = 0;
    int32_t fail_group_after_ = -1;

    // Size-dependent buffers.
    Buffer m_pBlkMap1, m_pBlkMap2, m_pWorkBuf, m_pMaskBuf, m_pMaskBuf2, m_pRgbWork3, m_pQHist, m_pQHistA, cl_aux_buf_,
        bg_buf_, m_pQExtra, m_pHalf, m_pFullExtra, m_pQBuf, m_pBBuf, m_pB16Buf, m_pB32Buf, m_pB32Buf2, m_pColBuf16,
        m_pColBuf32;
    uint8_t* m_pMask = nullptr;
    uint8_t* m_pMask2 = nullptr;
    // Quarter planes 0..5 of m_pQBuf (mean R, G, B, the coarse alpha,
    // history slot 0's alpha, the guided alpha) and block planes 0..3 of
    // m_pBBuf (mean R, G, B and one more), at their origins.
    uint8_t *m_pQR = nullptr, *m_pQG = nullptr, *m_pQB = nullptr, *m_pQ3 = nullptr, *m_pQ4 = nullptr, *m_pQ5 = nullptr;
    uint8_t *m_pBR = nullptr, *m_pBG = nullptr, *m_pBB = nullptr, *m_pB3 = nullptr;
    uint8_t*& QPlane(int k) {
        switch (k) {
            case 0: return m_pQR;
            case 1: return m_pQG;
            case 2: return m_pQB;
            case 3: return m_pQ3;
            case 4: return m_pQ4;
            default: return m_pQ5;
        }
    }
    uint8_t* QPlane(int k) const { return const_cast<rvcCBackgroundExtraction*>(this)->QPlane(k); }
    uint8_t*& BPlane(int k) {
        switch (k) {
            case 0: return m_pBR;
            case 1: return m_pBG;
            case 2: return m_pBB;
            default: return m_pB3;
        }
    }
    uint8_t* BPlane(int k) const { return const_cast<rvcCBackgroundExtraction*>(this)->BPlane(k); }
    uint8_t* m_pQRgbSlot[5] = {};
    uint8_t* m_pQMonoSlot[5] = {};
    uint8_t* m_pQExtraO = nullptr;
    int32_t m_iHistCount = 0, m_iRgbSlot = 0, m_iHistSlot = 0;

    // Mask stage: the key vector and spill parameters of the frame, the
    // block states before refinement (every stripe compares with these), the
    // blocks that got spill removal beside the edge (room for 256 kept from
    // the first frame of a size on), and the noise history.
    int32_t m_iKeyVec[4] = {0, 0, 0, 1}, m_iSpillYcc[3] = {};
    // The block classifier of the frame: ClassifyKeyBlock or
    // ClassifyNaturalBlock, chosen with the classifier parameters.
    uint32_t (rvcCBackgroundExtraction::*m_maskState)(bgx::rvcBgxBlock&,
                                                      int64_t) = &rvcCBackgroundExtraction::ClassifyNaturalBlock;
    std::vector<uint8_t> states_before_;
    std::vector<bgx::rvcBgxBlock*> m_spillBlocks;
    int32_t m_iNoiseHist[32] = {};
    int32_t m_iNoisePos = 0, m_iNoiseSum = 0, m_iNoiseLevel = 0;
    int32_t temporal_checks_ = 0;

    kernels::bgx::slots m_pfnKernel;

    // Sub-objects.
    std::unique_ptr<rvcCBilinear> m_pScaler;
    std::unique_ptr<rvcCColorSpaceCvt> m_pCsc;
    std::unique_ptr<rvcCRotate> m_pRotate;
    std::unique_ptr<rvcCUpSampleBilinear> m_pUpsampler;
    uint32_t m_iCpuFlags = 0;
    int32_t m_iRotCode = 0, m_iRotation = 4;

    // OpenCL switches and the hand-over's wrapper, records and tables.
    void* m_pVmkPlatform = nullptr;
    int32_t m_bUseCl = 0, m_bClTried = 0, m_iClFrameNo = 0, cl_frames_ = 0;
    rvcResult cl_failure_ = 0;
    std::unique_ptr<bgx::ClState, bgx::ClStateDeleter> cl_;

    int32_t m_bKeyPipeline = 0, m_bKeyModelReady = 0, m_bHaveBg = 0;

    // External mask and background colour.
    rvcVppPicDesc m_maskPic{}, m_extMaskPic{};
    int32_t m_extInfo[4] = {};
    uint8_t* m_pExtMask = nullptr;
    int32_t m_bExtMaskFrame = 0, m_iSavedUseCl = -1, m_bExtMask = 0;
    bgx::Rect m_extRect{0, 0, 320, 180}, m_prevExtRect{0, 0, 0, 0};
    uint8_t m_u8BgColorRgb[3] = {255, 255, 255};
    bgx::Yuv m_u8BgColorYuv{255, 128, 128};
};

}  // namespace ns_vpp
