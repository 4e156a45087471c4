# Oracles of background extraction's guided filter, from numpy and OpenCV.
# Standard input holds jobs one after another, each a text line naming it
# and its data; the results are written one after another:
#
#   box W H R DEPTH: an (H + 2R) x (W + 2R) plane of DEPTH-bit samples (8 or
#       16, little-endian); writes the H x W unnormalised (2R + 1)^2 window
#       sums (cv2.boxFilter) as uint32.
#   coeffs W H R EPS: four (H + 2R) x (W + 2R) 8-bit planes R, G, B, A;
#       writes for every window that fits the guided
#       filter's linear model a_r, a_g, a_b, b in double precision
#       (a = (cov(I) + EPS E)^-1 cov(I, A), b = mean(A) - a . mean(I)),
#       as float64, in four H x W planes.
import sys

import cv2
import numpy as np


def window_sums(plane, r):
    k = 2 * r + 1
    full = cv2.boxFilter(plane.astype(np.float64), cv2.CV_64F, (k, k), normalize=False,
                         borderType=cv2.BORDER_REPLICATE)
    return full[r:plane.shape[0] - r, r:plane.shape[1] - r]


def box(data, w, h, r, depth):
    H, W = h + 2 * r, w + 2 * r
    plane = np.frombuffer(data, dtype=np.uint8 if depth == 8 else np.dtype("<u2")).reshape(H, W)
    return np.rint(window_sums(plane, r)).astype(np.uint32).tobytes()


def coeffs(data, w, h, r, eps):
    H, W = h + 2 * r, w + 2 * r
    planes = np.frombuffer(data, dtype=np.uint8).reshape(4, H, W).astype(np.float64)
    n = float((2 * r + 1) ** 2)
    mean = [window_sums(p, r) / n for p in planes]
    guide = planes[:3]
    cov = np.empty((h, w, 3, 3))
    for i in range(3):
        for j in range(3):
            cov[:, :, i, j] = window_sums(guide[i] * guide[j], r) / n - mean[i] * mean[j]
    cov += eps * np.eye(3)
    cross = np.stack([window_sums(guide[i] * planes[3], r) / n - mean[i] * mean[3] for i in range(3)], axis=-1)
    a = np.linalg.solve(cov, cross[..., None])[..., 0]
    b = mean[3] - (a[..., 0] * mean[0] + a[..., 1] * mean[1] + a[..., 2] * mean[2])
    return np.stack([a[..., 0], a[..., 1], a[..., 2], b]).astype(np.float64).tobytes()


def main():
    source = sys.stdin.buffer
    out = sys.stdout.buffer
    while True:
        line = source.readline().split()
        if not line:
            break
        kind = line[0].decode()
        w, h, r = int(line[1]), int(line[2]), int(line[3])
        H, W = h + 2 * r, w + 2 * r
        if kind == "box":
            depth = int(line[4])
            out.write(box(source.read(H * W * depth // 8), w, h, r, depth))
        else:
            out.write(coeffs(source.read(4 * H * W), w, h, r, float(line[4])))


main()
