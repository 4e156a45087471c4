#!/usr/bin/python3
"""BD-rate of the encoder's decision levels (CAVLC and CABAC) and of x264 ultrafast against x264 veryfast.

  enc_md_bdrate.py PATH/TO/codec_enc_md_bench [benchmark options...]

Runs the bench with JSON output, takes per source and encoder the four (bytes per frame,
luma PSNR) points of QPs 22, 27, 32 and 37, and prints the Bjontegaard delta rate (cubic fit
of log-rate over PSNR, integrated over the common PSNR range) against x264 veryfast, with
the frames per second beside it. Negative BD-rate: fewer bits for the same quality.
"""
import json
import subprocess
import sys

import numpy as np

SOURCES = ["testsrc2", "mandelbrot"]


def bd_rate(anchor, test):
    """Bjontegaard delta rate in percent of test against anchor; each a list of (rate, psnr)."""
    ra, pa = np.log10([p[0] for p in anchor]), np.array([p[1] for p in anchor])
    rt, pt = np.log10([p[0] for p in test]), np.array([p[1] for p in test])
    fa, ft = np.polyfit(pa, ra, 3), np.polyfit(pt, rt, 3)
    lo, hi = max(pa.min(), pt.min()), min(pa.max(), pt.max())
    if hi <= lo:
        return float("nan")
    ia, it = np.polyint(fa), np.polyint(ft)
    avg = ((np.polyval(it, hi) - np.polyval(it, lo)) - (np.polyval(ia, hi) - np.polyval(ia, lo))) / (hi - lo)
    return (10 ** avg - 1) * 100


def main(argv):
    if len(argv) < 2:
        sys.stderr.write(__doc__)
        return 2
    out = subprocess.run([argv[1], "--benchmark_format=json"] + argv[2:], check=True, capture_output=True, text=True)
    runs = json.loads(out.stdout)["benchmarks"]
    points, fps = {}, {}
    for run in runs:
        name = run["name"].split("/")
        kind, args = name[0], [int(a) for a in name[1:] if a.lstrip("-").isdigit()]
        if "psnr_y" not in run or len(args) < 3:
            continue
        source = SOURCES[args[0]]
        if kind == "BM_levels":
            label = "level %d %s" % (args[1], "CABAC" if len(args) > 3 and args[3] else "CAVLC")
            if len(args) > 4 and args[4]:
                label += " AQ%d" % args[4]
        else:
            label = "x264 " + ("veryfast" if args[1] == 0 else "ultrafast")
        points.setdefault((source, label), []).append((run["bytes/frame"], run["psnr_y"]))
        fps.setdefault((source, label), []).append(run["fps"])
    for source in SOURCES:
        anchor = points.get((source, "x264 veryfast"))
        if not anchor:
            continue
        print(source)
        for (s, label), pts in sorted(points.items()):
            if s != source:
                continue
            rate = bd_rate(anchor, pts) if len(pts) == 4 else float("nan")
            print("  %-16s BD-rate %+7.1f %%  %7.1f fps" % (label, rate, sum(fps[(s, label)]) / len(fps[(s, label)])))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
