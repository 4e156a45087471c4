#!/usr/bin/python3
"""OpenCV peers of the video-processing filters, one thread, timed here.

usage: opencv_peers.py OPERATION WIDTH HEIGHT
  sharpen  GaussianBlur 3x3 + addWeighted (an unsharp mask) of the luma
  clahe    createCLAHE with one tile, applied to the luma
Prints the median seconds per call of five rounds of calls on a luma plane
like the C++ benchmark's (a gradient with noise).
"""
import sys
import time

import cv2
import numpy as np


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
