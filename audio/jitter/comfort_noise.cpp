/*
 * Turns noise parameter packets into samples, and measures audio to build such packets. For
 * decoding, an update stores the packet's energy and reflection coefficients as targets;
 * generation moves the current values toward them and shapes Gaussian noise with the all-pole
 * filter they describe. For encoding, a block becomes a mean energy and reflection coefficients,
 * which are smoothed across blocks and quantised once the interval has passed. An instance is
 * first assigned or created, which leaves it zeroed, then reset (decoder) or initialised
 * (encoder); until then the working calls fail with a stored error code.
 */
#include "audio/jitter/comfort_noise.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "audio/jitter/sig_proc.h"
#include "audio/jitter/sig_proc_tables.h"

namespace simpleWren {
namespace {

constexpr int kDecoderSize = 180;
constexpr int kEncoderSize = 152;
// Callers reserve memory by these sizes and the assign functions clear a whole struct in it, so a
// struct that outgrows its constant must not compile.
static_assert(sizeof(ComfortNoiseDecoder) <= kDecoderSize);
static_assert(sizeof(ComfortNoiseEncoder) <= kEncoderSize);

constexpr uint32_t kSeed = 7777;
constexpr int kMaxLevel = 93;
constexpr int16_t kLagWindow[kCngMaxOrder] = {32702, 32636, 32570, 32505, 32439, 32374,
                                              32309, 32244, 32179, 32114, 32049, 31985};

int16_t Sat16(int64_t v) { return static_cast<int16_t>(std::clamp<int64_t>(v, -32768, 32767)); }

}  // namespace

int ComfortNoise_GetDecoderSize() { return kDecoderSize; }
int ComfortNoise_GetEncoderSize() { return kEncoderSize; }

int ComfortNoise_AssignDecoder(ComfortNoiseDecoder** instance, void* memory) {
    if (instance == nullptr || memory == nullptr) return -1;
    auto* d = static_cast<ComfortNoiseDecoder*>(memory);
    std::memset(d, 0, sizeof(*d));
    *instance = d;
    return 0;
}

int ComfortNoise_AssignEncoder(ComfortNoiseEncoder** instance, void* memory) {
    if (instance == nullptr || memory == nullptr) return -1;
    auto* e = static_cast<ComfortNoiseEncoder*>(memory);
    std::memset(e, 0, sizeof(*e));
    *instance = e;
    return 0;
}

int ComfortNoise_CreateDecoder(ComfortNoiseDecoder** instance) {
    if (instance == nullptr) return -1;
    auto* d = new (std::nothrow) ComfortNoiseDecoder{};
    *instance = d;
    return d != nullptr ? 0 : -1;
}

int ComfortNoise_CreateEncoder(ComfortNoiseEncoder** instance) {
    if (instance == nullptr) return -1;
    auto* e = new (std::nothrow) ComfortNoiseEncoder{};
    *instance = e;
    return e != nullptr ? 0 : -1;
}

// Only for instances from the create functions: memory given to an assign function stays the
// caller's and must not reach delete.
void ComfortNoise_FreeDecoder(ComfortNoiseDecoder* instance) { delete instance; }
void ComfortNoise_FreeEncoder(ComfortNoiseEncoder* instance) { delete instance; }
void ComfortNoise_Free(ComfortNoiseDecoder* instance) { ComfortNoise_FreeDecoder(instance); }
void ComfortNoise_Free(ComfortNoiseEncoder* instance) { ComfortNoise_FreeEncoder(instance); }

int ComfortNoise_ResetDecoder(ComfortNoiseDecoder* d) {
    if (d == nullptr) return -1;
    std::memset(d, 0, sizeof(*d));
    d->seed = kSeed;
    d->coefficients = 5;
    d->initialized = 1;
    return 0;
}

int ComfortNoise_UpdateDecoder(ComfortNoiseDecoder* d, uint8_t* packet, int length) {
    if (d == nullptr) return -1;
    if (!d->initialized) {
        d->error = kCngDecoderNotInitialized;
        return -1;
    }
    if (packet == nullptr || length < 1) return -1;
    const int count = std::min(length - 1, kCngMaxOrder);
    d->coefficients = static_cast<int16_t>(count);
    if (packet[0] > kMaxLevel) packet[0] = kMaxLevel;
    const int32_t e = kComfortNoiseEnergy94[packet[0]];
    // Takes 5/8 of the table energy: 800 gives 400 + 100 = 500.
    d->targetEnergy = (e >> 1) + (e >> 3);
    // Runs over all twelve entries so that a short packet clears the coefficients left by a longer
    // one.
    for (int i = 0; i < kCngMaxOrder; ++i) {
        int16_t k = 0;
        if (i < count) {
            const int b = packet[1 + i];
            // The coefficient count selects the byte format. With twelve, the byte is signed: 200
            // becomes -56 * 256 = -14336. With fewer it is offset by 127: 200 becomes 73 * 256 =
            // 18688.
            k = count == kCngMaxOrder ? static_cast<int16_t>(static_cast<uint16_t>(b << 8))
                                      : static_cast<int16_t>((b - 127) * 256);
        }
        d->targetReflection[i] = k;
    }
    return 0;
}

int ComfortNoise_Generate(ComfortNoiseDecoder* d, int16_t* out, int count, int newPeriod) {
    if (d == nullptr) return -1;
    if (count > kCngMaxSamples) {
        d->error = kCngTooManySamples;
        return -1;
    }
    if (!d->initialized) {
        d->error = kCngDecoderNotInitialized;
        return -1;
    }
    if (count <= 0) return 0;
    // Q15 weights for the reflection coefficients, 0.4 and 0.6 or 0.2 and 0.8. Energy moves
    // differently: a new period takes the target at once, otherwise it goes halfway, so 200 with a
    // target of 1000 gives 600, then 800.
    const int32_t wTarget = newPeriod ? 13107 : 6553;
    const int32_t wCurrent = newPeriod ? 19661 : 26214;
    const int64_t previous = newPeriod ? d->targetEnergy : d->energy;
    d->energy = static_cast<int32_t>((static_cast<int64_t>(d->targetEnergy) + previous) / 2);
    for (int i = 0; i < kCngMaxOrder; ++i)
        d->reflection[i] = static_cast<int16_t>(((wTarget * d->targetReflection[i]) >> 15) +
                                                ((wCurrent * d->reflection[i]) >> 15));
    int16_t a[kCngMaxOrder + 1];
    SigProc_ReflectionToLpc(d->reflection, kCngMaxOrder, a);
    // The prediction gain of the model, in Q15 with the first factor halved.
    int32_t product = 0;
    for (int i = 0; i < kCngMaxOrder; ++i) {
        const int32_t k = d->reflection[i];
        // Each factor is 1 - k² in Q15: k = 16384 (0.5) gives 32767 - 8192 = 24575. Strong
        // coefficients shrink the product and so the excitation, offsetting the gain of the
        // filter.
        const int32_t factor = 32767 - ((k * k) >> 15);
        product = i == 0 ? (factor >> 1) : static_cast<int32_t>((static_cast<int64_t>(product) * factor) >> 15);
    }
    // The scale is a 16-bit value: the loudest levels (the first few table
    // entries) would pass 32767, and saturate there instead of wrapping.
    d->excitationScale = Sat16((static_cast<int64_t>(SigProc_Sqrt(product)) * 96 * SigProc_Sqrt(d->energy)) >> 12);
    int16_t excitation[kCngMaxSamples];
    for (int i = 0; i < count; ++i) {
        const int32_t e = SigProc_RandomGauss(&d->seed) >> 1;
        excitation[i] = Sat16((e * d->excitationScale) >> 13);
    }
    int16_t low[kCngMaxSamples];
    // The filter memory in the instance carries over to the next call, so consecutive blocks join
    // without a break. The low parts in the local array are not needed afterwards.
    SigProc_FilterArPrecise(a, kCngMaxOrder + 1, excitation, count, d->stateHigh, d->stateLow, out, low);
    return 0;
}

int ComfortNoise_InitEncoder(ComfortNoiseEncoder* e, int sampleRate, int intervalMs, int order) {
    if (e == nullptr) return -1;
    if (order > kCngMaxOrder || order < 1) {
        e->error = kCngOrderTooHigh;
        return -1;
    }
    if (sampleRate <= 0) {
        e->error = kCngBadSampleRate;
        return -1;
    }
    // Also drops the smoothed history and any earlier error; a rejected argument above leaves all
    // but the error code as it was.
    std::memset(e, 0, sizeof(*e));
    e->order = static_cast<int16_t>(order);
    e->sampleRate = sampleRate;
    e->intervalMs = static_cast<int16_t>(intervalMs);
    e->seed = kSeed;
    e->initialized = 1;
    return 0;
}

int ComfortNoise_Encode(ComfortNoiseEncoder* e, const int16_t* samples, int count, uint8_t* packet, int16_t* length,
                        int force) {
    if (e == nullptr) return -1;
    if (length) *length = 0;
    if (!e->initialized) {
        e->error = kCngEncoderNotInitialized;
        return -1;
    }
    if (count > kCngMaxSamples) {
        e->error = kCngTooManySamples;
        return -1;
    }
    if (count <= 0 || samples == nullptr || packet == nullptr) return -1;
    const int order = e->order;
    int64_t sum = 0;
    for (int i = 0; i < count; ++i) sum += static_cast<int32_t>(samples[i]) * samples[i];
    // The mean square is at most 2^30, so it fits 32 bits although the sum may not.
    const int32_t energy = static_cast<int32_t>(sum / count);
    int16_t k[kCngMaxOrder] = {};
    // Near silence skips the analysis and keeps all coefficients zero, which describes a flat
    // spectrum.
    if (energy >= 2) {
        // Window with the half Hanning window mirrored to the block length.
        int16_t window[kCngMaxSamples / 2 + 1];
        const int half = count / 2;
        SigProc_HanningHalf(window, std::max(half, 1));
        int16_t windowed[kCngMaxSamples];
        for (int i = 0; i < count; ++i) {
            // An odd length leaves a middle sample with full weight, 16384 in Q14: for five
            // samples the weights are window[0], window[1], 16384, window[1], window[0].
            const int w = i < half ? window[i] : (count - 1 - i < half ? window[count - 1 - i] : 16384);
            windowed[i] = static_cast<int16_t>((static_cast<int32_t>(samples[i]) * w + 8192) >> 14);
        }
        int32_t r[kCngMaxOrder + 1];
        int shift = 0;
        SigProc_AutoCorrelation(windowed, count, order, r, &shift);
        // The recursion divides by this value, and windowing can round a block with energy only at
        // its edges down to zero.
        if (r[0] == 0) r[0] = 32767;
        for (int i = 1; i <= order; ++i)
            r[i] = static_cast<int32_t>((static_cast<int64_t>(r[i]) * kLagWindow[i - 1] + 16384) >> 15);
        int16_t a[kCngMaxOrder + 1];
        // A failed recursion drops the block: smoothed values and elapsed time stay unchanged, and
        // no packet is written.
        if (SigProc_LevinsonDurbin(r, a, k, order) == 0) return 0;
    }
    if (force) {
        std::copy(k, k + order, e->reflection);
        e->energy = energy;
    } else {
        // Keeps 0.6 of the old coefficients and 0.4 of the new. Energy keeps about three quarters:
        // old 800 and new 400 give 100 + 200 + 400 = 700.
        for (int i = 0; i < order; ++i)
            e->reflection[i] = static_cast<int16_t>((19661 * e->reflection[i] + 13107 * k[i]) >> 15);
        e->energy = (energy >> 2) + (e->energy >> 2) + (e->energy >> 1);
    }
    if (e->energy < 1) e->energy = 1;
    const int32_t blockMs = static_cast<int32_t>(static_cast<int64_t>(count) * 1000 / e->sampleRate);
    // Forcing replaces the smoothed values; packets still keep their interval.
    if (e->elapsedMs <= e->intervalMs - 1) {
        e->elapsedMs += blockMs;
        return 0;
    }
    int level = 94;
    // Table energies fall as the index rises, so the first entry below the energy is the level. If
    // none is below, 94 is sent, which the decoder plays as 93.
    for (int i = 1; i < 94; ++i) {
        if (kComfortNoiseEnergy94[i] < e->energy) {
            level = i;
            break;
        }
    }
    packet[0] = static_cast<uint8_t>(level);
    for (int i = 0; i < order; ++i) {
        // Rounds to steps of 256, matching the decoder's two formats: 1000 gives 4, sent as 4 at
        // order twelve or as 131 below it, and either decodes to 1024.
        const int q = (e->reflection[i] + 128) >> 8;
        packet[1 + i] = static_cast<uint8_t>(order == kCngMaxOrder ? q : q + 127);
    }
    // Counts the current block toward the next interval. With 20 ms blocks and a 100 ms interval,
    // the first packet comes on the sixth call, then one on every fifth.
    e->elapsedMs = blockMs;
    if (length) *length = static_cast<int16_t>(order + 1);
    return order + 1;
}

// The code persists through later successful calls until the instance is cleared. Failures caused
// by a null pointer or a bad packet length return -1 without setting it.
int ComfortNoise_GetDecoderError(const ComfortNoiseDecoder* d) { return d ? d->error : -1; }
int ComfortNoise_GetEncoderError(const ComfortNoiseEncoder* e) { return e ? e->error : -1; }

int ComfortNoise_GetVersion(char* buffer, int size) {
    static constexpr char kVersion[] = "1.2.0\n";
    if (buffer == nullptr || size < static_cast<int>(sizeof(kVersion))) return -1;
    std::memcpy(buffer, kVersion, sizeof(kVersion));
    return 0;
}

}  // namespace simpleWren
