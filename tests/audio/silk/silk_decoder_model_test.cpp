// Frame reconstruction, concealment, frame glue, comfort noise and the
// output high-pass against a Python model written from their formulas alone.
// The model is handed each good frame's parsed parameters (taken from a copy
// of the decoder state just before the frame) and keeps its own synthesis,
// concealment and comfort-noise states; every frame at the internal rate must
// match sample for sample, through rate switches and loss runs.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "audio/silk/silk_codec.h"
#include "audio/silk/silk_decoder.h"
#include "audio/silk/silk_tables.h"
#include "silk_encoder_support.h"
#include "silk_packet_support.h"
#include "tests/support/python.h"

namespace {

const char kModel[] = R"PY(
import sys

def s32(x):
    x &= 0xFFFFFFFF
    return x - (1 << 32) if x & 0x80000000 else x

def s16(x):
    x &= 0xFFFF
    return x - 65536 if x & 0x8000 else x

def wb(a, b):
    return s32((s32(a) * s16(b)) >> 16)

def ww(a, b):
    return s32(wb(a, b) + s32(a) * ((((b >> 15) + 1) >> 1)))

def hp(a, b):
    return s32((s32(a) * s32(b)) >> 32)

def rs(x, n):
    return ((x >> (n - 1)) + 1) >> 1

def sat16(x):
    return max(-32768, min(32767, x))

def sat32(x):
    return max(-(1 << 31), min((1 << 31) - 1, x))

def clz32(x):
    x &= 0xFFFFFFFF
    return 32 - x.bit_length()

def shift_result(r, s):
    if s <= 0:
        return sat32(r << min(-s, 31))
    if s < 32:
        return r >> s
    return 0

def inverse32(b, q):
    h = clz32(abs(b)) - 1
    n = s32(b << h)
    inv = 0x1FFFFFFF // (n >> 16)
    r = s32(inv << 16)
    err = s32(-wb(n, inv) << 3)
    r = s32(r + ww(err, inv))
    return shift_result(r, 61 - h - q)

def div32(a, b, q):
    ha = clz32(abs(a)) - 1
    hb = clz32(abs(b)) - 1
    an = s32(a << ha)
    bn = s32(b << hb)
    inv = 0x1FFFFFFF // (bn >> 16)
    r = wb(an, inv)
    an = s32(an - s32(hp(bn, r) << 3))
    r = s32(r + wb(an, inv))
    return shift_result(r, 29 + ha - hb - q)

def sqrt_approx(x):
    if x <= 0:
        return 0
    lz = clz32(x)
    n = (24 - lz) % 32
    u = x & 0xFFFFFFFF
    frac = ((u >> n) | (u << (32 - n))) & 0x7F if n else u & 0x7F
    y = 46214 if lz % 2 == 0 else 32768
    y >>= lz // 2
    return y + ((y * 213 * frac) >> 16)

def sum_sqr_shift(x):
    # Pairs from the first sample (the buffers are 4-byte aligned).
    nrg, sh = 0, 0
    i = 0
    while i + 1 < len(x):
        pair = x[i] * x[i] + x[i + 1] * x[i + 1]
        nrg = s32(nrg + (pair >> sh))
        if nrg < 0:
            nrg = (nrg & 0xFFFFFFFF) >> 2
            sh += 2
        i += 2
    if i == len(x) - 1:
        nrg = s32(nrg + ((x[i] * x[i]) >> sh))
    if (nrg & 0xFFFFFFFF) & 0xC0000000:
        nrg = (nrg & 0xFFFFFFFF) >> 2
        sh += 2
    return nrg, sh

def bw_expand(a, c):
    a = list(a)
    g = c
    for i in range(len(a) - 1):
        a[i] = s16(rs(s32(g * a[i]), 16))
        g = s32(g + rs(s32(g * (c - 65536)), 16))
    a[-1] = s16(rs(s32(g * a[-1]), 16))
    return a

def bw_expand32(a, c):
    g = c
    for i in range(len(a) - 1):
        a[i] = ww(a[i], g)
        g = ww(c, g)
    a[-1] = ww(a[-1], g)

def inv_pred_gain(aq12):
    # Returns (unstable, inverse prediction gain in Q30).
    a = [s32(v << 4) for v in aq12]
    inv = 1 << 30
    for k in range(len(a) - 1, 0, -1):
        if abs(a[k]) > 65520:
            return 1, 0
        r = s32(-s32(a[k] << 15))
        m1 = s32(0x3FFFFFFF - hp(r, r))
        m2 = inverse32(m1, 46)
        inv = s32(hp(inv, m1) << 2)
        h = clz32(m2) - 1
        m2 = s32(m2 << h)
        nxt = []
        for n in range(k):
            t = s32(a[n] - s32(hp(a[k - n - 1], r) << 1))
            v = hp(t, m2)
            nxt.append(s32(v << (16 - h)) if 16 - h >= 0 else v >> (h - 16))
        a = nxt
    if abs(a[0]) > 65520:
        return 1, 0
    r0 = s32(-s32(a[0] << 15))
    return 0, s32(hp(inv, s32(0x3FFFFFFF - hp(r0, r0))) << 2)

def nlsf_to_lpc(nlsf, d, cos):
    c = []
    for n in nlsf:
        i, f = n >> 8, n & 255
        c.append(cos[i] * 256 + f * (cos[i + 1] - cos[i]))
    def poly(cs):
        out = [0] * (d // 2 + 1)
        out[0] = 1 << 20
        out[1] = -cs[0]
        for k in range(1, d // 2):
            x = cs[2 * k]
            out[k + 1] = s32(2 * out[k - 1] - rs(x * out[k], 20))
            for n in range(k, 1, -1):
                out[n] = s32(out[n] + out[n - 2] - rs(x * out[n - 1], 20))
            out[1] = s32(out[1] - x)
        return out
    P = poly(c)
    Q = poly(c[1:])
    a = [0] * d
    for k in range(d // 2):
        sp = s32(P[k + 1] + P[k])
        dq = s32(Q[k + 1] - Q[k])
        a[k] = -rs(s32(sp + dq), 9)
        a[d - k - 1] = rs(s32(dq - sp), 9)
    done = False
    for _ in range(10):
        big = max(range(d), key=lambda k: (abs(a[k]), -k))
        m = abs(a[big])
        if m <= 32767:
            done = True
            break
        m = min(m, 98369)
        bw_expand32(a, 65470 - (16367 * (m - 32767)) // ((m * (big + 1)) >> 2))
    if not done:
        a = [sat16(v) for v in a]
    return [s16(v) for v in a]

def nlsf_to_lpc_stable(nlsf, d, cos):
    a = nlsf_to_lpc(nlsf, d, cos)
    for i in range(20):
        if inv_pred_gain(a)[0] == 0:
            return a
        a = bw_expand(a, 65536 - (i + 10) * i)
    return [0] * d

def lpc_analysis(x, b, order):
    s = [0] * order
    out = []
    for v in x:
        out.append(sat16(rs(s32(v * 4096 - s[0]), 12)))
        for j in range(order - 1):
            s[j] = s32(s[j + 1] + v * b[j])
        s[order - 1] = s32(v * b[order - 1])
    return out

def rand(seed):
    return s32(907633515 + seed * 196314165)

HP_DEN = {8: (-15885, 7710), 12: (-16043, 7859), 16: (-16127, 7940), 24: (-16220, 8030)}
OFFSETS = [[32, 100], [100, 256]]

class Decoder:
    def __init__(self, cos):
        self.cos = cos
        self.rate = 0
        self.ltp = [0] * 962
        self.st = [0] * 16
        self.exc = [0] * 480
        self.hist = [0] * 960
        self.hp = [0, 0]
        self.prev_inv = 65536
        self.loss = 0
        self.prev_type = 0
        self.set_rate(24)
        # concealment
        self.plc_lag = self.L >> 1
        self.plc_taps = [0] * 5
        self.plc_lpc = [0] * 16
        self.plc_lost = 0
        self.plc_seed = 0
        self.plc_scale = 0
        self.conc_e = 0
        self.conc_sh = 0
        self.plc_ltp_scale = 0
        self.plc_gains = [0] * 4
        self.plc_rate = 0
        # comfort noise
        self.cng_exc = [0] * 480
        self.cng_synth = [0] * 16
        self.cng_rate = 0
        self.cng_reset()

    def set_rate(self, rate):
        if rate == self.rate:
            return
        self.rate = rate
        self.L, self.N = 20 * rate, 5 * rate
        self.order = 10 if rate == 8 else 16
        self.st = [0] * 16
        self.hist[:480] = [0] * 480
        self.prev_lag = 100
        self.prev_type = 0

    def cng_reset(self):
        step = 32767 // (self.order + 1)
        self.cng_nlsf = [(i + 1) * step for i in range(self.order)]
        self.cng_gain = 0
        self.cng_seed = 3176576

    def plc_check_rate(self):
        if self.plc_rate != self.rate:
            self.plc_lag = self.L >> 1
            self.plc_rate = self.rate

    def synthesis(self, res, a, g, base):
        order = self.order
        for i, r in enumerate(res):
            v = r
            for j in range(order):
                v = s32(v + wb(self.st[-1 - j], a[j]))
            self.st.append(s32(v << 4))
            self.hist[base + i] = sat16(rs(ww(v, g), 10))
        self.st = self.st[-16:]

    def core(self, f):
        L, N, order = self.L, self.N, self.order
        o = OFFSETS[f['type']][f['off']]
        seed = f['seed']
        for i in range(L):
            seed = rand(seed)
            e = s32(f['pulses'][i] * 1024 + o)
            if seed < 0:
                e = s32(-e)
            seed = s32(seed + f['pulses'][i])
            self.exc[i] = e
        interp = f['interp'] < 4
        for k in range(4):
            a = f['coefs'][k >> 1]
            taps = f['taps'][k]
            g = f['gains'][k]
            inv = min(inverse32(max(g, 1), 32), 32767)
            adj = 65536 if inv == self.prev_inv else div32(inv, self.prev_inv, 16)
            voiced = f['type'] == 0
            lag = f['lags'][k]
            if self.loss != 0 and self.prev_type == 0 and f['type'] == 1 and k < 2:
                voiced, taps, lag = True, [0, 0, 4096, 0, 0], self.prev_lag
                f['lags'][k] = lag
            pos = L + k * N
            if voiced:
                if k == 0 or (k == 2 and interp):
                    start = L - lag - order - 2
                    seg = self.hist[start + k * N:start + k * N + L - start]
                    wh = lpc_analysis(seg, a, order)
                    scale = s32(inv << 16)
                    if k == 0:
                        scale = s32(wb(scale, f['ltp_scale']) << 2)
                    for i in range(lag + 2):
                        self.ltp[pos - i - 1] = wb(scale, wh[L - start - i - 1])
                elif adj != 65536:
                    for i in range(lag + 2):
                        self.ltp[pos - i - 1] = ww(adj, self.ltp[pos - i - 1])
            self.st = [ww(adj, v) for v in self.st]
            self.prev_inv = inv
            res = []
            for i in range(N):
                e = self.exc[k * N + i]
                if voiced:
                    n = pos + i
                    p = 0
                    for j in range(5):
                        p = s32(p + wb(self.ltp[n - lag + 2 - j], taps[j]))
                    e = s32(e + rs(p, 4))
                    self.ltp[n] = s32(e << 6)
                res.append(e)
            self.synthesis(res, a, g, L + k * N)
        return self.hist[L:2 * L]

    def plc_update(self, f):
        N = self.N
        self.prev_type = f['type']
        if f['type'] == 0:
            G = 0
            j = 0
            while j < 4 and j * N < f['lags'][3]:
                total = sum(f['taps'][3 - j])
                if total > G:
                    G = total
                    self.plc_lag = s32(f['lags'][3 - j] << 8)
                j += 1
            tap = G
            if G < 11469:
                tap = s32(G * ((11469 * 1024) // max(G, 1))) >> 10
            elif G > 15565:
                tap = s32(G * ((15565 * 16384) // G)) >> 14
            self.plc_taps = [0, 0, tap, 0, 0]
        else:
            self.plc_lag = 18 * self.rate * 256
            self.plc_taps = [0] * 5
        self.plc_lpc = list(f['coefs'][1][:self.order])
        self.plc_ltp_scale = f['ltp_scale']
        self.plc_gains = list(f['gains'])

    def conceal(self):
        L, N, order = self.L, self.N, self.order
        n = self.loss
        self.ltp[:L] = self.ltp[L:2 * L]
        self.plc_lpc = bw_expand(self.plc_lpc, 64880)
        scaled = []
        for k in (2, 3):
            for i in range(N):
                scaled.append(s16(ww(self.exc[k * N + i], self.plc_gains[k]) >> 10))
        e2, sh2 = sum_sqr_shift(scaled[:N])
        e3, sh3 = sum_sqr_shift(scaled[N:])
        src = max(0, 3 * N - 128) if (e2 >> sh3) < (e3 >> sh2) else max(0, L - 128)
        h = [32440, 31130][min(n, 1)]
        r = ([31130, 26214] if self.prev_type == 0 else [32440, 29491])[min(n, 1)]
        s = self.plc_scale
        taps = list(self.plc_taps)
        if n == 0:
            s = 16384
            if self.prev_type == 0:
                s = max(16384 - sum(taps), 3277)
                s = (s * self.plc_ltp_scale) >> 14
            else:
                g = inv_pred_gain(self.plc_lpc)[1]
                dd = s32(min(max(g, 1 << 22), 1 << 27) << 3)
                r = wb(dd, r) >> 14
        lag = rs(self.plc_lag, 8)
        seed = self.plc_seed
        res = []
        for k in range(4):
            for i in range(N):
                pos = L + k * N + i
                seed = rand(seed)
                idx = (seed >> 25) & 127
                p = 0
                for j in range(5):
                    p = s32(p + wb(self.ltp[pos - lag + 2 - j], taps[j]))
                e = s32(s32(wb(self.exc[src + idx], s) << 2) + rs(p, 4))
                self.ltp[pos] = s32(e << 6)
                res.append(e)
            taps = [(h * t) >> 15 for t in taps]
            s = (s * r) >> 15
            self.plc_lag = min(s32(self.plc_lag + wb(self.plc_lag, 655)), 18 * self.rate * 256)
            lag = rs(self.plc_lag, 8)
        out = []
        for k in range(4):
            self.synthesis(res[k * N:(k + 1) * N], self.plc_lpc, self.plc_gains[3], L + k * N)
            out += self.hist[L + k * N:L + (k + 1) * N]
        self.plc_seed = seed
        self.plc_scale = s16(s)
        self.plc_taps = [s16(t) for t in taps]
        return out, [lag] * 4

    def glue(self, x):
        if self.loss != 0:
            self.conc_e, self.conc_sh = sum_sqr_shift(x)
            self.plc_lost = 1
            return x
        if self.plc_lost:
            e, sh = sum_sqr_shift(x)
            c = self.conc_e
            if sh > self.conc_sh:
                c >>= sh - self.conc_sh
            elif sh < self.conc_sh:
                e >>= self.conc_sh - sh
            if e > c:
                z = clz32(c) - 1
                c = s32(c << z)
                e >>= max(24 - z, 0)
                q = c // max(e, 1)
                g = sqrt_approx(q)
                slope = int((4096 - g) / len(x))
                y = []
                for v in x:
                    y.append(sat16((g * v) >> 12))
                    g = min(g + slope, 4096)
                x = y
            self.plc_lost = 0
        return x

    def cng(self, x, f):
        order, N = self.order, self.N
        if self.cng_rate != self.rate:
            self.cng_reset()
            self.cng_rate = self.rate
        if self.loss == 0:
            if f['vad'] == 0:
                for i in range(order):
                    self.cng_nlsf[i] = s32(self.cng_nlsf[i] + wb(s32(f['nlsf'][i] - self.cng_nlsf[i]), 16348))
                best, top = 0, 0
                for k in range(4):
                    if f['gains'][k] > top:
                        best, top = k, f['gains'][k]
                self.cng_exc[N:4 * N] = self.cng_exc[0:3 * N]
                self.cng_exc[0:N] = self.exc[best * N:(best + 1) * N]
                for k in range(4):
                    self.cng_gain = s32(self.cng_gain + wb(s32(f['gains'][k] - self.cng_gain), 4634))
            self.cng_synth = [0] * 16
            return x
        mask = 255
        while mask > len(x):
            mask >>= 1
        noise = []
        seed = self.cng_seed
        for _ in x:
            seed = rand(seed)
            noise.append(sat16(rs(ww(self.cng_exc[(seed >> 24) & mask], self.cng_gain), 10)))
        self.cng_seed = seed
        a = nlsf_to_lpc_stable(self.cng_nlsf, order, self.cos)
        st = self.cng_synth[:order]
        y = []
        for v, xv in zip(noise, x):
            p = 0
            for j in range(order):
                p = s32(p + wb(st[order - 1 - j], a[j]))
            acc = sat32(p + wb(1 << 26, v))
            st = st[1:] + [sat32(acc << 4)]
            y.append(sat16(xv + sat16(rs(acc, 10))))
        self.cng_synth[:order] = st
        return y

    def highpass(self, x):
        b0, b1, b2 = 8000, -16000, 8000
        a0, a1 = HP_DEN[self.rate]
        s0, s1 = self.hp
        y = []
        for v in x:
            acc = s32(s0 + v * b0)
            s0 = s32(s1 + v * b1 + s32(wb(acc, -a0) << 3))
            s1 = s32(s32(wb(acc, -a1) << 3) + v * b2)
            y.append(sat16(rs(acc, 13) + 1))
        self.hp = [s0, s1]
        return y

    def frame(self, f):
        if f is None:
            self.plc_check_rate()
            out, lags = self.conceal()
            self.loss += 1
            f = {'lags': lags}
        else:
            self.set_rate(f['rate'])
            out = self.core(f)
            self.plc_check_rate()
            self.plc_update(f)
            self.loss = 0
            self.prev_type = f['type']
        self.hist[:self.L] = out
        x = self.glue(list(out))
        x = self.cng(x, f)
        x = self.highpass(x)
        self.prev_lag = f['lags'][3]
        return x

lines = sys.stdin.read().split('\n')
dec = Decoder(list(map(int, lines[0].split())))
for line in lines[1:]:
    if not line.strip():
        continue
    v = list(map(int, line.split()))
    if v[0] == 0:
        out = dec.frame(None)
    else:
        rate, typ, off, seed, interp, ltp_scale, vad = v[1:8]
        at = 8
        def take(n):
            global at
            r = v[at:at + n]
            at += n
            return r
        f = {'rate': rate, 'type': typ, 'off': off, 'seed': seed, 'interp': interp, 'ltp_scale': ltp_scale,
             'vad': vad}
        f['lags'] = take(4)
        f['gains'] = take(4)
        f['taps'] = [take(5) for _ in range(4)]
        f['coefs'] = [take(16), take(16)]
        f['nlsf'] = take(16)
        f['pulses'] = take(20 * rate)
        out = dec.frame(f)
    print(' '.join(map(str, out)))
)PY";

using silk_test::RandomFrame;
using silk_test::WritePacket;

// One step of the scenario: a packet, or a lost 20 ms frame (empty).
struct Step {
    std::vector<uint8_t> packet;
};

std::vector<Step> Scenario() {
    std::mt19937 rng(2027);
    std::vector<Step> steps;
    auto packets = [&](int rate, int count, int signalType) {
        for (int i = 0; i < count; ++i) {
            std::vector<silk_test::TestFrame> frames;
            const int n = 1 + static_cast<int>(rng() % 3);
            for (int f = 0; f < n; ++f) {
                const int type = signalType >= 0 ? signalType : static_cast<int>(rng() % 2);
                frames.push_back(RandomFrame(rng, rate, type, 3, 0.15));
            }
            steps.push_back({WritePacket(frames, rate, 0)});
        }
    };
    auto lose = [&](int count) {
        for (int i = 0; i < count; ++i) steps.push_back({});
    };
    lose(1);  // the first frame after initialisation is lost
    // A vowel through the encoder: voiced frames with real pitch and taps.
    silk_test::Encoder encoder(16000, 16000, 20, 20000, 2);
    const auto vowel = silk_test::SyntheticSpeech(16000, 600, 7);
    for (int i = 0; i < 30; ++i) {
        std::vector<uint8_t> packet;
        EXPECT_EQ(encoder.Encode(vowel.data() + 320 * i, 320, &packet), 0);
        steps.push_back({packet});
        if (i == 9) lose(1);
        if (i == 19) lose(4);
    }
    packets(16, 1, 0);
    lose(2);
    packets(16, 3, 1);  // unvoiced right after a concealed voiced frame
    packets(16, 6, -1);
    lose(3);
    packets(8, 6, -1);  // a rate switch down, then losses at 8 kHz
    lose(2);
    packets(8, 3, 1);
    packets(24, 5, -1);
    lose(1);
    packets(12, 5, -1);
    lose(6);
    packets(12, 2, 0);
    return steps;
}

void AppendFrame(std::ostringstream& line, const SilkDecoderState& s, const SilkFrameParams& p, const int32_t* pulses) {
    line << 1 << ' ' << s.rateKhz << ' ' << p.signalType << ' ' << p.offsetType << ' ' << p.seed << ' '
         << p.nlsfInterpQ2 << ' ' << p.ltpScaleQ14 << ' ' << s.vadFlag;
    for (int32_t v : p.pitchLags) line << ' ' << v;
    for (int32_t v : p.gainsQ16) line << ' ' << v;
    for (const auto& taps : p.ltpTapsQ14) {
        for (int16_t v : taps) line << ' ' << v;
    }
    for (const auto& set : p.predCoefQ12) {
        for (int16_t v : set) line << ' ' << v;
    }
    for (int32_t v : s.prevNlsfQ15) line << ' ' << v;
    for (int i = 0; i < s.frameLength; ++i) line << ' ' << pulses[i];
}

TEST(SilkDecoderModel, FramesConcealmentGlueAndComfortNoiseMatchTheFormulaModel) {
    const auto steps = Scenario();
    std::ostringstream input;
    for (int32_t v : kSilkCosineQ12) input << v << ' ';
    input << '\n';
    auto state = std::make_unique<SilkDecoderState>();
    auto copy = std::make_unique<SilkDecoderState>();
    ASSERT_EQ(SilkCodec_InitDecoder(state.get()), 0);
    std::vector<std::vector<int16_t>> ours;
    int concealed = 0, voiced = 0, comfortNoise = 0, transitions = 0, goodAfterLoss = 0;
    for (const Step& step : steps) {
        const bool lost = step.packet.empty();
        const int32_t length = static_cast<int32_t>(step.packet.size());
        const bool lostBefore = state->plc.lastFrameLost != 0;
        do {
            std::ostringstream line;
            if (lost) {
                line << 0;
                ++concealed;
                if (state->cng.smoothGainQ16 > 0) ++comfortNoise;
            } else {
                // What the frame decoder is about to parse, from a copy of its state.
                *copy = *state;
                if (copy->moreFrames == 0) copy->framesDecoded = 0;
                if (copy->framesDecoded == 0) SilkRangeDecoder_Init(&copy->rc, step.packet.data(), length);
                SilkFrameParams p{};
                int32_t pulses[kSilkMaxFrameLength];
                SilkDecoder_DecodeParameters(copy.get(), &p, pulses, 1);
                ASSERT_EQ(copy->rc.error, 0);
                if (p.signalType == 0) ++voiced;
                if (state->lossCount != 0 && state->prevSignalType == 0 && p.signalType == 1) ++transitions;
                AppendFrame(line, *copy, p, pulses);
            }
            // The API rate follows the frame's internal rate: no resampling.
            SilkDecoderControl control{};
            control.apiSampleRate = (lost ? state->rateKhz : copy->rateKhz) * 1000;
            alignas(4) int16_t out[kSilkMaxFrameLength];
            int16_t count = 0;
            ASSERT_EQ(SilkCodec_Decode(state.get(), &control, lost ? 1 : 0, lost ? nullptr : step.packet.data(),
                                       length, out, &count),
                      0);
            ASSERT_EQ(count, state->frameLength);
            // A good frame after a loss: the glue compares its energy with the concealment's.
            if (!lost && lostBefore) ++goodAfterLoss;
            ours.emplace_back(out, out + count);
            input << line.str() << '\n';
        } while (!lost && state->moreFrames == 1);
    }
    ASSERT_GT(concealed, 10);
    ASSERT_GT(voiced, 20);
    ASSERT_GT(comfortNoise, 3);
    ASSERT_GT(transitions, 0);
    ASSERT_GT(goodAfterLoss, 3);

    test_support::run_options options;
    options.input = input.str();
    options.capture_err = true;
    const auto r = test_support::run_python(kModel, {}, options);
    ASSERT_EQ(r.status, 0) << r.err;
    std::istringstream lines(r.out);
    for (size_t k = 0; k < ours.size(); ++k) {
        std::string text;
        ASSERT_TRUE(static_cast<bool>(std::getline(lines, text))) << "frame " << k;
        std::istringstream values(text);
        std::vector<int16_t> model;
        int v = 0;
        while (values >> v) model.push_back(static_cast<int16_t>(v));
        ASSERT_EQ(model.size(), ours[k].size()) << "frame " << k;
        size_t first = model.size();
        for (size_t i = 0; i < model.size(); ++i) {
            if (model[i] != ours[k][i]) {
                first = i;
                break;
            }
        }
        ASSERT_EQ(first, model.size()) << "frame " << k << " differs from sample " << first << ": ours "
                                       << ours[k][first] << ", model " << model[first];
    }
}

}  // namespace
