# Oracle of the picture statistics, straight from their definitions. Input
# (stdin), one request a line: "W H level curhex refhex" (W x H luma samples,
# stride W). Output: one line per request with the arrays of every whole
# macroblock, in this order: sad8x8 (4 per MB), ssd, sum, sum_sq, diff8x8
# (4 per MB), max_diff8x8 (4 per MB), changed, then the total of the 8x8 SADs.
import sys

for line in sys.stdin:
    w = line.split()
    if not w: continue
    W, H, level = int(w[0]), int(w[1]), int(w[2])
    cur, ref = bytes.fromhex(w[3]), bytes.fromhex(w[4])
    T = min(max((3 * level) >> 7, 6), 255)
    mw, mh = W // 16, H // 16
    sad, ssd, s, sq, diff, mx, chg = [], [], [], [], [], [], []
    total = 0
    for my in range(mh):
        for mxx in range(mw):
            e = ss = q = c = 0
            for k in range(4):
                bs = bd = bm = 0
                for y in range(8):
                    for x in range(8):
                        px = 16 * mxx + 8 * (k % 2) + x
                        py = 16 * my + 8 * (k // 2) + y
                        a, b = cur[py * W + px], ref[py * W + px]
                        d = a - b
                        bs += abs(d); bd += d; bm = max(bm, abs(d))
                        e += d * d; ss += a; q += a * a
                        c += 1 if abs(d) >= T else 0
                sad.append(bs); diff.append(bd); mx.append(bm); total += bs
            ssd.append(e); s.append(ss); sq.append(q); chg.append(c)
    print(' '.join(map(str, sad + ssd + s + sq + diff + mx + chg + [total])))
    sys.stdout.flush()
