"""Seeds for the SILK decoder fuzzer: records of short, empty, lost and overlong payloads."""
import random
import struct
import sys

folder = sys.argv[1]
rng = random.Random(45)
for i in range(8):
    out = bytes([i])
    for r in range(6):
        length = [0, 3, 40, 200, 1025, 700][r]
        flags = rng.randrange(8)
        out += struct.pack('>BH', flags, length) + bytes(rng.randrange(256) for _ in range(length))
    with open('%s/seed-%d' % (folder, i), 'wb') as f:
        f.write(out)
