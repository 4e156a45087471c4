// The resampler against a Python model written from its formulas alone: the
// all-pass sections of the 2x/4x kernels, the high-quality 2x upsampler, the
// ARMA pre-filter, the AR2 section, the 144-phase interpolator and the
// polyphase down-FIR, with their batches and outer stages. The rate pairs are
// the ones whose step lands on whole samples at every batch end (or whose
// batch is a whole cycle), so the model needs no carry between batches.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "audio/silk/silk_resampler.h"
#include "audio/silk/silk_tables.h"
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

def rs(x, n):
    return ((x >> (n - 1)) + 1) >> 1

def sat16(x):
    return max(-32768, min(32767, x))

def allpass(st, i, v, c):
    y = s32(v - st[i])
    x = wb(y, c) if c < 32768 else s32(y + wb(y, c - 65536))
    out = s32(st[i] + x)
    st[i] = s32(v + x)
    return out

def up2(st, xs):
    out = []
    for x in xs:
        v = x * 1024
        out.append(sat16(rs(allpass(st, 0, v, 8102), 10)))
        out.append(sat16(rs(allpass(st, 1, v, 36783), 10)))
    return out

def up4(st, xs):
    out = []
    for x in xs:
        v = x * 1024
        e = sat16(rs(allpass(st, 0, v, 8102), 10))
        o = sat16(rs(allpass(st, 1, v, 36783), 10))
        out += [e, e, o, o]
    return out

def down2(st, xs):
    out = []
    for k in range(len(xs) // 2):
        e0 = allpass(st, 0, xs[2 * k] * 1024, 39809)
        e1 = allpass(st, 1, xs[2 * k + 1] * 1024, 9872)
        out.append(sat16(rs(s32(e0 + e1), 11)))
    return out

def down4(st, xs):
    out = []
    for k in range(len(xs) // 4):
        e0 = allpass(st, 0, (xs[4 * k] + xs[4 * k + 1]) * 512, 39809)
        e1 = allpass(st, 1, (xs[4 * k + 2] + xs[4 * k + 3]) * 512, 9872)
        out.append(sat16(rs(s32(e0 + e1), 11)))
    return out

def up2hq(s, xs):
    out = []
    for x in xs:
        v = x * 1024
        o1 = allpass(s, 0, v, 4280)
        o2 = allpass(s, 1, o1, 33727)
        o2 = s32(o2 + wb(s[5], 13107) + wb(s[4], -3604))
        o1 = s32(o2 + wb(s[4], 7864))
        s[5] = s32(o2 - s[5])
        out.append(sat16((wb(o1, 28508) + 256) >> 9))
        o1 = allpass(s, 2, v, 16295)
        o2 = allpass(s, 3, o1, 54015)
        o2 = s32(o2 + wb(s[4], 13107) + wb(s[5], -3604))
        o1 = s32(o2 + wb(s[5], 7864))
        s[4] = s32(o2 - s[4])
        out.append(sat16((wb(o1, 28508) + 256) >> 9))
    return out

def arma(s, xs, a):
    out = []
    for x in xs:
        v = x * 256
        o1 = s32(v + s[0] * 4)
        o2 = s32(o1 + s[2] * 4)
        s[0] = s32(s[1] + wb(v, a[0]) + wb(o1, a[2]))
        s[2] = s32(s[3] + wb(o1, a[1]) + wb(o2, a[4]))
        s[1] = s32((v >> 2) + wb(o1, a[3]))
        s[3] = s32((o1 >> 2) + wb(o2, a[5]))
        out.append(sat16((128 + wb(o2, a[6])) >> 8))
    return out

DOWN = {
    (3, 4): (3, [-18249, -12532, -97, 284, -495, 309, 10268, 20317, -94, 156, -48, -720, 5984, 18278,
                 -45, -4, 237, -847, 2540, 14662]),
    (2, 3): (2, [-11891, -12486, 20, 211, -657, 688, 8423, 15911, -44, 197, -152, -653, 3855, 13015]),
    (1, 2): (1, [2415, -13101, 158, -295, -400, 1265, 4832, 7968]),
    (3, 8): (3, [13270, -13738, -294, -123, 747, 2043, 3339, 3995, -151, -311, 414, 1583, 2947, 3877,
                 -33, -389, 143, 1141, 2503, 3653]),
    (1, 3): (1, [16643, -14000, -331, 19, 581, 1421, 2290, 2845]),
}
ARMA = {
    80: [13248, -23849, 24126, -9486, 26806, -14286, 1065],
    120: [19311, -15569, 19489, -6950, 21441, -13559, 2370],
    160: [23492, -6457, 14358, -4856, 14654, -13008, 4456],
    240: [28721, 11254, 3189, -2546, -1495, -12618, 11562],
    320: [31454, 24746, -9706, -3386, -17911, -13243, 24797],
}

def gcd(a, b):
    while b > 0:
        a, b = b, a % b
    return a

class Resampler:
    def __init__(self, i, o, frac):
        self.frac = frac
        self.iir = [0] * 6
        self.fir = [0] * 12
        self.d2 = [0, 0]
        self.pre = [0, 0]
        self.post = [0, 0]
        self.npre = 2 if i > 96000 else (1 if i > 48000 else 0)
        self.npost = 2 if o > 96000 else (1 if o > 48000 else 0)
        self.outer_batch = None
        if self.npre + self.npost:
            self.outer_batch = i // 100
            i >>= self.npre
            o >>= self.npost
        self.batch = i // 100
        if i % 100:
            cycle = i // gcd(i, o)
            self.batch = (480 // cycle) * cycle if cycle <= 480 else 480
        u = d = 0
        self.kind = None
        self.doubling = 0
        if o > i:
            if o == 2 * i:
                self.kind = 'hq2'
            else:
                self.kind, self.doubling, u = 'iirfir', 1, 1
                self.hq = i <= 24000
        elif o < i:
            for (num, den), (phases, coefs) in [((3, 4), DOWN[(3, 4)]), ((2, 3), DOWN[(2, 3)]),
                                                ((1, 2), DOWN[(1, 2)]), ((3, 8), DOWN[(3, 8)]),
                                                ((1, 3), DOWN[(1, 3)])]:
                if den * o == num * i:
                    self.kind, self.phases, self.coefs = 'downfir', phases, coefs
                    break
            if self.kind is None and 4 * o == i:
                self.kind, self.phases, self.coefs, self.doubling, d = 'downfir', 1, DOWN[(1, 2)][1], 1, 1
            if self.kind is None and 6 * o == i:
                self.kind, self.phases, self.coefs, self.doubling, d = 'downfir', 1, DOWN[(1, 3)][1], 1, 1
            if self.kind is None:
                for m in (80, 120, 160, 240, 320):
                    if 441 * o == m * i:
                        self.kind, self.arma = 'iirfir', ARMA[m]
                        break
            if self.kind is None:
                self.kind, self.doubling, u = 'iirfir', 1, 1
                self.hq = i <= 24000
        else:
            self.kind = 'copy'
        inv = (((i << (14 + u - d)) // o) * 4)
        while ww(inv, o << d) < (i << u):
            inv += 1
        self.inv = inv

    def iirfir(self, xs):
        out = []
        buf = self.fir[:6]
        at = 0
        while at < len(xs):
            n = min(len(xs) - at, self.batch)
            chunk = xs[at:at + n]
            if self.doubling:
                work = up2hq(self.iir, chunk) if self.hq else up2(self.iir, chunk)
            else:
                work = arma(self.iir, chunk, self.arma)
            buf = buf[:6] + work
            limit = n << (16 + self.doubling)
            p = 0
            T = self.frac
            while p < limit:
                t = ((p & 0xFFFF) * 144) >> 16
                x = buf[p >> 16:(p >> 16) + 6]
                y = (x[0] * T[t][0] + x[1] * T[t][1] + x[2] * T[t][2] + x[3] * T[143 - t][2] +
                     x[4] * T[143 - t][1] + x[5] * T[143 - t][0])
                out.append(sat16(rs(y, 15)))
                p += self.inv
            buf = buf[len(buf) - 6:]
            at += n
        self.fir[:6] = buf
        return out

    def downfir(self, xs):
        out = []
        buf = self.fir[:12]
        c0, c1 = self.coefs[0], self.coefs[1]
        f = self.coefs[2:]
        at = 0
        while len(xs) - at > self.doubling:
            n = min(len(xs) - at, self.batch)
            chunk = xs[at:at + n]
            if self.doubling:
                chunk = down2(self.d2, chunk)
            work = []
            for x in chunk:
                y = s32(self.iir[0] + x * 256)
                work.append(y)
                z = s32(y * 4)
                self.iir[0] = s32(self.iir[1] + wb(z, c0))
                self.iir[1] = wb(z, c1)
            buf = buf[:12] + work
            count = len(chunk)
            p = 0
            while p < (count << 16):
                x = buf[p >> 16:(p >> 16) + 12]
                y = 0
                if self.phases == 1:
                    for j in range(6):
                        y = s32(y + wb(s32(x[j] + x[11 - j]), f[j]))
                else:
                    t = ((p & 0xFFFF) * self.phases) >> 16
                    for j in range(6):
                        y = s32(y + wb(x[j], f[t * 6 + j]))
                    for j in range(6):
                        y = s32(y + wb(x[11 - j], f[(self.phases - 1 - t) * 6 + j]))
                out.append(sat16(rs(y, 6)))
                p += self.inv
            buf = buf[len(buf) - 12:]
            at += n
        self.fir[:12] = buf
        return out

    def main(self, xs):
        if self.kind == 'copy':
            return list(xs)
        if self.kind == 'hq2':
            return up2hq(self.iir, xs)
        if self.kind == 'iirfir':
            return self.iirfir(xs)
        return self.downfir(xs)

    def process(self, xs):
        if self.outer_batch is None:
            return self.main(xs)
        out = []
        for at in range(0, len(xs), self.outer_batch):
            chunk = xs[at:at + self.outer_batch]
            if self.npre == 1:
                chunk = down2(self.pre, chunk)
            elif self.npre == 2:
                chunk = down4(self.pre, chunk)
            mid = self.main(chunk)
            if self.npost == 1:
                mid = up2(self.post, mid)
            elif self.npost == 2:
                mid = up4(self.post, mid)
            out += mid
        return out

lines = sys.stdin.read().split('\n')
frac_values = list(map(int, lines[0].split()))
frac = [frac_values[3 * r:3 * r + 3] for r in range(144)]
for line in lines[1:]:
    if not line.strip():
        continue
    fields = list(map(int, line.split()))
    i, o, block, calls = fields[:4]
    xs = fields[4:]
    r = Resampler(i, o, frac)
    out = []
    for c in range(calls):
        out += r.process(xs[c * block:(c + 1) * block])
    print(' '.join(map(str, out)))
)PY";

struct RatePair {
    int32_t in, out;
};

// Speech-like input with full-scale bursts, so the saturations are reached.
std::vector<int16_t> TestSignal(int rate, int samples) {
    std::vector<int16_t> x(static_cast<size_t>(samples));
    uint32_t seed = 12345;
    for (int n = 0; n < samples; ++n) {
        seed = seed * 1664525u + 1013904223u;
        const double t = static_cast<double>(n) / rate;
        double v = 9000 * std::sin(2 * M_PI * (150 + 900 * t) * t) + 4000 * std::sin(2 * M_PI * 3100 * t) +
                   static_cast<double>(static_cast<int32_t>(seed >> 20) - 2048);
        if ((n / (rate / 50)) % 5 == 3) v *= 6;  // a burst far past full scale
        x[static_cast<size_t>(n)] = static_cast<int16_t>(std::max(-32768.0, std::min(32767.0, v)));
    }
    return x;
}

TEST(SilkResamplerModel, EveryStructureMatchesTheFormulaModelSampleForSample) {
    // Each row exercises one structure: copy, the high-quality 2x wrapper, the
    // interpolator behind either 2x upsampler or the ARMA filter, the one-,
    // two- and three-phase down-FIRs, the down-FIR behind the 2x
    // pre-downsampler, and the 2x/4x stages around rates above 48 kHz.
    const RatePair pairs[] = {{16000, 16000}, {8000, 16000},  {24000, 32000}, {12000, 16000}, {32000, 48000},
                              {44100, 8000},  {44100, 16000}, {16000, 8000},  {12000, 8000},  {24000, 8000},
                              {32000, 24000}, {48000, 12000}, {48000, 8000},  {96000, 48000}, {48000, 96000},
                              {192000, 48000}, {24000, 96000}, {16000, 192000}};
    std::ostringstream input;
    for (int r = 0; r < 144; ++r) {
        for (int c = 0; c < 3; ++c) input << kSilkResamplerFrac144[r][c] << ' ';
    }
    input << '\n';
    constexpr int kCalls = 12;
    std::vector<std::vector<int16_t>> ours;
    for (const RatePair& pr : pairs) {
        const int block = pr.in / 100;  // 10 ms per call
        const auto x = TestSignal(pr.in, block * kCalls);
        SilkResamplerState s;
        ASSERT_EQ(SilkResampler_Init(&s, pr.in, pr.out), 0) << pr.in << " -> " << pr.out;
        std::vector<int16_t> y, buffer(8192);
        for (int c = 0; c < kCalls; ++c) {
            int32_t written = 0;
            ASSERT_EQ(SilkResampler_ProcessCount(&s, buffer.data(), x.data() + c * block, block, &written), 0);
            y.insert(y.end(), buffer.begin(), buffer.begin() + written);
        }
        ours.push_back(y);
        input << pr.in << ' ' << pr.out << ' ' << block << ' ' << kCalls;
        for (int16_t v : x) input << ' ' << v;
        input << '\n';
    }
    test_support::run_options options;
    options.input = input.str();
    options.capture_err = true;
    const auto r = test_support::run_python(kModel, {}, options);
    ASSERT_EQ(r.status, 0) << r.err;
    std::istringstream lines(r.out);
    for (size_t k = 0; k < std::size(pairs); ++k) {
        SCOPED_TRACE(testing::Message() << pairs[k].in << " -> " << pairs[k].out);
        std::string line;
        ASSERT_TRUE(static_cast<bool>(std::getline(lines, line)));
        std::istringstream values(line);
        std::vector<int16_t> model;
        int v = 0;
        while (values >> v) model.push_back(static_cast<int16_t>(v));
        ASSERT_EQ(ours[k].size(), model.size());
        size_t firstDifference = model.size();
        for (size_t i = 0; i < model.size(); ++i) {
            if (ours[k][i] != model[i]) {
                firstDifference = i;
                break;
            }
        }
        EXPECT_EQ(firstDifference, model.size()) << "first difference at sample " << firstDifference;
        // The burst reached full scale somewhere: the saturation was exercised.
        EXPECT_TRUE(std::any_of(model.begin(), model.end(), [](int16_t s) { return s == 32767 || s == -32768; }));
    }
}

}  // namespace
