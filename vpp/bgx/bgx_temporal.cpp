// The mask stage's use of earlier frames: the noise level, measured on
// background blocks that stayed background, and the temporal check, which
// blends an edge block's alpha with the alphas of the four previous frames
// where the picture around a sample did not change.
#include "vpp/bgx/background_extraction.h"

#include <algorithm>

namespace ns_vpp {

using namespace bgx;

// Adding 1 keeps the division valid at lightness 0. At lightness 100, a mean of 20 has a ratio of
// 0.198 and gives 3, while 5 gives 16 and 3 gives 10. At lightness 200, 20 passes through
// unchanged.
int32_t rvcCBackgroundExtraction::NoiseLevel(int32_t m, int32_t light) {
    if (m / (light + 1.0) > 0.15) return std::min(static_cast<int32_t>(0.15 * light), 3);
    if (m >= 16) return std::min(m, 24);
    return m <= 4 ? 10 : 16;
}

void rvcCBackgroundExtraction::EstimateNoise() {
    const int32_t C = m_iBlkCols, R = m_iBlkRows, step = C > 80 ? 4 : 2;
    // The previous frame is in the other buffer of the pair.
    const uint8_t* cur = m_workPic.plane[0];
    const uint8_t* prev = m_iRgbSlot ? m_pWorkBuf.get() : m_pRgbWork3.get();
    const int64_t s = m_workPic.stride[0], plane = int64_t{m_iAlignedWidth} * m_iAlignedHeight;
    int64_t count = 0, total = 0;
    for (int32_t r = 0; r < R; r += step)
        for (int32_t c = 0; c < C; c += step) {
            const rvcBgxBlock& k = m_pBlocks[static_cast<size_t>(r) * C + c];
            if (k.m_u8State != kStateBackground || k.m_u8LastState != kStateBackground) continue;
            // The offset within the current plane also addresses the previous frame, so both
            // buffers must share stride and layout, with the three planes one after another.
            const int64_t at = k.m_pSrcR - cur;
            total += m_pfnKernel.sad3(prev + at, prev + plane + at, prev + 2 * plane + at, k.m_pSrcR, k.m_pSrcG,
                                      k.m_pSrcB, s);
            ++count;
        }
    const int64_t n = count ? count : 1;
    // Rounded mean per block and channel: a total of 90 over 4 blocks gives (2 + 30) / 4 = 8. With
    // no blocks it is 0.
    const int32_t o = static_cast<int32_t>((n / 2 + (total + 1) / 3) / n);
    // A figure far above the running mean (a camera move) is dropped.
    const int32_t e = o < (m_iNoiseSum >> 5) + 128 ? o : 0;
    // The sum covers a ring of 32 figures, so the new one replaces the oldest and a shift by 5
    // gives the mean. A dropped figure enters as 0 and pulls the mean down.
    m_iNoiseSum += e - m_iNoiseHist[m_iNoisePos];
    m_iNoiseHist[m_iNoisePos] = e;
    m_iNoiseLevel = NoiseLevel(m_iNoiseSum >> 5, m_iPureBgLight);
    m_iNoisePos = (m_iNoisePos + 1) & 31;
}

// Gathers weighted alphas from four earlier frames, then blends them into the block's alpha in
// place and decodes the new word. The done mark matters because a second run would blend the
// result again.
int32_t rvcCBackgroundExtraction::TemporalCheckBlock(rvcBgxBlock& k) {
    k.m_bTemporalDone = 1;
    const int32_t level = m_iNoiseLevel, flat_limit = std::max(2 * level, 8), diff_limit = 75 * level;
    // The compared area is 8 by 8 and starts two rows and two samples before the block, so those
    // samples must be readable in both pictures.
    const int64_t qs = m_iQStride, back = 2 * qs + 2;
    int16_t weights[16] = {}, sums[16] = {};
    for (int32_t back_frames = 1; back_frames <= 4; ++back_frames) {
        // The history is a ring of five slots; adding 5 keeps the index from going negative, so
        // slot 1 going back 3 gives 3.
        const int32_t slot = (m_iHistSlot - back_frames + 5) % 5;
        int16_t match[48];
        uint16_t diff_sums[48];
        for (int ch = 0; ch < 3; ++ch) {
            uint8_t abs_diff[64], darker[64], brighter[64], flat[16];
            m_pfnKernel.temporal_diff(abs_diff, darker, brighter, flat, k.m_pHist[slot][ch] - back, k.Quart(ch) - back,
                                      qs, flat_limit);
            uint16_t dark_count[16], bright_count[16];
            m_pfnKernel.window_counts(diff_sums + 16 * ch, 4, abs_diff + 2 * 8 + 2, 8);
            m_pfnKernel.window_counts(dark_count, 4, darker + 2 * 8 + 2, 8);
            m_pfnKernel.window_counts(bright_count, 4, brighter + 2 * 8 + 2, 8);
            m_pfnKernel.match_flags(match + 16 * ch, dark_count, bright_count, flat, 21);
        }
        // Newer frames weigh more: 4, 3, 2 and 1, against 4 for the current alpha.
        m_pfnKernel.accumulate(weights, sums, k.m_pHist[slot][3], qs, match, diff_sums, 5 - back_frames, diff_limit);
    }
    DecodeWord(k, m_pfnKernel.temporal_blend(sums, weights, k.m_pAlpha, qs, 4));
    return k.m_bMostlyBg;
}

void rvcCBackgroundExtraction::TemporalCheckRange(int32_t first, int32_t end) {
    // A block already checked (by a job posted before a failed one) is not
    // blended a second time.
    for (int32_t i = first; i < end; ++i) {
        rvcBgxBlock& k = *m_texBlocks[static_cast<size_t>(i)];
        if (!k.m_bTemporalDone) TemporalCheckBlock(k);
    }
}

rvcResult rvcCBackgroundExtraction::RunTemporalJobs() {
    rvcResult result = 0;
    ns_util::rvcCThreadMgr* pool = m_threadMgr.Acquire(m_iJobCount, &result);
    if (!pool) return ns_util::rvcFailed(result) ? result : ns_util::rvcFail(0x0581, ns_util::kind::not_available);
    // The share is rounded up and the last job takes the rest: 10 blocks in 4 jobs give 3, 3, 3
    // and 1. A job may get no blocks.
    const int32_t n = static_cast<int32_t>(m_texBlocks.size()), per = (n + m_iJobCount - 1) / m_iJobCount;
    int32_t from = 0;
    for (int32_t i = 0; i < m_iJobCount; ++i) {
        rvcBgxJob& j = m_jobs[i];
        j = rvcBgxJob{};
        j.m_u8Kind = kJobTemporal;
        j.m_iIndex = i;
        j.m_iFirst = from;
        j.m_iCount = i == m_iJobCount - 1 ? n - from : std::min(per, n - from);
        from += j.m_iCount;
        result = pool->Run(this, &j);
        if (ns_util::rvcFailed(result)) break;
    }
    // Waits even after a failed post, since jobs already running still use this object and its job
    // records.
    const rvcResult waited = pool->WaitAll(-1);
    if (ns_util::rvcFailed(result)) return result;
    return ns_util::rvcFailed(waited) ? waited : 0;
}

void rvcCBackgroundExtraction::PropagateTemporal() {
    std::vector<rvcBgxBlock*>& list = m_texBlocks;
    // Checked neighbours are appended and visited in turn, so a change spreads outward. The done
    // mark lets each block join only once, which ends the loop. All four side links must point to
    // a block.
    for (size_t i = 0; i < list.size(); ++i) {
        rvcBgxBlock& k = *list[i];
        rvcBgxBlock* sides[4] = {k.m_pLeft, k.m_pRight, k.m_pTop, k.m_pBottom};
        for (int s = 0; s < 4; ++s) {
            rvcBgxBlock& n = *sides[s];
            if (n.m_bTemporalDone || n.m_u8State == k.m_u8Edge[s]) continue;
            TemporalCheckBlock(n);
            if (m_bKeyPipeline) GiveSpill(n);
            list.push_back(&n);
        }
    }
}

}  // namespace ns_vpp
