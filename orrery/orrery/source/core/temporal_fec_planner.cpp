/*
 * Picks one, two or three temporal layers by estimating what each choice delivers under the
 * current loss level. Plan calls Estimate per layer count, weighs the resulting rate by its FEC
 * overhead and a bias, and keeps the best score. Estimate turns the bitrate into packets per
 * layer, looks up their FEC packets, and derives the rate from each layer's recovery probability.
 * Plan refuses to work while configured_ is 0, which is how Init leaves it.
 */
#include "orrery/orrery/source/core/temporal_fec_planner.h"

#include <algorithm>
#include <cmath>

#include "orrery/orrery/source/core/fec_lookups.h"
#include "orrery/orrery/source/core/fec_tables.h"

namespace Orrery {
namespace {

// The row is the layer count less one, the column the layer. The third row sums to 1 when its last
// share is counted twice.
constexpr double kShares[3][3] = {{1.0, 0, 0}, {0.6, 0.4, 0}, {0.4, 0.3, 0.15}};
// More layers must earn their place: at equal overhead, three layers need over 1.25 times the rate
// of one to win.
constexpr double kBias[3] = {1.0, 0.9, 0.8};
constexpr uint16_t kLossPerMille[kFecLossLevels] = {20, 40, 80, 120, 150, 250, 350, 450, 550, 650};

// The chance of failure, held below 1 so that the division by 1 - q0 in Estimate stays finite.
double Q(double x) { return std::min(std::max(1.0 - x, 0.0), 0.99999); }

}  // namespace

double BinomialCoefficient(uint32_t a, uint32_t j) {
    if (a < j) return -1;
    if (j == 0) return 1;
    double c = 1;
    // Multiplying before dividing keeps each step a whole binomial: 5 over 2 goes 4, then 4 * 5 /
    // 2 = 10.
    for (uint32_t i = 1; i <= j; ++i) c = c * (a - j + i) / i;
    return c;
}

// The chance that at most `fec` of all packets are lost, with independent losses. Two packets plus
// one FEC packet at 100 per mille give 0.729 + 0.243 = 0.972.
double RecoveryProbability(uint32_t packets, uint32_t fec, uint32_t loss_per_mille) {
    const double lost = loss_per_mille / 1000.0;
    const double keep = (1000.0 - loss_per_mille) / 1000.0;
    const uint32_t total = packets + fec;
    double sum = 0;
    for (uint32_t j = 0; j <= fec; ++j) {
        sum += BinomialCoefficient(total, j) * std::pow(lost, j) * std::pow(keep, total - j);
    }
    return sum;
}

void TemporalFecPlanner::Init() {
    configured_ = 0;
    bitrate_ = 0;
    frame_rate_ = 0;
    framesInWindow = 0;
    lossIndex = 0;
    tableMode = 1;
    fecOn = 0;
    payloadBytes = 1300;
    smallPayloadBytes = 500;
    chosenRate = 0;
}

void TemporalFecPlanner::SetPacketSizes(uint32_t payload, uint32_t small_payload) {
    payloadBytes = payload;
    smallPayloadBytes = small_payload;
}

TemporalFecPlanner::Layering TemporalFecPlanner::Estimate(uint32_t layers) const {
    Layering out{};
    // A rate of -1 marks unusable input; its score in Plan is negative and cannot beat the
    // starting 0.
    out.rate = -1;
    if (layers < 1 || layers > 3 || !(frame_rate_ > 0) || payloadBytes == 0 || smallPayloadBytes == 0) return out;
    const uint8_t level = static_cast<uint8_t>(std::min<uint32_t>(lossIndex, kFecLossLevels - 1));
    const uint32_t loss = fecOn ? kLossPerMille[level] : 0;
    const double scale = std::ldexp(1.0, static_cast<int>(layers) - 1);
    uint64_t sum_p = 0, sum_n = 0;
    for (uint32_t i = 0; i < layers; ++i) {
        // At 1,200,000 bits/s and 30 frames/s a frame has 5,000 bytes; with two layers, layer 0
        // gets 2 * 5,000 * 0.6 = 6,000, which is 5 packets of 1,300.
        const double bytes_f = scale * (bitrate_ / frame_rate_ * 0.125) * kShares[layers - 1][i];
        const uint64_t bytes = bytes_f >= 1e15 ? uint64_t{1} << 50 : static_cast<uint64_t>(bytes_f);
        uint64_t packets = (bytes + payloadBytes - 1) / payloadBytes;
        // A small first layer is cut finer, into at most five packets: 2,000 bytes make 2 packets
        // of 1,300 but 4 of 500.
        if (i == 0 && packets < 5) packets = std::min<uint64_t>((bytes + smallPayloadBytes - 1) / smallPayloadBytes, 5);
        const uint32_t p = static_cast<uint32_t>(std::min<uint64_t>(packets, UINT32_MAX / 2));
        uint32_t n = 0;
        if (fecOn) {
            const uint8_t code = classCodes[i];
            // The table lookup takes an 8-bit count, so larger layers use the entry for 255, while
            // the probability below uses the full count.
            const uint8_t packets8 = static_cast<uint8_t>(std::min<uint32_t>(p, 255));
            if (code < 128) {
                if (code < kCodedFecClasses) n = FecPacketCount(CodedFecTable(), code, level, packets8);
            } else {
                const uint8_t cls = LayerFecClass(static_cast<uint8_t>(layers), static_cast<uint8_t>(i), tableMode);
                if (cls < kLayeredFecClasses) n = FecPacketCount(LayeredFecTable(), cls, level, packets8);
            }
            out.probability[i] = RecoveryProbability(p, n, loss);
        } else {
            out.probability[i] = std::pow((1000.0 - loss) / 1000.0, p);
        }
        out.packets[i] = p;
        out.fec[i] = n;
        sum_p += p;
        sum_n += n;
    }
    // A share of all packets, not of the media alone: 2 FEC packets on 10 give 2 / 12.
    out.overhead = (sum_n + sum_p) == 0 ? 0.0 : static_cast<double>(sum_n) / static_cast<double>(sum_n + sum_p);
    const double d = std::max<uint32_t>(framesInWindow, 1);
    const double q0 = Q(out.probability[0]);
    // Without failures f ends as 1 in all three branches, so the rate equals frame_rate_. With one
    // layer, d = 30 and q0 = 0.1, f is 3.33 + 1 and 30 frames/s drop to about 6.9.
    double f = d * q0 / (1 - q0);
    if (layers == 1) {
        f = f + 1;
    } else if (layers == 2) {
        f = (f + 2) / (2 - Q(out.probability[1]));
    } else {
        const double a = 1 - Q(out.probability[2]), b = 1 - Q(out.probability[1]);
        f = (f + 4) / (a + b + b * a + 1);
    }
    out.rate = frame_rate_ / f;
    return out;
}

bool TemporalFecPlanner::Plan(uint32_t* out_layers, uint32_t* out_overhead_percent) {
    if (!configured_ || payloadBytes == 0 || smallPayloadBytes == 0) return false;
    const Layering one = Estimate(1);
    const double useful_one = 1 - one.overhead;
    double best = 0;
    uint32_t kept = 0;
    Layering kept_estimate{};
    for (uint32_t layers = 1; layers <= 3; ++layers) {
        const Layering e = layers == 1 ? one : Estimate(layers);
        const double useful = 1 - e.overhead;
        const double gain = useful_one > 0 ? (useful - useful_one) / useful_one : 0.0;
        const double score = (gain + kBias[layers - 1]) * e.rate;
        // The strict comparison lets the smaller layer count win a tie.
        if (score > best) {
            best = score;
            kept = layers;
            kept_estimate = e;
        }
    }
    // No usable estimate still counts as an answer: one layer, no overhead, and a chosen rate of
    // 0.
    if (kept == 0) {
        chosenRate = 0;
        if (out_layers) *out_layers = 1;
        if (out_overhead_percent) *out_overhead_percent = 0;
        return true;
    }
    chosenRate = kept_estimate.rate;
    if (out_layers) *out_layers = kept;
    if (out_overhead_percent) *out_overhead_percent = static_cast<uint32_t>(kept_estimate.overhead * 100 + 0.5);
    return true;
}

}  // namespace Orrery
