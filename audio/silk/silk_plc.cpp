// Loss concealment and the glue between concealed and decoded frames.
#include <cstring>

#include "audio/silk/silk_decoder.h"
#include "audio/silk/silk_fix.h"

namespace {
// Q15 factors applied once per subframe and indexed by SilkMin(lossCount, 1): entry 0 serves the
// first lost frame, entry 1 the later ones. 32440 is about 0.99, 31130 0.95, 29491 0.90 and 26214
// 0.80, so a longer loss fades faster.
constexpr int32_t kHarmonicAttenuation[2] = {32440, 31130};
constexpr int32_t kNoiseAttenuationVoiced[2] = {31130, 26214};
constexpr int32_t kNoiseAttenuationUnvoiced[2] = {32440, 29491};
constexpr int kNoiseBuffer = 128;
}  // namespace

void SilkPlc_Reset(SilkDecoderState* s) { s->plc.pitchLagQ8 = s->frameLength >> 1; }

void SilkPlc_CheckRate(SilkDecoderState* s) {
    if (s->plc.rateKhz != s->rateKhz) {
        SilkPlc_Reset(s);
        s->plc.rateKhz = s->rateKhz;
    }
}

void SilkPlc_Update(SilkDecoderState* s, const SilkFrameParams* p) {
    SilkPlcState& plc = s->plc;
    const int N = s->subframeLength;
    s->prevSignalType = p->signalType;
    if (p->signalType == 0) {
        int32_t g = 0;
        // Walks back from the last subframe, only as far as one pitch lag reaches, and takes the
        // lag of the subframe with the largest tap sum. If no sum is positive, g stays 0 and the
        // stored lag is left as it was.
        for (int j = 0; j < kSilkSubframes && j * N < p->pitchLags[3]; ++j) {
            int32_t sum = 0;
            for (int i = 0; i < kSilkLtpOrder; ++i) sum += p->ltpTapsQ14[3 - j][i];
            if (sum > g) {
                g = sum;
                plc.pitchLagQ8 = SilkShlW(p->pitchLags[3 - j], 8);
            }
        }
        int32_t centre = g;
        // Holds a positive gain near 0.70 to 0.95 in Q14, so the repeated pitch neither dies at
        // once nor grows. For g = 8000 the factor is 11744256 / 8000 = 1468, and 8000 * 1468 >> 10
        // gives 11468. A g of 0 stays 0.
        if (g < 11469) {
            centre = (g * ((11469 * 1024) / SilkMax(g, 1))) >> 10;
        } else if (g > 15565) {
            centre = (g * ((15565 * 16384) / g)) >> 14;
        }
        std::memset(plc.ltpTapsQ14, 0, sizeof(plc.ltpTapsQ14));
        // The whole gain goes on the middle of the five taps, so concealment repeats the
        // excitation at exactly the stored lag.
        plc.ltpTapsQ14[2] = static_cast<int16_t>(centre);
    } else {
        plc.pitchLagQ8 = 18 * s->rateKhz * 256;
        std::memset(plc.ltpTapsQ14, 0, sizeof(plc.ltpTapsQ14));
    }
    std::memcpy(plc.prevLpcQ12, p->predCoefQ12[1], sizeof(plc.prevLpcQ12));
    plc.prevLtpScaleQ14 = static_cast<int16_t>(p->ltpScaleQ14);
    std::memcpy(plc.prevGainsQ16, p->gainsQ16, sizeof(plc.prevGainsQ16));
}

// Rebuilds a frame from the last good one: attenuated pitch repetition plus noise drawn from old
// excitation, passed through the saved predictor. lossCount is still 0 for the first lost frame,
// because SilkPlc_Run raises it afterwards.
void SilkPlc_Conceal(SilkDecoderState* s, SilkFrameParams* p, int16_t* out) {
    SilkPlcState& plc = s->plc;
    const int L = s->frameLength;
    const int N = s->subframeLength;
    const int order = s->lpcOrder;
    const int32_t n = s->lossCount;
    const int32_t maxLagQ8 = 18 * s->rateKhz * 256;

    // The previous frame becomes the history in the lower half; the loop below writes the new one
    // from index L on.
    std::memmove(s->ltpStateQ16, s->ltpStateQ16 + L, sizeof(int32_t) * static_cast<size_t>(L));
    // Works in place on the saved predictor, so the narrowing of about 0.99 accumulates over
    // consecutive losses.
    SilkFix_BwExpander(plc.prevLpcQ12, order, 64880);

    alignas(4) int16_t scaled[2 * kSilkMaxSubframeLength];
    for (int k = 0; k < 2; ++k) {
        for (int i = 0; i < N; ++i) {
            scaled[k * N + i] = static_cast<int16_t>(SilkSmulww(s->excitationQ10[(k + 2) * N + i], plc.prevGainsQ16[k + 2]) >> 10);
        }
    }
    int32_t e2 = 0, sh2 = 0, e3 = 0, sh3 = 0;
    SilkFix_SumSqrShift(&e2, &sh2, scaled, N);
    SilkFix_SumSqrShift(&e3, &sh3, scaled + N, N);
    // Noise comes from the quieter of the last two subframes. Each energy is shifted by the
    // other's shift, which compares them on one scale without overflow: with sh2 = 2 and sh3 = 0,
    // e2 is compared with e3 >> 2.
    const int32_t* noise = (e2 >> sh3) < (e3 >> sh2) ? s->excitationQ10 + SilkMax(0, 3 * N - kNoiseBuffer)
                                                     : s->excitationQ10 + SilkMax(0, L - kNoiseBuffer);

    const int32_t harmonic = kHarmonicAttenuation[SilkMin(n, 1)];
    int32_t noiseGain = s->prevSignalType == 0 ? kNoiseAttenuationVoiced[SilkMin(n, 1)]
                                               : kNoiseAttenuationUnvoiced[SilkMin(n, 1)];
    int32_t scale = plc.noiseScaleQ14;
    int32_t taps[kSilkLtpOrder];
    for (int j = 0; j < kSilkLtpOrder; ++j) taps[j] = plc.ltpTapsQ14[j];
    if (n == 0) {
        scale = 16384;
        if (s->prevSignalType == 0) {
            int32_t sum = 0;
            for (int j = 0; j < kSilkLtpOrder; ++j) sum += taps[j];
            // The noise fills what the pitch taps leave of unity gain, but at least 0.2: a sum of
            // 11469 gives 4915, a sum of 15565 gives 3277 instead of 819.
            scale = SilkMax(16384 - sum, 3277);
            scale = (scale * plc.prevLtpScaleQ14) >> 14;
        } else {
            int32_t invGain = 0;
            SilkFix_LpcInversePredGain(&invGain, plc.prevLpcQ12, order);
            // The smaller the inverse prediction gain, the faster the noise decays. At the upper
            // limit, 1 << 27, noiseGain keeps its 32440; at the lower one, 1 << 22, it drops to
            // 1013.
            const int32_t d = SilkShlW(SilkLimit(invGain, 1 << 22, 1 << 27), 3);
            noiseGain = SilkSmulwb(d, noiseGain) >> 14;
        }
    }

    int32_t lagQ8 = plc.pitchLagQ8;
    int32_t lag = SilkRshiftRound(lagQ8, 8);
    int32_t seed = plc.noiseSeed;
    for (int k = 0; k < kSilkSubframes; ++k) {
        for (int i = 0; i < N; ++i) {
            const int pos = L + k * N + i;
            seed = SilkRand(seed);
            const int index = (seed >> 25) & 127;
            int32_t pred = 0;
            // Five taps centred on the sample one lag back. Results are stored in the same buffer,
            // so a lag shorter than the frame repeats samples made in this loop.
            for (int j = 0; j < kSilkLtpOrder; ++j) pred = SilkSmlawb(pred, s->ltpStateQ16[pos - lag + 2 - j], taps[j]);
            const int32_t e = SilkAddW(SilkShlW(SilkSmulwb(noise[index], scale), 2), SilkRshiftRound(pred, 4));
            s->ltpStateQ16[pos] = SilkShlW(e, 6);
            s->residualQ10[k * N + i] = e;
        }
        for (int j = 0; j < kSilkLtpOrder; ++j) taps[j] = (harmonic * taps[j]) >> 15;
        scale = (scale * noiseGain) >> 15;
        // The lag drifts up by about 1% per subframe, capped at 18 ms.
        lagQ8 = SilkMin(SilkSmlawb(lagQ8, lagQ8, 655), maxLagQ8);
        lag = SilkRshiftRound(lagQ8, 8);
    }

    int32_t* st = s->stStateQ14;
    const int16_t* a = plc.prevLpcQ12;
    const int32_t gain = plc.prevGainsQ16[3];
    for (int k = 0; k < kSilkSubframes; ++k) {
        const int32_t* residual = s->residualQ10 + k * N;
        for (int i = 0; i < N; ++i) {
            int32_t v = residual[i];
            for (int j = 0; j < order; ++j) v = SilkSmlawb(v, st[kSilkMaxOrder + i - 1 - j], a[j]);
            st[kSilkMaxOrder + i] = SilkShlW(v, 4);
            out[k * N + i] = SilkSat16(SilkRshiftRound(SilkSmulww(v, gain), 10));
        }
        // Moves the newest kSilkMaxOrder outputs to the front, as filter history for the next
        // subframe or frame.
        std::memmove(st, st + N, sizeof(int32_t) * kSilkMaxOrder);
    }

    // Saved so that a further loss goes on fading from here instead of starting again.
    plc.noiseSeed = seed;
    plc.noiseScaleQ14 = static_cast<int16_t>(scale);
    plc.pitchLagQ8 = lagQ8;
    for (int j = 0; j < kSilkLtpOrder; ++j) plc.ltpTapsQ14[j] = static_cast<int16_t>(taps[j]);
    for (int k = 0; k < kSilkSubframes; ++k) p->pitchLags[k] = lag;
}

// Must run after SilkPlc_Run, which raises lossCount on a loss; the count must be 0 again when the
// first good frame arrives, or that frame is taken for a concealed one.
void SilkPlc_GlueFrames(SilkDecoderState* s, int16_t* signal, int length) {
    SilkPlcState& plc = s->plc;
    if (s->lossCount != 0) {
        SilkFix_SumSqrShift(&plc.concEnergy, &plc.concEnergyShift, signal, length);
        plc.lastFrameLost = 1;
        return;
    }
    if (plc.lastFrameLost == 0) return;
    int32_t energy = 0, shift = 0;
    SilkFix_SumSqrShift(&energy, &shift, signal, length);
    int32_t conc = plc.concEnergy;
    // Brings both energies to the larger shift before they are compared.
    if (shift > plc.concEnergyShift) {
        conc >>= SilkMin(shift - plc.concEnergyShift, 31);
    } else if (shift < plc.concEnergyShift) {
        energy >>= SilkMin(plc.concEnergyShift - shift, 31);
    }
    if (energy > conc) {
        // Forms the energy ratio in Q24, whose root is a Q12 gain. With conc = 1 << 20 and energy
        // = 1 << 22, z is 10, q is 1 << 22 and the gain about 2048, or one half; it then climbs
        // towards 4096.
        const int32_t z = SilkFix_Clz32(conc) - 1;
        conc = SilkShlW(conc, z);
        energy >>= SilkMax(24 - z, 0);
        const int32_t q = conc / SilkMax(energy, 1);
        int32_t gain = SilkFix_SqrtApprox(q);
        const int32_t slope = (4096 - gain) / length;
        for (int i = 0; i < length; ++i) {
            signal[i] = SilkSat16((gain * signal[i]) >> 12);
            gain = SilkMin(gain + slope, 4096);
        }
    }
    plc.lastFrameLost = 0;
}

void SilkPlc_Run(SilkDecoderState* s, SilkFrameParams* p, int16_t* signal, int length, int lost) {
    (void)length;
    SilkPlc_CheckRate(s);
    if (lost) {
        SilkPlc_Conceal(s, p, signal);
        ++s->lossCount;
    } else {
        SilkPlc_Update(s, p);
    }
}
