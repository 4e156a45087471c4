"""Seeds for the jitter-buffer fuzzer: RTP streams of speech, redundancy, comfort noise and events, with blocks taken between."""
import random
import struct
import sys

folder = sys.argv[1]
rng = random.Random(27)


def rtp(pt, seq, ts, payload, extra=b''):
    return struct.pack('>BBHII', 0x80, pt, seq & 0xFFFF, ts & 0xFFFFFFFF, 7) + extra + payload


for i in range(8):
    out = bytes([i % 4, rng.randrange(256)])
    ts = rng.randrange(1 << 32)
    for k in range(40):
        kind = rng.choice(['speech', 'speech', 'speech', 'cn', 'event', 'red', 'bad'])
        if kind == 'speech':
            p = rtp(96, k, ts + 160 * k, bytes(rng.randrange(256) for _ in range(rng.choice([2, 320, 700]))))
        elif kind == 'cn':
            p = rtp(13, k, ts + 160 * k, bytes([rng.randrange(120), 127, 127]))
        elif kind == 'event':
            p = rtp(101, k, ts + 160 * k, bytes([rng.randrange(20), rng.randrange(256), 0, rng.randrange(256)]))
        elif kind == 'red':
            block = bytes(rng.randrange(256) for _ in range(20))
            p = rtp(127, k, ts + 160 * k, bytes([0x80 | 96, 0x02, 0x80, len(block), 96]) + block + bytes(40))
        else:
            p = bytes(rng.randrange(256) for _ in range(rng.randrange(30)))
        out += struct.pack('>BH', 2 * rng.randrange(4), len(p)) + p
        out += struct.pack('>BH', 1 + 2 * rng.randrange(4), 0)
    with open('%s/seed-%d' % (folder, i), 'wb') as f:
        f.write(out)
