// Block statistics of background extraction: quarter- and block-resolution
// mean colours, the per-block measures and the frame's mean colour, in up to
// four stripes of whole block rows.
#include "vpp/bgx/background_extraction.h"
#include "vpp/bgx/bgx_colour.h"

namespace ns_vpp {

using namespace bgx;

// Fills the block grid for one frame: reduced colour planes first, then each block's pointers,
// texture mark and colour measures, and at last the frame mean. BlockStats runs one stripe over
// the full height; BlockStatsThreaded cuts it into jobs, each with its own list and sums, and
// joins them after the wait. Stripes cover separate block rows, so each writes its own part of the
// shared planes. Both paths end in FrameMeans, with the strongly textured blocks in m_texBlocks.
void rvcCBackgroundExtraction::ClassifyBlock(rvcBgxBlock& k, const uint8_t* r, const uint8_t* g, const uint8_t* b,
                                             int64_t stride) {
    m_pfnKernel.block_sampler(&k.m_u16LumaVar, &k.m_u16ChromaVar, r, g, b, stride);
    k.m_bTextured = (k.m_u16LumaVar > 48 || m_pSqrt16[k.m_u16ChromaVar] > 20) ? 1 : 0;
}

// y and h count full-resolution rows and must be multiples of 16: y = 176 starts at quarter row 44
// and block row 11. The list and sums are reset here, so callers need not clear them.
void rvcCBackgroundExtraction::BlockStatsStripe(int32_t y, int32_t h, std::vector<rvcBgxBlock*>* list,
                                                uint32_t sum[3]) {
    list->clear();
    sum[0] = sum[1] = sum[2] = 0;
    const rvcVppPicDesc& pic = *m_pWorkPic;
    const int64_t s = pic.stride[0];
    const int32_t width = 16 * m_iBlkCols;
    const int64_t origin = int64_t{pic.cropY} * s + pic.cropX;
    for (int k = 0; k < 3; ++k) {
        m_pfnKernel.down4(pic.plane[k] + origin + y * s, s, QPlane(k) + int64_t{y / 4} * m_iQStride, m_iQStride,
                          width / 4, h / 4);
        // Reads the quarter-resolution rows written just above, so the two calls must keep this
        // order.
        m_pfnKernel.down4(QPlane(k) + int64_t{y / 4} * m_iQStride, m_iQStride, BPlane(k) + int64_t{y / 16} * m_iBStride,
                          m_iBStride, width / 16, h / 16);
    }
    const rvcVppPicDesc& bg = *m_pBgPic;
    const uint16_t* sq16 = m_pSqrt16.get();
    for (int32_t r = y / 16; r < (y + h) / 16; ++r)
        for (int32_t c = 0; c < m_iBlkCols; ++c) {
            rvcBgxBlock& k = m_pBlocks[static_cast<size_t>(r) * m_iBlkCols + c];
            k.m_bSpill = 0;
            k.m_u16Region = kNoRegion;
            k.m_u8EdgeFlags = 0;
            k.m_bTextured = 0;
            const int64_t at = origin + int64_t{16 * r} * s + 16 * c;
            k.m_pSrcR = pic.plane[0] + at;
            k.m_pSrcG = pic.plane[1] + at;
            k.m_pSrcB = pic.plane[2] + at;
            k.m_bMostlyBg = m_iBgBlockCount > 0 ? (k.m_bMostlyBg ? 1 : 0) : 0;
            k.m_bTemporalDone = 0;
            // The old state must be copied out before it is reset to undecided below.
            k.m_u8LastState = k.m_u8State;
            k.m_pQuartR = k.m_pHist[m_iHistSlot][0];
            k.m_pQuartG = k.m_pHist[m_iHistSlot][1];
            k.m_pQuartB = k.m_pHist[m_iHistSlot][2];
            k.m_pAlpha = k.m_pHist[m_iHistSlot][3];
            k.m_u8PrevState = k.m_u8State;
            k.m_u8State = kStateUndecided;
            ClassifyBlock(k, k.m_pSrcR, k.m_pSrcG, k.m_pSrcB, s);
            const int64_t b_at = int64_t{r} * m_iBStride + c;
            for (int ch = 0; ch < 3; ++ch) {
                k.m_u8Rgb[ch] = BPlane(ch)[b_at];
                sum[ch] += k.m_u8Rgb[ch];
            }
            const int32_t R = k.m_u8Rgb[0], G = k.m_u8Rgb[1], B = k.m_u8Rgb[2];
            k.m_i16Hue = rvcBgxHue(R, G, B);
            k.m_u8Light = static_cast<uint8_t>(BlockLight(R, G, B));
            k.m_u8Chroma = static_cast<uint8_t>(Chroma(sq16, R, G, B));
            // Stricter than the textured mark: a luma measure of 60 marks a block but does not
            // list it.
            if (k.m_bTextured && (k.m_u16LumaVar > 84 || k.m_u16ChromaVar > 420)) list->push_back(&k);
            // The background picture has its own crop offset, and its last two planes are
            // addressed at half resolution: with crop 0, column 3 gives 48, then 24.
            const int64_t lx = bg.cropX + 16 * c, ly = bg.cropY + 16 * r;
            k.m_pBgY = bg.plane[0] + ly * bg.stride[0] + lx;
            k.m_pBgU = bg.plane[1] + (ly / 2) * bg.stride[1] + lx / 2;
            k.m_pBgV = bg.plane[2] + (ly / 2) * bg.stride[2] + lx / 2;
        }
}

void rvcCBackgroundExtraction::FrameMeans(const uint32_t sum[3]) {
    const uint32_t n = static_cast<uint32_t>(m_iBlkRows) * static_cast<uint32_t>(m_iBlkCols);
    for (int k = 0; k < 3; ++k) {
        m_u8PrevFrameRgb[k] = m_u8FrameRgb[k];
        // Adding n / 2 rounds to nearest: 1100 over 300 blocks gives 4, not 3. The grid must hold
        // at least one block.
        m_u8FrameRgb[k] = static_cast<uint8_t>((sum[k] + n / 2) / n);
    }
}

void rvcCBackgroundExtraction::BlockStats() {
    uint32_t sum[3];
    BlockStatsStripe(0, 16 * m_iBlkRows, &m_texBlocks, sum);
    FrameMeans(sum);
}

rvcResult rvcCBackgroundExtraction::BlockStatsThreaded() {
    rvcResult result = 0;
    ns_util::rvcCThreadMgr* pool = m_threadMgr.Acquire(m_iJobCount, &result);
    if (!pool) return ns_util::rvcFailed(result) ? result : ns_util::rvcFail(0x0581, ns_util::kind::not_available);
    m_texBlocks.clear();
    // The last job takes the remainder: 45 block rows in 4 jobs give 11, 11, 11 and 12.
    const int32_t per = m_iBlkRows / m_iJobCount;
    int32_t submitted = 0;
    for (int32_t i = 0; i < m_iJobCount; ++i) {
        m_stripeLists[i].clear();
        rvcBgxJob& j = m_jobs[i];
        j = rvcBgxJob{};
        j.m_u8Kind = kJobBlockStats;
        j.m_iIndex = i;
        j.m_iRowStart = 16 * i * per;
        j.m_iRowEnd = i == m_iJobCount - 1 ? 16 * m_iBlkRows : 16 * (i + 1) * per;
        j.m_pList = i == 0 ? &m_texBlocks : &m_stripeLists[i];
        result = pool->Run(this, &j);
        if (ns_util::rvcFailed(result)) break;
        ++submitted;
    }
    // Waits even after a failed submission, because jobs already started still use m_jobs and the
    // lists.
    const rvcResult waited = pool->WaitAll(-1);
    if (ns_util::rvcFailed(result)) return result;
    if (ns_util::rvcFailed(waited)) return waited;
    uint32_t sum[3] = {0, 0, 0};
    // Job 0 filled m_texBlocks itself; appending the others in index order keeps the blocks in
    // top-to-bottom order.
    for (int32_t i = 0; i < submitted; ++i) {
        sum[0] += m_jobs[i].m_iSumR;
        sum[1] += m_jobs[i].m_iSumG;
        sum[2] += m_jobs[i].m_iSumB;
        if (i > 0) m_texBlocks.insert(m_texBlocks.end(), m_stripeLists[i].begin(), m_stripeLists[i].end());
    }
    FrameMeans(sum);
    return 0;
}

std::vector<std::pair<int32_t, int32_t>> rvcCBackgroundExtraction::last_stripes() const {
    std::vector<std::pair<int32_t, int32_t>> out;
    for (int32_t i = 0; i < m_iJobCount; ++i) out.emplace_back(m_jobs[i].m_iRowStart, m_jobs[i].m_iRowEnd);
    return out;
}

}  // namespace ns_vpp
