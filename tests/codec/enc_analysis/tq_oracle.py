# Oracle for the encoder's transform and quantisation, written from H.264's
# own definitions rather than from the encoder's tables:
# - forward multipliers from the standard's dequantisation scales v and the
#   norms of the transform's basis rows (4x4: 1, 0.8, 0.64; 8x8: rows of
#   squared length 512, 578, 320), so that mf * v * norm = 2^17 (4x4) or 2^18;
# - the 4x4 core transform as the integer matrix product C X C^T;
# - quantisation as ((|c| + bias) * mf) >> 16 with the sign restored.
# Input on stdin, one request per line; output one line per request.
#   tables                   -> mf4[52][16] bias4 intra, inter, mf8[52][64] bias8 intra, inter
#   matrix                   -> the 33280-byte matrix block as 16640 numbers
#   dct4 d0..d15             -> 16 coefficients, index 4u + v (d in raster order)
#   quant4 list qp c0..c15   -> levels with the flat 4x4 table of that list
#   quant8 list qp c0..c63   -> levels with the flat 8x8 table
import sys
from fractions import Fraction

V4 = [[10, 13, 16], [11, 14, 18], [13, 16, 20], [14, 18, 23], [16, 20, 25], [18, 23, 29]]
V8 = [[20, 18, 32, 19, 25, 24], [22, 19, 35, 21, 28, 26], [26, 23, 42, 24, 33, 31],
      [28, 25, 45, 26, 35, 33], [32, 28, 51, 30, 40, 38], [36, 32, 58, 34, 46, 43]]


def c4(m, u, v):
    # v4 column by position: both even 0, both odd 2, else 1.
    k = 0 if u % 2 == 0 and v % 2 == 0 else (2 if u % 2 and v % 2 else 1)
    norm = [Fraction(1), Fraction(4, 5), Fraction(16, 25)][k]
    return round(Fraction(2 ** 17) * norm / V4[m][k])


def row_len(u):
    return 512 if u % 4 == 0 else (578 if u % 2 else 320)


def c8(m, u, v):
    a, b = u % 4, v % 4
    if a == 0 and b == 0: k = 0
    elif u % 2 and v % 2: k = 1
    elif a == 2 and b == 2: k = 2
    elif (a == 0 and v % 2) or (b == 0 and u % 2): k = 3
    elif (a == 0 and b == 2) or (b == 0 and a == 2): k = 4
    else: k = 5
    return round(Fraction(2 ** 18) * Fraction(512 * 512, row_len(u) * row_len(v)) / V8[m][k])


def shifted(x, s):
    if s < 0: return x << -s
    if s == 0: return x
    return (x + (1 << (s - 1))) >> s


def bias(mf, dz):
    return min((mf // 2 + dz * 1024) // mf, 32768 // mf)


MF4 = [[shifted(c4(q % 6, i // 4, i % 4), q // 6 - 1) for i in range(16)] for q in range(52)]
MF8 = [[shifted(c8(q % 6, i // 8, i % 8), q // 6) for i in range(64)] for q in range(52)]
DZ = [21, 11]
# The codec's matrices in raster order (row = vertical frequency), as the PPS
# writes them.
W4 = [[16, 16, 20, 28, 16, 20, 28, 32, 20, 28, 32, 37, 28, 32, 37, 42],
      [16, 18, 29, 44, 18, 27, 40, 56, 29, 40, 54, 71, 44, 56, 71, 90]]
W8 = [[16, 16, 16, 16, 18, 23, 25, 27, 16, 16, 16, 18, 23, 25, 27, 29, 16, 16, 18, 23, 25, 27,
      29, 31, 16, 18, 23, 25, 27, 29, 31, 33, 18, 23, 25, 27, 29, 31, 33, 36, 23, 25, 27, 29,
      31, 33, 36, 38, 25, 27, 29, 31, 33, 36, 38, 40, 27, 29, 31, 33, 36, 38, 40, 42],
      [16, 16, 18, 23, 29, 36, 44, 53, 14, 18, 22, 28, 34, 41, 49, 59, 18, 22, 27, 33, 40, 47,
       56, 65, 23, 28, 33, 39, 46, 54, 63, 73, 29, 34, 40, 46, 54, 62, 71, 82, 36, 41, 47, 54,
       62, 71, 80, 91, 44, 49, 56, 63, 71, 80, 90, 101, 53, 59, 65, 73, 82, 91, 101, 113]]


def quant(c, mf, b):
    level = ((abs(c) + b) * mf) >> 16
    return -level if c < 0 else level


C = [[1, 1, 1, 1], [2, 1, -1, -2], [1, -1, -1, 1], [1, -2, 2, -1]]


def dct4(d):
    x = [[d[4 * r + c] for c in range(4)] for r in range(4)]
    # Y = C X C^T: Y[v][u], v vertical frequency (rows), u horizontal.
    cx = [[sum(C[v][r] * x[r][c] for r in range(4)) for c in range(4)] for v in range(4)]
    y = [[sum(cx[v][c] * C[u][c] for c in range(4)) for u in range(4)] for v in range(4)]
    return [y[i % 4][i // 4] for i in range(16)]


for line in sys.stdin:
    w = line.split()
    if not w: continue
    if w[0] == 'tables':
        out = []
        for q in range(52): out += MF4[q]
        for l in range(2):
            for q in range(52): out += [bias(m, DZ[l]) for m in MF4[q]]
        for q in range(52): out += MF8[q]
        for l in range(2):
            for q in range(52): out += [bias(m, DZ[l]) for m in MF8[q]]
        print(' '.join(map(str, out)))
    elif w[0] == 'matrix':
        # Coefficient i = 4u + v (8u + v) takes the weight of row v, column u.
        w4 = [[W4[l][4 * (i % 4) + i // 4] for i in range(16)] for l in range(2)]
        w8 = [[W8[l][8 * (i % 8) + i // 8] for i in range(64)] for l in range(2)]
        mf4 = [[[(MF4[q][i] * 16 + w4[l][i] // 2) // w4[l][i] for i in range(16)] for q in range(52)] for l in range(2)]
        mf8 = [[[(MF8[q][i] * 16 + w8[l][i] // 2) // w8[l][i] for i in range(64)] for q in range(52)] for l in range(2)]
        out = []
        for l in range(2):
            for q in range(52): out += [bias(m, DZ[l]) for m in mf4[l][q]]
        for l in range(2):
            for q in range(52): out += mf4[l][q]
        for l in range(2):
            for q in range(52): out += [bias(m, DZ[l]) for m in mf8[l][q]]
        for l in range(2):
            for q in range(52): out += mf8[l][q]
        print(' '.join(map(str, out)))
    elif w[0] == 'dct4':
        print(' '.join(map(str, dct4([int(t) for t in w[1:17]]))))
    elif w[0] in ('quant4', 'quant8'):
        l, q = int(w[1]), int(w[2])
        mf = MF4[q] if w[0] == 'quant4' else MF8[q]
        print(' '.join(str(quant(int(c), mf[i], bias(mf[i], DZ[l]))) for i, c in enumerate(w[3:])))
    sys.stdout.flush()
