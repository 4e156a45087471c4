// The mask stage that ends every frame: region labels become block states,
// undecided blocks get per-sample alphas from the colour classifiers (the
// key shape table or the natural colour band), refined by the colour-guided
// filters and steadied over the last frames; the full-resolution mask is
// upsampled from them, the output is composed and the frame history moves
// on. Classification, refinement, the temporal check and composition run in
// stripes of block rows when the frame is large enough.
#include "vpp/bgx/background_extraction.h"
#include "vpp/bgx/bgx_border.h"
#include "vpp/bgx/bgx_codes.h"

#include <algorithm>
#include <cstring>

namespace ns_vpp {

using namespace bgx;

namespace {

// Sharpens the upsampled alpha: an S-shape around 128.
constexpr uint8_t kMaskCurve[256] = {
    0,   0,   0,   0,   0,   0,   0,   0,   1,   1,   1,   1,   1,   1,   2,   2,   2,   2,   3,   3,   3,   3,
    4,   4,   5,   5,   5,   6,   6,   7,   7,   8,   8,   9,   9,   10,  10,  11,  11,  12,  13,  13,  14,  15,
    15,  16,  17,  17,  18,  19,  20,  20,  21,  22,  23,  24,  25,  26,  26,  27,  28,  29,  30,  31,  32,  33,
    34,  35,  36,  37,  39,  40,  41,  42,  43,  44,  45,  47,  48,  49,  50,  52,  53,  54,  56,  57,  58,  60,
    61,  62,  64,  65,  67,  68,  70,  71,  73,  74,  76,  77,  79,  80,  82,  84,  85,  87,  88,  90,  92,  94,
    95,  97,  99,  101, 102, 104, 106, 108, 110, 112, 113, 115, 117, 119, 121, 123, 125, 127, 128, 130, 132, 134,
    136, 138, 140, 142, 143, 145, 147, 149, 151, 153, 154, 156, 158, 160, 161, 163, 165, 167, 168, 170, 171, 173,
    175, 176, 178, 179, 181, 182, 184, 185, 187, 188, 190, 191, 193, 194, 195, 197, 198, 199, 201, 202, 203, 205,
    206, 207, 208, 210, 211, 212, 213, 214, 215, 216, 218, 219, 220, 221, 222, 223, 224, 225, 226, 227, 228, 229,
    229, 230, 231, 232, 233, 234, 235, 235, 236, 237, 238, 238, 239, 240, 240, 241, 242, 242, 243, 244, 244, 245,
    245, 246, 246, 247, 247, 248, 248, 249, 249, 250, 250, 250, 251, 251, 252, 252, 252, 252, 253, 253, 253, 253,
    254, 254, 254, 254, 254, 254, 255, 255, 255, 255, 255, 255, 255, 255};

}  // namespace

uint32_t rvcCBackgroundExtraction::ClassifyWord(const uint8_t* a, int64_t stride) {
    return kernels::bgx::block_word(a, stride);
}

// Unpacks a classifier result: bits 8-9 are the block state, and the four bit pairs below them are
// the edge states for left, right, top and bottom, the same order as the sides arrays in
// ReclassifySettledNeighbours and PropagateEdges. The value from bit 16 up must be at least 13 for
// the block to count as mostly background.
void rvcCBackgroundExtraction::DecodeWord(rvcBgxBlock& k, uint32_t word) {
    k.m_u8State = static_cast<uint8_t>((word >> 8) & 3);
    k.m_u8Edge[0] = static_cast<uint8_t>((word >> 6) & 3);
    k.m_u8Edge[1] = static_cast<uint8_t>((word >> 4) & 3);
    k.m_u8Edge[2] = static_cast<uint8_t>((word >> 2) & 3);
    k.m_u8Edge[3] = static_cast<uint8_t>(word & 3);
    k.m_bMostlyBg = word > 0xcffff ? 1 : 0;
}

// Slot 7: the key shape table around the key colour.
uint32_t rvcCBackgroundExtraction::ClassifyKeyBlock(rvcBgxBlock& k, int64_t stride) {
    return m_pfnKernel.key_mask(k.m_pQuartR, k.m_pQuartG, k.m_pQuartB, stride, m_u8AvrPureBgRgb, m_pKeyShapeTable.get(),
                                k.m_pCoarseAlpha, stride);
}

// Slot 8: the natural colour band around the background colour.
uint32_t rvcCBackgroundExtraction::ClassifyNaturalBlock(rvcBgxBlock& k, int64_t stride) {
    const uint8_t* c = m_u8AvrPureBgRgb;
    return m_pfnKernel.band_mask(k.m_pQuartR, k.m_pQuartG, k.m_pQuartB, stride, k.m_pCoarseAlpha, stride, c[0], c[1],
                                 c[2], m_pSqrt8.get(), m_i16NatBand[0], m_i16NatBand[1], m_i16NatBand[2],
                                 m_i16NatBand[3], m_i16NatBand[4], m_i16NatBand[5]);
}

// Calls through m_maskState, so SetUpClassifiers must have run for this frame before a block is
// classified.
uint32_t rvcCBackgroundExtraction::ClassifyBlock(rvcBgxBlock& k) { return (this->*m_maskState)(k, m_iQStride); }

// A region index past the end of m_regions, as a block without a region has, reads as kLabelFlat
// instead of indexing the list.
int32_t rvcCBackgroundExtraction::BlockLabel(const rvcBgxBlock& k) const {
    return k.m_u16Region < m_regions.size() ? m_regions[k.m_u16Region]->m_iLabel : kLabelFlat;
}

// Chooses the per-sample classifier for the frame and derives its constants from the pure
// background colour, so that colour has to be final by now.
void rvcCBackgroundExtraction::SetUpClassifiers() {
    const uint8_t* k = m_u8AvrPureBgRgb;
    if (m_bKeyPipeline) {
        m_bScreenSteady = 1;
        const int32_t light = m_iPureBgLight;
        const int32_t dr = k[0] - light, dg = k[1] - light, db = k[2] - light;
        m_iKeyVec[0] = dr;
        m_iKeyVec[1] = dg;
        m_iKeyVec[2] = db;
        // The added 1 keeps this component above zero even when the key colour is grey and the
        // three differences vanish.
        m_iKeyVec[3] = m_pSqrt16[dr * dr + dg * dg + db * db] + 1;
        // The weights sum to 256, but the shift is 9, so each result is half of the converted
        // difference. For differences of -60, 120, -60 the first one is (-4620 + 18000 - 1740 +
        // 128) >> 9 = 22.
        m_iSpillYcc[0] = (77 * dr + 150 * dg + 29 * db + 128) >> 9;
        m_iSpillYcc[1] = ((db + 1) * 128 - 85 * dg - 43 * dr) >> 9;
        m_iSpillYcc[2] = ((dr + 1) * 128 - 107 * dg - 21 * db) >> 9;
        m_maskState = &rvcCBackgroundExtraction::ClassifyKeyBlock;
        return;
    }
    m_bScreenSteady = 0;
    m_maskState = &rvcCBackgroundExtraction::ClassifyNaturalBlock;
    const int32_t cr = static_cast<int16_t>((2 * k[0] - k[1] - k[2] + 2) >> 2);
    const int32_t cg = static_cast<int16_t>((2 * k[1] - k[0] - k[2] + 2) >> 2);
    const int32_t cb = static_cast<int16_t>((2 * k[2] - k[0] - k[1] + 2) >> 2);
    // The squared sum is capped at 65535 before it is used as a table index.
    const int32_t n = m_pSqrt16[std::min(cr * cr + cg * cg + cb * cb, 65535)];
    m_i16NatBand[0] = static_cast<int16_t>(m_iLumaLowAvg);
    m_i16NatBand[1] = static_cast<int16_t>(m_iLumaHighAvg);
    m_i16NatBand[2] = static_cast<int16_t>(m_iChromaTolAvg);
    // The outer chroma tolerance lies 8 to 12 above the inner one, depending on how strongly
    // coloured the background is; entries 4 and 5 likewise widen the luma range by 24 on both
    // sides.
    m_i16NatBand[3] = static_cast<int16_t>(m_iChromaTolAvg + std::clamp(n, 8, 12));
    m_i16NatBand[4] = static_cast<int16_t>(m_iLumaLowAvg - 24);
    m_i16NatBand[5] = static_cast<int16_t>(m_iLumaHighAvg + 24);
}

// Settles the blocks whose region label already decides them and classifies the others sample by
// sample. Only region labels of neighbours are read, not their states, so stripes can run side by
// side. The neighbour pointers are followed unchecked and must be set for blocks on the picture
// edge too.
void rvcCBackgroundExtraction::ClassifyBlocks(int32_t row_start, int32_t row_end, std::vector<rvcBgxBlock*>* list,
                                              int32_t* count) {
    list->clear();
    int32_t n = 0;
    for (int32_t i = row_start * m_iBlkCols; i < row_end * m_iBlkCols; ++i) {
        rvcBgxBlock& k = m_pBlocks[i];
        const int32_t L = BlockLabel(k), l_left = BlockLabel(*k.m_pLeft), l_top = BlockLabel(*k.m_pTop);
        k.m_u8RegionClass = static_cast<uint8_t>(std::min(L, 2));
        // Only the left and top labels are compared here. A settled block that disagrees with a
        // classified block on another side is caught later by ReclassifySettledNeighbours.
        k.m_bSettled = (L < 2 && L == l_left && L == l_top) ? 1 : 0;
        if (k.m_bSettled) {
            k.m_u8State = static_cast<uint8_t>(L);
            k.m_bMostlyBg = 1 - L;
            // When the state is the same as in the previous frame, the sixteen samples are left as
            // they are, so m_u8PrevState must describe what the coarse plane currently holds.
            if (L != k.m_u8PrevState)
                for (int32_t y = 0; y < 4; ++y) std::memset(k.m_pCoarseAlpha + y * m_iQStride, L ? 255 : 0, 4);
        } else {
            DecodeWord(k, ClassifyBlock(k));
            list->push_back(&k);
        }
        n += k.m_bMostlyBg;
    }
    *count = n;
}

// Spreads outward from the classified blocks: a settled neighbour whose class contradicts the edge
// state facing it is classified sample by sample too, and then has its own neighbours tested. The
// list grows during the walk, hence the index loop.
void rvcCBackgroundExtraction::ReclassifySettledNeighbours() {
    std::vector<rvcBgxBlock*>& list = m_texBlocks;
    for (size_t i = 0; i < list.size(); ++i) {
        rvcBgxBlock& k = *list[i];
        rvcBgxBlock* sides[4] = {k.m_pLeft, k.m_pRight, k.m_pTop, k.m_pBottom};
        for (int s = 0; s < 4; ++s) {
            rvcBgxBlock& n = *sides[s];
            if (!n.m_bSettled || n.m_u8RegionClass == k.m_u8Edge[s]) continue;
            // Clearing the flag lets a block join the list only once here, which also bounds the
            // loop.
            n.m_bSettled = 0;
            n.m_u8RegionClass = 2;
            DecodeWord(n, ClassifyBlock(n));
            list.push_back(&n);
        }
    }
}

void rvcCBackgroundExtraction::RefineBlocks(int32_t row_start, int32_t row_end, std::vector<rvcBgxBlock*>* list,
                                            int32_t stripe) {
    // States are compared as they were before the pass, so a stripe never
    // reads what the stripe above is changing, and a rerun gives the same.
    list->clear();
    const int64_t ms = m_iMaskStride;
    const rvcBgxBlock* base = m_pBlocks.get();
    auto before = [&](const rvcBgxBlock* b) { return states_before_[static_cast<size_t>(b - base)]; };
    for (int32_t i = row_start * m_iBlkCols; i < row_end * m_iBlkCols; ++i) {
        rvcBgxBlock& k = m_pBlocks[i];
        const int32_t s = before(&k);
        // For a decided block, 1 - neighbour matches only the opposite decided state. Where 0
        // meets 1, the block to the right or below is therefore the one that becomes undecided; a
        // neighbour in state 2 gives -1 and matches nothing.
        if (s == 2 || s == 1 - before(k.m_pLeft) || s == 1 - before(k.m_pTop)) {
            k.m_u8State = kStateUndecided;
            if (m_bKeyPipeline) GiveSpill(k);
            LocalGuidedAlpha(k, stripe);
            // A decided block gets its 16 x 16 mask filled only when its state changed; otherwise
            // the mask of the previous frame stays in place.
            list->push_back(&k);
        } else if ((s == 0 && k.m_u8PrevState != 0) || (s == 1 && k.m_u8PrevState != 1)) {
            for (int32_t y = 0; y < 16; ++y) std::memset(k.m_pRawMask + y * ms, s ? 255 : 0, 16);
        }
    }
}

// Does for refined blocks what ReclassifySettledNeighbours does for classified ones: a decided
// neighbour that differs from the edge state facing it becomes undecided, is refined and is
// queued. It runs after the stripe jobs have finished, so using stripe 0 for the refinement is
// free of conflict.
void rvcCBackgroundExtraction::PropagateEdges() {
    std::vector<rvcBgxBlock*>& list = m_texBlocks;
    for (size_t i = 0; i < list.size(); ++i) {
        rvcBgxBlock& k = *list[i];
        rvcBgxBlock* sides[4] = {k.m_pLeft, k.m_pRight, k.m_pTop, k.m_pBottom};
        for (int s = 0; s < 4; ++s) {
            rvcBgxBlock& n = *sides[s];
            if (n.m_u8State > 1 || n.m_u8State == k.m_u8Edge[s]) continue;
            n.m_u8State = kStateUndecided;
            LocalGuidedAlpha(n, 0);
            list.push_back(&n);
            if (m_bKeyPipeline) GiveSpill(n);
        }
    }
}

// Makes blocks on both sides of a state change undecided in one raster pass. Bit 3 carries the
// news forward to blocks not yet visited: in a row 0, 0, 1 the second block flags the third as 9
// and both end undecided, while the first stays 0.
void rvcCBackgroundExtraction::MarkEdges() {
    const int32_t n = m_iBlkCols * m_iBlkRows;
    for (int32_t i = 0; i < n; ++i) {
        rvcBgxBlock& k = m_pBlocks[i];
        const uint8_t s = k.m_u8State, g = s & 3;
        bool differs = false;
        for (rvcBgxBlock* x : {k.m_pRight, k.m_pBottom})
            if (x->m_u8State != g) {
                // The base state in the low two bits survives the flag, so the later visit can
                // still compare it with its own neighbours.
                x->m_u8State = static_cast<uint8_t>(x->m_u8State | 8);
                differs = true;
            }
        k.m_u8State = (g == 2 || differs || (s & 8)) ? uint8_t{kStateUndecided} : g;
    }
}

// Splits the block rows over the pool and waits for them. On failure the caller runs the whole
// stage again on its own thread, so a partly finished run must leave nothing that the rerun does
// not overwrite.
rvcResult rvcCBackgroundExtraction::RunStripeJobs(uint8_t kind) {
    rvcResult result = 0;
    ns_util::rvcCThreadMgr* pool = m_threadMgr.Acquire(m_iJobCount, &result);
    if (!pool) return ns_util::rvcFailed(result) ? result : ns_util::rvcFail(0x0581, ns_util::kind::not_available);
    const bool lists = kind == kJobClassify || kind == kJobRefine;
    if (lists) m_texBlocks.clear();
    const int32_t per = m_iBlkRows / m_iJobCount;
    int32_t submitted = 0;
    for (int32_t i = 0; i < m_iJobCount; ++i) {
        m_stripeLists[i].clear();
        rvcBgxJob& j = m_jobs[i];
        j = rvcBgxJob{};
        j.m_u8Kind = kind;
        j.m_iIndex = i;
        j.m_iRowStart = 16 * i * per;
        // Rows are given in pixels, and the last stripe takes the remainder: 45 block rows over 4
        // jobs give 0-176, 176-352, 352-528 and 528-720.
        j.m_iRowEnd = i == m_iJobCount - 1 ? 16 * m_iBlkRows : 16 * (i + 1) * per;
        j.m_pList = i == 0 ? &m_texBlocks : &m_stripeLists[i];
        result = pool->Run(this, &j);
        if (ns_util::rvcFailed(result)) break;
        ++submitted;
    }
    // This wait is needed even after a failed submission, because jobs already running hold
    // pointers into m_jobs and the stripe lists.
    const rvcResult waited = pool->WaitAll(-1);
    if (ns_util::rvcFailed(result)) return result;
    if (ns_util::rvcFailed(waited)) return waited;
    // Stripe 0 wrote straight into m_texBlocks; appending the others in order gives the raster
    // order a single-threaded run produces.
    if (lists)
        for (int32_t i = 1; i < submitted; ++i)
            m_texBlocks.insert(m_texBlocks.end(), m_stripeLists[i].begin(), m_stripeLists[i].end());
    if (kind == kJobClassify) {
        m_iBgBlockCount = 0;
        for (int32_t i = 0; i < submitted; ++i) m_iBgBlockCount += m_jobs[i].m_iOut;
    }
    return 0;
}

// Classification, refinement, the temporal check and the mask of the
// listed blocks (the CPU path's steps between the OpenCL hand-over and the
// mask border).
void rvcCBackgroundExtraction::RefineMask() {
    SetUpClassifiers();
    const int32_t qw = m_iAlignedWidth / 4, qh = m_iAlignedHeight / 4, R = m_iBlkRows;
    const int64_t qs = m_iQStride, q_at = 2 * qs + 2;
    const bool key = m_bKeyPipeline != 0;
    if (!m_bThreaded || ns_util::rvcFailed(RunStripeJobs(kJobClassify)))
        ClassifyBlocks(0, R, &m_texBlocks, &m_iBgBlockCount);
    if (m_bHaveBg) ReclassifySettledNeighbours();
    {
        uint8_t* const planes[4] = {m_pQR, m_pQG, m_pQB, m_pQ3};
        ReplicateBorder4(planes, qs, qw, qh, 2);
    }
    uint8_t* q4 = m_pQMonoSlot[m_iHistSlot];
    // The copy starts two rows and two columns before the plane origin, so it takes the border
    // along and must follow the replication above.
    std::memcpy(q4 - q_at, QPlane(3) - q_at, static_cast<size_t>(m_iQPlaneSize));
    if (key) {
        std::memcpy(QPlane(5) - q_at, QPlane(3) - q_at, static_cast<size_t>(m_iQPlaneSize));
        BuildBlockGuide();
    }
    if (m_iHistCount > 0) EstimateNoise();
    const int32_t n = m_iBlkCols * R;
    states_before_.resize(static_cast<size_t>(n));
    // This snapshot has to be taken after all reclassification and before any stripe refines,
    // since RefineBlocks decides from it alone.
    for (int32_t i = 0; i < n; ++i) states_before_[static_cast<size_t>(i)] = m_pBlocks[i].m_u8State;
    if (!m_bThreaded || ns_util::rvcFailed(RunStripeJobs(kJobRefine))) {
        if (key) BlockModelCoefficients();
        RefineBlocks(0, R, &m_texBlocks, 0);
    }
    PropagateEdges();
    temporal_checks_ = 0;
    // The temporal check waits for 32 finished frames of history, and goes to the pool only when
    // there are more than 16 listed blocks per job.
    if (m_iHistCount > 31) {
        const size_t listed = m_texBlocks.size();
        if (!(m_bThreaded && listed > static_cast<size_t>(16 * m_iJobCount) && !ns_util::rvcFailed(RunTemporalJobs())))
            TemporalCheckRange(0, static_cast<int32_t>(listed));
        PropagateTemporal();
        temporal_checks_ = static_cast<int32_t>(m_texBlocks.size());
    }
    // The 4x expansion reads one sample beyond each side of a block, so blocks at the picture edge
    // need this border first.
    ReplicateBorder1(q4, qs, qw, qh);
    const int64_t ms = m_iMaskStride;
    // Only listed blocks are expanded; the rest already have their mask from the fill in
    // RefineBlocks or from the previous frame.
    for (rvcBgxBlock* k : m_texBlocks) {
        m_pfnKernel.expand4(k->m_pRawMask, ms, k->m_pAlpha, qs);
        for (int32_t y = 0; y < 16; ++y)
            for (int32_t x = 0; x < 16; ++x) k->m_pRawMask[y * ms + x] = kMaskCurve[k->m_pRawMask[y * ms + x]];
    }
    if (key) CollectSpillBlocks();
}

void rvcCBackgroundExtraction::PostProcess(int32_t /*code*/) {
    // OpenCL: the block and mask passes write the output and the mask; no CPU
    // stage runs and the history stays. A failure (which switches OpenCL
    // off) leaves the frame to the CPU path below.
    if (ClWanted() && !ns_util::rvcFailed(RunClFrame()) && m_bUseCl) {
        ++cl_frames_;
        return;
    }
    RefineMask();
    const int32_t R = m_iBlkRows;
    const int64_t ms = m_iMaskStride;
    ReplicateMaskBorder(m_pMask, ms, m_pInPic->cropWidth, m_pInPic->cropHeight);
    MarkEdges();
    if (!m_bThreaded || ns_util::rvcFailed(RunStripeJobs(kJobCompose))) ComposeRows(0, R, true);
    // History: the next frame goes to the next slot and the other picture.
    m_iHistSlot = (m_iHistSlot + 1) % 5;
    // The quarter-size planes rotate through five slots, whereas the full-size work picture
    // alternates between two buffers whose three planes lie back to back.
    for (int ch = 0; ch < 3; ++ch) QPlane(ch) = m_pQRgbSlot[m_iHistSlot] + int64_t{ch} * m_iQPlaneSize;
    QPlane(4) = m_pQMonoSlot[m_iHistSlot];
    m_iRgbSlot ^= 1;
    uint8_t* rgb = m_iRgbSlot ? m_pRgbWork3.get() : m_pWorkBuf.get();
    for (int ch = 0; ch < 3; ++ch) m_workPic.plane[ch] = rgb + int64_t{ch} * m_iAlignedWidth * m_iAlignedHeight;
    // Counts only frames that took the CPU path, so the history tests in RefineMask are not
    // satisfied by OpenCL frames.
    ++m_iHistCount;
    if (m_bExtMaskFrame || m_bExtMask) {
        FillDefiniteMask();
        if (m_extMaskPic.plane[0]) ScalePicture(m_maskPic, m_extMaskPic);
    }
}

}  // namespace ns_vpp
