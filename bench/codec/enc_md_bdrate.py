#!/usr/bin/python3
"""BD-rate of the encoder's decision levels and of x264 ultrafast against x264 veryfast.

  enc_md_bdrate.py PATH/TO/codec_enc_md_bench [benchmark options...]
  enc_md_bdrate.py RESULTS.json

Runs the bench with JSON output (or reads the JSON of an earlier run), takes per size,
source and encoder the four (bytes per frame, quality) points of QPs 22, 27, 32 and 37 and
prints the Bjontegaard delta rate (cubic fit of log-rate over quality, integrated over the
common quality range) against x264 veryfast, on luma PSNR and on luma SSIM in decibels
(-10 log10(1 - SSIM)), with the frames per second beside them. Negative BD-rate: fewer bits
for the same quality. Also prints the largest difference between the bench's luma SSIM and
ffmpeg's ssim filter on the x264 decodes (the outside check of the SSIM) and the points
of ours whose reconstruction differs from ffmpeg's decode of our stream.
"""
import json
import math
import subprocess
import sys

import numpy as np

SOURCES = ["testsrc2", "mandelbrot", "screen"]
ANCHOR = "x264 veryfast"


def bd_rate(anchor, test):
    """Bjontegaard delta rate in percent of test against anchor; each a list of (rate, quality)."""
    ra, pa = np.log10([p[0] for p in anchor]), np.array([p[1] for p in anchor])
    rt, pt = np.log10([p[0] for p in test]), np.array([p[1] for p in test])
    fa, ft = np.polyfit(pa, ra, 3), np.polyfit(pt, rt, 3)
    lo, hi = max(pa.min(), pt.min()), min(pa.max(), pt.max())
    if hi <= lo:
        return float("nan")
    ia, it = np.polyint(fa), np.polyint(ft)
    avg = ((np.polyval(it, hi) - np.polyval(it, lo)) - (np.polyval(ia, hi) - np.polyval(ia, lo))) / (hi - lo)
    return (10 ** avg - 1) * 100


def ssim_db(ssim):
    return 99.0 if ssim >= 1 else -10 * math.log10(1 - ssim)


def load(argv):
    if argv[1].endswith(".json"):
        with open(argv[1]) as f:
            return json.load(f)["benchmarks"]
    out = subprocess.run([argv[1], "--benchmark_format=json"] + argv[2:], check=True, capture_output=True, text=True)
    return json.loads(out.stdout)["benchmarks"]


def main(argv):
    if len(argv) < 2:
        sys.stderr.write(__doc__)
        return 2
    points, fps = {}, {}
    ssim_check = 0.0
    not_decoded = []
    for run in load(argv):
        name = run["name"].split("/")
        kind, args = name[0], [int(a) for a in name[1:] if a.lstrip("-").isdigit()]
        if "psnr_y" not in run or len(args) < 4:
            continue
        key_size = "%dp" % args[1]
        source = SOURCES[args[0]]
        if kind == "BM_levels":
            label = "level %d %s" % (args[2], "CABAC" if len(args) > 4 and args[4] else "CAVLC")
            if run.get("recon_is_decode", 1) != 1:
                not_decoded.append(run["name"])
        else:
            label = "x264 " + ("veryfast" if args[2] == 0 else "ultrafast")
            if run.get("ssim_y_ffmpeg", -1) >= 0:
                ssim_check = max(ssim_check, abs(run["ssim_y"] - run["ssim_y_ffmpeg"]))
        key = (key_size, source, label)
        points.setdefault(key, []).append((args[3], run["bytes/frame"], run["psnr_y"], run["ssim_y"]))
        fps.setdefault(key, []).append(run["fps"])
    print("| size | source | encoder | BD-rate PSNR-Y | BD-rate SSIM-Y | fps | kB/frame, PSNR-Y dB, SSIM-Y at QP 22 / 37 |")
    print("|---|---|---|---|---|---|---|")
    for size in sorted({k[0] for k in points}, key=lambda s: int(s[:-1])):
        for source in SOURCES:
            anchor = sorted(points.get((size, source, ANCHOR), []))
            for (z, s, label), pts in sorted(points.items()):
                if z != size or s != source:
                    continue
                pts = sorted(pts)
                if len(pts) == 4 and len(anchor) == 4:
                    psnr = bd_rate([(p[1], p[2]) for p in anchor], [(p[1], p[2]) for p in pts])
                    ssim = bd_rate([(p[1], ssim_db(p[3])) for p in anchor], [(p[1], ssim_db(p[3])) for p in pts])
                else:
                    psnr = ssim = float("nan")
                ends = " / ".join("%.1f, %.2f, %.4f" % (p[1] / 1000, p[2], p[3]) for p in (pts[0], pts[-1]))
                print("| %s | %s | %s | %+.1f %% | %+.1f %% | %.0f | %s |" % (
                    size, source, label, psnr, ssim, sum(fps[(z, s, label)]) / len(fps[(z, s, label)]), ends))
    print("\nlargest |SSIM-Y - ffmpeg ssim Y| on the x264 decodes: %.6f" % ssim_check)
    print("our points whose reconstruction differs from ffmpeg's decode: %s" % (", ".join(not_decoded) or "none"))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
