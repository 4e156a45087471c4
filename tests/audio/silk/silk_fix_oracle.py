# Models of the SILK codec's integer primitives written from their formulas:
# the multiply-and-shift conventions, leading zeros, square root, reciprocal
# and division, log/linear conversion, energy with down-shift, bandwidth
# expansion, the stability test, NLSF stabilisation and conversion, and the
# small filters. The decoder's and the syntax's models build on them; run as
# a script it answers the primitives' test case by case.
import sys

def s32(x):
    x &= 0xFFFFFFFF
    return x - (1 << 32) if x & 0x80000000 else x

def s16(x):
    x &= 0xFFFF
    return x - 65536 if x & 0x8000 else x

def wb(a, b):
    # The high half of a times b, plus the unsigned low half times b shifted.
    a, b = s32(a), s16(b)
    return s32((a >> 16) * b + (((a & 0xFFFF) * b) >> 16))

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

def tdiv(a, b):
    # Integer division rounding towards zero.
    q = abs(a) // abs(b)
    return q if (a < 0) == (b < 0) else -q


def inverse32(b, q):
    h = max(clz32(abs(b)) - 1, 0)  # INT32_MIN has no headroom
    n = s32(b << h)
    inv = tdiv(0x1FFFFFFF, n >> 16)
    r = s32(inv << 16)
    err = s32(-wb(n, inv) << 3)
    r = s32(r + ww(err, inv))
    return shift_result(r, 61 - h - q)

def div32(a, b, q):
    ha = max(clz32(abs(a)) - 1, 0)
    hb = max(clz32(abs(b)) - 1, 0)
    an = s32(a << ha)
    bn = s32(b << hb)
    inv = tdiv(0x1FFFFFFF, bn >> 16)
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

def sum_sqr_shift(x, aligned=True):
    # Pairs from the first sample when it lies on a 4-byte boundary, else the
    # first is squared alone and pairs start at the second.
    nrg, sh = 0, 0
    i = 0
    if not aligned and x:
        nrg = x[0] * x[0]
        i = 1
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

def inv_pred_gain(coefs, q=12):
    # Returns (unstable, inverse prediction gain in Q30); the coefficients
    # are Q12, Q16 or Q24.
    if q == 12:
        a = [s32(v << 4) for v in coefs]
    elif q == 16:
        a = list(coefs)
    else:
        a = [s32(rs(v, 8)) for v in coefs]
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


def clz16(x):
    x &= 0xFFFF
    return 16 - x.bit_length()


def clz_frac(x):
    lz = clz32(x)
    n = (24 - lz) % 32
    u = x & 0xFFFFFFFF
    return lz, (((u >> n) | (u << (32 - n))) & 0x7F) if n else u & 0x7F


def log2lin(x):
    if x < 0:
        return 0
    if x >= 3968:
        return (1 << 31) - 1
    o = 1 << (x >> 7)
    f = x & 0x7F
    p = f + ((f * (128 - f) * -174) >> 16)
    if x < 2048:
        return o + ((o * p) >> 7)
    return s32(o + (o >> 7) * p)


def lin2log(x):
    lz, frac = clz_frac(x)
    return (31 - lz) * 128 + frac + ((frac * (128 - frac) * 179) >> 16)


def stabilize(nlsf, d, L):
    nlsf = list(nlsf)
    for _ in range(20):
        margins = [nlsf[0] - d[0]] + [nlsf[i] - nlsf[i - 1] - d[i] for i in range(1, L)]
        low = min(margins)
        at = margins.index(low)
        last = 32768 - nlsf[L - 1] - d[L]
        if last < low:
            low, at = last, L
        if low >= 0:
            return nlsf
        if at == 0:
            nlsf[0] = d[0]
        elif at == L:
            nlsf[L - 1] = 32768 - d[L]
        else:
            lo = sum(d[:at]) + (d[at] >> 1)
            hi = 32768 - sum(d[at + 1:L + 1]) - (d[at] - (d[at] >> 1))
            centre = (nlsf[at - 1] + nlsf[at] + 1) >> 1
            centre = min(max(centre, lo), hi) if lo <= hi else min(max(centre, hi), lo)
            nlsf[at - 1] = centre - (d[at] >> 1)
            nlsf[at] = nlsf[at - 1] + d[at]
    nlsf.sort()
    nlsf[0] = max(nlsf[0], d[0])
    for i in range(1, L):
        nlsf[i] = max(nlsf[i], nlsf[i - 1] + d[i])
    nlsf[L - 1] = min(nlsf[L - 1], 32768 - d[L])
    for i in range(L - 2, -1, -1):
        nlsf[i] = min(nlsf[i], nlsf[i + 1] - d[i + 1])
    return nlsf


def biquad(x, b, a, state):
    s0, s1 = state
    y = []
    for v in x:
        acc = s32(s0 + v * b[0])
        s0 = s32(s1 + v * b[1] + s32(wb(acc, -a[0]) << 3))
        s1 = s32(s32(wb(acc, -a[1]) << 3) + v * b[2])
        y.append(sat16(rs(acc, 13) + 1))
    state[0], state[1] = s0, s1
    return y


def lpc_analysis16(x, b, state):
    # The state holds the previous inputs, newest first.
    out = []
    for v in x:
        pred = 0
        for j in range(len(b)):
            pred = s32(pred + state[j] * b[j])
        out.append(sat16(rs(sat32(v * 4096 - pred), 12)))
        state[1:] = state[:-1]
        state[0] = v
    return out


def lpc_synthesis(x, a, gain, state):
    # The state holds Q14 values, newest last.
    order = len(a)
    out = []
    for v in x:
        p = 0
        for j in range(order):
            p = s32(p + wb(state[order - 1 - j], a[j]))
        acc = sat32(p + wb(gain, v))
        out.append(sat16(rs(acc, 10)))
        state[:] = state[1:] + [sat32(acc << 4)]
    return out


def rand(seed):
    return s32(907633515 + seed * 196314165)


def ints(text):
    return [int(v) for v in text.split()]


def main():
    # One case per line, "name | arguments | ...": prints the results the
    # primitives' test compares.
    cos = None
    for line in sys.stdin.read().split('\n'):
        if not line.strip():
            continue
        name, *args = [part.strip() for part in line.split('|')]
        v = [ints(a) for a in args]
        if name == 'cos':
            cos = v[0]
            continue
        if name == 'mul':
            a, b = v[0]
            r = [wb(a, b), ww(a, b), s32(rs(a, 16)), s32(rs(a, 1)), hp(a, b)]
        elif name == 'scalar':
            x = v[0]
            lz, frac = clz_frac(x[0])
            r = [clz16(x[0]), clz32(x[0]), lz, frac, sqrt_approx(x[0]), log2lin(x[0] % 4096 - 64),
                 lin2log(x[0]) if x[0] > 0 else 0]
            r += [inverse32(x[1], x[2]) if x[1] else 0, div32(x[0], x[1], x[2]) if x[1] else 0]
        elif name == 'energy':
            r = list(sum_sqr_shift(v[0], aligned=True)) + list(sum_sqr_shift(v[0], aligned=False))
        elif name == 'bw':
            r = bw_expand(v[1], v[0][0])
            b32 = list(v[2])
            bw_expand32(b32, v[0][0])
            r += b32
        elif name == 'stability':
            r = list(inv_pred_gain(v[0], 12)) + list(inv_pred_gain(v[1], 16)) + list(inv_pred_gain(v[2], 24))
        elif name == 'nlsf':
            d = v[1]
            order = len(d) - 1
            stable = stabilize(v[0], d, order)
            r = stable + nlsf_to_lpc(stable, order, cos) + nlsf_to_lpc_stable(stable, order, cos)
        elif name == 'filters':
            x, coefs = v[0], v[1]
            state = [v[2][0], v[2][1]]
            r = biquad(x, [8000, -16000, 8000], v[2][2:4], state) + state
            r += lpc_analysis(x, coefs, len(coefs))
            s16state = [0] * len(coefs)
            r += lpc_analysis16(x, coefs, s16state)
            synth = list(v[3])
            r += lpc_synthesis(x, coefs, v[2][4], synth) + synth
        elif name == 'sort':
            # Insertion sorts keep equal values in their order: a stable sort.
            a32, a16, k = v[0], v[1], v[2][0]
            inc = sorted(enumerate(a32), key=lambda p: p[1])[:k]
            dec = sorted(enumerate(a16), key=lambda p: -p[1])[:k]
            r = [p[1] for p in inc] + [p[0] for p in inc] + [p[1] for p in dec] + [p[0] for p in dec] + sorted(a32)
        else:
            raise SystemExit('unknown case ' + name)
        print(' '.join(map(str, r)))


if __name__ == '__main__':
    main()
