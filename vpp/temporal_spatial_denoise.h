// The temporal-spatial denoise core behind the temporal denoise (algorithm
// 20, temporal_denoise.h): a motion-adaptive temporal noise filter for
// I420 pictures of 256 .. 4096 x 144 .. 4096. It keeps the last four
// frames in padded form, measures noise and motion on a 256 x 144 copy of
// each frame (luma box-filtered, chroma 128 x 72), decides per frame how
// far averaging over time is safe, draws a per-pixel motion weight map and
// writes the output by averaging up to four frames where the picture is
// still and keeping the current pixels where it moves. After 32 frames of
// low measured noise it copies its input through, until 32 noisy frames
// come again.
//
// Analysis grids: 16 x 9 blocks of 16 x 16 small-luma samples (index
// 16 row + column) and 64 x 36 cells of 4 x 4 (index 64 row + column).
// Difference slots 0 .. 2 rotate and hold frame t against t - 1 for this
// and the two previous frames; slot 3 holds t against t - 3. Weight maps:
// below 20 still (four-frame mean), 20 .. 199 undecided (two-frame median),
// 200 and above moving (current sample).
//
// The stages live in their own files: intake and output here and in
// temporal_spatial_output.cpp, noise estimation in
// temporal_spatial_noise.cpp, motion detection in
// temporal_spatial_motion.cpp, static-block selection and pruning in
// temporal_spatial_static.cpp, the temporal decision in
// temporal_spatial_decision.cpp, cell thresholds in
// temporal_spatial_cells.cpp and the motion weight map in
// temporal_spatial_map.cpp. The stage operations and the analysis state are
// public so that tests can drive one stage on a state they set up.
//
// Strides are taken from the descriptors of every call, per plane; the
// planes must hold their crops (checked before anything is read).
//
// Threads: one instance serves one video on one thread; Process, the
// stages and the destructor run on the caller's thread, one call at a time.
#pragma once

#include "vpp/temporal_denoise_kernels.h"
#include "vpp/upsample_bilinear.h"
#include "vpp/vpp_algo_base.h"
#include "vpp/work_buffer.h"

#include <cstdint>
#include <memory>

namespace ns_vpp {

namespace tsd {

constexpr int32_t kBlocksX = 16, kBlocksY = 9, kBlocks = 144;
constexpr int32_t kCellsX = 64, kCellsY = 36, kCells = 2304;
constexpr int32_t kSmallW = 256, kSmallH = 144;
constexpr int64_t kSmallStride[3] = {260, 130, 130};
constexpr int32_t kMapW = 128, kMapH = 72;
constexpr int64_t kMapStride = 130;
constexpr uint8_t kNoBlock = 255;
constexpr int32_t kLabels = 2508;

// A 256 x 144 luma plane with a 2-sample zero border and two 128 x 72
// chroma planes with a 1-sample zero border.
struct small_picture {
    uint8_t y[260 * 148];
    uint8_t u[130 * 74];
    uint8_t v[130 * 74];
    uint8_t* plane(int p) { return p == 0 ? y + 2 * 260 + 2 : (p == 1 ? u : v) + 130 + 1; }
    const uint8_t* plane(int p) const { return p == 0 ? y + 2 * 260 + 2 : (p == 1 ? u : v) + 130 + 1; }
};

// A 256 x 144 byte image with a 2-sample zero border, stride 260.
struct small_image {
    uint8_t bytes[260 * 148];
    uint8_t* at() { return bytes + 2 * 260 + 2; }
    const uint8_t* at() const { return bytes + 2 * 260 + 2; }
};

// A 16 x 9 int map with a one-block border (rows of 18).
struct bordered_map {
    int32_t cells[18 * 11];
    int32_t* at() { return cells + 19; }
    const int32_t* at() const { return cells + 19; }
    int32_t& operator[](int32_t b) { return cells[19 + (b >> 4) * 18 + (b & 15)]; }
    int32_t operator[](int32_t b) const { return cells[19 + (b >> 4) * 18 + (b & 15)]; }
    void set_border(int32_t v);
};

// A 64 x 36 byte grid with a one-cell zero border (rows of 66).
struct cell_grid {
    uint8_t bytes[66 * 38];
    uint8_t& operator()(int32_t r, int32_t c) { return bytes[(r + 1) * 66 + c + 1]; }
    uint8_t operator()(int32_t r, int32_t c) const { return bytes[(r + 1) * 66 + c + 1]; }
    uint8_t& operator[](int32_t j) { return (*this)(j >> 6, j & 63); }
    uint8_t operator[](int32_t j) const { return (*this)(j >> 6, j & 63); }
};

// Indices of the per-block statistics (stat[index][block]).
constexpr int32_t mean_of(int32_t slot, int32_t p) { return 3 * slot + p; }
constexpr int32_t dev_of(int32_t slot, int32_t p) { return 12 + 3 * slot + p; }
constexpr int32_t dmean_of(int32_t d, int32_t p) { return 24 + 3 * d + p; }
constexpr int32_t ddev_of(int32_t d, int32_t p) { return 36 + 3 * d + p; }
constexpr int32_t absdmean_of(int32_t d, int32_t p) { return 48 + 3 * d + p; }
constexpr int32_t kLumaLimit = 60, kDDevMax = 61, kLumaScaled = 62;
constexpr int32_t def_thresh_of(int32_t p) { return 63 + p; }
constexpr int32_t devmax_of(int32_t p) { return 66 + p; }

// The fixed blocks: what the analysis keeps, allocated once at the first
// frame, zero-filled.
//
// Maps of the 16 x 9 block grid as ints.
struct grid_block {
    bordered_map m_apStaticMap[4];  // per difference slot
    int32_t m_pStaticBlocks[kBlocks];
    int32_t m_pStaticBlocksExt[kBlocks];
    int32_t m_pEdgeBlocks[kBlocks];
    int32_t m_pBlockMoving[kBlocks];
    int32_t m_apiMovingCount[4][kBlocks];
};

// Byte maps of the block and cell grids, byte images and the small
// three-plane pictures of the 256 x 144 copy.
struct small_block {
    // Block neighbours: up, down, left, right, up-left, up-right, down-left,
    // down-right; kNoBlock where the grid ends.
    uint8_t nb[8][kBlocks];
    uint8_t m_pBlockBright[kBlocks];
    uint8_t m_apMaskThresh[4][kBlocks];
    uint8_t m_pBorderCounts[kBlocks][8];
    uint8_t m_pBlockTexture[kBlocks];
    uint8_t m_pBlockRegion[kBlocks];
    uint8_t m_pCellTexture[kCells];
    uint8_t m_apCellThresh[3][kCells];
    uint8_t m_pCellSumOr[kCells], m_pCellSumAll[kCells];
    cell_grid m_pCellState, m_pCellMask;
    uint8_t m_pCellMaskTmp[kCells];

    small_picture m_aapSmallRing[4];   // the downscaled frames of the ring slots
    small_picture m_apSmallDiff[2];    // |reference - current|, against t-1 and t-3
    small_picture m_aapMotionMask[4];  // motion masks per difference slot
    small_picture m_apMotionMaskAll;   // their union
    small_image m_apDiffBoxSum[2];     // 3x3 sums of the luma differences
    small_image m_pMaskBoxSum;         // 3x3 counts of a mask
    uint8_t combined[256 * 144];       // merged luma mask with chroma spread 2x2
    uint8_t map[130 * 74];             // the 128 x 72 weight map, one-sample zero border
};

// Tables of the cell grid: neighbours, region labels and counts, the work
// lists of the region growth and of the map propagation.
struct cell_block {
    // Cell neighbours up, down, left, right; 10000 where the grid ends.
    uint16_t m_pCellNbUp[kCells], m_pCellNbDown[kCells], m_pCellNbLeft[kCells], m_pCellNbRight[kCells];
    uint16_t cell_label[kCells];
    int32_t region_count[kLabels];
    int32_t grow_queue[kCells];
    uint16_t open_count[kLabels], still_count[kLabels], moving_count_l[kLabels];
    uint16_t cost[130 * 74];
    uint16_t edge_cost[4][130 * 74];  // up, down, left, right
    int32_t open_map[kMapW * kMapH], open_luma[kMapW * kMapH];
    int32_t open_n;
};

// Int sums and counts per cell and per block, and the block thresholds.
struct work_block {
    int32_t m_piCellSum[kCells], m_piCellSumSq[kCells];
    int32_t m_aapiDiffSum[2][3][kBlocks], m_aapiDiffSumSq[2][3][kBlocks];
    int32_t m_apiBlockThresh[3][kBlocks];
    int32_t m_apSmallMotion[4][kBlocks];
};

// Float statistics per block and per cell, and the region colours.
struct stat_block {
    float m_apfBlockStat[69][kBlocks];
    // The default thresholds per block and plane (rows of m_apfBlockStat).
    float* const m_apfBlockDefThresh[3] = {m_apfBlockStat[def_thresh_of(0)], m_apfBlockStat[def_thresh_of(1)],
                                           m_apfBlockStat[def_thresh_of(2)]};
    float m_apfCellMean[3][kCells], m_apfCellStd[3][kCells];
    float m_apfBlockMaxDiff[3][kBlocks], m_apfDiffStdRange[3][kBlocks];
    float m_apfRegionMean[3][kLabels];
};

// The five blocks in one allocation; the stages reach every field through
// it, the core keeps each block under its own name as well.
struct analysis : grid_block, small_block, cell_block, work_block, stat_block {};

}  // namespace tsd

class rvcCTemporalSpatialDenoise : public rvcIVppAlgoBase {
public:
    static constexpr int32_t kTypeId = 20;

    explicit rvcCTemporalSpatialDenoise(uint32_t cpu_word);
    ~rvcCTemporalSpatialDenoise() override;

    rvcResult Process(const rvcVppPicDesc* in, const rvcVppPicDesc* out) override;

    // ---- what tests read ----
    const kernels::temporal_denoise::table& table() const { return *m_apfnKernel; }
    const char* form_name() const { return form_name_; }
    int64_t frame_index() const { return m_i64FrameIdx; }
    bool pass_through() const { return m_bPassThrough != 0; }
    const float* noise_sigma() const { return m_afNoiseSigma[m_iDslot]; }
    int32_t static_count() const { return m_u8StaticBlocks; }
    bool no_block_filter() const { return m_bNoBlockFilter != 0; }
    bool no_temporal() const { return m_bNoTemporal != 0; }
    float block_sigma() const { return m_fBlockSigma; }
    // The full-size luma weight map of the last frame that built one (its
    // crop origin; stride pad_stride()).
    const uint8_t* luma_map() const { return luma_map_ + 16 * m_i64PadStride + 16; }
    uint8_t* luma_map() { return luma_map_ + 16 * m_i64PadStride + 16; }
    int64_t pad_stride() const { return m_i64PadStride; }
    // The output path of the last frame: 'A' four-frame mean, 'B' blocks,
    // 'C' two-frame median, 'D' copy.
    char last_path() const { return last_path_; }
    // The ring and difference slots of the current frame.
    struct ring_slots {
        int32_t slot, prev1, prev2, prev3, slot3, dslot, dprev1, dprev2, dlong;
    };
    ring_slots slots() const {
        return {m_iSlot,  m_iSlotPrev1,  m_iSlotPrev2,  m_iSlotPrev3, m_iSlot3,
                m_iDslot, m_iDslotPrev1, m_iDslotPrev2, m_iDslotLong};
    }
    // The weight maps as the up-sampler sees them: full-size luma, chroma,
    // and the bordered 128 x 72 map.
    const rvcVppPicDesc& luma_map_desc() const { return m_lumaMapDesc; }
    const rvcVppPicDesc& chroma_map_desc() const { return m_chromaMapDesc; }
    const rvcVppPicDesc& map_desc() const { return m_mapDesc; }
    // The interior of the 128 x 72 weight map (stride 130).
    uint8_t* weight_map() { return m_pMap; }
    // The crop size the frame store serves (0 before the first frame).
    int32_t width() const { return m_iWidth; }
    int32_t height() const { return m_iHeight; }

    // ---- stages, public for tests (each works on state()) ----
    tsd::analysis& state() { return *a_; }
    // The fixed analysis blocks with their neighbour tables (allocated once;
    // false when the heap fails) and their release.
    bool AllocFixedBlocks();
    void FreeFixedBlocks();
    // What a frame of this crop size needs: the fixed blocks and their
    // tables on the first call, the frame store when the size changes, the
    // upsampler once. 0, 0xf721fff0, 0xf82ffff0, 0xf83cfff0 or 0xf885ffee.
    rvcResult EnsureBuffers(int32_t w, int32_t h);
    // Per 64 x 16 filter block (row-major; the last column and row moved to
    // end at the picture's edge): its origin in the luma of each of the four
    // ring frames, and in the output luma (set per frame by the block
    // filter; null until then).
    struct block_ptrs {
        uint8_t* frame[4];
        uint8_t* out;
    };
    // Per filter block: its class as the output stage judged it from the
    // luma weight map (still, moderate, moving or mixed), and its origin in
    // that map.
    enum block_class_value : uint8_t { kStill = 0, kModerate = 1, kMoving = 2, kMixed = 3 };
    struct block_class {
        uint8_t cls;
        const uint8_t* map;
    };
    const block_ptrs* block_pointers() const;
    const block_class* block_classes() const;
    // The origin of filter block b in the picture.
    struct block_origin {
        int32_t x, y;
    };
    block_origin origin_of(int32_t b) const;
    void WriteBlockFilteredForTest() { WriteBlockFiltered(*m_pOutDesc); }
    void SetFrameIndexForTest(int64_t n) { m_i64FrameIdx = n; }
    void SetSlotsForTest(int64_t n);
    float& mean_diff(int32_t d, int32_t p) { return m_afMeanDiff[d][p]; }
    float& seg_thresh(int32_t p) { return m_afSegThresh[p]; }
    float& sigma_of(int32_t d, int32_t p) { return m_afNoiseSigma[d][p]; }
    uint8_t& static_count_ref() { return m_u8StaticBlocks; }
    int32_t& no_block_filter_ref() { return m_bNoBlockFilter; }
    int32_t& no_temporal_ref() { return m_bNoTemporal; }
    int32_t& pass_through_ref() { return m_bPassThrough; }
    float& block_sigma_ref() { return m_fBlockSigma; }
    int32_t off_run_sum() const { return m_iOffRunSum; }
    int32_t dslot() const { return m_iDslot; }
    int32_t slot() const { return m_iSlot; }

    void EstimateNoise();
    void BlockStats(int32_t p);
    void BlockDiffStats(int32_t p, int32_t a);
    void CombineBlockStats();
    // mean = sum x f and dev = sqrt(sumsq x f - mean x mean) for n entries.
    static void MeanDevFromSums(float* mean, float* dev, const int32_t* sum, const int32_t* sumsq, int32_t n, float f);
    int32_t MarkStaticBlocks(int32_t d);
    void MeasureNoise(const int32_t* map, int32_t map_stride, int32_t d, int32_t count, int32_t a);
    void MeasureNoiseOnMap(const int32_t* map, int32_t a);
    void SetNoiseThresholds(const int32_t* map);

    void SelectStaticBlocks();
    void MarkMovingBlocks();
    void SetBlockThresholds(int32_t a);
    void BuildLumaMask(int32_t a);
    void RefineStaticMap(int32_t a);
    // Its steps on a bordered static map and the blocks' moving counts: the
    // statistics test again, the erosion of busy blocks at the edge of the
    // static area, the filling of quiet enclosed blocks.
    void RecheckStaticMap(tsd::bordered_map& map, const int32_t* counts, int32_t a) const;
    static void ErodeStaticMap(tsd::bordered_map& map, const int32_t* counts);
    static void FillStaticMap(tsd::bordered_map& map, const int32_t* counts);

    void SelectFlatBlocks();
    int32_t IntersectStaticMaps(int32_t* w);
    void DropSmallMotion(int32_t* w);
    void ClassifyTexture(int32_t* w);
    void GrowFlatRegion(int32_t seed, int32_t label, const float limits[3]);
    void DropSmallComponents(int32_t* map);
    void PruneRegions(int32_t* w, int32_t label_count);
    // Per region label: static blocks A, other blocks B, the deviation
    // range C per static block, and whether the static blocks agree on the
    // direction of the change (K).
    struct region_stats {
        int32_t A[tsd::kBlocks + 1], B[tsd::kBlocks + 1], K[tsd::kBlocks + 1];
        float C[tsd::kBlocks + 1];
    };
    void RegionStats(const int32_t* w, int32_t label_count, region_stats& r) const;
    void DropInconsistentRegions(int32_t* w, const region_stats& r) const;
    // Static runs enclosed by moving blocks (E) are dropped where their
    // region's range says they changed.
    void DropEnclosedRuns(int32_t* w, const uint8_t* E, const float* C) const;
    // The deviation-range limits of edge blocks (Y, U, V).
    void EdgeRangeLimits(const int32_t* edge, const int32_t* w, float limits[3]) const;
    void PruneEdges(int32_t* dst, const int32_t* w);
    static void MarkIsolatedBlocks(int32_t* flags, const int32_t* map);
    static void FindEnclosedRuns(uint8_t* out, const int32_t* map, const uint8_t* labels, const uint8_t* texture,
                                 int32_t width, int32_t height, int32_t stride);

    void DecideTemporal();
    // Whether at least 60 % of the static blocks changed by more than a
    // tenth of their own brightness (the share test of the decision).
    bool MovingBlockShare() const;

    void ComputeCellThresholds();
    // The steps of the cell thresholds: the static map extended by adopted
    // blocks; one colour region grown from a seed cell; the smoothing pass
    // over the labels; the per-region mean thresholds of the inner static
    // blocks; the thresholds written per cell (of one non-static block from
    // its regions' means or its defaults).
    void MaxOfFourBlockMaps();
    void GrowRegion(uint16_t* label, const float* const mean[3], int32_t seed, int32_t next, const float tol[3]);
    static void SmoothLabels(uint16_t* label);
    void AccumulateRegions(float* const sums[3], int32_t* count, const uint16_t* label, const int32_t* ext,
                           const int32_t* edge, int32_t labels);
    void WriteCellThresholds(uint8_t* const out[3], const float* const means[3], const uint16_t* label,
                             const int32_t* count, const int32_t* ext);
    static void WriteCellThresholdsFromRegions(uint8_t* const out[3], int32_t k, const uint8_t defaults[3],
                                               const float* const means[3], const uint16_t* label,
                                               const int32_t* count);
    rvcResult BuildMotionMap();
    // The cell-threshold masks of one frame pair (0: t / t-1 into the newest
    // difference slot, 1: t / t-3 into slot 3), and the merged luma mask
    // with the chroma masks spread 2 x 2.
    void SlotMotionMask(int32_t which);
    void CombineMasks();
    void BuildCellState();
    void BuildCellMask();
    void RefineCellMask();
    void BuildCellMap();
    void MarkMapMoving();
    // Steps of the map stage: the set samples per 4 x 4 cell of a mask; the
    // two sweeps that promote weak motion next to motion; the growth of
    // still cells into undecided ones; the per-region cell counts; the zero
    // border of a map; the colour-change costs of the open map samples and
    // the passes that carry decided values along the cheapest paths.
    void CellSums(uint8_t* out, const uint8_t* mask, int64_t stride) const;
    static void SpreadStateForward(tsd::cell_grid& state);
    static void SpreadStateBackward(tsd::cell_grid& state);
    static void GrowCellsForward(uint8_t* cells);
    static void GrowCellsBackward(uint8_t* cells);
    void CountRegionStates();
    static void ClearMapBorder(uint8_t* map, int64_t stride, int32_t width, int32_t height);
    void EdgeCosts();
    void PropagateCostForward();
    void PropagateCostBackward();

    void WriteOutput();
    // The luma of path B block by block, and the noise of frame t against
    // t - 1 at 16 x 16 points from `cur` and `prev` (0.4 .. 10).
    void FilterLumaBlocks();
    float BlockSigma(const uint8_t* cur, const uint8_t* prev, int64_t stride) const;

private:
    rvcResult BuildFrameStore(int32_t w, int32_t h);
    void FreeFrameStore();
    void SetBlockPointers();
    void BuildTables();
    void AdvanceRing();
    // The input crop (strides of the call) into three planes: the padded
    // frame t, or the output crop when the frame is passed on unfiltered.
    void CopyPicture(uint8_t* const dst[3], const int64_t dst_stride[3]);
    // Repeats a plane's edge samples over a border of `border` samples.
    static void PadPlane(uint8_t* base, int64_t stride, int32_t width, int32_t height, int32_t border);
    // Frame t's 256 x 144 (chroma 128 x 72) copy.
    void Downscale();
    void UpdateBlockSigma();
    // The block filter into the output's crop (luma by blocks, chroma whole).
    void WriteBlockFiltered(const rvcVppPicDesc& out);
    // The two-frame filter into the output planes (their crop origins).
    void WriteTwoFrame(uint8_t* const out[3]);
    int32_t MotionContinues(int32_t b, int32_t nb, int32_t j) const;
    void RelaxMapSample(int32_t m, int32_t from, int dir);

    // The kernel table of the chosen form (routines s0 .. s14 by role).
    const kernels::temporal_denoise::table* m_apfnKernel;
    const char* form_name_;
    uint32_t m_uCpuFlags;
    std::unique_ptr<rvcCUpSampleBilinear> m_pUpsampler;
    // The fixed blocks (tsd::analysis), allocated at the first frame, and
    // each of the five under its own name.
    std::unique_ptr<tsd::analysis> a_;
    int32_t m_bBuffersReady = 0;  // a_ exists and its tables are built
    // The maps of the block grid, the byte maps with the small pictures and
    // the cell tables,
    tsd::grid_block* m_pGridBlock{};
    tsd::small_block* m_pSmallBlock{};
    tsd::cell_block* m_pCellBlock{};
    // then the int sums and the float statistics.
    tsd::work_block* m_pWorkBlock{};
    tsd::stat_block* m_pStatBlock{};
    uint32_t m_uReserved = 0;
    // Row-relative neighbours of a cell within one 64-cell row.
    int32_t m_aiCellUp[tsd::kCellsX] = {}, m_aiCellDown[tsd::kCellsX] = {};
    int32_t m_aiCellLeft[tsd::kCellsX] = {}, m_aiCellRight[tsd::kCellsX] = {};

    // The frame store: the weight maps, the ring of four padded frames, the
    // box-filtered luma and the column sums.
    work_buffer m_pFrameStore;
    int32_t m_iWidth = 0, m_iHeight = 0;
    int32_t m_iPadWidth = 0, m_iPadHeight = 0;
    int64_t m_i64PadStride = 0;
    // The luma strides of the call that built the frame store. The copies
    // step by the strides of each call, per plane (in_stride_, out_stride_).
    int64_t m_i64InStride = 0, m_i64OutStride = 0;
    int32_t m_iBlocksX = 0, m_iBlocksY = 0, m_iBlockShiftX = 0, m_iBlockShiftY = 0;
    uint8_t* luma_map_ = nullptr;    // padded (width + 32) x (height + 32)
    uint8_t* chroma_map_ = nullptr;  // padded, stride m_i64PadStride >> 1
    // The weight maps as single-plane pictures: the padded luma and chroma
    // maps at full and half size and the bordered 128 x 72 map, whose
    // interior m_pMap points at.
    rvcVppPicDesc m_lumaMapDesc{}, m_chromaMapDesc{}, m_mapDesc{};
    uint8_t* m_pMap = nullptr;
    uint8_t* m_apFrameRing[4][3] = {};  // interior pointers
    uint8_t* m_pBoxLuma = nullptr;      // interior pointer
    uint16_t* m_pBoxColSums = nullptr;
    work_buffer m_pBlockPtrs;   // block_ptrs per filter block
    work_buffer m_pBlockClass;  // block_class per filter block
    int32_t m_piColTable[256] = {}, m_piRowTable[144] = {};

    // The current call.
    const rvcVppPicDesc* m_pInDesc = nullptr;
    const rvcVppPicDesc* m_pOutDesc = nullptr;
    const uint8_t* m_apInPlane[3] = {};
    uint8_t* m_apOutPlane[3] = {};
    int64_t in_stride_[3] = {}, out_stride_[3] = {};

    int64_t m_i64FrameIdx = -1;
    int32_t m_iSlot = 0, m_iSlotPrev1 = 0, m_iSlotPrev2 = 0, m_iSlotPrev3 = 0, m_iSlot3 = 0;
    // Frame t padded, and the downscaled frames t, t - 1 and t - 3.
    uint8_t* m_apCurFrame[3] = {};
    uint8_t* m_apSmallCur[3] = {};
    const uint8_t* m_apSmallPrev1[3] = {};
    const uint8_t* m_apSmallPrev3[3] = {};
    int32_t m_iDslot = 0, m_iDslotPrev1 = 1, m_iDslotPrev2 = 2;
    static constexpr int32_t m_iDslotLong = 3;

    float m_afNoiseSigma[4][3] = {};
    float m_afMeanDiff[4][3] = {};
    uint8_t m_u8StaticBlocks = 0;
    int32_t m_bNoBlockFilter = 0, m_bNoTemporal = 0;
    int32_t m_abSlotMoving[4] = {};
    int32_t m_aiOffHistory[32] = {};
    int32_t m_iOffRunSum = 0;
    float m_afSegThresh[3] = {12.f, 12.f, 12.f};
    float m_fBlockSigma = 0.f;
    int32_t m_bPassThrough = 0, m_iLowNoiseRun = 0, m_iHighNoiseRun = 0;
    char last_path_ = 'D';
};

}  // namespace ns_vpp
