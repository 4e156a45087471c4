"""Seeds for the codec kernels' differential fuzzer: one input per family (byte 0) and block size, with
odd strides, then block bytes with flat runs and the extremes 0 and 255."""
import random
import struct
import sys

folder = sys.argv[1]
rng = random.Random(38)

def blocks(n):
    out = bytearray()
    while len(out) < n:
        kind = rng.randrange(3)
        run = rng.randrange(1, 48)
        if kind == 0:
            out += bytes(rng.randrange(256) for _ in range(run))
        elif kind == 1:
            out += bytes([rng.choice((0, 255))]) * run
        else:
            out += bytes([rng.randrange(256)]) * run
    return bytes(out[:n])

def h(*values):
    return b''.join(struct.pack('<h', v) for v in values)

seeds = []
for size in range(7):  # comparisons at every block size
    seeds.append(bytes([0, size]) + h(size * 3 + 1) + blocks(300) + h(5) + blocks(300) + h(7) + blocks(400) +
                 h(3) + blocks(600) + h(9) + blocks(600) + bytes([1, 2, 40, 3, 1]))
for vertical in (0, 1):  # deblocking near the top of the tables, both directions
    seeds.append(bytes([1]) + blocks(32) + h(*[rng.randrange(-8, 9) for _ in range(64)]) + bytes(8) +
                 bytes([45, 40, 1, 2, 3, 0, vertical]) + h(3) + bytes([rng.randrange(100, 108) for _ in range(300)]))
seeds.append(bytes([2]) + blocks(600) + blocks(33))  # intra predictions
seeds.append(bytes([2]) + bytes([0, 255] * 300) + bytes([255]) * 33)
# Reconstruction: levels and tables, DC values around the clips (in place and not).
for in_place in (0, 1):
    seeds.append(bytes([3]) + blocks(512) + blocks(128) + bytes([in_place * 2]) + h(512) + bytes([1]) + h(-512) +
                 bytes([2]) + h(32767) + bytes([0]) + h(-32768) + bytes([3]) + bytes([in_place]) + h(7) + blocks(300) +
                 h(3) + blocks(300) + h(*range(-2048, 2048, 256)) + h(4000) + bytes([2, 5]) + blocks(64) + blocks(256))
# Interpolation at every width, with the extremes that push the filter sums out of range.
for width in range(5):
    seeds.append(bytes([4, width, 7, 3, 2, 5]) + h(3) + blocks(400) + h(5) + blocks(400) + h(1) +
                 bytes([0, 255] * 300) + h(9) + blocks(800) + h(2) + blocks(300) + blocks(300) +
                 bytes([1, 3, 15, 5, 0, 255]) + h(4) + blocks(300))
# Detectors: a 37x13 plane with b near a, weights and rows around the tolerance.
seeds.append(bytes([5, 37, 13, 4]) + blocks(600) + blocks(600) + bytes([1]) + h(300) + bytes([3, 33, 2]) + blocks(80))
seeds.append(bytes([6]) + bytes([0, 255] * 128))                      # texture of a full-swing block
seeds.append(bytes([6]) + blocks(256))
# Borders 16 at width 33, plane copies of 129 with a stride-0 source and extensions of 17.
seeds.append(bytes([7, 1, 32, 2, 5]) + blocks(2000) + h(129) + bytes([2, 0, 7, 9]) + blocks(600) + blocks(800) +
             bytes([17, 3]) + blocks(600))
for n, s in enumerate(seeds):
    with open('%s/seed-%d' % (folder, n), 'wb') as f:
        f.write(s)
