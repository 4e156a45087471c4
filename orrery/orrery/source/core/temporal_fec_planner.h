// The temporal-layer and FEC planner of encode control: for one, two and
// three temporal layers it estimates the packets of each layer's frames, the
// FEC packets the tables add at the current loss level, the chance that a
// frame arrives or is rebuilt, the frame rate the receiver effectively gets
// and the FEC overhead, and picks the layering with the best score. A plain
// record owned by its encode controller (one thread).
#pragma once

#include <cstdint>

namespace Orrery {

// The chance that at most `fec` of `packets + fec` packets are lost, each
// lost with probability loss_per_mille / 1000.
double RecoveryProbability(uint32_t packets, uint32_t fec, uint32_t loss_per_mille);
// C(a, j) in floating point; -1 when a < j.
double BinomialCoefficient(uint32_t a, uint32_t j);

class TemporalFecPlanner {
public:
    TemporalFecPlanner() { Init(); }

    void Init();
    void SetPacketSizes(uint32_t payload, uint32_t small_payload);
    void SetTableMode(uint32_t v) { tableMode = v; }
    void SetLossIndex(uint16_t v) { lossIndex = v; }
    void SetFecOn(uint8_t v) { fecOn = v; }
    void SetBitrate(uint32_t v) {
        bitrate_ = v;
        configured_ = 1;
    }
    void SetFrameRate(double v) { frame_rate_ = v; }
    void SetFramesInWindow(uint32_t v) { framesInWindow = v; }
    // The per-temporal-layer class codes (4 bytes: below 128 a coded class,
    // top bit set or 255 the layered class by layering); not owned.
    void SetClassCodes(const uint8_t* codes) { classCodes = codes; }
    double GetChosenRate() const { return chosenRate; }

    // False before a bitrate was given (or with a zero payload size).
    bool Plan(uint32_t* out_layers, uint32_t* out_overhead_percent);

    struct Layering {
        uint32_t packets[3];
        uint32_t fec[3];
        double probability[3];
        double overhead;
        double rate;
    };
    // The estimate for `layers` (1..3) temporal layers.
    Layering Estimate(uint32_t layers) const;

private:
    uint8_t configured_ = 0;
    uint32_t bitrate_ = 0;
    double frame_rate_ = 0;
    uint32_t framesInWindow = 0;
    uint16_t lossIndex = 0;
    uint32_t tableMode = 1;
    uint8_t fecOn = 0;
    uint32_t payloadBytes = 1300;
    uint32_t smallPayloadBytes = 500;
    double chosenRate = 0;
    uint8_t own_codes_[4] = {255, 255, 255, 255};
    const uint8_t* classCodes = own_codes_;
};

}  // namespace Orrery
