"""Seeds for the CABAC engine's differential fuzzer: programs of decisions on low and high states,
bypass runs, Exp-Golomb values and terminations over random, all-ones and all-zero slice data."""
import random
import sys

folder = sys.argv[1]
rng = random.Random(38)

def states(kind):
    if kind == 0:
        return bytes(rng.randrange(126) for _ in range(64))
    if kind == 1:  # the least probable states, both MPS values
        return bytes([0, 1] * 32)
    return bytes([124, 125] * 32)  # state 62

def program(n):
    return bytes(rng.randrange(256) for _ in range(n))

seeds = []
for kind in range(3):
    for data in (bytes(rng.randrange(256) for _ in range(200)), b'\xff' * 64, b'\x00' * 64, b'\xff\xff\x00' * 20):
        body = program(40)
        seeds.append(bytes([len(body)]) + states(kind) + body + data)
# Decisions only, then bypass only, then terminations.
seeds.append(bytes([4]) + states(0) + bytes([0, 4, 8, 12]) + bytes(rng.randrange(256) for _ in range(300)))
seeds.append(bytes([2]) + states(0) + bytes([2, 2 + 4 * 32]) + bytes(rng.randrange(256) for _ in range(300)))
seeds.append(bytes([2]) + states(0) + bytes([3 + 4 * 9, 3 + 4 * 3]) + bytes(rng.randrange(256) for _ in range(100)))
for n, s in enumerate(seeds):
    with open('%s/seed-%d' % (folder, n), 'wb') as f:
        f.write(s)
