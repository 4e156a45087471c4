#!/usr/bin/python3
"""Seeds for avc_mb_syntax: short slice-data samples for each entropy mode and slice type."""
import os
import random
import sys

out = sys.argv[1]
os.makedirs(out, exist_ok=True)
rng = random.Random(30)
for i, flags in enumerate([0x00, 0x02, 0x01, 0x03, 0x07, 0x0B, 0x13, 0x12]):
    for j in range(3):
        body = bytes(rng.randrange(256) for _ in range(rng.randrange(4, 200)))
        with open(os.path.join(out, f"seed_{i}_{j}"), "wb") as f:
            f.write(bytes([flags, rng.randrange(52), rng.randrange(4)]) + body)
