"""Seeds for the side-information fuzzer: a video-assist SEI, region lists, two- and four-level masks and a bits-info access unit."""
import sys

folder = sys.argv[1]


class Bits:
    def __init__(self):
        self.bits = []

    def put(self, v, n):
        self.bits += [(v >> i) & 1 for i in range(n - 1, -1, -1)]
        return self

    def eg(self, v, k):
        z = 0
        while v + (1 << k) >= 1 << (z + k + 1):
            z += 1
        self.put(0, z).put(1, 1)
        return self.put(v + (1 << k) - (1 << (z + k)), z + k)

    def data(self):
        b = self.bits + [1] * (-len(self.bits) % 8)
        return bytes(int(''.join(map(str, b[i:i + 8])), 2) for i in range(0, len(b), 8))


def escape(raw):
    out, zeros = bytearray(), 0
    for b in raw:
        if zeros >= 2 and b <= 3:
            out.append(3)
            zeros = 0
        out.append(b)
        zeros = zeros + 1 if b == 0 else 0
    return bytes(out)


def sei(body):
    return bytes([0x06, 0x05, len(body)]) + body + b'\x80'


def mask(four, runs):
    content = Bits().put(0x1234, 16).put(1, 1)
    if four:
        content.put(5, 8).put(6, 8).put(7, 8)
    content.put(4, 10).put(3, 10).put(4, 6).put(4, 6)
    content.bits += runs.bits
    content.put(0xFFFC if four else 0xFFFF, 16).put(0xFFFF, 16)
    c = content.data()
    head = Bits().put(3 if four else 2, 8)
    for v in (0, 10, 20, 30, 7, 8):
        head.put(v, 16)
    head.put(1, 1).put(2, 3).put(len(c), 8)
    return head.data() + c


regions = Bits().put(1, 8).put(2, 8).put(2, 4)
for v in (0, 0, 128, 64, 64, 32, 255, 255):
    regions.put(v, 8)
two = Bits().put(0, 1).eg(3, 1).eg(4, 1).eg(5, 1)
four = Bits().put(2, 2).eg(2, 0).put(3, 2).eg(4, 1).put(1, 2).eg(0, 0).put(0, 2).eg(3, 1)
seeds = [
    sei(b'TARN' + bytes(range(1, 25))),
    sei(b'TARN' + bytes(range(1, 17))),
    sei(b'XQPR' + regions.data()),
    sei(b'XQPR' + regions.data() + mask(False, two)),
    sei(b'XQPR' + mask(True, four)),
    bytes.fromhex('00000001060404aabbcc80') + b'\x00\x00\x00\x01' + escape(bytes.fromhex('06051b') + b'BSIF' +
    bytes.fromhex('071234000001f405060008000900' + '0a000b000000000235') + b'\x80') + bytes.fromhex('0000000165888080'),
]
for i, s in enumerate(seeds):
    with open('%s/seed-%d' % (folder, i), 'wb') as f:
        f.write(s)
