#!/usr/bin/python3
"""Seeds for avc_text_block: random planes for both entropy forms and text-flag combinations."""
import os
import random
import sys

out = sys.argv[1]
os.makedirs(out, exist_ok=True)
rng = random.Random(121)
for flags in range(8):
    for j in range(3):
        head = bytes([flags] + [rng.randrange(256) for _ in range(7)])
        body = bytes(rng.randrange(256) for _ in range(rng.randrange(8, 400)))
        with open(os.path.join(out, f"seed_{flags}_{j}"), "wb") as f:
            f.write(head + body)
