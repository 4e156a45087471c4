#!/usr/bin/python3
"""Training of the SILK NLSF codebooks (used by scripts/silk_tables.py).

Corpus: espeak-ng speaks a fixed list of sentences in several voices, speeds and pitches; sox
converts each (without dither) to 16-bit mono at 8 kHz (order-10 codebooks) or 16 kHz (order-16 codebooks). The
codec's tests never use this speech.

Analysis, per 20 ms frame (10 ms hop): frames below -50 dBFS are skipped; a 30 ms Hann window
around the frame, autocorrelation with a 1.0001 white-noise correction and a Gaussian lag window
(60 Hz), Levinson recursion, bandwidth expansion 0.999, and the line spectral frequencies as the
angles of the roots of the symmetric and antisymmetric polynomials (numpy), in Q15. A frame is
voiced when its normalised autocorrelation peaks above 0.55 at a lag of 2.5..18 ms.

Training (numpy.random.RandomState(seed), k-means++ seeding, 30 Lloyd iterations): the distance
is the codec's weighted squared error, weights 1/d_i + 1/d_(i+1) of the target's spacings. Stage 0
trains on the NLSF vectors (a fixed first vector, where given, never moves); each later stage on
the residuals the chosen vectors of the stages before leave, with the zero vector fixed at the
stage's start index. Symbol probabilities are the training counts plus one half.
"""
import os
import subprocess
import tempfile

import numpy as np

SENTENCES = [
    "The quick brown fox jumps over the lazy dog near the river bank.",
    "Please send the quarterly report to the finance team before Friday.",
    "We will start the meeting as soon as everyone has joined the call.",
    "Could you share your screen so that we can all see the slides?",
    "The weather today is cloudy with a chance of light rain in the evening.",
    "She sells sea shells by the sea shore every summer morning.",
    "A journey of a thousand miles begins with a single step.",
    "My phone number is five five five, one two three, four five six seven.",
    "The museum opens at nine and closes at half past five on weekdays.",
    "Thank you very much for your patience while we fix the problem.",
    "Several engineers reviewed the design and approved the final version.",
    "How much wood would a woodchuck chuck if a woodchuck could chuck wood?",
    "Turn left at the second traffic light and then drive straight ahead.",
    "Our new office has large windows, bright walls and a quiet kitchen.",
    "It is important to save your work often when the network is unstable.",
    "Yesterday the children played football in the park until sunset.",
    "I think the audio is breaking up, can you hear me clearly now?",
    "Fresh bread, cheese and apples were served at the village market.",
    "The orchestra played a beautiful symphony to a full concert hall.",
    "Remember to mute your microphone when you are not speaking.",
]
VOICES = [("en-us", 160, 50), ("en", 150, 40), ("en+f3", 155, 60), ("en+m3", 145, 35),
          ("en+f4", 170, 70), ("en-us+m1", 140, 30), ("en+f2", 150, 55), ("en+m7", 165, 45)]


def corpus(rate):
    out = []
    with tempfile.TemporaryDirectory() as tmp:
        wav = os.path.join(tmp, "s.wav")
        raw = os.path.join(tmp, "s.raw")
        for vi, (voice, speed, pitch) in enumerate(VOICES):
            for si, text in enumerate(SENTENCES):
                if (vi + si) % 2:
                    continue  # half of the pairs keep the corpus small
                subprocess.run(["espeak-ng", "-v", voice, "-s", str(speed), "-p", str(pitch), "-w", wav, text],
                               check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                subprocess.run(["sox", "-D", wav, "-r", str(rate), "-c", "1", "-b", "16", "-e", "signed", "-t", "raw", raw],
                               check=True)
                out.append(np.fromfile(raw, dtype="<i2").astype(np.float64))
    return out


def levinson(r, order):
    a = np.zeros(order)
    e = r[0]
    for i in range(order):
        k = (r[i + 1] - np.dot(a[:i], r[i:0:-1])) / e
        a[:i] = a[:i] - k * a[:i][::-1]
        a[i] = k
        e *= 1 - k * k
    return a


def lsf(a):
    p = len(a)
    A = np.concatenate(([1.0], -a, [0.0]))
    P = A + A[::-1]
    Q = A - A[::-1]
    out = []
    for poly in (P, Q):
        ang = np.angle(np.roots(poly))
        ang = ang[(ang > 1e-4) & (ang < np.pi - 1e-4)]
        out.extend(ang.tolist())
    if len(out) != p:
        return None
    return np.sort(np.array(out)) / np.pi * 32768.0


def analyse(signals, rate, order):
    hop = rate // 100
    win = 3 * rate // 100
    window = np.hanning(win)
    lags = np.arange(order + 1)
    lagwin = np.exp(-0.5 * (2 * np.pi * 60.0 * lags / rate) ** 2)
    floor = (32768 * 10 ** (-50 / 20)) ** 2
    voiced, unvoiced = [], []
    lo, hi = int(0.0025 * rate), int(0.018 * rate)
    for x in signals:
        for start in range(0, len(x) - win, hop):
            seg = x[start:start + win]
            if np.mean(seg * seg) < floor:
                continue
            w = seg * window
            r = np.array([np.dot(w[:win - k], w[k:]) for k in range(order + 1)])
            r[0] *= 1.0001
            r *= lagwin
            a = levinson(r, order) * 0.999 ** np.arange(1, order + 1)
            v = lsf(a)
            if v is None:
                continue
            centred = seg - seg.mean()
            full = np.correlate(centred, centred, "full")[win - 1:]
            peak = np.max(full[lo:hi]) / (full[0] + 1e-9)
            (voiced if peak > 0.55 else unvoiced).append(v)
    return np.array(voiced), np.array(unvoiced)


def weights(x):
    d = np.diff(np.concatenate((np.zeros((len(x), 1)), x, np.full((len(x), 1), 32768.0)), axis=1), axis=1)
    d = np.maximum(d / 32768.0, 1e-4)
    return 1.0 / d[:, :-1] + 1.0 / d[:, 1:]


def distances(x, w, c):
    return (w * x * x).sum(1)[:, None] - 2.0 * (w * x) @ c.T + w @ (c * c).T


def kmeans(x, w, n, fixed, rs, iterations=30):
    c = np.zeros((n, x.shape[1]))
    free = [k for k in range(n) if k not in fixed]
    for k, v in fixed.items():
        c[k] = v
    # k-means++ seeding of the free vectors.
    chosen = list(fixed.keys())
    if not chosen:
        first = free.pop(0)
        c[first] = x[rs.randint(len(x))]
        chosen.append(first)
    for k in free:
        d = distances(x, w, c[chosen]).min(1)
        d = np.maximum(d, 0)
        c[k] = x[rs.choice(len(x), p=d / d.sum())]
        chosen.append(k)
    for _ in range(iterations):
        idx = distances(x, w, c).argmin(1)
        for k in free:
            m = idx == k
            if m.any():
                c[k] = (w[m] * x[m]).sum(0) / w[m].sum(0)
            else:
                c[k] = x[rs.randint(len(x))]
    idx = distances(x, w, c).argmin(1)
    return c, idx


_FRAMES = {}  # analysed corpus per rate, shared by the voiced and unvoiced codebooks


def train_codebook(key, sizes_starts, first, spacing, seed, hold_spacing, cdf_from_weights, cdf_with_fixed, rates,
                   cdf_fixed):
    order, signal = key
    rate = 8000 if order == 10 else 16000
    if rate not in _FRAMES:
        _FRAMES[rate] = analyse(corpus(rate), rate, order)
    voiced, unvoiced = _FRAMES[rate]
    x = voiced if signal == 0 else unvoiced
    w = weights(x)
    rs = np.random.RandomState(seed + 17 * order + signal)
    sizes, starts = sizes_starts
    stages = []
    res = x.copy()
    for s, (n, st) in enumerate(zip(sizes, starts)):
        if s == 0:
            fixed = {0: np.array(first, dtype=np.float64)} if first else {}
        else:
            fixed = {st: np.zeros(order)}
        c, idx = kmeans(res, w, n, fixed, rs)
        if s == 0:
            rows = [hold_spacing([int(round(v)) for v in row], spacing) for row in c]
            if first:
                rows[0] = list(first)
        else:
            rows = [[max(-32768, min(32767, int(round(v)))) for v in row] for row in c]
            rows[st] = [0] * order
        q = np.array(rows, dtype=np.float64)
        idx = distances(res, w, q).argmin(1)
        res = res - q[idx]
        counts = np.bincount(idx, minlength=n) + 0.5
        if s == 0 and cdf_fixed:
            cdf = cdf_with_fixed(n, cdf_fixed[0], cdf_fixed[1], lambda k: counts[k])
        else:
            cdf = cdf_from_weights(list(counts))
        stages.append((rows, cdf, rates(cdf), st))
    return stages
