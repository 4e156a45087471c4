# A model of the SILK resampler written from its formulas: the all-pass
# sections of the 2x/4x kernels, the high-quality 2x upsampler, the ARMA
# pre-filter, the AR2 section, the 144-phase interpolator, the polyphase
# down-FIRs, the batches and the outer stages. The first input line is the
# 144-phase table; then one run per line: input rate, output rate, samples per
# call, calls, the samples. It prints each run's output.
import sys

from silk_fix_oracle import rs, s32, sat16, wb, ww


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


def main():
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


if __name__ == '__main__':
    main()
