/*
 * Keeps running statistics of one quantity. The constructor closes the nodes into a ring, and
 * Reset must succeed before AddSample accepts anything. Each sample then overwrites the oldest
 * node, updates the windowed sum and mean, and is counted in histograms that reach back to the
 * last Reset rather than just the window. Halving lets older counts fade.
 */
#include "vpp/bgx/sample_stats.h"

#include "vpp/bgx/bgx_codes.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace ns_vpp::bgx {

rvcBgxSampleStats::rvcBgxSampleStats() {
    for (int32_t i = 0; i < kWindow; ++i) {
        ring_[i].prev = &ring_[(i + kWindow - 1) % kWindow];
        ring_[i].next = &ring_[(i + 1) % kWindow];
    }
}

ns_util::rvcResult rvcBgxSampleStats::Reset(int32_t k) {
    for (Histogram* h : {&m_valHist, &m_deltaHist}) {
        // A larger array is reused; m_iMaxBin, not capacity, then limits the bins in use.
        if (h->capacity < k + 1 || !h->bins) {
            h->bins.reset();
            h->capacity = 0;
            h->bins.reset(new (std::nothrow) uint32_t[static_cast<size_t>(k) + 1]);
            if (!h->bins) {
                // Neither histogram keeps bins, so no sample is counted into
                // an array that does not exist.
                m_valHist.bins.reset();
                m_valHist.capacity = 0;
                m_deltaHist.bins.reset();
                m_deltaHist.capacity = 0;
                return kNoSampleBins;
            }
            h->capacity = k + 1;
        }
        std::memset(h->bins.get(), 0, sizeof(uint32_t) * static_cast<size_t>(h->capacity));
        h->m_uTotal = 0;
        h->m_iWeighted = 0;
        h->m_iMax = 0;
        h->m_iMaxBin = k;
    }
    // Older nodes keep stale values, but none is subtracted before 128 new samples have
    // overwritten them all.
    m_pCur->value = m_pCur->reference = 0;
    m_iCount = m_iMean = m_iSum = m_iDelta = m_iTrend = 0;
    return 0;
}

void rvcBgxSampleStats::AddToHistogram(Histogram& h, int32_t value) {
    if (value > h.m_iMax) h.m_iMax = value;
    h.m_iWeighted += value;
    ++h.m_uTotal;
    const int32_t bin = value < 0 ? 0 : (value > h.m_iMaxBin ? h.m_iMaxBin : value);
    ++h.bins[bin];
}

void rvcBgxSampleStats::HalveHistogram(Histogram& h) {
    // Bounds the 32-bit weighted sum. Rounding up keeps a bin with one sample from vanishing.
    if (h.m_iWeighted <= 0x3f000000) return;
    h.m_uTotal = 0;
    h.m_iWeighted = 0;
    for (int32_t i = 0; i <= h.m_iMaxBin; ++i) {
        h.bins[i] = (h.bins[i] + 1) >> 1;
        h.m_uTotal += h.bins[i];
        h.m_iWeighted += i * static_cast<int32_t>(h.bins[i]);
    }
}

void rvcBgxSampleStats::AddSample(int32_t a, int32_t b) {
    if (!ready()) return;
    Node* next = m_pCur->next;  // the oldest sample once the window is full
    // Must be taken before m_pCur moves on; a first sample has no predecessor and counts as no
    // change.
    const int32_t d = m_iCount == 0 ? 0 : a - m_pCur->value;
    if (m_iCount < kWindow) {
        ++m_iCount;
        m_iSum += a;
        m_iMean = (m_iSum + m_iCount / 2) / m_iCount;
    } else {
        m_iSum = m_iSum - next->value + a;
        m_iMean = (m_iSum + 64) >> 7;
    }
    m_pCur = next;
    AddToHistogram(m_valHist, a);
    AddToHistogram(m_deltaHist, std::abs(d));
    HalveHistogram(m_valHist);
    HalveHistogram(m_deltaHist);
    m_pCur->value = a;
    m_pCur->reference = b;
    m_iDelta = d;
    // Equality clears the run, and a change of side restarts it at 1 or -1.
    if (b == a)
        m_iTrend = 0;
    else if (a > b)
        m_iTrend = m_iTrend < 0 ? 1 : m_iTrend + 1;
    else
        m_iTrend = m_iTrend > 0 ? -1 : m_iTrend - 1;
}

}  // namespace ns_vpp::bgx
