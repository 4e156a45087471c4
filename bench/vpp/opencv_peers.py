#!/usr/bin/python3
"""OpenCV peers of the video-processing filters, one thread, timed here.

usage: opencv_peers.py OPERATION WIDTH HEIGHT
  sharpen  GaussianBlur 3x3 + addWeighted (an unsharp mask) of the luma
  clahe    createCLAHE with one tile, applied to the luma
  mog2     createBackgroundSubtractorMOG2 (no shadows) apply on a BGR room
           with a person (after 40 frames of warm-up) and the composite of
           the frame over a background picture through its mask
  mog2_i420  the same from an I420 frame to an I420 frame (cvtColor both ways)
Prints the median seconds per call of five rounds of calls on a luma plane
like the C++ benchmark's (a gradient with noise).
"""
import sys
import time

import cv2
import numpy as np


def mog2_run(w, h, rng, i420):
    """A warm wall with noise and a person (skin head, blue shirt), as
    bgx_bench.cpp's room; MOG2 warmed up on 40 frames of it."""
    ys, xs = np.mgrid[0:h, 0:w].astype(np.float32)
    head = ((xs - w * 0.45) / (w * 0.12)) ** 2 + ((ys - h * 0.4) / (h * 0.2)) ** 2 <= 1
    shirt = (ys >= h * 0.56) & (np.abs(xs - w * 0.45) <= w * 0.19) & ~head
    rgb = np.empty((h, w, 3), np.float32)
    rgb[...] = (174, 170, 162)
    rgb[head] = (205, 150, 120)
    rgb[shirt] = (60, 70, 150)
    bgr = np.clip(rgb[:, :, ::-1] + rng.normal(0, 2, (h, w, 1)), 0, 255).astype(np.uint8)
    backdrop = np.full((h, w, 3), (200, 90, 50), np.uint8)
    mog = cv2.createBackgroundSubtractorMOG2(history=500, varThreshold=16, detectShadows=False)
    for _ in range(40):
        mog.apply(bgr)
    frame = cv2.cvtColor(bgr, cv2.COLOR_BGR2YUV_I420) if i420 else bgr

    def run():
        f = cv2.cvtColor(frame, cv2.COLOR_YUV2BGR_I420) if i420 else frame
        m = mog.apply(f)
        out = np.where(m[:, :, None] > 127, f, backdrop)
        return cv2.cvtColor(out, cv2.COLOR_BGR2YUV_I420) if i420 else out
    return run


def main():
    op, w, h = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    cv2.setNumThreads(1)
    rng = np.random.default_rng(3)
    x = np.arange(w, dtype=np.float32)[None, :]
    yy = np.arange(h, dtype=np.float32)[:, None]
    y = np.clip(60 + 120 * x / w + 40 * yy / h + rng.normal(0, 5, (h, w)), 0, 255).astype(np.uint8)
    if op == "sharpen":
        def run():
            return cv2.addWeighted(y, 1.5, cv2.GaussianBlur(y, (3, 3), 0), -0.5, 0)
    elif op == "clahe":
        clahe = cv2.createCLAHE(clipLimit=2.0, tileGridSize=(1, 1))

        def run():
            return clahe.apply(y)
    elif op in ("mog2", "mog2_i420"):
        run = mog2_run(w, h, rng, op == "mog2_i420")
    else:
        sys.exit("unknown operation " + op)
    run()
    calls = 20
    rounds = []
    for _ in range(5):
        t0 = time.perf_counter()
        for _ in range(calls):
            run()
        rounds.append((time.perf_counter() - t0) / calls)
    print(sorted(rounds)[2])


if __name__ == "__main__":
    main()
