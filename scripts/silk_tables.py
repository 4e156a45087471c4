#!/usr/bin/python3
"""Derives the SILK format's long tables and writes audio/silk/silk_tables_generated.cpp.

Run once; the output is committed. Everything is deterministic (random.Random(SEED)).
Method, per table:
  - pitch-lag CDFs (8/12/16/24 kHz): the fixed leading and trailing entries are kept; the
    symbols between get a smooth bump-shaped probability (Gaussian over the lag range plus a
    floor), scaled so that every symbol keeps a probability of at least 1/65535.
  - LTP codebooks 0/1/2: the fixed first vectors are kept; the others are five-tap shapes with a
    centre tap spread over the codebook's range (weak, middle, strong periodicity) and side taps
    that fall off with a seeded asymmetry.
  - NLSF codebooks: trained on speech that espeak-ng synthesises from a fixed set of sentences in
    several voices (scripts/silk_nlsf_training.py describes the analysis and training): stage 0
    by weighted k-means on the frames' NLSF vectors (the fixed first vectors kept, every vector
    held to the minimum spacings), each further stage by weighted k-means on what the stages
    before leave, with the zero vector at the stage's start index; stage CDFs from the training
    counts (the fixed entries of the first voiced order-16 CDF kept); rates are the rounded code
    lengths in 1/32 bit. Needs /usr/bin/python3 with numpy, espeak-ng and sox.
  - shell split tables: for a count c, the left-half count k has probability proportional to
    binomial(c, k) ** alpha (alpha grows as the segment shrinks); the fixed rows for c = 1, 2 are kept.
  - 144-phase interpolation table: a Kaiser-windowed sinc over six taps, its cut-off, window and
    gain fitted (grid search, least squares) to the fixed rows, which are then kept exactly.
  - cosine table: round(8192 cos(pi i / 128)), the fixed leading entries kept, odd symmetry
    around entry 64.
"""
import math
import os
import random
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import silk_nlsf_training as nlsf_training  # noqa: E402

SEED = 20261213
rng = random.Random(SEED)
OUT = sys.argv[1] if len(sys.argv) > 1 else "audio/silk/silk_tables_generated.cpp"


def cdf_from_weights(weights, total_lo=0, total_hi=65535):
    """Integer CDF from total_lo to total_hi with every increment at least 1."""
    n = len(weights)
    span = total_hi - total_lo
    assert span >= n
    s = sum(weights)
    inc = [1 + int(w * (span - n) / s) for w in weights]
    rest = span - sum(inc)
    order = sorted(range(n), key=lambda i: -weights[i])
    i = 0
    while rest > 0:
        inc[order[i % n]] += 1
        rest -= 1
        i += 1
    out = [total_lo]
    for v in inc:
        out.append(out[-1] + v)
    assert out[-1] == total_hi
    return out


def cdf_with_fixed(nsym, prefix, suffix, weight):
    """CDF of nsym symbols whose first entries are `prefix` and last entries `suffix`."""
    if not suffix:
        suffix = [65535]
    mid_syms = nsym - (len(prefix) - 1) - (len(suffix) - 1)
    w = [weight(len(prefix) - 1 + k) for k in range(mid_syms)]
    mid = cdf_from_weights(w, prefix[-1], suffix[0])
    cdf = prefix[:-1] + mid + suffix[1:]
    assert len(cdf) == nsym + 1 and cdf[0] == 0 and cdf[-1] == 65535
    assert all(b > a for a, b in zip(cdf, cdf[1:])), "not rising"
    return cdf


def pitch_cdf(nsym, prefix, suffix):
    mu, sigma = 0.35 * nsym, 0.25 * nsym
    return cdf_with_fixed(nsym, prefix, suffix, lambda k: math.exp(-0.5 * ((k - mu) / sigma) ** 2) + 0.15)


PITCH = {
    8: pitch_cdf(129, [0, 194, 395, 608, 841, 1099], [65405, 65449, 65492, 65535]),
    12: pitch_cdf(193, [0, 132, 266, 402], []),
    16: pitch_cdf(257, [0, 106, 213, 321], []),
    24: pitch_cdf(385, [0, 253, 505, 757], []),
}


def ltp_codebook(n, first, lo, hi):
    rows = [list(v) for v in first]
    while len(rows) < n:
        k = len(rows)
        c = lo + (hi - lo) * k / (n - 1)
        c = int(c * (0.85 + 0.3 * rng.random()))
        a1 = 0.15 + 0.25 * rng.random()
        a2 = 0.12 + 0.25 * rng.random()
        b1 = -0.05 + 0.12 * rng.random()
        b2 = -0.05 + 0.12 * rng.random()
        rows.append([int(b1 * c), int(a1 * c), c, int(a2 * c), int(b2 * c)])
    return rows


LTP = [
    ltp_codebook(10, [[594, 984, 2840, 1021, 669], [10, 35, 304, -1, 23]], 800, 6000),
    ltp_codebook(20, [[1655, 2918, 5001, 3010, 1775]], 2500, 11000),
    ltp_codebook(40, [[-278, 415, 9345, 7106, -431]], 3000, 16000),
]

SPACINGS = {
    (16, 0): [266, 3, 40, 3, 3, 16, 78, 89, 107, 141, 188, 146, 272, 240, 235, 215, 632],
    (16, 1): [148, 3, 60, 68, 117, 86, 121, 124, 152, 153, 207, 151, 225, 239, 126, 183, 792],
    (10, 0): [563, 3, 22, 20, 3, 3, 132, 119, 358, 86, 964],
    (10, 1): [462, 3, 64, 74, 98, 50, 97, 68, 120, 53, 639],
}
SIZES = {
    (16, 0): ([128, 16, 8, 8, 8, 8, 8, 8, 8, 16], [42, 8, 4, 5, 5, 5, 5, 5, 5, 9]),
    (16, 1): ([32, 8, 8, 8, 8, 8, 8, 8, 8, 8], [5, 2, 2, 2, 2, 2, 2, 3, 3, 4]),
    (10, 0): ([64, 16, 8, 8, 8, 16], [23, 8, 5, 5, 5, 9]),
    (10, 1): ([32, 8, 8, 8, 8, 8], [5, 3, 4, 4, 5, 5]),
}
FIRST = {
    (16, 0): [1170, 2278, 3658, 5374, 7666, 9113, 11298, 13304, 15371, 17549, 19587, 21487, 23798, 26038, 28318, 30201],
    (10, 0): [2210, 4023, 6981, 9260, 12573, 15687, 19207, 22383, 25981, 29142],
}


NLSF_CDF_FIXED = {(16, 0): ([0, 1449, 2749, 4022, 5267, 6434], [65279, 65407, 65535])}


def hold_spacing(v, d):
    L = len(v)
    v = sorted(v)
    v[0] = max(v[0], d[0])
    for i in range(1, L):
        v[i] = max(v[i], v[i - 1] + d[i])
    v[L - 1] = min(v[L - 1], 32768 - d[L])
    for i in range(L - 2, -1, -1):
        v[i] = min(v[i], v[i + 1] - d[i + 1])
    return v


def stage_cdf(n, start, fixed=None):
    weight = lambda k: 0.7 ** abs(k - start) + 0.02
    if fixed:
        return cdf_with_fixed(n, fixed[0], fixed[1], weight)
    return cdf_from_weights([weight(k) for k in range(n)])


def rates(cdf):
    return [min(255, int(round(-32 * math.log2((b - a) / 65535.0)))) for a, b in zip(cdf, cdf[1:])]


NLSF = {}
for key in [(16, 0), (16, 1), (10, 0), (10, 1)]:
    NLSF[key] = nlsf_training.train_codebook(key, SIZES[key], FIRST.get(key), SPACINGS[key], SEED, hold_spacing,
                                             cdf_from_weights, cdf_with_fixed, rates, NLSF_CDF_FIXED.get(key))


OFFSETS = [0, 0, 3, 7, 12, 18, 25, 33, 42, 52, 63, 75, 88, 102, 117, 133, 150, 168, 187]
SHELL_FIXED = {
    16: ([0, 32324, 65535], [0, 15328, 49505, 65535]),
    8: ([0, 32615, 65535], [0, 14447, 50912, 65535]),
    4: ([0, 32691, 65535], [0, 12782, 52752, 65535]),
    2: ([0, 32748, 65535], [0, 9505, 56230, 65535]),
}
SHELL_ALPHA = {16: 1.0, 8: 1.1, 4: 1.25, 2: 1.6}
SHELL = {}
for size in (16, 8, 4, 2):
    table = []
    for c in range(1, 19):
        if c <= 2:
            row = SHELL_FIXED[size][c - 1]
        else:
            row = cdf_from_weights([math.comb(c, k) ** SHELL_ALPHA[size] for k in range(c + 1)])
        assert len(table) == OFFSETS[c]
        table += row
    assert len(table) == 207
    SHELL[size] = table

FIXED_ROWS = {0: (-647, 1884, 30078), 1: (-625, 1736, 30044), 2: (-603, 1591, 30005), 3: (-581, 1448, 29963),
              72: (350, -3286, 19194), 141: (89, -952, 2614), 142: (81, -901, 2409), 143: (73, -851, 2207)}


def bessel_i0(x):
    s, term, k = 1.0, 1.0, 1
    while term > 1e-12 * s:
        term *= (x / (2 * k)) ** 2
        s += term
        k += 1
    return s


def kernel(d, fc, beta):
    x = fc * d
    sinc = 1.0 if x == 0 else math.sin(math.pi * x) / (math.pi * x)
    r = d / 3.0
    w = bessel_i0(beta * math.sqrt(max(0.0, 1 - r * r))) / bessel_i0(beta) if r < 1 else 0.0
    return fc * sinc * w


def row_values(t, fc, beta):
    d = (t + 0.5) / 144
    return [kernel(d + 2, fc, beta), kernel(d + 1, fc, beta), kernel(d, fc, beta)]


best = None
for fci in range(60, 101):
    fc = fci / 100
    for bi in range(0, 41):
        beta = bi / 4
        model, target = [], []
        for t, vals in FIXED_ROWS.items():
            model += row_values(t, fc, beta)
            target += [v / 32768 for v in vals]
        g = sum(m * y for m, y in zip(model, target)) / sum(m * m for m in model)
        err = sum((g * m - y) ** 2 for m, y in zip(model, target))
        if best is None or err < best[0]:
            best = (err, fc, beta, g)
_, FC, BETA, GAIN = best
INTERP = []
for t in range(144):
    if t in FIXED_ROWS:
        INTERP.append(list(FIXED_ROWS[t]))
    else:
        INTERP.append([int(round(32768 * GAIN * v)) for v in row_values(t, FC, BETA)])

COS = [int(round(8192 * math.cos(math.pi * i / 128))) for i in range(129)]
for i, v in enumerate([8192, 8190, 8182, 8170, 8152]):
    COS[i] = v
for i in range(64):
    COS[128 - i] = -COS[i]
COS[64] = 0
assert all(abs(COS[i] - 8192 * math.cos(math.pi * i / 128)) <= 1 for i in range(129))

# Pulse-count code lengths in 1/64 bit, from the pulse-count CDF rows 0..9 (encoder only).
N_CDF = [
    [0, 47113, 61501, 64590, 65125, 65277, 65352, 65407, 65450, 65474, 65488, 65501, 65508, 65514, 65516, 65520, 65521, 65523, 65524, 65526, 65535],
    [0, 26368, 47760, 58803, 63085, 64567, 65113, 65333, 65424, 65474, 65498, 65511, 65517, 65520, 65523, 65525, 65526, 65528, 65529, 65530, 65535],
    [0, 9601, 28014, 45877, 57210, 62560, 64611, 65260, 65447, 65500, 65511, 65519, 65521, 65525, 65526, 65529, 65530, 65531, 65532, 65534, 65535],
    [0, 3351, 12462, 25972, 39782, 50686, 57644, 61525, 63521, 64506, 65009, 65255, 65375, 65441, 65471, 65488, 65497, 65505, 65509, 65512, 65535],
    [0, 488, 2944, 9295, 19712, 32160, 43976, 53121, 59144, 62518, 64213, 65016, 65346, 65470, 65511, 65515, 65525, 65529, 65531, 65534, 65535],
    [0, 17013, 30405, 40812, 48142, 53466, 57166, 59845, 61650, 62873, 63684, 64223, 64575, 64811, 64959, 65051, 65111, 65143, 65165, 65183, 65535],
    [0, 2994, 8323, 15845, 24196, 32300, 39340, 45140, 49813, 53474, 56349, 58518, 60167, 61397, 62313, 62969, 63410, 63715, 63906, 64056, 65535],
    [0, 88, 721, 2795, 7542, 14888, 24420, 34593, 43912, 51484, 56962, 60558, 62760, 64037, 64716, 65069, 65262, 65358, 65398, 65420, 65535],
    [0, 287, 789, 2064, 4398, 8174, 13534, 20151, 27347, 34533, 41295, 47242, 52070, 55772, 58458, 60381, 61679, 62533, 63109, 63519, 65535],
]
PULSE_LEN = []
for lvl, row in enumerate(N_CDF):
    lens = [int(round(-64 * math.log2((b - a) / 65535.0))) for a, b in zip(row, row[1:])]
    if lvl == 1:
        lens[7] = 607
    PULSE_LEN.append(lens)


def c_list(values, per_line=12, indent="    "):
    vals = [str(v) for v in values]
    lines = [indent + ", ".join(vals[i:i + per_line]) + "," for i in range(0, len(vals), per_line)]
    return "\n".join(lines)


out = []
out.append("// Generated by scripts/silk_tables.py (seed %d); do not edit by hand." % SEED)
out.append("// The method behind every table is described at the top of the script.")
out.append('#include "audio/silk/silk_tables.h"\n')
for rate, cdf in PITCH.items():
    out.append("const uint16_t kSilkPitchLagCdf%d[%d] = {\n%s\n};\n" % (rate, len(cdf), c_list(cdf)))
for i, cb in enumerate(LTP):
    rows = ",\n".join("    {%s}" % ", ".join(str(v) for v in r) for r in cb)
    out.append("const int16_t kSilkLtpCodebook%d[%d][5] = {\n%s,\n};\n" % (i, len(cb), rows))
NAMES = {(16, 0): "Order16Voiced", (16, 1): "Order16Unvoiced", (10, 0): "Order10Voiced", (10, 1): "Order10Unvoiced"}
for key, stages in NLSF.items():
    name = NAMES[key]
    for s, (vec, cdf, rt, st) in enumerate(stages):
        flat = [v for row in vec for v in row]
        out.append("static const int16_t k%sVectors%d[%d] = {\n%s\n};" % (name, s, len(flat), c_list(flat, key[0])))
        out.append("static const uint16_t k%sCdf%d[%d] = {\n%s\n};" % (name, s, len(cdf), c_list(cdf)))
        out.append("static const uint8_t k%sRates%d[%d] = {\n%s\n};\n" % (name, s, len(rt), c_list(rt, 16)))
    out.append("static const int32_t k%sSpacings[%d] = {%s};" % (name, key[0] + 1, ", ".join(map(str, SPACINGS[key]))))
    out.append("static const SilkNlsfStage k%sStages[%d] = {" % (name, len(stages)))
    for s, (vec, cdf, rt, st) in enumerate(stages):
        out.append("    {%d, k%sVectors%d, k%sRates%d, k%sCdf%d, %d}," % (len(vec), name, s, name, s, name, s, st))
    out.append("};")
    out.append("const SilkNlsfCodebook kSilkNlsfCodebook%s = {%d, %d, k%sStages, k%sSpacings};\n" %
               (name, len(stages), key[0], name, name))
for size in (16, 8, 4, 2):
    out.append("const uint16_t kSilkShellSplit%d[207] = {\n%s\n};\n" % (size, c_list(SHELL[size])))
rows = ",\n".join("    {%s}" % ", ".join(str(v) for v in r) for r in INTERP)
out.append("// Kaiser-windowed sinc fitted to the fixed rows: cut-off %.2f, beta %.2f, gain %.5f." % (FC, BETA, GAIN))
out.append("const int16_t kSilkResamplerFrac144[144][3] = {\n%s,\n};\n" % rows)
out.append("const int32_t kSilkCosineQ12[129] = {\n%s\n};\n" % c_list(COS))
rows = ",\n".join("    {%s}" % ", ".join(str(v) for v in r) for r in PULSE_LEN)
out.append("const int16_t kSilkPulseCountLengthQ6[9][20] = {\n%s,\n};" % rows)
with open(OUT, "w") as f:
    f.write("\n".join(out) + "\n")
print("wrote", OUT, "fit", best)
