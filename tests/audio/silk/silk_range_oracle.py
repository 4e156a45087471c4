# Models of the SILK range coder written from its arithmetic: the encoder
# (carries, wrap-up, fill bits) and the decoder (symbol search from a start
# index, refills, errors, the fill-bit check), for the tests' comparisons.
# Run as a script it reads the range coder test's runs from standard input.
import sys

M = 0xFFFFFFFF

def clz(v):
    return 32 - (v & M).bit_length()

def length(position, rng):
    bits = 8 * position + clz((rng - 1) & M) - 14
    return bits, (bits + 7) >> 3

class Encoder:
    def __init__(self):
        self.buf, self.base, self.rng, self.err = [], 0, 0xFFFF, 0

    def carry(self):
        i = len(self.buf) - 1
        while i >= 0:
            self.buf[i] = (self.buf[i] + 1) & 0xFF
            if self.buf[i] != 0:
                break
            i -= 1

    def put(self, base):
        if len(self.buf) >= 1024:
            self.err = -1
            return None
        self.buf.append(base >> 24)
        return (base << 8) & M

    def symbol(self, s, cdf):
        if self.err:
            return
        low, high = cdf[s], cdf[s + 1]
        base = (self.base + self.rng * low) & M
        if base < self.base:
            self.carry()
        r = self.rng * (high - low)
        if r >= 1 << 24:
            self.rng, self.base = r >> 16, base
            return
        if r < 1 << 16:
            base = self.put(base)
            if base is None:
                return
            rng = r
        else:
            rng = r >> 8
        base = self.put(base)
        if base is None:
            return
        self.base, self.rng = base, rng

    def wrap_up(self):
        bits, nbytes = length(len(self.buf), self.rng)
        if self.err:
            return nbytes
        z = clz((self.rng - 1) & M)
        b = z - 14
        v = ((self.base >> 8) + (0x800000 >> (b - 1))) & M
        v &= (M << (24 - b)) & M
        if v & (1 << 24):
            self.carry()
        if len(self.buf) < 1024:
            self.buf.append((v >> 16) & 0xFF)
            if b > 8 and len(self.buf) < 1024:
                self.buf.append((v >> 8) & 0xFF)
        if bits % 8 and 0 <= nbytes - 1 < 1024:
            self.buf[nbytes - 1] |= 0xFF >> (bits % 8)
        return nbytes

class Decoder:
    def __init__(self, payload):
        self.p = payload
        self.base = 0
        for i in range(4):
            self.base = (self.base << 8) | (payload[i] if i < len(payload) else 0)
        self.rng, self.pos, self.err = 0xFFFF, 0, 0

    def byte(self, pos):
        if pos < len(self.p):
            i = 4 + pos
            return (self.p[i] if i < len(self.p) else 0), pos + 1
        return 0, pos

    def symbol(self, cdf, k):
        if self.err:
            return 0
        base, rng = self.base, self.rng
        j = k
        if base < rng * cdf[j]:
            j -= 1
            while base < rng * cdf[j]:
                j -= 1
        else:
            while base >= rng * cdf[j + 1]:
                if cdf[j + 1] == 65535:
                    self.err = -2
                    return 0
                j += 1
        base -= rng * cdf[j]
        r = rng * (cdf[j + 1] - cdf[j])
        pos = self.pos
        if r >= 1 << 24:
            rng = r >> 16
        elif r >= 1 << 16:
            if base >= 1 << 24:
                self.err = -3
                return 0
            rng = r >> 8
            v, pos = self.byte(pos)
            base = ((base << 8) | v) & M
        else:
            if base >= 1 << 16:
                self.err = -3
                return 0
            rng = r
            for _ in range(2):
                v, pos = self.byte(pos)
                base = ((base << 8) | v) & M
        if rng == 0:
            self.err = -4
            return 0
        self.base, self.rng, self.pos = base, rng, pos
        return j

    def check(self):
        if self.err:
            return
        bits, nbytes = length(self.pos, self.rng)
        if nbytes > len(self.p):
            self.err = -5
        elif bits % 8:
            mask = 0xFF >> (bits % 8)
            if nbytes < 1 or (self.p[nbytes - 1] & mask) != mask:
                self.err = -5


def ints(text):
    return [int(v) for v in text.split()]


def main():
    # One run per line: "E:|symbol cdf...|..." encodes and prints the error,
    # the byte count, the bytes, "/" and the bit count after every symbol;
    # "D: bytes|start cdf...|..." decodes and prints the error after the
    # fill-bit check, the bits used and the symbols.
    for line in sys.stdin.read().split('\n'):
        if not line.strip():
            continue
        kind, rest = line.split(':', 1)
        parts = rest.split('|')
        if kind == 'E':
            enc = Encoder()
            bits = []
            for item in parts[1:]:
                v = ints(item)
                enc.symbol(v[0], v[1:])
                bits.append(length(len(enc.buf), enc.rng)[0])
            nbytes = enc.wrap_up()
            print(enc.err, nbytes, ' '.join(map(str, enc.buf[:nbytes])), '/', ' '.join(map(str, bits)))
        else:
            dec = Decoder(ints(parts[0]))
            out = []
            for item in parts[1:]:
                v = ints(item)
                out.append(dec.symbol(v[1:], v[0]))
            dec.check()
            print(dec.err, length(dec.pos, dec.rng)[0], ' '.join(map(str, out)))


if __name__ == '__main__':
    main()
