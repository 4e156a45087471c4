#!/usr/bin/python3
"""Seeded synthetic scenes for background extraction, drawn with numpy.

usage: scene_fixtures.py KIND WIDTH HEIGHT FRAMES [SEED]
  room    a natural room: a warm wall lit from the left (a gentle brightness
          gradient), seeded camera noise (sigma 2); frame 0 is the empty room
  panels  the same room with a cooler panel on the right, a floor with a
          brightness gradient and a textured poster on the wall
  key     a green screen (30, 190, 60) with a brightness gradient and noise

From frame 1 a person (skin-coloured head, coloured shirt, arms swinging)
walks in from the left and crosses the picture; every edge is anti-aliased
(4 x 4 samples a pixel), so the true alpha is known. Writes all frames as
rgb24 (for ffmpeg to assemble into I420), then all true alphas (one byte a
pixel, 255 person) to standard output.
"""
import sys

import numpy as np


def person_cover(w, h, f, frames):
    """Coverage of the person in frame f (0 before it enters)."""
    cover = np.zeros((h, w))
    body = np.zeros((h, w))
    if f == 0:
        return cover, body
    ys, xs = np.mgrid[0:h, 0:w].astype(np.float64)
    rx, ry = w * 0.10, h * 0.12
    # Enters from the left edge and walks to about three quarters of the width.
    span = w * 0.75 + rx
    cx = -rx + span * min(1.0, f / (0.8 * frames))
    cy = h * 0.30 + 0.01 * h * np.sin(f * 0.5)
    swing = 0.35 * np.sin(f * 0.4)
    for sy in range(4):
        for sx in range(4):
            px, py = xs + (sx + 0.5) / 4, ys + (sy + 0.5) / 4
            head = ((px - cx) / rx) ** 2 + ((py - cy) / ry) ** 2 <= 1
            torso = (py >= cy + ry * 0.8) & (np.abs(px - cx) <= rx * 1.6)
            # Two arms as slanted bars beside the torso.
            arm = np.zeros_like(head)
            for side in (-1, 1):
                ax = cx + side * rx * (1.9 + swing * (py - cy - ry) / (h * 0.3))
                arm |= (py >= cy + ry) & (py <= cy + ry + h * 0.3) & (np.abs(px - ax) <= rx * 0.3)
            inside = head | torso | arm
            cover += inside / 16.0
            body += (inside & ~head) / 16.0
    return cover, body


def background(kind, w, h, rng):
    ys, xs = np.mgrid[0:h, 0:w].astype(np.float64)
    if kind == "key":
        light = 0.85 + 0.3 * xs / w
        base = np.stack([30 * light, 190 * light, 60 * light], axis=-1)
        return base
    light = 0.94 + 0.12 * (1 - xs / w)
    base = np.stack([174 * light, 170 * light, 162 * light], axis=-1)
    if kind == "panels":
        panel = xs > w * 0.78
        base[panel] = np.array([108.0, 114.0, 124.0])
        floor = ys > h * 0.8
        g = (0.7 + 0.5 * (ys - h * 0.8) / (h * 0.2))[floor]
        base[floor] = np.stack([120 * g, 112 * g, 104 * g], axis=-1)
        poster = (xs > w * 0.55) & (xs < w * 0.7) & (ys > h * 0.15) & (ys < h * 0.4)
        texture = rng.integers(-40, 41, size=(h, w))[poster]
        base[poster] = np.stack([150 + texture, 60 + texture, 60 + texture], axis=-1)
    return base


def main():
    kind, w, h, frames = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
    seed = int(sys.argv[5]) if len(sys.argv) > 5 else 2024
    if kind not in ("room", "panels", "key"):
        sys.exit("unknown scene " + kind)
    rng = np.random.default_rng(seed)
    base = background(kind, w, h, rng)
    rgb, alpha = [], []
    for f in range(frames):
        cover, body = person_cover(w, h, f, frames)
        n = rng.normal(0.0, 2.0, (h, w, 1))
        shirt = body > cover / 2
        fg = np.where(shirt[..., None], np.array([60.0, 70.0, 150.0]), np.array([205.0, 150.0, 120.0]))
        a = cover[..., None]
        rgb.append(np.clip(a * fg + (1 - a) * (base + n) + 0.5, 0, 255).astype(np.uint8).tobytes())
        alpha.append(np.clip(cover * 255 + 0.5, 0, 255).astype(np.uint8).tobytes())
    sys.stdout.buffer.write(b"".join(rgb) + b"".join(alpha))


if __name__ == "__main__":
    main()
