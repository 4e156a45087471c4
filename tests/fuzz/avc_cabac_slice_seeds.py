#!/usr/bin/python3
"""Seeds for avc_cabac_slice: every slice kind and cabac_init_idc with a few slice-data shapes (random,
zeros, ones, short)."""
import os
import random
import sys

out = sys.argv[1]
os.makedirs(out, exist_ok=True)
rng = random.Random(460)
n = 0
for flags in (0x00, 0x01, 0x03, 0x05, 0x07, 0x21, 0x08, 0x10):
    for qp, w, h in ((26, 3, 2), (10, 7, 5), (51, 1, 1), (53, 2, 2)):
        for data in (bytes(rng.getrandbits(8) for _ in range(200)), bytes(60), b"\xff" * 60, b"\x80"):
            with open(os.path.join(out, f"seed_{n}"), "wb") as f:
                f.write(bytes([flags, qp, w - 1, h - 1]) + data)
            n += 1
