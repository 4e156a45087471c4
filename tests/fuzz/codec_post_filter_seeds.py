"""Seeds for the post filters' differential fuzzer: planes of whole 16-sample blocks and of odd sizes,
nearly flat and noisy, at the owner's thresholds and beyond 16 bits; deringing blocks of every
direction and strength; whole pictures for both filter objects (the bytes after byte 0 follow the
reader in codec_post_filter_fuzz.cpp)."""
import random
import struct
import sys

folder = sys.argv[1]
rng = random.Random(38)

def noise(n):
    return bytes(rng.randrange(256) for _ in range(n))

def h(*values):
    return b''.join(struct.pack('<h', v) for v in values)

def samples(shape, base, n):
    return bytes([shape, base]) + noise(n)

seeds = []
# Planes: shape bit 0 whole blocks, bit 1 strips of rows; thresholds by table index (pick % 4 >= 2)
# or as 16-bit values (pick % 4 == 0, 1).
for shape, mask_shape, t1, t2 in ((3, 2, bytes([2 + 4 * 5]), bytes([2 + 4 * 3])),
                                  (3, 4, bytes([2 + 4 * 10]), bytes([0]) + h(30000)),
                                  (0, 0, bytes([1]) + h(-3), bytes([2 + 4 * 7])),
                                  (2, 3, bytes([2 + 4 * 11]), bytes([1]) + h(4000)),
                                  (1, 0x81, bytes([2 + 4 * 8]), bytes([2 + 4 * 4]))):
    size = bytes([shape, 7, 1, 40]) if shape & 1 == 0 else bytes([shape, 7, 40])
    seeds.append(bytes([0]) + size + t1 + t2 + bytes([3, 5]) + samples(mask_shape, 90, 4000))
# Deringing: every direction, strengths from the table and beyond, flat, striped and extreme blocks.
for d in range(5):
    for shape in (0, 3, 5, 0x81):
        seeds.append(bytes([1, d, 2 + 4 * rng.randrange(12), 4, 3, 7]) + samples(shape, 100, 600) +
                     bytes([5, 9]) + samples(shape, 120, 600) + bytes([3, 11]))
seeds.append(bytes([1, 2, 1]) + h(20000) + bytes([0, 0, 0, 1, 255]) + bytes([0, 0, 0, 1, 255]))
# Whole filters: the post deblock (32x35) and deringing (64x36), with macroblock kinds and QPs.
for deblock, w_byte, h_byte, w, h in ((1, 0, 2, 32, 35), (0, 63, 35, 64, 36)):
    for shape in (2, 4, 0):
        mbs = ((w + 15) // 16) * ((h + 15) // 16)
        chroma = (w // 2) * ((h + 1) // 2)
        seeds.append(bytes([2, deblock, w_byte, h_byte, 0]) + samples(shape, 80, w * h) +
                     samples(shape, 120, chroma) + samples(shape, 130, chroma) +
                     bytes(x for _ in range(mbs) for x in (rng.choice((1, 5)), rng.randrange(20, 50))) +
                     bytes([0, 30, 35, 1]))

for i, seed in enumerate(seeds):
    with open(f"{folder}/seed{i:03d}", "wb") as f:
        f.write(seed)
