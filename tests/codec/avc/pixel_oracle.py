"""Sample-level oracle for the codec's prediction and reconstruction tests.

Written from the arithmetic of the H.264 decoding process (intra prediction,
weighted prediction, fractional-sample interpolation, scaling and inverse
transforms, deblocking), one formula at a time, without any decoder's code.
Reads cases from standard input, one per line ("<kind> <ints...>"), and prints
one line of integers per case.
"""
import sys


def clip1(v):
    return 0 if v < 0 else 255 if v > 255 else v


def clip3(lo, hi, v):
    return lo if v < lo else hi if v > hi else v


# ---------------------------------------------------------------- intra
def intra_nxn(n, mode, p):
    """Intra4x4 (n = 4) / Intra8x8 (n = 8) sample prediction; p(x, y) gives the
    (already substituted or filtered) neighbours; mode 2 gets the DC flavour
    through 'dc' = (top available, left available)."""
    out = [[0] * n for _ in range(n)]
    for y in range(n):
        for x in range(n):
            if mode == 0:
                v = p(x, -1)
            elif mode == 1:
                v = p(-1, y)
            elif mode == 3:
                if x == n - 1 and y == n - 1:
                    v = (p(2 * n - 2, -1) + 3 * p(2 * n - 1, -1) + 2) >> 2
                else:
                    v = (p(x + y, -1) + 2 * p(x + y + 1, -1) + p(x + y + 2, -1) + 2) >> 2
            elif mode == 4:
                if x > y:
                    v = (p(x - y - 2, -1) + 2 * p(x - y - 1, -1) + p(x - y, -1) + 2) >> 2
                elif x < y:
                    v = (p(-1, y - x - 2) + 2 * p(-1, y - x - 1) + p(-1, y - x) + 2) >> 2
                else:
                    v = (p(0, -1) + 2 * p(-1, -1) + p(-1, 0) + 2) >> 2
            elif mode == 5:
                z = 2 * x - y
                if z >= 0 and z % 2 == 0:
                    v = (p(x - (y >> 1) - 1, -1) + p(x - (y >> 1), -1) + 1) >> 1
                elif z >= 0:
                    v = (p(x - (y >> 1) - 2, -1) + 2 * p(x - (y >> 1) - 1, -1) + p(x - (y >> 1), -1) + 2) >> 2
                elif z == -1:
                    v = (p(-1, 0) + 2 * p(-1, -1) + p(0, -1) + 2) >> 2
                else:
                    v = (p(-1, y - 2 * x - 1) + 2 * p(-1, y - 2 * x - 2) + p(-1, y - 2 * x - 3) + 2) >> 2
            elif mode == 6:
                z = 2 * y - x
                if z >= 0 and z % 2 == 0:
                    v = (p(-1, y - (x >> 1) - 1) + p(-1, y - (x >> 1)) + 1) >> 1
                elif z >= 0:
                    v = (p(-1, y - (x >> 1) - 2) + 2 * p(-1, y - (x >> 1) - 1) + p(-1, y - (x >> 1)) + 2) >> 2
                elif z == -1:
                    v = (p(-1, 0) + 2 * p(-1, -1) + p(0, -1) + 2) >> 2
                else:
                    v = (p(x - 2 * y - 1, -1) + 2 * p(x - 2 * y - 2, -1) + p(x - 2 * y - 3, -1) + 2) >> 2
            elif mode == 7:
                i = x + (y >> 1)
                if y % 2 == 0:
                    v = (p(i, -1) + p(i + 1, -1) + 1) >> 1
                else:
                    v = (p(i, -1) + 2 * p(i + 1, -1) + p(i + 2, -1) + 2) >> 2
            elif mode == 8:
                z = x + 2 * y
                i = y + (x >> 1)
                if z < 2 * n - 3 and z % 2 == 0:
                    v = (p(-1, i) + p(-1, i + 1) + 1) >> 1
                elif z < 2 * n - 3:
                    v = (p(-1, i) + 2 * p(-1, i + 1) + p(-1, i + 2) + 2) >> 2
                elif z == 2 * n - 3:
                    v = (p(-1, n - 2) + 3 * p(-1, n - 1) + 2) >> 2
                else:
                    v = p(-1, n - 1)
            out[y][x] = v
    return out


def intra_dc(n, top_ok, left_ok, p):
    s = 0
    if top_ok and left_ok:
        s = sum(p(i, -1) + p(-1, i) for i in range(n))
        v = (s + n) >> (n.bit_length())  # n = 4: >> 3, n = 8: >> 4, n = 16: >> 5
    elif left_ok:
        v = (sum(p(-1, i) for i in range(n)) + n // 2) >> (n.bit_length() - 1)
    elif top_ok:
        v = (sum(p(i, -1) for i in range(n)) + n // 2) >> (n.bit_length() - 1)
    else:
        v = 128
    return [[v] * n for _ in range(n)]


def filter_8x8(t, l, tl, tr, nb):
    """The reference sample filtering of Intra8x8; nb(x, y) raw neighbours.
    Returns p'(x, y)."""
    top = [nb(x, -1) for x in range(8)] + [nb(x, -1) if tr else nb(7, -1) for x in range(8, 16)]
    left = [nb(-1, y) for y in range(8)]
    f = {}
    if t:
        if tl:
            f[(0, -1)] = (nb(-1, -1) + 2 * top[0] + top[1] + 2) >> 2
        else:
            f[(0, -1)] = (3 * top[0] + top[1] + 2) >> 2
        for x in range(1, 15):
            f[(x, -1)] = (top[x - 1] + 2 * top[x] + top[x + 1] + 2) >> 2
        f[(15, -1)] = (top[14] + 3 * top[15] + 2) >> 2
    if tl:
        if not t or not l:
            if t:
                f[(-1, -1)] = (3 * nb(-1, -1) + top[0] + 2) >> 2
            elif l:
                f[(-1, -1)] = (3 * nb(-1, -1) + left[0] + 2) >> 2
            else:
                f[(-1, -1)] = nb(-1, -1)
        else:
            f[(-1, -1)] = (top[0] + 2 * nb(-1, -1) + left[0] + 2) >> 2
    if l:
        if tl:
            f[(-1, 0)] = (nb(-1, -1) + 2 * left[0] + left[1] + 2) >> 2
        else:
            f[(-1, 0)] = (3 * left[0] + left[1] + 2) >> 2
        for y in range(1, 7):
            f[(-1, y)] = (left[y - 1] + 2 * left[y] + left[y + 1] + 2) >> 2
        f[(-1, 7)] = (left[6] + 3 * left[7] + 2) >> 2
    return lambda x, y: f[(x, y)]


def intra_16x16(mode, t, l, p):
    if mode == 0:
        return [[p(x, -1) for x in range(16)] for _ in range(16)]
    if mode == 1:
        return [[p(-1, y)] * 16 for y in range(16)]
    if mode == 2:
        return intra_dc(16, t, l, p)
    h = sum((x + 1) * (p(8 + x, -1) - p(6 - x, -1)) for x in range(8))
    v = sum((y + 1) * (p(-1, 8 + y) - p(-1, 6 - y)) for y in range(8))
    a = 16 * (p(-1, 15) + p(15, -1))
    b = (5 * h + 32) >> 6
    c = (5 * v + 32) >> 6
    return [[clip1((a + b * (x - 7) + c * (y - 7) + 16) >> 5) for x in range(16)] for y in range(16)]


def intra_chroma(mode, t, l, p):
    """intra_chroma_pred_mode: 0 DC, 1 horizontal, 2 vertical, 3 plane (4:2:0)."""
    out = [[0] * 8 for _ in range(8)]
    if mode == 0:
        for yo in (0, 4):
            for xo in (0, 4):
                st = sum(p(x + xo, -1) for x in range(4)) if t else 0
                sl = sum(p(-1, y + yo) for y in range(4)) if l else 0
                if (xo, yo) == (0, 0) or (xo > 0 and yo > 0):
                    if t and l:
                        v = (st + sl + 4) >> 3
                    elif l:
                        v = (sl + 2) >> 2
                    elif t:
                        v = (st + 2) >> 2
                    else:
                        v = 128
                elif xo > 0 and yo == 0:
                    v = (st + 2) >> 2 if t else (sl + 2) >> 2 if l else 128
                else:
                    v = (sl + 2) >> 2 if l else (st + 2) >> 2 if t else 128
                for y in range(4):
                    for x in range(4):
                        out[yo + y][xo + x] = v
        return out
    if mode == 1:
        return [[p(-1, y)] * 8 for y in range(8)]
    if mode == 2:
        return [[p(x, -1) for x in range(8)] for _ in range(8)]
    h = sum((x + 1) * (p(4 + x, -1) - p(2 - x, -1)) for x in range(4))
    v = sum((y + 1) * (p(-1, 4 + y) - p(-1, 2 - y)) for y in range(4))
    a = 16 * (p(-1, 7) + p(7, -1))
    b = (34 * h + 32) >> 6
    c = (34 * v + 32) >> 6
    return [[clip1((a + b * (x - 3) + c * (y - 3) + 16) >> 5) for x in range(8)] for y in range(8)]


def case_intra(v):
    """intra <block 4|8|16|2(chroma)> <mode> <t> <l> <tl> <tr> <p[-1,-1]> <top 16> <left 16>"""
    block, mode, t, l, tl, tr = v[:6]
    corner = v[6]
    top = v[7:23]
    left = v[23:39]

    def nb(x, y):
        if x == -1 and y == -1:
            return corner
        return top[x] if y == -1 else left[y]

    if block == 4:
        # A missing top-right takes p[3, -1].
        def p4(x, y):
            if y == -1 and x >= 4 and not tr:
                return top[3]
            return nb(x, y)
        rows = intra_dc(4, t, l, p4) if mode == 2 else intra_nxn(4, mode, p4)
    elif block == 8:
        pf = filter_8x8(t, l, tl, tr, nb)
        rows = intra_dc(8, t, l, pf) if mode == 2 else intra_nxn(8, mode, pf)
    elif block == 16:
        rows = intra_16x16(mode, t, l, nb)
    else:
        rows = intra_chroma(mode, t, l, nb)
    return [s for r in rows for s in r]


# ---------------------------------------------------------------- weighted prediction
def case_weight(v):
    """weight <logWD> <w> <o> <samples...>: explicit weighting, one list."""
    logwd, w, o = v[:3]
    out = []
    for s in v[3:]:
        if logwd >= 1:
            out.append(clip1(((s * w + 2 ** (logwd - 1)) >> logwd) + o))
        else:
            out.append(clip1(s * w + o))
    return out


CASES = {"intra": case_intra, "weight": case_weight}


# ---------------------------------------------------------------- reconstruction
# Levels arrive in storage order: index 4x + y (8x + y) holds horizontal
# frequency x, vertical frequency y; c[y][x] below is that matrix.
V4 = [[10, 16, 13], [11, 18, 14], [13, 20, 16], [14, 23, 18], [16, 25, 20], [18, 29, 23]]
V8 = [[20, 18, 32, 19, 25, 24], [22, 19, 35, 21, 28, 26], [26, 23, 42, 24, 33, 31],
      [28, 25, 45, 26, 35, 33], [32, 28, 51, 30, 40, 38], [36, 32, 58, 34, 46, 43]]


def norm4(m, i, j):
    if i % 2 == 0 and j % 2 == 0:
        return V4[m][0]
    if i % 2 == 1 and j % 2 == 1:
        return V4[m][1]
    return V4[m][2]


def norm8(m, i, j):
    if i % 4 == 0 and j % 4 == 0:
        return V8[m][0]
    if i % 2 == 1 and j % 2 == 1:
        return V8[m][1]
    if i % 4 == 2 and j % 4 == 2:
        return V8[m][2]
    if (i % 4 == 0 and j % 2 == 1) or (i % 2 == 1 and j % 4 == 0):
        return V8[m][3]
    if (i % 4 == 0 and j % 4 == 2) or (i % 4 == 2 and j % 4 == 0):
        return V8[m][4]
    return V8[m][5]


def matrix(levels, n):
    return [[levels[n * x + y] for x in range(n)] for y in range(n)]


def scale4(c, qp, w, skip_dc):
    """Scaling of a 4x4 block (weights w in storage order)."""
    d = [[0] * 4 for _ in range(4)]
    for y in range(4):
        for x in range(4):
            if skip_dc and x == 0 and y == 0:
                d[y][x] = c[y][x]
                continue
            ls = w[4 * x + y] * norm4(qp % 6, y, x)
            if qp >= 24:
                d[y][x] = (c[y][x] * ls) << (qp // 6 - 4)
            else:
                d[y][x] = (c[y][x] * ls + 2 ** (3 - qp // 6)) >> (4 - qp // 6)
    return d


def scale8(c, qp, w):
    d = [[0] * 8 for _ in range(8)]
    for y in range(8):
        for x in range(8):
            ls = w[8 * x + y] * norm8(qp % 6, y, x)
            if qp >= 36:
                d[y][x] = (c[y][x] * ls) << (qp // 6 - 6)
            else:
                d[y][x] = (c[y][x] * ls + 2 ** (5 - qp // 6)) >> (6 - qp // 6)
    return d


def itrans4_1d(a):
    e0 = a[0] + a[2]
    e1 = a[0] - a[2]
    e2 = (a[1] >> 1) - a[3]
    e3 = a[1] + (a[3] >> 1)
    return [e0 + e3, e1 + e2, e1 - e2, e0 - e3]


def itrans8_1d(d):
    e0 = d[0] + d[4]
    e1 = -d[3] + d[5] - d[7] - (d[7] >> 1)
    e2 = d[0] - d[4]
    e3 = d[1] + d[7] - d[3] - (d[3] >> 1)
    e4 = (d[2] >> 1) - d[6]
    e5 = -d[1] + d[7] + d[5] + (d[5] >> 1)
    e6 = d[2] + (d[6] >> 1)
    e7 = d[3] + d[5] + d[1] + (d[1] >> 1)
    f0 = e0 + e6
    f1 = e1 + (e7 >> 2)
    f2 = e2 + e4
    f3 = e3 + (e5 >> 2)
    f4 = e2 - e4
    f5 = (e3 >> 2) - e5
    f6 = e0 - e6
    f7 = e7 - (e1 >> 2)
    return [f0 + f7, f2 + f5, f4 + f3, f6 + f1, f6 - f1, f4 - f3, f2 - f5, f0 - f7]


def itrans(d, n):
    one = itrans4_1d if n == 4 else itrans8_1d
    rows = [one(d[i]) for i in range(n)]            # horizontal first
    cols = [one([rows[i][j] for i in range(n)]) for j in range(n)]
    return [[(cols[j][i] + 32) >> 6 for j in range(n)] for i in range(n)]


def add(res, pred, n):
    return [clip1(pred[n * y + x] + res[y][x]) for y in range(n) for x in range(n)]


def case_res4(v):
    """res4 <qp> <w 16> <levels 16> <pred 16>: a 4x4 block with its own DC."""
    qp = v[0]
    w, c, pred = v[1:17], v[17:33], v[33:49]
    return add(itrans(scale4(matrix(c, 4), qp, w, False), 4), pred, 4)


def case_res8(v):
    qp = v[0]
    w, c, pred = v[1:65], v[65:129], v[129:193]
    return add(itrans(scale8(matrix(c, 8), qp, w), 8), pred, 8)


def hadamard4(c):
    h = [[1, 1, 1, 1], [1, 1, -1, -1], [1, -1, -1, 1], [1, -1, 1, -1]]
    t = [[sum(h[i][k] * c[k][j] for k in range(4)) for j in range(4)] for i in range(4)]
    return [[sum(t[i][k] * h[k][j] for k in range(4)) for j in range(4)] for i in range(4)]


BLK_XY = [(0, 0), (1, 0), (0, 1), (1, 1), (2, 0), (3, 0), (2, 1), (3, 1),
          (0, 2), (1, 2), (0, 3), (1, 3), (2, 2), (3, 2), (2, 3), (3, 3)]


def case_i16(v):
    """i16 <qp> <w 16> <dc 16 (storage: 4 x blockColumn + blockRow)> <ac 16 x 16 (block order)> <pred 256>"""
    qp = v[0]
    w, dc, ac, pred = v[1:17], v[17:33], v[33:289], v[289:545]
    f = hadamard4(matrix(dc, 4))  # f[blockRow][blockColumn]
    ls = w[0] * norm4(qp % 6, 0, 0)
    if qp >= 36:
        dcy = [[(f[i][j] * ls) << (qp // 6 - 6) for j in range(4)] for i in range(4)]
    else:
        dcy = [[(f[i][j] * ls + 2 ** (5 - qp // 6)) >> (6 - qp // 6) for j in range(4)] for i in range(4)]
    out = [0] * 256
    for b in range(16):
        bx, by = BLK_XY[b]
        c = matrix(ac[16 * b:16 * b + 16], 4)
        c[0][0] = dcy[by][bx]
        r = itrans(scale4(c, qp, w, True), 4)
        for y in range(4):
            for x in range(4):
                k = 16 * (4 * by + y) + 4 * bx + x
                out[k] = clip1(pred[k] + r[y][x])
    return out


def case_chroma(v):
    """chroma <qpc> <w 16> <dc 4 (raster)> <ac 4 x 16 (raster blocks)> <pred 64>"""
    qp = v[0]
    w, dc, ac, pred = v[1:17], v[17:21], v[21:85], v[85:149]
    c = [[dc[0], dc[1]], [dc[2], dc[3]]]
    h = [[1, 1], [1, -1]]
    t = [[sum(h[i][k] * c[k][j] for k in range(2)) for j in range(2)] for i in range(2)]
    f = [[sum(t[i][k] * h[k][j] for k in range(2)) for j in range(2)] for i in range(2)]
    ls = w[0] * norm4(qp % 6, 0, 0)
    dcc = [[((f[i][j] * ls) << (qp // 6)) >> 5 for j in range(2)] for i in range(2)]
    out = [0] * 64
    for b in range(4):
        bx, by = b % 2, b // 2
        cb = matrix(ac[16 * b:16 * b + 16], 4)
        cb[0][0] = dcc[by][bx]
        r = itrans(scale4(cb, qp, w, True), 4)
        for y in range(4):
            for x in range(4):
                k = 8 * (4 * by + y) + 4 * bx + x
                out[k] = clip1(pred[k] + r[y][x])
    return out


CASES.update({"res4": case_res4, "res8": case_res8, "i16": case_i16, "chroma": case_chroma})


# ---------------------------------------------------------------- interpolation
def case_luma_mc(v):
    """lumamc <W> <H> <plane W*H> <bx> <by> <mvx> <mvy> <w> <h>: luma sample
    prediction with the reference coordinates clipped to the plane."""
    pw, ph = v[0], v[1]
    plane = v[2:2 + pw * ph]
    bx, by, mvx, mvy, w, h = v[2 + pw * ph:8 + pw * ph]

    def ref(x, y):
        return plane[clip3(0, ph - 1, y) * pw + clip3(0, pw - 1, x)]

    def tap(e, f, g, h_, i, j):
        return e - 5 * f + 20 * g + 20 * h_ - 5 * i + j

    def b1(x, y):  # horizontal intermediate right of (x, y)
        return tap(ref(x - 2, y), ref(x - 1, y), ref(x, y), ref(x + 1, y), ref(x + 2, y), ref(x + 3, y))

    def h1(x, y):  # vertical intermediate below (x, y)
        return tap(ref(x, y - 2), ref(x, y - 1), ref(x, y), ref(x, y + 1), ref(x, y + 2), ref(x, y + 3))

    xf, yf = mvx & 3, mvy & 3
    out = []
    for y in range(h):
        for x in range(w):
            xi = bx + (mvx >> 2) + x
            yi = by + (mvy >> 2) + y
            G = ref(xi, yi)
            b = clip1((b1(xi, yi) + 16) >> 5)
            hh = clip1((h1(xi, yi) + 16) >> 5)
            m = clip1((h1(xi + 1, yi) + 16) >> 5)
            s = clip1((b1(xi, yi + 1) + 16) >> 5)
            j1 = tap(b1(xi, yi - 2), b1(xi, yi - 1), b1(xi, yi), b1(xi, yi + 1), b1(xi, yi + 2), b1(xi, yi + 3))
            j = clip1((j1 + 512) >> 10)
            table = {
                (0, 0): G, (0, 1): (G + hh + 1) >> 1, (0, 2): hh, (0, 3): (ref(xi, yi + 1) + hh + 1) >> 1,
                (1, 0): (G + b + 1) >> 1, (1, 1): (b + hh + 1) >> 1, (1, 2): (hh + j + 1) >> 1, (1, 3): (hh + s + 1) >> 1,
                (2, 0): b, (2, 1): (b + j + 1) >> 1, (2, 2): j, (2, 3): (j + s + 1) >> 1,
                (3, 0): (ref(xi + 1, yi) + b + 1) >> 1, (3, 1): (b + m + 1) >> 1, (3, 2): (j + m + 1) >> 1,
                (3, 3): (m + s + 1) >> 1,
            }
            out.append(table[(xf, yf)])
    return out


def case_chroma_mc(v):
    """chromamc <W> <H> <plane> <bx> <by> <mvx> <mvy> <w> <h>: chroma (eighth samples)."""
    pw, ph = v[0], v[1]
    plane = v[2:2 + pw * ph]
    bx, by, mvx, mvy, w, h = v[2 + pw * ph:8 + pw * ph]

    def ref(x, y):
        return plane[clip3(0, ph - 1, y) * pw + clip3(0, pw - 1, x)]

    xf, yf = mvx & 7, mvy & 7
    out = []
    for y in range(h):
        for x in range(w):
            xi = bx + (mvx >> 3) + x
            yi = by + (mvy >> 3) + y
            out.append(((8 - xf) * (8 - yf) * ref(xi, yi) + xf * (8 - yf) * ref(xi + 1, yi) +
                        (8 - xf) * yf * ref(xi, yi + 1) + xf * yf * ref(xi + 1, yi + 1) + 32) >> 6)
    return out


CASES.update({"lumamc": case_luma_mc, "chromamc": case_chroma_mc})


# ---------------------------------------------------------------- deblocking
ALPHA = [0] * 16 + [4, 4, 5, 6, 7, 8, 9, 10, 12, 13, 15, 17, 20, 22, 25, 28, 32, 36, 40, 45, 50, 56, 63, 71,
                    80, 90, 101, 113, 127, 144, 162, 182, 203, 226, 255, 255]
BETA = [0] * 16 + [2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 6, 6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13, 14, 14,
                   15, 15, 16, 16, 17, 17, 18, 18]
TC0 = [[0, 0, 0]] * 17 + [[0, 0, 1], [0, 0, 1], [0, 0, 1], [0, 0, 1], [0, 1, 1], [0, 1, 1], [1, 1, 1],
                          [1, 1, 1], [1, 1, 1], [1, 1, 1], [1, 1, 2], [1, 1, 2], [1, 1, 2], [1, 1, 2],
                          [1, 2, 3], [1, 2, 3], [2, 2, 3], [2, 2, 4], [2, 3, 4], [2, 3, 4], [3, 3, 5],
                          [3, 4, 6], [3, 4, 6], [4, 5, 7], [4, 5, 8], [4, 6, 9], [5, 7, 10], [6, 8, 11],
                          [6, 8, 13], [7, 10, 14], [8, 11, 16], [9, 12, 18], [10, 13, 20], [11, 15, 23],
                          [13, 17, 25]]
INTRA_KINDS = (8, 9, 10, 11, 12)
MB_FIELDS = 60


def case_deblock(v):
    """deblock <W> <H> <per macroblock: kind qp qpc t8 slice idc alphaDiv2 betaDiv2 nz[16 raster]
    ref[4] mv[16 raster x, y]> <luma> <cb> <cr>: the picture after the deblocking filter."""
    W, H = v[0], v[1]
    mbs = []
    pos = 2
    for _ in range(W * H):
        f = v[pos:pos + MB_FIELDS]
        pos += MB_FIELDS
        mbs.append({"kind": f[0], "qp": f[1], "qpc": f[2], "t8": f[3], "slice": f[4], "idc": f[5],
                    "a": f[6], "b": f[7], "nz": f[8:24], "ref": f[24:28],
                    "mv": [(f[28 + 2 * i], f[29 + 2 * i]) for i in range(16)]})
    lw, lh = 16 * W, 16 * H
    cw, ch = 8 * W, 8 * H
    luma = v[pos:pos + lw * lh]
    pos += lw * lh
    cb = v[pos:pos + cw * ch]
    pos += cw * ch
    cr = v[pos:pos + cw * ch]

    def mb_at_luma(x, y):
        return mbs[(y // 16) * W + (x // 16)]

    def coded(mb, x, y):  # the transform block containing luma sample (x, y) of mb has coefficients
        bx, by = (x % 16) // 4, (y % 16) // 4
        if mb["t8"]:
            qx, qy = bx // 2 * 2, by // 2 * 2
            return any(mb["nz"][4 * (qy + j) + qx + i] for j in range(2) for i in range(2))
        return mb["nz"][4 * by + bx] != 0

    def bs(px, py, qx, qy, mb_edge):
        P, Q = mb_at_luma(px, py), mb_at_luma(qx, qy)
        if P["kind"] in INTRA_KINDS or Q["kind"] in INTRA_KINDS:
            return 4 if mb_edge else 3
        if coded(P, px, py) or coded(Q, qx, qy):
            return 2
        bp = 4 * ((py % 16) // 4) + (px % 16) // 4
        bq = 4 * ((qy % 16) // 4) + (qx % 16) // 4
        rp = P["ref"][2 * ((py % 16) // 8) + (px % 16) // 8]
        rq = Q["ref"][2 * ((qy % 16) // 8) + (qx % 16) // 8]
        if rp != rq:
            return 1
        mp, mq = P["mv"][bp], Q["mv"][bq]
        if abs(mp[0] - mq[0]) >= 4 or abs(mp[1] - mq[1]) >= 4:
            return 1
        return 0

    def filter_line(plane, stride, q0i, step, b, qpav, cur, chroma):
        """step: offset from q0 to q1 (across the edge)."""
        ia = clip3(0, 51, qpav + 2 * cur["a"])
        ib = clip3(0, 51, qpav + 2 * cur["b"])
        alpha, beta = ALPHA[ia], BETA[ib]
        P = [plane[q0i - (i + 1) * step] for i in range(4 if not chroma else 2)]
        Q = [plane[q0i + i * step] for i in range(4 if not chroma else 2)]
        p0, p1, q0, q1 = P[0], P[1], Q[0], Q[1]
        if not (b != 0 and abs(p0 - q0) < alpha and abs(p1 - p0) < beta and abs(q1 - q0) < beta):
            return
        if b < 4:
            tc0 = TC0[ia][b - 1]
            if chroma:
                tc = tc0 + 1
            else:
                ap = abs(P[2] - p0) < beta
                aq = abs(Q[2] - q0) < beta
                tc = tc0 + (1 if ap else 0) + (1 if aq else 0)
            d = clip3(-tc, tc, (((q0 - p0) << 2) + (p1 - q1) + 4) >> 3)
            plane[q0i - step] = clip1(p0 + d)
            plane[q0i] = clip1(q0 - d)
            if not chroma:
                if ap:
                    plane[q0i - 2 * step] = p1 + clip3(-tc0, tc0, (P[2] + ((p0 + q0 + 1) >> 1) - (p1 << 1)) >> 1)
                if aq:
                    plane[q0i + step] = q1 + clip3(-tc0, tc0, (Q[2] + ((p0 + q0 + 1) >> 1) - (q1 << 1)) >> 1)
            return
        if chroma:
            plane[q0i - step] = (2 * p1 + p0 + q1 + 2) >> 2
            plane[q0i] = (2 * q1 + q0 + p1 + 2) >> 2
            return
        p2, p3, q2, q3 = P[2], P[3], Q[2], Q[3]
        if abs(p2 - p0) < beta and abs(p0 - q0) < ((alpha >> 2) + 2):
            plane[q0i - step] = (p2 + 2 * p1 + 2 * p0 + 2 * q0 + q1 + 4) >> 3
            plane[q0i - 2 * step] = (p2 + p1 + p0 + q0 + 2) >> 2
            plane[q0i - 3 * step] = (2 * p3 + 3 * p2 + p1 + p0 + q0 + 4) >> 3
        else:
            plane[q0i - step] = (2 * p1 + p0 + q1 + 2) >> 2
        if abs(q2 - q0) < beta and abs(p0 - q0) < ((alpha >> 2) + 2):
            plane[q0i] = (p1 + 2 * p0 + 2 * q0 + 2 * q1 + q2 + 4) >> 3
            plane[q0i + step] = (p0 + q0 + q1 + q2 + 2) >> 2
            plane[q0i + 2 * step] = (2 * q3 + 3 * q2 + q1 + q0 + p0 + 4) >> 3
        else:
            plane[q0i] = (2 * q1 + q0 + p1 + 2) >> 2

    for addr in range(W * H):
        cur = mbs[addr]
        if cur["idc"] == 1:
            continue
        mx, my = addr % W, addr // W
        left = mx > 0 and not (cur["idc"] == 2 and mbs[addr - 1]["slice"] != cur["slice"])
        top = my > 0 and not (cur["idc"] == 2 and mbs[addr - W]["slice"] != cur["slice"])
        internal = [8] if cur["t8"] else [4, 8, 12]
        for vertical in (True, False):
            edges = ([0] if (left if vertical else top) else []) + internal
            for e in edges:
                # Luma: 16 lines.
                for k in range(16):
                    if vertical:
                        qx, qy = 16 * mx + e, 16 * my + k
                        px, py = qx - 1, qy
                        q0i, step = qy * lw + qx, 1
                    else:
                        qx, qy = 16 * mx + k, 16 * my + e
                        px, py = qx, qy - 1
                        q0i, step = qy * lw + qx, lw
                    b = bs(px, py, qx, qy, e == 0)
                    P = mb_at_luma(px, py)
                    qpav = (P["qp"] + cur["qp"] + 1) >> 1
                    filter_line(luma, lw, q0i, step, b, qpav, cur, False)
            # Chroma: edges 0 (when the macroblock edge is filtered) and 4.
            cedges = ([0] if (left if vertical else top) else []) + [4]
            for plane in (cb, cr):
                for e in cedges:
                    for k in range(8):
                        if vertical:
                            qx, qy = 8 * mx + e, 8 * my + k
                            lqx, lqy = 16 * mx + 2 * e, 16 * my + 2 * k
                            lpx, lpy = lqx - 1, lqy
                            q0i, step = qy * cw + qx, 1
                        else:
                            qx, qy = 8 * mx + k, 8 * my + e
                            lqx, lqy = 16 * mx + 2 * k, 16 * my + 2 * e
                            lpx, lpy = lqx, lqy - 1
                            q0i, step = qy * cw + qx, cw
                        b = bs(lpx, lpy, lqx, lqy, e == 0)
                        P = mb_at_luma(lpx, lpy)
                        qpav = (P["qpc"] + cur["qpc"] + 1) >> 1
                        filter_line(plane, cw, q0i, step, b, qpav, cur, True)
    return luma + cb + cr


CASES.update({"deblock": case_deblock})


def main():
    out = []
    for line in sys.stdin:
        parts = line.split()
        if not parts:
            continue
        out.append(" ".join(str(x) for x in CASES[parts[0]]([int(t) for t in parts[1:]])))
    sys.stdout.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
