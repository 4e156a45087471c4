#!/usr/bin/python3
"""OpenCV's chroma-key pipeline, the anchor of the background extractor's bench.

usage: opencv_chroma_key.py WIDTH HEIGHT THREADS

From an I420 camera picture to an I420 picture with the person over a
background, as the extractor does: cvtColor to BGR and to HSV, inRange of the
key's hue band, GaussianBlur 5x5 of the mask into the blend weights,
blendLinear with the background (BGR, prepared once, as the extractor keeps
its background), cvtColor back to I420. The scene is the bench's: a noisy
green screen with an ellipse in front of it. cv2.setNumThreads(THREADS).
Prints the seconds per call of the best of five rounds (the machine is shared).
"""
import sys
import time

import cv2
import numpy as np


def main():
    w, h, threads = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
    cv2.setNumThreads(threads)
    rng = np.random.default_rng(5)
    bgr = np.empty((h, w, 3), np.uint8)
    bgr[:] = (50, 180, 40)
    bgr = np.clip(bgr.astype(np.int16) + rng.integers(-6, 7, (h, w, 3)), 0, 255).astype(np.uint8)
    yy, xx = np.mgrid[0:h, 0:w]
    person = ((xx - w / 2) / (0.2 * w)) ** 2 + ((yy - 0.7 * h) / (0.5 * h)) ** 2 < 1
    bgr[person] = (90, 60, 200)
    camera = cv2.cvtColor(bgr, cv2.COLOR_BGR2YUV_I420)
    background = np.empty((h, w, 3), np.uint8)
    background[:] = (200, 40, 40)

    # Every picture is made once, as the extractor takes its buffers from a
    # pool: the calls write into them.
    frame = np.empty((h, w, 3), np.uint8)
    hsv = np.empty_like(frame)
    key = np.empty((h, w), np.uint8)
    blurred = np.empty_like(key)
    weight = np.empty((h, w), np.float32)
    rest = np.empty_like(weight)
    out = np.empty_like(frame)
    result = np.empty_like(camera)

    def run():
        cv2.cvtColor(camera, cv2.COLOR_YUV2BGR_I420, dst=frame)
        cv2.cvtColor(frame, cv2.COLOR_BGR2HSV, dst=hsv)
        cv2.inRange(hsv, (45, 80, 60), (75, 255, 255), dst=key)
        cv2.GaussianBlur(key, (5, 5), 0, dst=blurred)
        np.multiply(blurred, np.float32(1.0 / 255.0), out=weight)
        np.subtract(np.float32(1.0), weight, out=rest)
        cv2.blendLinear(background, frame, weight, rest, dst=out)
        return cv2.cvtColor(out, cv2.COLOR_BGR2YUV_I420, dst=result)

    run()
    calls = 10
    rounds = []
    for _ in range(5):
        t0 = time.perf_counter()
        for _ in range(calls):
            run()
        rounds.append((time.perf_counter() - t0) / calls)
    print(min(rounds))


if __name__ == "__main__":
    main()
