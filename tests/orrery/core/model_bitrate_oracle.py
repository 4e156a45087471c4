"""Recomputes the encode control's bitrate model from its definition.

Each input line holds "width height frame_rate q"; each output line the
bitrate. The picture ratio, the rate ratio and the quality product are single
precision, as the model defines them; the power law runs in double precision
with the single-precision constants 0.8 and 0.025.
"""
import math
import struct
import sys


def f32(x):
    return struct.unpack("<f", struct.pack("<f", x))[0]


C_BASE = f32(0.8)
C_SLOPE = f32(0.025)


def model_bitrate(width, height, frame_rate, q):
    r = f32(f32(float(width * height)) / f32(921600.0))
    if r <= 0.0:
        return 0
    exponent = C_BASE + C_SLOPE * math.log10(r) / math.log10(2.0)
    x = math.pow(r, exponent)
    rate = math.sqrt(f32(f32(frame_rate) / f32(30.0)))
    quality = f32(f32(q) * f32(1800000.0))
    return int(x * rate * quality)


for line in sys.stdin:
    parts = line.split()
    if len(parts) != 4:
        continue
    w, h, fr, q = int(parts[0]), int(parts[1]), float(parts[2]), float(parts[3])
    print(model_bitrate(w, h, fr, q))
