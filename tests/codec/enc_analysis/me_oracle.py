# H.264 luma sample interpolation, written from the standard's equations, as
# the oracle of the motion-estimation tests. Input (stdin): one line
# "W H hexbytes" with the reference plane, then lines "x y w h mx my" (block
# position in samples, size, vector in quarter samples). Output: one line of
# hex bytes per block, the prediction in raster order.
import sys


def clip(v):
    return 0 if v < 0 else (255 if v > 255 else v)


def tap(a, b, c, d, e, f):
    return a - 5 * b + 20 * c + 20 * d - 5 * e + f


lines = sys.stdin.read().split('\n')
W, H, data = lines[0].split()
W, H = int(W), int(H)
ref = bytes.fromhex(data)


def G(x, y):
    x = min(max(x, 0), W - 1)
    y = min(max(y, 0), H - 1)
    return ref[y * W + x]


def b1(x, y):  # horizontal half between (x, y) and (x + 1, y), unclipped
    return tap(G(x - 2, y), G(x - 1, y), G(x, y), G(x + 1, y), G(x + 2, y), G(x + 3, y))


def h1(x, y):  # vertical half between (x, y) and (x, y + 1), unclipped
    return tap(G(x, y - 2), G(x, y - 1), G(x, y), G(x, y + 1), G(x, y + 2), G(x, y + 3))


def b(x, y): return clip((b1(x, y) + 16) >> 5)
def h(x, y): return clip((h1(x, y) + 16) >> 5)


def j(x, y):
    return clip((tap(b1(x, y - 2), b1(x, y - 1), b1(x, y), b1(x, y + 1), b1(x, y + 2), b1(x, y + 3)) + 512) >> 10)


def sample(x, y, fx, fy):
    avg = lambda p, q: (p + q + 1) >> 1
    if fx == 0 and fy == 0: return G(x, y)
    if fy == 0:
        return {1: avg(G(x, y), b(x, y)), 2: b(x, y), 3: avg(b(x, y), G(x + 1, y))}[fx]
    if fx == 0:
        return {1: avg(G(x, y), h(x, y)), 2: h(x, y), 3: avg(h(x, y), G(x, y + 1))}[fy]
    if fx == 2 and fy == 2: return j(x, y)
    if fx == 2: return avg(j(x, y), b(x, y)) if fy == 1 else avg(j(x, y), b(x, y + 1))
    if fy == 2: return avg(j(x, y), h(x, y)) if fx == 1 else avg(j(x, y), h(x + 1, y))
    # diagonal quarter positions e, g, p, r: the two nearest half samples
    hb = b(x, y) if fy == 1 else b(x, y + 1)
    hv = h(x, y) if fx == 1 else h(x + 1, y)
    return avg(hb, hv)


for line in lines[1:]:
    if not line.strip(): continue
    x, y, w, hh, mx, my = map(int, line.split())
    out = bytearray()
    for r in range(hh):
        for c in range(w):
            px, py = x + c + (mx >> 2), y + r + (my >> 2)
            out.append(sample(px, py, mx & 3, my & 3))
    print(out.hex())
    sys.stdout.flush()
