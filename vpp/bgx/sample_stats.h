// A quantity followed over time by background extraction's colour models:
// the last 128 samples in a ring with their running mean, two histograms
// with bounded totals (the values and their frame-to-frame changes), and
// how many samples in a row lay above or below their reference.
//
// Threads: owned by one algorithm object and used from its caller's thread.
#pragma once

#include "codec/util/result.h"

#include <cstdint>
#include <memory>

namespace ns_vpp::bgx {

class rvcBgxSampleStats {
public:
    static constexpr int32_t kWindow = 128;

    struct Histogram {
        std::unique_ptr<uint32_t[]> bins;
        int32_t capacity = 0;
        int32_t m_iMaxBin = -1;   // the last bin index
        uint32_t m_uTotal = 0;    // samples counted
        int32_t m_iWeighted = 0;  // sum of the counted values
        int32_t m_iMax = 0;       // largest value counted
    };

    // Links the ring into one circle; the current node is node 0.
    rvcBgxSampleStats();
    // The ring's links point into the record itself.
    rvcBgxSampleStats(const rvcBgxSampleStats&) = delete;
    rvcBgxSampleStats& operator=(const rvcBgxSampleStats&) = delete;

    // Gives both histograms k + 1 cleared bins and restarts the window.
    // Returns 0, or -16 when bins cannot be allocated; the record then has
    // no bins and refuses samples until a Reset succeeds.
    ns_util::rvcResult Reset(int32_t k);
    // Adds sample a with reference b. Ignored while the record has no bins.
    void AddSample(int32_t a, int32_t b);

    bool ready() const { return m_valHist.bins != nullptr && m_deltaHist.bins != nullptr; }
    int32_t count() const { return m_iCount; }
    int32_t mean() const { return m_iMean; }
    int32_t sum() const { return m_iSum; }
    int32_t delta() const { return m_iDelta; }
    int32_t trend() const { return m_iTrend; }
    int32_t last() const { return m_pCur->value; }
    int32_t last_reference() const { return m_pCur->reference; }
    const Histogram& values() const { return m_valHist; }
    const Histogram& deltas() const { return m_deltaHist; }

    // Counts one value (negative into bin 0, above the last bin into the
    // last one).
    static void AddToHistogram(Histogram& h, int32_t value);
    // Once the weighted sum passes 0x3f000000: every bin halved, rounding
    // up, and the totals recounted from the bins.
    static void HalveHistogram(Histogram& h);

private:
    struct Node {
        int32_t value = 0, reference = 0;
        Node *prev = nullptr, *next = nullptr;
    };

    Node ring_[kWindow];
    Node* m_pCur = &ring_[0];  // the most recent sample
    int32_t m_iCount = 0;      // samples in the window
    int32_t m_iMean = 0;       // the windowed mean
    int32_t m_iSum = 0;        // sum of the window's samples
    int32_t m_iDelta = 0;      // the last sample minus the one before
    int32_t m_iTrend = 0;      // samples in a row above (+) or below (-) their references
    Histogram m_valHist, m_deltaHist;
};

}  // namespace ns_vpp::bgx
