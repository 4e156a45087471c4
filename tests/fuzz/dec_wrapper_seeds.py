#!/usr/bin/python3
"""Seeds for dec_wrapper: small x264 CAVLC streams, one per unit shape, profile and work mode (nothing when x264 or ffmpeg is missing)."""
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from required_tests import skip_or_fail  # noqa: E402

out = sys.argv[1]
os.makedirs(out, exist_ok=True)
if not shutil.which("x264") or not shutil.which("ffmpeg"):
    skip_or_fail("x264 or ffmpeg is missing: no seeds")
shapes = [
    ("testsrc2=size=48x32:rate=25", ["--profile", "baseline"], 0),
    ("testsrc2=size=64x48:rate=25", ["--no-cabac", "--weightp", "0", "--slices", "3"], 1),
    ("mandelbrot=size=34x18:rate=25", ["--no-cabac", "--weightp", "0", "--8x8dct"], 2),
    ("testsrc2=size=32x32:rate=25", ["--no-cabac", "--weightp", "0"], 3),
    ("testsrc2=size=48x32:rate=25", ["--profile", "baseline"], 4 | 8),
    ("testsrc2=size=48x32:rate=25", ["--no-cabac", "--weightp", "0"], 0x10),
    ("testsrc2=size=48x32:rate=25", ["--no-cabac", "--weightp", "0", "--ref", "1"], 0x20 | 0x40),
]
with tempfile.TemporaryDirectory() as tmp:
    for i, (source, args, flags) in enumerate(shapes):
        y4m = os.path.join(tmp, f"{i}.y4m")
        stream = os.path.join(tmp, f"{i}.264")
        subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i", source,
                        "-frames:v", "4", "-pix_fmt", "yuv420p", "-f", "yuv4mpegpipe", y4m], check=True)
        subprocess.run(["x264", "--quiet", "--no-progress", "--bframes", "0", "--threads", "1"] + args +
                       ["-o", stream, y4m], check=True, stderr=subprocess.DEVNULL)
        with open(stream, "rb") as f, open(os.path.join(out, f"seed_{i}"), "wb") as g:
            g.write(bytes([flags]) + f.read())
