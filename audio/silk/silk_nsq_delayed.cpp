// The delayed-decision noise-shaping quantiser: keeps 2 or 4 candidate paths
// (trellis states) with their accumulated rate-distortion, decides each
// sample up to 32 samples later, and shapes the noise with a frequency-warped
// filter. Decided samples are written to the shared histories in the
// decoder's conventions, so the decoder reproduces them exactly.
#include <cstring>
#include <utility>

#include "audio/silk/silk_encoder.h"
#include "audio/silk/silk_fix.h"
#include "audio/silk/silk_nsq_internal.h"

namespace silk_nsq {

namespace {

// Added to the cost of a path that left the winner (saturating, so that a
// penalised path can never wrap round to the cheapest).
constexpr int32_t kPenalty = 0x7FFFFFF;

// What one candidate level would do to its path. Both candidates of a path are worked out from the
// same filter memories, and nothing here reaches the path until the winner and the replacement
// have been settled.
struct Choice {
    int32_t q;
    int32_t rd;
    int32_t xq;
    int32_t lfAr;
    int32_t shape;
    int32_t pred;
    int32_t lpc;
};

// Needs at least one path; on a tie the lower index wins.
int Lowest(const SilkDelayedDecisionState* st, int count) {
    int best = 0;
    for (int i = 1; i < count; ++i)
        if (st[i].rdQ10 < st[best].rdQ10) best = i;
    return best;
}

// Writes the decided sample n (absolute position) of state `from`.
void Emit(SilkNsqState* q, const SilkDelayedDecisionState& from, int n, int L, int32_t* ltpQ16, int8_t* pulses) {
    // The mask is a modulo because the ring length is a power of two: position 330 lands in slot
    // 10. The output uses the gain stored with the sample, since the sample may be written out
    // after the next subframe has changed the gain.
    const int r = n & (kSilkNsqRing - 1);
    pulses[n - L] = static_cast<int8_t>(from.qRing[r] >> 10);
    q->outputHistory[n] = SilkSat16(SilkRshiftRound(SilkSmulww(from.xqRing[r], from.gainRing[r]), 10));
    q->shapeBuf[n] = from.shapeRing[r];
    ltpQ16[n] = from.predRing[r];
}

}  // namespace

// Saves the destination's first `from` LPC entries, copies the whole struct, then puts them back.
// The index is clamped to the array, so 0 or less copies everything and a large value keeps the
// whole LPC state.
void SilkNsq_CopyDelayedState(SilkDelayedDecisionState* dst, const SilkDelayedDecisionState* src, int fromIndex) {
    constexpr int kLpc = static_cast<int>(sizeof dst->lpcState / sizeof dst->lpcState[0]);
    const int from = fromIndex < 0 ? 0 : (fromIndex > kLpc ? kLpc : fromIndex);
    int32_t older[kLpc];
    std::memcpy(older, dst->lpcState, sizeof(int32_t) * static_cast<size_t>(from));
    *dst = *src;
    std::memcpy(dst->lpcState, older, sizeof(int32_t) * static_cast<size_t>(from));
}

int32_t SilkNsq_ScaleDelayedStates(SilkNsqState* q, const SilkEncoderState* s, const SilkEncoderFrameControl* c,
                                   const NsqParams* p, SilkDelayedDecisionState* st, int S, int k, int lag,
                                   const int16_t* a, int32_t* ltpQ16, int32_t* xs, int D) {
    const int pos = s->frameLength + k * s->subframeLength;
    const bool voiced = c->signalType == 0;
    const int32_t adj = SilkNsq_ScaleStates(q, s, c, p, k, lag, a, ltpQ16, xs);
    if (adj != 65536) {
        for (int i = 0; i < S; ++i) {
            SilkDelayedDecisionState& d = st[i];
            d.lfAr = SilkSmulww(adj, d.lfAr);
            for (int j = 0; j < 32; ++j) d.lpcState[j] = SilkSmulww(adj, d.lpcState[j]);
            for (int j = 0; j < kSilkEncMaxOrder; ++j) d.arState[j] = SilkSmulww(adj, d.arState[j]);
            // Only the last D samples are still undecided; older ones already lie in the shared
            // histories, which SilkNsq_ScaleStates has just adjusted. xqRing is left alone because
            // each entry carries its own gain in gainRing. After re-whitening the LTP values need
            // no change, as no sample held in the rings will be written to ltpQ16 any more.
            for (int j = 0; j < D; ++j) {
                const int r = (pos - 1 - j) & (kSilkNsqRing - 1);
                d.shapeRing[r] = SilkSmulww(adj, d.shapeRing[r]);
                if (voiced && q->rewhiten == 0) d.predRing[r] = SilkSmulww(adj, d.predRing[r]);
            }
        }
    }
    return adj;
}

void SilkNsq_DelayedSubframe(SilkNsqState* q, const SilkEncoderState* s, const SilkEncoderFrameControl* c,
                             const NsqParams* p, SilkDelayedDecisionState* st, int S, int k, int lag, const int16_t* a,
                             int32_t* ltpQ16, const int32_t* xs, int D, int emitFrom, int8_t* pulses) {
    const int L = s->frameLength;
    const int N = s->subframeLength;
    const int order = s->lpcOrder;
    const int shOrder = s->shapingOrder;
    const bool voiced = c->signalType == 0;
    const int32_t offset = p->offsetQ10;
    const int32_t lambda = p->lambdaQ10;
    const int32_t warp = s->warpingQ16;
    const int pos = L + k * N;
    const int32_t gain = p->gainQ16[k];
    const int32_t fir = silk_nsq::HarmonicFir(p->harmQ14[k]);
    const int32_t lf = p->lfQ14[k];
    const int32_t tilt = p->tiltQ14[k];
    const int16_t* ar = p->arQ13[k];
    const int16_t* taps = p->bQ14[k];
    for (int i = 0; i < N; ++i) {
        const int n = pos + i;
        // Long-term prediction and harmonic shaping read the shared histories, so they are the
        // same for every path and are computed once. This holds only because D is at most lag - 3:
        // the newest value read, n - lag + 2, has then already been written out.
        const int32_t ltp = voiced ? silk_nsq::LtpPrediction(ltpQ16, n, lag, taps) : 0;
        const int32_t fh = silk_nsq::HarmonicShaping(q->shapeBuf, n, lag, fir);
        const int32_t ltpMinusFh = SilkSubW(ltp, fh) >> 4;
        Choice first[kSilkEncMaxDelayedStates], second[kSilkEncMaxDelayedStates];
        for (int si = 0; si < S; ++si) {
            SilkDelayedDecisionState& d = st[si];
            d.seed = SilkRand(d.seed);
            int32_t pred = 0;
            for (int j = 0; j < order; ++j) pred = SilkSmlawb(pred, d.lpcState[32 + i - 1 - j], a[j]);
            // Warped shaping.
            int32_t t2 = SilkAddW(d.lpcState[32 + i - 1], SilkSmulwb(d.arState[0], warp));
            // A chain of first-order all-pass sections, two per turn, with t1 and t2 carrying the
            // section outputs so that each old state is read before it is overwritten. With warp 0
            // it becomes the plain delay line of SilkNsq_Subframe: t2 is the newest sample and t1
            // the old arState[0]. The pairwise steps need an even shaping order.
            int32_t t1 = SilkAddW(d.arState[0], SilkSmulwb(SilkSubW(d.arState[1], t2), warp));
            d.arState[0] = t2;
            int32_t fs = SilkSmulwb(t2, ar[0]);
            for (int j = 2; j < shOrder; j += 2) {
                t2 = SilkAddW(d.arState[j - 1], SilkSmulwb(SilkSubW(d.arState[j], t1), warp));
                d.arState[j - 1] = t1;
                fs = SilkSmlawb(fs, t1, ar[j - 1]);
                t1 = SilkAddW(d.arState[j], SilkSmulwb(SilkSubW(d.arState[j + 1], t2), warp));
                d.arState[j] = t2;
                fs = SilkSmlawb(fs, t2, ar[j]);
            }
            d.arState[shOrder - 1] = t1;
            fs = SilkSmlawb(fs, t1, ar[shOrder - 1]);
            fs = SilkAddW(fs >> 1, SilkSmulwb(d.lfAr, tilt));
            // The previous sample is normally undecided and differs between paths, so it comes
            // from the path's own ring and not from shapeBuf.
            const int32_t prevShape = d.shapeRing[(n - 1) & (kSilkNsqRing - 1)];
            const int32_t fl = SilkAddW(SilkShlW(SilkSmulwb(prevShape, lf), 2), Smulwt(d.lfAr, lf));
            int32_t r = SilkAddW(SilkSubW(SilkSubW(xs[i], pred), ltpMinusFh), SilkAddW(fs, fl));
            if (d.seed < 0) r = SilkSubW(0, r);
            r = SilkLimit(SilkSubW(r, offset), -65536, 65536);

            int32_t q1, q2, rd1, rd2;
            // Each branch takes two neighbouring levels and costs them as squared error plus
            // lambda times the magnitude of level plus offset, in Q10; rd2 is derived from rd1 by
            // expanding the square. With r 1,300, lambda 1,024 and offset 100, q1 is 1,024 at cost
            // 1,198, and q2 is 0 at 1,198 + 552 - 1,024 + 1,024 = 1,750.
            if (r < -1536) {
                q1 = (r + 512) & ~1023;
                rd1 = static_cast<int32_t>(
                    (static_cast<int64_t>(r - q1) * (r - q1) - static_cast<int64_t>(q1 + offset) * lambda) >> 10);
                q2 = q1 + 1024;
                rd2 = rd1 - 2 * (r - q1) - lambda + 1024;
            } else if (r <= 512) {
                q1 = 0;
                rd1 = (Smulbb(lambda, offset) + r * r) >> 10;
                q2 = -1024;
                rd2 = rd1 + 2 * r + 1024 + lambda - (Smulbb(lambda, offset) >> 9);
            } else {
                q1 = (r + 512) & ~1023;
                rd1 = static_cast<int32_t>(
                    (static_cast<int64_t>(r - q1) * (r - q1) + static_cast<int64_t>(q1 + offset) * lambda) >> 10);
                q2 = q1 - 1024;
                rd2 = rd1 + 2 * (r - q1) - lambda + 1024;
            }
            // Puts the cheaper level first, so `first` holds each path's best continuation and a
            // second choice never costs less than the first of its own path.
            if (rd2 < rd1) {
                std::swap(q1, q2);
                std::swap(rd1, rd2);
            }
            Choice* out[2] = {&first[si], &second[si]};
            const int32_t qs[2] = {q1, q2};
            const int32_t rds[2] = {rd1, rd2};
            for (int o = 0; o < 2; ++o) {
                Choice& ch = *out[o];
                int32_t e = SilkAddW(qs[o], offset);
                if (d.seed < 0) e = SilkSubW(0, e);
                const int32_t excitation = SilkAddW(e, SilkRshiftRound(ltp, 4));
                const int32_t y = SilkAddW(excitation, pred);
                ch.q = qs[o];
                ch.rd = SilkAddSat32(d.rdQ10, rds[o]);
                ch.xq = y;
                ch.lfAr = SilkShlW(SilkSubW(y, fs), 2);
                ch.shape = SilkSubW(SilkSubW(y, fs), fl);
                ch.pred = SilkShlW(excitation, 6);
                ch.lpc = SilkShlW(y, 4);
            }
        }
        // Winner and the penalty for paths that left it D samples back.
        int winner = 0;
        for (int si = 1; si < S; ++si)
            if (first[si].rd < first[winner].rd) winner = si;
        // Seeds absorb every pulse, so a different seed D samples back marks a path with another
        // past than the one about to be written out. With D 32 this slot is also the current
        // sample's, so it must be read, and emitted, before the rings are updated below. Slots
        // from before the frame are all zero and penalise no path.
        const int back = (n - D) & (kSilkNsqRing - 1);
        const int32_t winnerSeed = st[winner].seedRing[back];
        for (int si = 0; si < S; ++si) {
            if (st[si].seedRing[back] != winnerSeed) {
                first[si].rd = SilkAddSat32(first[si].rd, kPenalty);
                second[si].rd = SilkAddSat32(second[si].rd, kPenalty);
            }
        }
        // The worst path gives way to the best second choice.
        int worst = 0, bestSecond = 0;
        for (int si = 1; si < S; ++si) {
            if (first[si].rd > first[worst].rd) worst = si;
            if (second[si].rd < second[bestSecond].rd) bestSecond = si;
        }
        // Both paths then share one past and differ in the current sample. The comparison cannot
        // pick a path to replace itself, as its second choice is never cheaper than its first.
        if (S > 1 && second[bestSecond].rd < first[worst].rd) {
            // The LPC entries before this sample's position are never read again.
            SilkNsq_CopyDelayedState(&st[worst], &st[bestSecond], i);
            first[worst] = second[bestSecond];
        }
        // Positions before emitFrom belong to the previous frame or were already written by the
        // flush ahead of re-whitening.
        if (n - D >= emitFrom) Emit(q, st[winner], n - D, L, ltpQ16, pulses);
        const int cur = n & (kSilkNsqRing - 1);
        for (int si = 0; si < S; ++si) {
            SilkDelayedDecisionState& d = st[si];
            const Choice& ch = first[si];
            // The seed is stored after the pulse has been added, so the ring entry reflects the
            // decision made at this sample.
            d.seed = SilkAddW(d.seed, ch.q >> 10);
            d.seedRing[cur] = d.seed;
            d.qRing[cur] = ch.q;
            d.xqRing[cur] = ch.xq;
            d.predRing[cur] = ch.pred;
            d.shapeRing[cur] = ch.shape;
            d.gainRing[cur] = gain;
            d.lpcState[32 + i] = ch.lpc;
            d.lfAr = ch.lfAr;
            d.rdQ10 = ch.rd;
        }
    }
    for (int si = 0; si < S; ++si) std::memmove(st[si].lpcState, st[si].lpcState + N, sizeof(int32_t) * 32);
}

void SilkNsq_RunDelayedDecision(SilkNsqState* q, const SilkEncoderState* s, SilkEncoderFrameControl* c,
                                const NsqParams* p, int8_t* pulses) {
    const int L = s->frameLength;
    const int N = s->subframeLength;
    const int S = SilkLimit(s->nStatesDelayedDecision, 1, kSilkEncMaxDelayedStates);
    const bool voiced = c->signalType == 0;
    const bool interpolated = c->nlsfInterpQ2 < 4;

    SilkDelayedDecisionState st[kSilkEncMaxDelayedStates];
    std::memset(st, 0, sizeof(st));
    for (int i = 0; i < S; ++i) {
        // Gives up to four paths different starting seeds: with ditherSeed 3 they begin at 3, 0, 1
        // and 2. seedInit keeps the start value, because seed itself changes with each sample.
        st[i].seed = st[i].seedInit = (i + c->ditherSeed) & 3;
        st[i].lfAr = q->lfArState;
        // The first sample reads its predecessor's shaping value from the ring, so the last one of
        // the previous frame is placed there.
        st[i].shapeRing[(L - 1) & (kSilkNsqRing - 1)] = q->shapeBuf[L - 1];
        std::memcpy(st[i].lpcState, q->lpcState, sizeof(int32_t) * 32);
        std::memcpy(st[i].arState, q->arState, sizeof(q->arState));
    }
    // The delay may exceed neither the ring nor a subframe, and must stay 3 below the shortest lag
    // in use so that the filters read decided samples only. With a lag of 20 the limit is 17:
    // sample n reads up to n - 18, which was written out one sample earlier.
    int D = SilkMin(kSilkNsqRing, N);
    if (voiced) {
        for (int k = 0; k < 4; ++k) D = SilkMin(D, c->pitchLag[k] - 3);
    } else if (q->lagPrev > 0) {
        D = SilkMin(D, q->lagPrev - 3);
    }
    D = SilkMax(D, 1);

    int32_t ltpQ16[2 * kSilkEncMaxFrame + 2] = {};
    q->ltpIndex = L;
    q->shapeIndex = L;
    int epochStart = L;
    for (int k = 0; k < 4; ++k) {
        const int16_t* a = silk_nsq::SubframeLpcQ12(p, c, k);
        const int lag = voiced ? c->pitchLag[k] : q->lagPrev;
        const int pos = L + k * N;
        if (k == 2 && voiced && interpolated) {
            // Re-whitening reads the output history up to now: decide everything first.
            const int best = Lowest(st, S);
            // The samples flushed next come from the best path, so the others, whose pasts may
            // differ, are made too costly to win.
            for (int i = 0; i < S; ++i)
                if (i != best) st[i].rdQ10 = SilkAddSat32(st[i].rdQ10, kPenalty);
            // Everything before pos - D was written during the previous subframe, so just the last
            // D samples remain.
            for (int n = SilkMax(pos - D, epochStart); n < pos; ++n) Emit(q, st[best], n, L, ltpQ16, pulses);
            // Stops the next subframe from emitting the flushed samples again, which would
            // overwrite the re-whitened LTP history.
            epochStart = pos;
        }
        int32_t xs[kSilkEncMaxSubframe];
        SilkNsq_ScaleDelayedStates(q, s, c, p, st, S, k, lag, a, ltpQ16, xs, D);
        SilkNsq_DelayedSubframe(q, s, c, p, st, S, k, lag, a, ltpQ16, xs, D, epochStart, pulses);
    }
    const int best = Lowest(st, S);
    // The pulses decode correctly only from the seed their path began with, so the frame's seed
    // becomes the winner's.
    c->ditherSeed = st[best].seedInit;
    for (int n = SilkMax(2 * L - D, epochStart); n < 2 * L; ++n) Emit(q, st[best], n, L, ltpQ16, pulses);
    // The winner's filter memories become the starting point of the next frame; the copies in q
    // were not advanced sample by sample.
    std::memcpy(q->lpcState, st[best].lpcState, sizeof(int32_t) * 32);
    std::memcpy(q->arState, st[best].arState, sizeof(q->arState));
    q->lfArState = st[best].lfAr;
    q->lagPrev = c->pitchLag[3];
    std::memmove(q->outputHistory, q->outputHistory + L, sizeof(int16_t) * static_cast<size_t>(L));
    std::memmove(q->shapeBuf, q->shapeBuf + L, sizeof(int32_t) * static_cast<size_t>(L));
}

}  // namespace silk_nsq
