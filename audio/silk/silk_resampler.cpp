/*
 * Converts 16-bit samples from one rate to another in fixed point. Init picks one main routine
 * and, for rates above 48 kHz, a reducing stage before it or an expanding stage after it;
 * ProcessCount cuts the input into batches and runs them in that order. The interpolating routines
 * filter a batch into a work buffer and step through it with a Q16 position. Filter histories, the
 * position's overshoot and its place in the cycle stay in the state, so a stream may be split over
 * calls. Init must succeed before processing; Clear restarts a stream.
 */
#include "audio/silk/silk_resampler.h"

#include <algorithm>
#include <cstring>

#include "audio/silk/silk_fix.h"
#include "audio/silk/silk_tables.h"

namespace {

// Ten milliseconds at 48 kHz, the highest rate that reaches a main routine; the stack buffers are
// sized from it.
constexpr int kMaxBatch = 480;

// First-order all-pass with one state word and c as a Q16 fraction. The multiply takes a signed
// 16-bit factor, so a c of 32768 or more is applied as y plus y times c - 65536: 36783 becomes 1 -
// 28753/65536, about 0.561.
inline int32_t AllPass(int32_t* st, int32_t v, int32_t c) {
    const int32_t y = SilkSubW(v, *st);
    const int32_t x = c < 32768 ? SilkSmulwb(y, c) : SilkSmlawb(y, y, c - 65536);
    const int32_t out = SilkAddW(*st, x);
    *st = SilkAddW(v, x);
    return out;
}

// The cycle boundaries inside one batch of `consumed` work-buffer samples:
// the first output position at or past a boundary is put on it exactly.
class CycleGrid {
public:
    // Without a cycle, next_ starts at consumed, which turns Snap off.
    CycleGrid(const SilkResamplerState* s, int32_t consumed)
        : cycle_(s->cycle), consumed_(consumed), next_(s->cycle > 0 ? s->cycle - s->cycleOffset : consumed) {}

    // Pulls a position back onto the boundary it has just passed. For 16000 to 12000 Hz the step
    // is 87382 and the cycle 4 samples: the fourth output would sit at 3 * 87382 = 262146 and is
    // put on 4 << 16 = 262144.
    int32_t Snap(int32_t p) {
        if (next_ >= consumed_ || p < (int64_t{next_} << 16)) return p;
        const int32_t snapped = next_ << 16;
        next_ += cycle_;
        return snapped;
    }

    // The carry into the next batch: none when the batch ends on a boundary.
    int32_t Finish(SilkResamplerState* s, int32_t carry) const {
        if (cycle_ <= 0) return carry;
        s->cycleOffset = static_cast<int32_t>((int64_t{s->cycleOffset} + consumed_) % cycle_);
        // A boundary at the very end of the batch lies outside Snap's reach here, and the next
        // grid starts counting one cycle later, so the overshoot has to be dropped at this point.
        return s->cycleOffset == 0 ? 0 : carry;
    }

private:
    int32_t cycle_;
    int32_t consumed_;
    int32_t next_;  // work-buffer samples from the batch's start to the next boundary
};

}  // namespace

int32_t SilkResampler_Copy(SilkResamplerState*, int16_t* out, const int16_t* in, int32_t len) {
    // memmove lets out and in overlap.
    if (len > 0) std::memmove(out, in, sizeof(int16_t) * static_cast<size_t>(len));
    return len;
}

int32_t SilkResampler_Up2HQWrapper(SilkResamplerState* s, int16_t* out, const int16_t* in, int32_t len) {
    SilkResampler_Up2HQ(s->iir, out, in, len);
    return 2 * len;
}

namespace {

// Two second-order sections in a row, o1 leaving the first and o2 the second, with a[6] as the
// final gain. States are kept at a quarter of the Q8 signal and shifted up by 2 on use, so the
// 16-bit coefficients act as Q14 and can reach nearly 2 in size.
void Arma(int32_t* st, int16_t* out, const int16_t* in, int32_t len, const int16_t* a) {
    for (int32_t k = 0; k < len; ++k) {
        const int32_t v = SilkShlW(in[k], 8);
        const int32_t o1 = SilkAddW(v, SilkShlW(st[0], 2));
        const int32_t o2 = SilkAddW(o1, SilkShlW(st[2], 2));
        st[0] = SilkAddW(SilkAddW(st[1], SilkSmulwb(v, a[0])), SilkSmulwb(o1, a[2]));
        st[2] = SilkAddW(SilkAddW(st[3], SilkSmulwb(o1, a[1])), SilkSmulwb(o2, a[4]));
        st[1] = SilkAddW(v >> 2, SilkSmulwb(o1, a[3]));
        st[3] = SilkAddW(o1 >> 2, SilkSmulwb(o2, a[5]));
        out[k] = SilkSat16(SilkAddW(128, SilkSmulwb(o2, a[6])) >> 8);
    }
}

}  // namespace

// Six old samples sit in front of the batch, so the first output has its taps x[0..5]; the last
// six go back to fir for the next call. The table holds half of each filter, the other half being
// row 143 - t read backwards: a fraction of 32768 gives t = 72 and uses rows 72 and 71.
int32_t SilkResampler_IirFir(SilkResamplerState* s, int16_t* out, const int16_t* in, int32_t len) {
    int16_t buf[2 * kMaxBatch + 6];
    for (int i = 0; i < 6; ++i) buf[i] = static_cast<int16_t>(s->fir[i]);
    const int16_t(*T)[3] = kSilkResamplerFrac144;
    int32_t written = 0;
    while (len > 0) {
        const int32_t n = std::min(len, s->batchSize);
        if (s->doubling) {
            s->up2(s->iir, buf + 6, in, n);
        } else {
            Arma(s->iir, buf + 6, in, n, s->coefs);
        }
        const int32_t limit = n << (16 + s->doubling);
        CycleGrid grid(s, n << s->doubling);
        int32_t p = s->carryQ16;
        for (; p < limit; p += s->invRatioQ16) {
            p = grid.Snap(p);
            const int t = static_cast<int>(((p & 0xFFFF) * 144) >> 16);
            const int16_t* x = buf + (p >> 16);
            const int32_t y = x[0] * T[t][0] + x[1] * T[t][1] + x[2] * T[t][2] + x[3] * T[143 - t][2] +
                              x[4] * T[143 - t][1] + x[5] * T[143 - t][0];
            out[written++] = SilkSat16(SilkRshiftRound(y, 15));
        }
        s->carryQ16 = grid.Finish(s, p - limit);
        in += n;
        len -= n;
        std::memmove(buf, buf + (n << s->doubling), 6 * sizeof(int16_t));
    }
    for (int i = 0; i < 6; ++i) s->fir[i] = buf[i];
    return written;
}

void SilkResampler_Ar2(int32_t* state, int32_t* outQ8, const int16_t* in, int32_t len, int32_t c0, int32_t c1) {
    // Second-order AR section in Q8: y = s0 + x << 8 is stored, then the
    // state runs on from y << 2.
    for (int32_t i = 0; i < len; ++i) {
        const int32_t y = SilkAddW(state[0], SilkShlW(in[i], 8));
        outQ8[i] = y;
        // The shift by 2 makes c0 and c1 act as Q14 factors.
        const int32_t z = SilkShlW(y, 2);
        state[0] = SilkAddW(state[1], SilkSmulwb(z, c0));
        state[1] = SilkSmulwb(z, c1);
    }
}

// Works like IirFir but on Q8 data with twelve samples of history. The table starts with the two
// AR coefficients, and the FIR taps follow. With doubling set, the input is first halved, so the
// positions and the cycle count halved samples.
int32_t SilkResampler_DownFir(SilkResamplerState* s, int16_t* out, const int16_t* in, int32_t len) {
    int32_t buf[kMaxBatch + 12];
    std::memcpy(buf, s->fir, 12 * sizeof(int32_t));
    const int16_t* f = s->coefs + 2;
    const int32_t c0 = s->coefs[0], c1 = s->coefs[1];
    const int phases = s->firPhases;
    int32_t written = 0;
    int16_t halved[kMaxBatch];
    int16_t staging[kMaxBatch + 1];
    while (len > 0) {
        const int16_t* src = in;
        int32_t count = 0;
        if (s->doubling) {
            // Pairs for the 2x pre-downsampler; an odd sample waits for the next.
            const int32_t m = std::min(len, s->batchSize - s->hasPendingSample);
            int32_t t = 0;
            if (s->hasPendingSample) staging[t++] = static_cast<int16_t>(s->pendingSample);
            std::memcpy(staging + t, in, sizeof(int16_t) * static_cast<size_t>(m));
            t += m;
            count = t >> 1;
            // An input of one sample may end here with count 0: no output is made, and the carry
            // and cycle offset pass through unchanged.
            s->hasPendingSample = t & 1;
            if (t & 1) s->pendingSample = staging[t - 1];
            SilkResampler_Down2(s->down2, halved, staging, 2 * count);
            src = halved;
            in += m;
            len -= m;
        } else {
            count = std::min(len, s->batchSize);
            in += count;
            len -= count;
        }
        SilkResampler_Ar2(s->iir, buf + 12, src, count, c0, c1);
        const int32_t limit = count << 16;
        CycleGrid grid(s, count);
        int32_t p = s->carryQ16;
        for (; p < limit; p += s->invRatioQ16) {
            p = grid.Snap(p);
            const int32_t* x = buf + (p >> 16);
            int32_t y = 0;
            if (phases == 1) {
                // A single phase means a whole-number ratio, so the fraction is ignored and the
                // symmetric filter is folded into six products.
                for (int j = 0; j < 6; ++j) y = SilkSmlawb(y, SilkAddW(x[j], x[11 - j]), f[j]);
            } else {
                // The step must be rounded up for this to pick the right phase. At 16000 to 12000
                // Hz with 3 phases, the second output has the fraction 21846, and 21846 * 3 >> 16
                // is 1; a step rounded down would give 21845 and phase 0.
                const int t = static_cast<int>(((p & 0xFFFF) * phases) >> 16);
                for (int j = 0; j < 6; ++j) y = SilkSmlawb(y, x[j], f[t * 6 + j]);
                for (int j = 0; j < 6; ++j) y = SilkSmlawb(y, x[11 - j], f[(phases - 1 - t) * 6 + j]);
            }
            out[written++] = SilkSat16(SilkRshiftRound(y, 6));
        }
        s->carryQ16 = grid.Finish(s, p - limit);
        std::memmove(buf, buf + count, 12 * sizeof(int32_t));
    }
    std::memcpy(s->fir, buf, 12 * sizeof(int32_t));
    return written;
}

// Both outputs come from the same input through two all-passes with different delays, computed in
// Q10.
void SilkResampler_Up2(int32_t* s, int16_t* out, const int16_t* in, int32_t len) {
    for (int32_t k = 0; k < len; ++k) {
        const int32_t v = SilkShlW(in[k], 10);
        out[2 * k] = SilkSat16(SilkRshiftRound(AllPass(&s[0], v, 8102), 10));
        out[2 * k + 1] = SilkSat16(SilkRshiftRound(AllPass(&s[1], v, 36783), 10));
    }
}

void SilkResampler_Up4(int32_t* s, int16_t* out, const int16_t* in, int32_t len) {
    for (int32_t k = 0; k < len; ++k) {
        const int32_t v = SilkShlW(in[k], 10);
        const int16_t even = SilkSat16(SilkRshiftRound(AllPass(&s[0], v, 8102), 10));
        const int16_t odd = SilkSat16(SilkRshiftRound(AllPass(&s[1], v, 36783), 10));
        out[4 * k] = even;
        out[4 * k + 1] = even;
        out[4 * k + 2] = odd;
        out[4 * k + 3] = odd;
    }
}

// Halves the rate by averaging two all-pass branches: the shift of 11 is 10 for the Q10 scale and
// 1 for the average. An odd last sample is not read, which is why DownFir holds it back.
void SilkResampler_Down2(int32_t* s, int16_t* out, const int16_t* in, int32_t len) {
    for (int32_t k = 0; k < len / 2; ++k) {
        const int32_t e0 = AllPass(&s[0], SilkShlW(in[2 * k], 10), 39809);
        const int32_t e1 = AllPass(&s[1], SilkShlW(in[2 * k + 1], 10), 9872);
        out[k] = SilkSat16(SilkRshiftRound(SilkAddW(e0, e1), 11));
    }
}

void SilkResampler_Down4(int32_t* s, int16_t* out, const int16_t* in, int32_t len) {
    for (int32_t k = 0; k < len / 4; ++k) {
        // Multiplying a pair's sum by 512 gives its mean in Q10: 100 and 100 become 102400, or 100
        // << 10.
        const int32_t e0 = AllPass(&s[0], (in[4 * k] + in[4 * k + 1]) * 512, 39809);
        const int32_t e1 = AllPass(&s[1], (in[4 * k + 2] + in[4 * k + 3]) * 512, 9872);
        out[k] = SilkSat16(SilkRshiftRound(SilkAddW(e0, e1), 11));
    }
}

// Each output passes two all-passes and then a second-order section that runs at the output rate.
// Instead of moving its states, the even and odd halves swap the roles of s[4] and s[5], so the
// even half must run first. The shift is 9, not 10, because 28508 then stands for a gain of about
// 0.87.
void SilkResampler_Up2HQ(int32_t* s, int16_t* out, const int16_t* in, int32_t len) {
    for (int32_t k = 0; k < len; ++k) {
        const int32_t v = SilkShlW(in[k], 10);
        int32_t o1 = AllPass(&s[0], v, 4280);
        int32_t o2 = AllPass(&s[1], o1, 33727);
        o2 = SilkAddW(SilkAddW(o2, SilkSmulwb(s[5], 13107)), SilkSmulwb(s[4], -3604));
        o1 = SilkAddW(o2, SilkSmulwb(s[4], 7864));
        s[5] = SilkSubW(o2, s[5]);
        out[2 * k] = SilkSat16(SilkAddW(SilkSmulwb(o1, 28508), 256) >> 9);

        o1 = AllPass(&s[2], v, 16295);
        o2 = AllPass(&s[3], o1, 54015);
        o2 = SilkAddW(SilkAddW(o2, SilkSmulwb(s[4], 13107)), SilkSmulwb(s[5], -3604));
        o1 = SilkAddW(o2, SilkSmulwb(s[5], 7864));
        s[4] = SilkSubW(o2, s[4]);
        out[2 * k + 1] = SilkSat16(SilkAddW(SilkSmulwb(o1, 28508), 256) >> 9);
    }
}

// The state is wiped first, so refused rates leave check at 0 and ProcessCount turns the state
// away.
int32_t SilkResampler_Init(SilkResamplerState* s, int32_t inRate, int32_t outRate) {
    std::memset(s, 0, sizeof(*s));
    if (inRate < 8000 || inRate > 192000 || outRate < 8000 || outRate > 192000) return -1;
    int32_t i = inRate, o = outRate;
    if (i > 96000) {
        s->preStages = 2;
        s->preStage = &SilkResampler_Down4;
    } else if (i > 48000) {
        s->preStages = 1;
        s->preStage = &SilkResampler_Down2;
    }
    if (o > 96000) {
        s->postStages = 2;
        s->postStage = &SilkResampler_Up4;
    } else if (o > 48000) {
        s->postStages = 1;
        s->postStage = &SilkResampler_Up2;
    }
    if (s->preStages + s->postStages > 0) {
        // Multiplying by 8192 and later by 8 keeps the product in 32 bits: 192000 * 8192 =
        // 1572864000. The loop then rounds the ratio up.
        int32_t ratio = ((o * 8192) / i) * 8;
        while (SilkSmulww(ratio, i) < o) ++ratio;
        s->outerRatioQ16 = ratio;
        s->outerBatch = i / 100;
        i >>= s->preStages;
        o >>= s->postStages;
    }
    s->batchSize = i / 100;
    // A rate without a whole number of samples per 10 ms gets batches of whole cycles where they
    // fit: 22050 to 24000 Hz has a cycle of 147, so a batch holds 3 * 147 = 441.
    if (i % 100 != 0) {
        const int32_t cycle = i / SilkFix_Gcd(i, o);
        s->batchSize = cycle <= kMaxBatch ? (kMaxBatch / cycle) * cycle : kMaxBatch;
    }
    int u = 0, d = 0;
    auto upsampling = [&]() {
        s->main = &SilkResampler_IirFir;
        s->doubling = 1;
        s->up2 = i <= 24000 ? &SilkResampler_Up2HQ : &SilkResampler_Up2;
        u = 1;
    };
    auto downFir = [&](const int16_t* coefs, int phases, int doubling) {
        s->main = &SilkResampler_DownFir;
        s->coefs = coefs;
        s->firPhases = phases;
        s->doubling = doubling;
        d = doubling;
    };
    auto arma = [&](const int16_t* coefs) {
        s->main = &SilkResampler_IirFir;
        s->coefs = coefs;
        s->doubling = 0;
    };
    // The ratios are compared by cross-multiplication, which stays exact in integers. Here i and o
    // are the rates between the outer stages, so 96000 to 96000 Hz is halved, copied and doubled.
    // A reduction without a table falls back to doubling and interpolating.
    if (o > i) {
        if (o == 2 * i) {
            s->main = &SilkResampler_Up2HQWrapper;
        } else {
            upsampling();
        }
    } else if (o < i) {
        if (4 * o == 3 * i) downFir(kSilkResamplerDown3_4, 3, 0);
        else if (3 * o == 2 * i) downFir(kSilkResamplerDown2_3, 2, 0);
        else if (2 * o == i) downFir(kSilkResamplerDown1_2, 1, 0);
        else if (8 * o == 3 * i) downFir(kSilkResamplerDown3_8, 3, 0);
        else if (3 * o == i) downFir(kSilkResamplerDown1_3, 1, 0);
        else if (4 * o == i) downFir(kSilkResamplerDown1_2, 1, 1);
        else if (6 * o == i) downFir(kSilkResamplerDown1_3, 1, 1);
        else if (441 * o == 80 * i) arma(kSilkResamplerArma80_441);
        else if (441 * o == 120 * i) arma(kSilkResamplerArma120_441);
        else if (441 * o == 160 * i) arma(kSilkResamplerArma160_441);
        else if (441 * o == 240 * i) arma(kSilkResamplerArma240_441);
        else if (441 * o == 320 * i) arma(kSilkResamplerArma320_441);
        else upsampling();
    } else {
        s->main = &SilkResampler_Copy;
    }
    // Input step per output in Q16, measured in work-buffer samples, hence the shifts by u and d.
    // It is rounded up, and CycleGrid removes the excess.
    int32_t inv = static_cast<int32_t>(((static_cast<int64_t>(i) << (14 + u - d)) / o) * 4);
    while (SilkSmulww(inv, o << d) < (i << u)) ++inv;
    s->invRatioQ16 = inv;
    if (s->main == &SilkResampler_IirFir || s->main == &SilkResampler_DownFir) {
        // For 44100 to 48000 Hz the work rate is 88200 and the gcd 600, so 147 work samples make
        // 80 outputs.
        const int32_t workRate = (i << u) >> d;
        s->cycle = workRate / SilkFix_Gcd(workRate, o);
    }
    s->check = kSilkResamplerCheck;
    return 0;
}

// Forgets the signal but keeps what Init chose. The carry and cycle offset must be reset together,
// since they describe the same position.
int32_t SilkResampler_Clear(SilkResamplerState* s) {
    std::memset(s->iir, 0, sizeof(s->iir));
    std::memset(s->fir, 0, sizeof(s->fir));
    std::memset(s->down2, 0, sizeof(s->down2));
    std::memset(s->preDown, 0, sizeof(s->preDown));
    std::memset(s->postUp, 0, sizeof(s->postUp));
    s->carryQ16 = 0;
    s->cycleOffset = 0;
    s->pendingSample = 0;
    s->hasPendingSample = 0;
    return 0;
}

// Without outer stages the main routine gets the whole input and makes its own batches. Otherwise
// the input is cut here, so that the reduced samples fit their buffer.
int32_t SilkResampler_ProcessCount(SilkResamplerState* s, int16_t* out, const int16_t* in, int32_t inLen,
                                   int32_t* written) {
    *written = 0;
    if (s->check != kSilkResamplerCheck || s->main == nullptr) return -1;
    if (inLen <= 0) return 0;
    if (s->preStages + s->postStages == 0) {
        *written = s->main(s, out, in, inLen);
        return 0;
    }
    int16_t reduced[kMaxBatch];
    int16_t middle[2 * kMaxBatch + 64];
    int32_t total = 0;
    while (inLen > 0) {
        const int32_t n = std::min(inLen, s->outerBatch);
        const int16_t* src = in;
        int32_t m = n;
        if (s->preStages > 0) {
            s->preStage(s->preDown, reduced, in, n);
            m = n >> s->preStages;
            src = reduced;
        }
        if (s->postStages > 0) {
            // The count can change from batch to batch with the carry, so the output offset
            // follows what main returned.
            const int32_t c = s->main(s, middle, src, m);
            s->postStage(s->postUp, out + total, middle, c);
            total += c << s->postStages;
        } else {
            total += s->main(s, out + total, src, m);
        }
        in += n;
        inLen -= n;
    }
    *written = total;
    return 0;
}

int32_t SilkResampler_Process(SilkResamplerState* s, int16_t* out, const int16_t* in, int32_t inLen) {
    int32_t written = 0;
    return SilkResampler_ProcessCount(s, out, in, inLen, &written);
}
