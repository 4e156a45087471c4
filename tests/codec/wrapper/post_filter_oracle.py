#!/usr/bin/python3
"""Oracle for the codec's post filters, written from their rules with plain
Python integers: `deblock W H QP in out` filters a W x H luma plane (the
cross smoothing, then the row and column flattening); `dering W H in out`
runs the two-pass block-directional deringing on a W x H luma plane without
macroblock gating."""
import sys

T1 = [0, 0] + [1] * 3 + [2] * 4 + [3] * 5 + [4] * 7 + [5] * 13 + [6] * 10 + [7] * 6 + [8] * 2
T2 = [52] * 17 + [62, 76, 93, 111, 130, 151, 174, 198, 224, 252, 281, 311, 343, 377, 412, 449, 488, 528, 569,
                  613, 657, 704, 752, 801, 852, 905, 959, 1015, 1072, 1131, 1192, 1254, 1318, 1383, 1450]
WD = [840, 420, 280, 210, 168, 140, 120, 105, 120, 140, 168, 210, 280, 420, 840]


def smooth(p, w, h, t):
    out = [row[:] for row in p]
    for y in range(2, h - 2):
        v = []
        for x in range(w):
            c = p[y][x]
            col = [p[y + k][x] for k in range(-2, 3)]
            v.append((col[0] + col[1] + 4 * c + col[3] + col[4] + 4) >> 3 if all(abs(s - c) <= t for s in col) else c)
        for x in range(w):
            if x < 2 or x > w - 3:
                out[y][x] = v[x]
                continue
            c = v[x]
            win = v[x - 2:x + 3]
            out[y][x] = (win[0] + win[1] + 4 * c + win[3] + win[4] + 4) >> 3 if all(abs(s - c) <= t for s in win) else c
    return out


def flatten_line(line, t):
    out = line[:]
    for x in range(8, len(line) - 8):
        win = line[x - 7:x + 8]
        s1 = sum(win)
        s2 = sum(s * s for s in win)
        if 15 * s2 - s1 * s1 < t:
            out[x] = (s1 + line[x] + 8) >> 4
    return out


def deblock(p, w, h, qp):
    p = smooth(p, w, h, T1[qp])
    p = [flatten_line(row, T2[qp]) for row in p]
    cols = [flatten_line([p[y][x] for y in range(h)], T2[qp]) for x in range(w)]
    return [[cols[x][y] for x in range(w)] for y in range(h)]


def direction(p, by, bx):
    diag, anti, rows, cols = [0] * 15, [0] * 15, [0] * 8, [0] * 8
    for y in range(8):
        for x in range(8):
            s = p[by + y][bx + x]
            diag[x + y] += s
            anti[x - y + 7] += s
            rows[y] += s
            cols[x] += s
    cost = [sum(d * d * w for d, w in zip(diag, WD)), sum(r * r * 105 for r in rows),
            sum(d * d * w for d, w in zip(anti, WD)), sum(c * c * 105 for c in cols)]
    best, best_cost = -1, 0
    for d in range(4):
        if cost[d] > best_cost:
            best, best_cost = d, cost[d]
    if best < 0:
        return -1, -1
    return best, (best_cost - cost[(best + 2) % 4]) >> 10


STEP = [(1, -1), (1, 0), (1, 1), (0, 1)]


def clamp(v):
    return max(0, min(255, v))


def dering(p, w, h):
    copy = [row[:] for row in p]
    out = [row[:] for row in p]
    plan = {}
    for by in range(1, h // 8 - 1):
        for bx in range(1, w // 8 - 1):
            d, c = direction(p, by * 8, bx * 8)
            if c <= 0:
                t = 0
            else:
                k = 0 if c < 64 else min((c >> 6).bit_length() - 1, 12)
                t = ((4 + k) * 26 + 8) >> 4
            if t == 0:
                d = -1
            plan[(by, bx)] = (d, t)
            if d < 0:
                continue
            dx, dy = STEP[d]
            for y in range(by * 8, by * 8 + 8):
                for x in range(bx * 8, bx * 8 + 8):
                    cc = p[y][x]
                    s = 0
                    for k in (1, 2, 3):
                        for sign in (1, -1):
                            tap = p[y + sign * k * dy][x + sign * k * dx]
                            if abs(tap - cc) < t:
                                s += (4 - k) * (tap - cc)
                    copy[y][x] = clamp(cc + ((s + 8) >> 4))
    for (by, bx), (d, t) in plan.items():
        if d < 0:
            continue
        for y in range(by * 8, by * 8 + 8):
            for x in range(bx * 8, bx * 8 + 8):
                v = copy[y][x]
                a = min(t, ((3 * t) >> 3) + abs(v - p[y][x]))
                s = 0
                for k in (-2, -1, 1, 2):
                    n = copy[y + k][x] if d == 1 else copy[y][x + k]
                    if abs(n - v) < a:
                        s += n - v
                out[y][x] = clamp(v + ((3 * s + 8) >> 4))
    return out


def main():
    mode, w, h = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    if mode == "deblock":
        qp, src, dst = int(sys.argv[4]), sys.argv[5], sys.argv[6]
    else:
        src, dst = sys.argv[4], sys.argv[5]
    data = open(src, "rb").read()
    p = [list(data[y * w:(y + 1) * w]) for y in range(h)]
    out = deblock(p, w, h, qp) if mode == "deblock" else dering(p, w, h)
    open(dst, "wb").write(bytes(v for row in out for v in row))


main()
