#!/usr/bin/python3
"""Bit-rate ladder of the encoder's video rate control against x264's VBV.

  enc_rate_ladder.py PATH/TO/rvcenc [--seconds S] [--size WxH] [--rates KBITS,...]
                     [--sources NAME,...] [--mode 1|2] [--md LEVEL] [--max-qp Q] [--frame-skip]

For every source (ffmpeg's testsrc2 and mandelbrot, and "scenecut": testsrc2 cut to
mandelbrot half way) and every rate it codes S seconds at 30 frames/s with rvcenc's rate
control and with `x264 --preset veryfast --tune zerolatency --bitrate B --vbv-maxrate B
--vbv-bufsize B/2`, and prints per encoder: the realised rate against the target, the frame
sizes' buffer replay (numpy, a 0.5 s buffer drained at the target rate: pictures arriving
while it would overflow, peak fullness in percent), the input frames left out, and the luma
PSNR of the decoded stream against the source (ffmpeg's psnr filter; only when no frame
was left out). Output is one line per run.
"""
import argparse
import os
import subprocess
import sys
import tempfile

import numpy as np

FPS = 30


def run(argv):
    return subprocess.run(argv, check=True, capture_output=True, text=True)


def make_source(name, size, seconds, path):
    frames = str(seconds * FPS)
    if name == "scenecut":
        half = seconds * FPS // 2
        graph = ("testsrc2=s=%s:r=%d[a];mandelbrot=s=%s:r=%d[b];[a]trim=end_frame=%d[a1];"
                 "[b]trim=end_frame=%d,setpts=PTS-STARTPTS[b1];[a1][b1]concat=n=2:v=1[out]"
                 % (size, FPS, size, FPS, half, seconds * FPS - half))
        run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-filter_complex", graph, "-map", "[out]", "-frames:v",
             frames, "-pix_fmt", "yuv420p", "-f", "rawvideo", path])
    else:
        run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", "%s=s=%s:r=%d" % (name, size, FPS),
             "-frames:v", frames, "-pix_fmt", "yuv420p", "-f", "rawvideo", path])


def packet_sizes(stream):
    out = run(["ffprobe", "-v", "error", "-select_streams", "v", "-show_entries", "packet=size", "-of", "csv=p=0",
               stream]).stdout
    return np.array([int(line) for line in out.split() if line.strip()], dtype=np.int64)


def buffer_replay(sizes_bits, rate):
    """Leaky bucket of 0.5 s at the target rate: (pictures that overflow it, peak fullness in %)."""
    size = rate * 0.5
    drain = rate / FPS
    fullness, peak, violations = 0.0, 0.0, 0
    for bits in sizes_bits:
        fullness += bits
        if fullness > size:
            violations += 1
        peak = max(peak, fullness)
        fullness = max(0.0, fullness - drain)
    return violations, 100.0 * peak / size


def luma_psnr(stream, raw, size, tmp):
    """Luma PSNR of the decoded stream against the source, both compared as raw frames in order."""
    decoded = os.path.join(tmp, "decoded.yuv")
    run(["ffmpeg", "-nostdin", "-v", "error", "-y", "-i", stream, "-f", "rawvideo", "-pix_fmt", "yuv420p", decoded])
    raw_input = ["-f", "rawvideo", "-pix_fmt", "yuv420p", "-s", size, "-r", str(FPS), "-i"]
    out = subprocess.run(["ffmpeg", "-nostdin", "-v", "info"] + raw_input + [decoded] + raw_input +
                         [raw, "-lavfi", "[0:v][1:v]psnr", "-f", "null", "-"], capture_output=True, text=True)
    os.remove(decoded)
    for line in out.stderr.splitlines():
        if "PSNR y:" in line:
            return float(line.split("PSNR y:")[1].split()[0])
    return float("nan")


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("rvcenc")
    ap.add_argument("--seconds", type=int, default=20)
    ap.add_argument("--size", default="1280x720")
    ap.add_argument("--rates", default="250,500,1000,2000,4000")
    ap.add_argument("--sources", default="testsrc2,mandelbrot,scenecut")
    ap.add_argument("--mode", default="1")
    ap.add_argument("--md", default="2")
    ap.add_argument("--max-qp", default="51")
    ap.add_argument("--frame-skip", action="store_true")
    args = ap.parse_args(argv[1:])
    width, height = (int(v) for v in args.size.split("x"))
    frames = args.seconds * FPS
    with tempfile.TemporaryDirectory() as tmp:
        for source in args.sources.split(","):
            raw = os.path.join(tmp, source + ".yuv")
            make_source(source, args.size, args.seconds, raw)
            for kbits in (int(r) for r in args.rates.split(",")):
                rate = kbits * 1000
                ours = os.path.join(tmp, "ours.264")
                cmd = [args.rvcenc, "--size", args.size, "--rc-mode", args.mode, "--bitrate", str(kbits), "--fps",
                       str(FPS), "--md", args.md, "--max-qp", args.max_qp, "-o", ours, raw]
                if args.frame_skip:
                    cmd.insert(1, "--frame-skip")
                run(cmd)
                theirs = os.path.join(tmp, "x264.264")
                run(["x264", "--quiet", "--preset", "veryfast", "--tune", "zerolatency", "--bitrate", str(kbits),
                     "--vbv-maxrate", str(kbits), "--vbv-bufsize", str(kbits // 2), "--input-res",
                     "%dx%d" % (width, height), "--fps", str(FPS), "-o", theirs, raw])
                for label, stream in (("rvcenc mode " + args.mode, ours), ("x264 veryfast", theirs)):
                    sizes = packet_sizes(stream) * 8
                    realised = sizes.sum() / args.seconds
                    violations, peak = buffer_replay(sizes, rate)
                    left_out = frames - len(sizes)
                    psnr = luma_psnr(stream, raw, args.size, tmp) if left_out == 0 else float("nan")
                    print("%-10s %5d kbit/s  %-16s realised %7.1f kbit/s (%+5.1f %%)  overflows %3d  peak %5.0f %%"
                          "  left out %3d  PSNR-Y %5.2f dB" % (source, kbits, label, realised / 1000,
                                                               100.0 * (realised / rate - 1), violations, peak,
                                                               left_out, psnr))
                    sys.stdout.flush()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
