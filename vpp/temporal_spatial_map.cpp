// The motion map stage of the temporal-spatial core: motion masks on the
// cell thresholds, their union over the four difference slots, a decision
// per 4 x 4 cell (moving, still, undecided) settled by region votes, a
// 128 x 72 weight map whose undecided samples take the value of the
// nearest decided area along the path of least colour change, and its
// bilinear enlargement to the luma and chroma weight maps.
#include "vpp/temporal_spatial_denoise.h"

#include "codec/util/result.h"

#include <cstdlib>
#include <cstring>

namespace ns_vpp {

using namespace tsd;


// Turns this frame's small differences into the weight maps in a fixed order: masks, their union,
// cell states, cell mask, 128 x 72 map, enlargement. Each step reads what the one before it left
// in the shared analysis state. When the block filter is off or all 144 blocks are static it
// returns 0 at once, and this stage leaves the maps as they were.
rvcResult rvcCTemporalSpatialDenoise::BuildMotionMap() {
    if (m_bNoBlockFilter == 1 || m_u8StaticBlocks == 144) return 0;
    analysis& s = *a_;
    ComputeCellThresholds();
    SlotMotionMask(0);
    SlotMotionMask(1);
    for (int p = 0; p < 3; ++p) {
        const int64_t st = kSmallStride[p];
        const int32_t w = p ? 128 : 256, h = p ? 72 : 144;
        // Of the four slots only the newest and slot 3 were rewritten above. The other two still
        // hold masks of earlier frames, so a sample that moved a frame or two ago stays marked.
        m_apfnKernel->or4(s.m_apMotionMaskAll.plane(p), s.m_aapMotionMask[0].plane(p), s.m_aapMotionMask[1].plane(p),
                          s.m_aapMotionMask[2].plane(p), s.m_aapMotionMask[3].plane(p), st, w, h);
        // One box-sum image serves the three planes in turn, laid out with each plane's own
        // stride, so drop_lone must use it before the next pass overwrites it.
        m_apfnKernel->box3(s.m_pMaskBoxSum.at(), st, s.m_apMotionMaskAll.plane(p), st, w, h);
        m_apfnKernel->drop_lone(s.m_apMotionMaskAll.plane(p), s.m_pMaskBoxSum.at(), st, w, h);
    }
    CombineMasks();
    // The first sum sees luma motion alone, the second also chroma motion. A cell that is zero in
    // the first and set in the second therefore moved in colour only, which BuildCellState rates
    // as weak motion.
    CellSums(s.m_pCellSumOr, s.m_apMotionMaskAll.plane(0), 260);
    CellSums(s.m_pCellSumAll, s.combined, 256);
    BuildCellState();
    BuildCellMask();
    RefineCellMask();
    BuildCellMap();
    MarkMapMoving();

    // Both enlargements read the same 128 x 72 map, so it must be final here. If the chroma one
    // fails, its code is returned and the luma map is not enlarged.
    const rvcResult rc = m_pUpsampler->Process(&m_mapDesc, &m_chromaMapDesc);
    if (ns_util::rvcFailed(rc)) return rc;
    return m_pUpsampler->Process(&m_mapDesc, &m_lumaMapDesc);
}

void rvcCTemporalSpatialDenoise::SlotMotionMask(int32_t which) {
    analysis& s = *a_;
    const int32_t d = which == 0 ? m_iDslot : m_iDslotLong;
    // The thresholds form rows of 64, one per cell: a cell spans 4 x 4 samples in luma and 2 x 2
    // in each chroma plane.
    m_apfnKernel->mask_4(s.m_aapMotionMask[d].plane(0), 260, s.m_apSmallDiff[which].plane(0),
                         s.m_apDiffBoxSum[which].at(), 260, s.m_apCellThresh[0], 64, kSmallW, kSmallH);
    m_apfnKernel->mask_half(s.m_aapMotionMask[d].plane(1), 130, s.m_apSmallDiff[which].plane(1), 130,
                            s.m_apCellThresh[1], 64, 128, 72);
    m_apfnKernel->mask_half(s.m_aapMotionMask[d].plane(2), 130, s.m_apSmallDiff[which].plane(2), 130,
                            s.m_apCellThresh[2], 64, 128, 72);
}

// The mask must hold 0 or 1 per sample, as the sum is narrowed to a byte. Cell row 1, column 2
// starts at sample row 4, column 8.
void rvcCTemporalSpatialDenoise::CellSums(uint8_t* out, const uint8_t* mask, int64_t stride) const {
    // The set samples of each 4 x 4 cell (0..16).
    for (int32_t r = 0; r < kCellsY; ++r)
        for (int32_t c = 0; c < kCellsX; ++c)
            out[r * 64 + c] =
                static_cast<uint8_t>(m_apfnKernel->plane_sum(mask + 4 * r * stride + 4 * c, stride, 4, 4));
}

// The merged mask has rows of 256 without a border, while the source plane steps by 260, hence the
// copy row by row.
void rvcCTemporalSpatialDenoise::CombineMasks() {
    analysis& s = *a_;
    for (int32_t y = 0; y < kSmallH; ++y)
        std::memcpy(s.combined + y * 256, s.m_apMotionMaskAll.plane(0) + y * 260, 256);
    const uint8_t* u = s.m_apMotionMaskAll.plane(1);
    const uint8_t* v = s.m_apMotionMaskAll.plane(2);
    for (int32_t r = 0; r < 72; ++r)
        for (int32_t c = 0; c < 128; ++c)
            if (u[r * 130 + c] || v[r * 130 + c]) {
                // Chroma sample (3, 5) sets luma rows 6 and 7, columns 10 and 11.
                uint8_t* o = s.combined + 2 * r * 256 + 2 * c;
                o[0] = o[1] = o[256] = o[257] = 1;
            }
}

// Cell states are 2 for motion, 1 for weak motion and 0 for none. Outside the extended static area
// luma motion gives 2 and colour-only motion 1. Static edge blocks start at 1 at most, and other
// static blocks are held at 0 whatever their masks say.
void rvcCTemporalSpatialDenoise::BuildCellState() {
    analysis& s = *a_;
    cell_grid& st = s.m_pCellState;
    std::memset(st.bytes, 0, sizeof st.bytes);
    for (int32_t k = 0; k < kBlocks; ++k)
        for (int32_t y = 0; y < 4; ++y)
            for (int32_t x = 0; x < 4; ++x) {
                // Block 17 is block row 1, column 1; with y = 2 and x = 3 its cell is 6 x 64 + 7 =
                // 391.
                const int32_t j = (4 * (k >> 4) + y) * 64 + 4 * (k & 15) + x;
                uint8_t v;
                if (!s.m_pStaticBlocksExt[k])
                    v = s.m_pCellSumOr[j] ? 2 : s.m_pCellSumAll[j] ? 1 : 0;
                else if (s.m_pEdgeBlocks[k])
                    v = s.m_pCellSumAll[j] ? 1 : 0;
                else
                    v = 0;
                st[j] = v;
            }
    // Each sweep works in place and carries motion along its own direction, so both are needed: a
    // weak cell left of motion is reached by the backward one.
    SpreadStateForward(st);
    SpreadStateBackward(st);
}

// A cell promoted here counts as motion for the cells after it, so a row 2 1 1 1 becomes 2 2 2 2
// in one sweep. The grid's zero border lets the neighbours be read without range checks.
void rvcCTemporalSpatialDenoise::SpreadStateForward(cell_grid& st) {
    // Weak motion next to motion (left, up, up-left, up-right) becomes motion.
    for (int32_t r = 0; r < kCellsY; ++r)
        for (int32_t c = 0; c < kCellsX; ++c)
            if (st(r, c) == 1 &&
                (st(r, c - 1) == 2 || st(r - 1, c) == 2 || st(r - 1, c - 1) == 2 || st(r - 1, c + 1) == 2))
                st(r, c) = 2;
}

// Running from the end turns 1 1 2 into 2 2 2, which the forward sweep would leave alone.
void rvcCTemporalSpatialDenoise::SpreadStateBackward(cell_grid& st) {
    // The same from the other side (right, down, down-left, down-right).
    for (int32_t r = kCellsY - 1; r >= 0; --r)
        for (int32_t c = kCellsX - 1; c >= 0; --c)
            if (st(r, c) == 1 &&
                (st(r, c + 1) == 2 || st(r + 1, c) == 2 || st(r + 1, c - 1) == 2 || st(r + 1, c + 1) == 2))
                st(r, c) = 2;
}

// Gives each cell 1 for still, 2 for undecided or 0 for moving. Undecided cells come from the ring
// of non-static blocks that touch the extended static area, and they survive only if growth from a
// still cell reaches them.
void rvcCTemporalSpatialDenoise::BuildCellMask() {
    analysis& s = *a_;
    bool ring[kBlocks];
    for (int32_t k = 0; k < kBlocks; ++k) {
        ring[k] = false;
        if (s.m_pStaticBlocksExt[k]) continue;
        // Only the first four neighbour tables count: up, down, left and right. The kNoBlock test
        // must come first, since 255 is no valid block index.
        for (int j = 0; j < 4; ++j)
            if (s.nb[j][k] != kNoBlock && s.m_pStaticBlocksExt[s.nb[j][k]]) ring[k] = true;
    }
    uint8_t* tmp = s.m_pCellMaskTmp;
    std::memset(tmp, 0, kCells);
    // Cells of non-static blocks outside the ring keep the 0 from the memset, even where their
    // state shows no motion.
    for (int32_t k = 0; k < kBlocks; ++k)
        for (int32_t y = 0; y < 4; ++y)
            for (int32_t x = 0; x < 4; ++x) {
                const int32_t j = (4 * (k >> 4) + y) * 64 + 4 * (k & 15) + x;
                const bool moving = s.m_pCellState[j] == 2;
                if (s.m_pStaticBlocksExt[k])
                    tmp[j] = moving ? 0 : 1;
                else if (ring[k])
                    tmp[j] = moving ? 0 : 2;
            }
    std::memset(s.m_pCellMask.bytes, 0, sizeof s.m_pCellMask.bytes);
    // The mask is copied before the growth, so the sweeps alter only the scratch array and serve
    // as a reachability test.
    for (int32_t j = 0; j < kCells; ++j) s.m_pCellMask[j] = tmp[j];
    GrowCellsForward(tmp);
    GrowCellsBackward(tmp);
    GrowCellsForward(tmp);
    // A 2 left in the scratch array was not reached from a still cell and becomes 0. A reached
    // cell stays 2 in the mask, not 1, because RefineCellMask settles it by region.
    for (int32_t j = 0; j < kCells; ++j)
        if (tmp[j] == 2 && s.m_pCellMask[j] == 2) s.m_pCellMask[j] = 0;
}

// Growth is in place, so 1 2 2 becomes 1 1 1 in one sweep, while a 0 stops it. Row 0 and column 0
// are skipped because they lack an upper or left neighbour in this unbordered array.
void rvcCTemporalSpatialDenoise::GrowCellsForward(uint8_t* tmp) {
    // An undecided cell next to a still one (left or up) becomes still.
    for (int32_t r = 1; r < kCellsY; ++r)
        for (int32_t c = 1; c < kCellsX; ++c) {
            uint8_t& t = tmp[r * 64 + c];
            if (t == 2 && (tmp[r * 64 + c - 1] == 1 || tmp[(r - 1) * 64 + c] == 1)) t = 1;
        }
}

void rvcCTemporalSpatialDenoise::GrowCellsBackward(uint8_t* tmp) {
    // The same from the right and from below.
    for (int32_t r = kCellsY - 2; r >= 0; --r)
        for (int32_t c = kCellsX - 2; c >= 0; --c) {
            uint8_t& t = tmp[r * 64 + c];
            if (t == 2 && (tmp[r * 64 + c + 1] == 1 || tmp[(r + 1) * 64 + c] == 1)) t = 1;
        }
}

// Counts the undecided, still and moving cells of every region label. Anything with mask 0 counts
// as moving, even if its state shows no motion.
void rvcCTemporalSpatialDenoise::CountRegionStates() {
    analysis& s = *a_;
    int32_t labels = 0;
    // The highest label plus one bounds the counters to clear, so labels must stay below kLabels.
    for (int32_t j = 0; j < kCells; ++j) labels = std::max<int32_t>(labels, s.cell_label[j] + 1);
    std::memset(s.open_count, 0, sizeof(uint16_t) * labels);
    std::memset(s.still_count, 0, sizeof(uint16_t) * labels);
    std::memset(s.moving_count_l, 0, sizeof(uint16_t) * labels);
    for (int32_t j = 0; j < kCells; ++j) {
        const int32_t L = s.cell_label[j], m = s.m_pCellMask[j], st = s.m_pCellState[j];
        if (m == 2 && st != 2)
            ++s.open_count[L];
        else if (m == 1 && st != 2)
            ++s.still_count[L];
        else
            ++s.moving_count_l[L];
    }
}

// Settles cells by the vote of their region, with the first matching test deciding. A region of 3
// still and 4 moving cells turns to 0, since moving is at least still and still is below 5. With
// 10 still and 2 moving it turns to 1. With 6 still and 8 moving neither side wins and the cell
// keeps its value.
void rvcCTemporalSpatialDenoise::RefineCellMask() {
    analysis& s = *a_;
    // The counts are taken before any cell changes.
    CountRegionStates();
    for (int32_t j = 0; j < kCells; ++j) {
        const int32_t L = s.cell_label[j];
        const int32_t open = s.open_count[L], still = s.still_count[L], moving = s.moving_count_l[L];
        uint8_t& m = s.m_pCellMask[j];
        if (s.m_pCellState[j] == 2)
            m = 0;
        else if (m == 2 && ((open >= 2 && moving == 0) || s.m_pCellTexture[j] == 1))
            m = 1;
        else if (moving > 1 && (moving >= 5 * still || (moving >= still && still < 5)))
            m = 0;
        else if (still > 1 && still >= 5 * moving)
            m = 1;
    }
}

// Builds the 128 x 72 map from the cell mask, 2 x 2 map samples per cell. Still cells get 1,
// moving cells 150, and 0 marks an open sample whose value the cost passes have to find.
void rvcCTemporalSpatialDenoise::BuildCellMap() {
    analysis& s = *a_;
    uint8_t* tmp = s.m_pCellMaskTmp;
    const cell_grid& mask = s.m_pCellMask;
    for (int32_t j = 0; j < kCells; ++j) tmp[j] = mask[j];
    // The neighbour tests below read one cell beyond the grid, and a zero there keeps the
    // picture's edge from looking like a still or undecided neighbour.
    ClearMapBorder(&s.m_pCellMask(0, 0), 66, kCellsX, kCellsY);
    // A moving cell that touches a still or undecided one is tagged 3 in the scratch array, while
    // the mask stays unchanged for the neighbour tests that follow.
    for (int32_t r = 0; r < kCellsY; ++r)
        for (int32_t c = 0; c < kCellsX; ++c)
            if (mask(r, c) == 0 && (mask(r - 1, c) || mask(r + 1, c) || mask(r, c - 1) || mask(r, c + 1)))
                tmp[r * 64 + c] = 3;

    uint8_t* map = m_pMap;
    // Still is written as 1 because 0 is reserved for open samples.
    for (int32_t y = 0; y < kMapH; ++y) std::memset(map + y * kMapStride, 1, kMapW);
    ClearMapBorder(map, kMapStride, kMapW, kMapH);
    for (int32_t r = 0; r < kCellsY; ++r)
        for (int32_t c = 0; c < kCellsX; ++c) {
            const int32_t t = tmp[r * 64 + c];
            if (t == 1) continue;
            for (int32_t a = 0; a < 2; ++a)
                for (int32_t b = 0; b < 2; ++b) {
                    uint8_t v = t == 0 ? 150 : 0;
                    // Boundary cells are split by sample: those set in the merged mask get 150,
                    // the rest become open, so the motion outline is finer than a cell.
                    if (t == 3) v = s.combined[(4 * r + 2 * a) * 256 + 4 * c + 2 * b] ? 150 : 0;
                    map[(2 * r + a) * kMapStride + 2 * c + b] = v;
                }
        }

    int32_t n = 0;
    for (int32_t r = 0; r < kMapH; ++r)
        for (int32_t c = 0; c < kMapW; ++c)
            if (map[r * kMapStride + c] == 0) {
                // Both indices name the same spot: map row 3, column 5 gives 3 x 130 + 5 = 395 and
                // luma 6 x 260 + 10 = 1570. The list is in row order, which the two propagation
                // passes rely on.
                s.open_map[n] = r * static_cast<int32_t>(kMapStride) + c;
                s.open_luma[n] = 2 * r * 260 + 2 * c;
                ++n;
            }
    s.open_n = n;

    EdgeCosts();
    PropagateCostForward();
    PropagateCostBackward();
    PropagateCostForward();
    PropagateCostBackward();
}

// The pointer is to the interior, so the image needs one spare row above and below and one spare
// column on either side.
void rvcCTemporalSpatialDenoise::ClearMapBorder(uint8_t* map, int64_t stride, int32_t width, int32_t height) {
    // Zero row -1, row `height`, column -1 and column `width`.
    std::memset(map - stride - 1, 0, static_cast<size_t>(width + 2));
    std::memset(map + height * stride - 1, 0, static_cast<size_t>(width + 2));
    for (int32_t y = 0; y < height; ++y) map[y * stride - 1] = map[y * stride + width] = 0;
}

void rvcCTemporalSpatialDenoise::EdgeCosts() {
    // Costs live at the map's own positions (index + 131 in the bordered
    // arrays): open samples start at 65535, and each step to a neighbour
    // costs the colour change along it.
    analysis& s = *a_;
    // Decided samples keep cost 0 and so act as the sources of the paths.
    std::memset(s.cost, 0, sizeof s.cost);
    std::memset(s.edge_cost, 0, sizeof s.edge_cost);
    const uint8_t* Y = s.m_aapSmallRing[m_iSlot].plane(0);
    const uint8_t* U = s.m_aapSmallRing[m_iSlot].plane(1);
    const uint8_t* V = s.m_aapSmallRing[m_iSlot].plane(2);
    for (int32_t i = 0; i < s.open_n; ++i) {
        const int32_t m = s.open_map[i] + 131, l = s.open_luma[i];
        const int32_t ci = s.open_map[i];
        s.cost[m] = 65535;
        // The directions are up, down, left, right, and the propagation passes use these numbers.
        // Luma steps two samples because the map has half its resolution; chroma shares the map's
        // size and stride, so the map index fits it directly.
        const int64_t lo[4] = {-2 * 260, 2 * 260, -2, 2};
        const int64_t co[4] = {-130, 130, -1, 1};
        for (int dir = 0; dir < 4; ++dir)
            s.edge_cost[dir][m] =
                static_cast<uint16_t>(std::abs(Y[l] - Y[l + lo[dir]]) + std::abs(U[ci] - U[ci + co[dir]]) +
                                      std::abs(V[ci] - V[ci + co[dir]]));
    }
}

// Offers sample m the value of a neighbour if the path through it is strictly cheaper. With cost
// 12 at the neighbour, a step of 7 and 30 at m, m takes the neighbour's value and cost 19; on a
// tie the earlier value stays.
void rvcCTemporalSpatialDenoise::RelaxMapSample(int32_t m, int32_t from, int dir) {
    analysis& s = *a_;
    uint8_t* mb = s.map;  // bordered
    // A zero marks an open sample not yet reached, or the border. The border has cost 0, so
    // without this test its zero would win over real values.
    if (mb[from] == 0) return;
    const uint16_t c = static_cast<uint16_t>(s.cost[from] + s.edge_cost[dir][m]);
    if (c < s.cost[m]) mb[m] = mb[from], s.cost[m] = c;
}

void rvcCTemporalSpatialDenoise::PropagateCostForward() {
    // The open samples in list order take the left, then the upper
    // neighbour's value where that path is cheaper.
    const analysis& s = *a_;
    // Each update is seen by the samples after it, so a value can cross a long open run in one
    // pass.
    for (int32_t i = 0; i < s.open_n; ++i) {
        const int32_t m = s.open_map[i] + 131;
        RelaxMapSample(m, m - 1, 2);
        RelaxMapSample(m, m - 130, 0);
    }
}

void rvcCTemporalSpatialDenoise::PropagateCostBackward() {
    // In reverse order: the right, then the lower neighbour.
    const analysis& s = *a_;
    for (int32_t i = s.open_n - 1; i >= 0; --i) {
        const int32_t m = s.open_map[i] + 131;
        RelaxMapSample(m, m + 1, 3);
        RelaxMapSample(m, m + 130, 1);
    }
}

// Raises samples from 150 to 255, from undecided to moving, where the newest mask is set at the
// matching luma position. It runs after the propagation so that filled samples are included. Still
// samples fail the test against 50 and keep their weight.
void rvcCTemporalSpatialDenoise::MarkMapMoving() {
    analysis& s = *a_;
    uint8_t* map = m_pMap;
    // This is the mask of t against t - 1 alone, not the union, so motion seen only in other slots
    // does not reach 255 here.
    const uint8_t* mask = s.m_aapMotionMask[m_iDslot].plane(0);
    for (int32_t r = 0; r < kMapH; ++r)
        for (int32_t c = 0; c < kMapW; ++c)
            if (map[r * kMapStride + c] > 50 && mask[2 * r * 260 + 2 * c]) map[r * kMapStride + c] = 255;
}

}  // namespace ns_vpp
