"""Seeds for the encoder kernels' differential fuzzer: one input per kernel family (byte 0), with
sizes, thresholds and strides that reach the vector forms' full steps and their tails, then block bytes
with flat runs and extremes."""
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

seeds = [
    bytes([0]) + h(3, 2, 5) + blocks(4000),                       # evaluation: 3x2 macroblocks, odd stride
    bytes([1]) + h(19) + h(*range(100, 1700, 100)) + blocks(800),  # adaptive quantisation, 19 entries
    bytes([2]) + h(1, 9) + blocks(400) + h(6, 3) + blocks(200),     # background: records, then a chroma block at T = 6
    bytes([3]) + h(1, 12, 5, 20) + blocks(600),                    # text: 16x16 line ranges, tolerance 12
    bytes([3]) + h(0, 255, 2, 254) + blocks(200),                  # text: 8x8 at the tolerance limits
    bytes([4]) + h(3) + h(300, -300, 32767, -32768) * 4 + blocks(64),  # residual add around the clip
    bytes([5]) + h(-56, 12, -7, 3, 40) + blocks(12000),            # line searches, 56 offsets up
    bytes([6]) + blocks(2000),                                     # intra-cost rows
    bytes([7]) + blocks(400),                                      # transform-and-quantisation rows
    bytes([8]) + h(9, -13, 1, -32, 17, 33) + blocks(3000) + h(-16),  # strided intra searches, odd and upward pitches
    bytes([9]) + h(0, 4, 2, 0, 1, 3000, 7, 21) + blocks(5000),    # picture statistics, mode 1, 5x3 macroblocks
    bytes([9]) + h(5, 2, 1, 1, 0, -1, 3, 0) + bytes([0, 255] * 1500),  # mode 127 at the largest level, extremes
    bytes([10]) + h(300) + blocks(300) + h(-7) + blocks(400),       # CRC-32C and upward block hashes
]
for n, s in enumerate(seeds):
    with open('%s/seed-%d' % (folder, n), 'wb') as f:
        f.write(s)
