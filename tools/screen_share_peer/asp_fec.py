"""The screen-share peer's FEC: parity packets for a block of RTP packets, from
the code's construction over GF(2^8) (x^8 + x^4 + x^3 + x^2 + 1): Vandermonde
rows at 0 and alpha^(i-1), the top k x k block inverted, parity rows k..n-1 of
the product. A parity packet is an RTP header (payload type 110) followed by
the parity index, the block's base sequence number, k, r, the parity of the
16-bit lengths and the parity of the packets."""
import struct
import sys

EXP = [0] * 255
LOG = [0] * 256
v = 1
for i in range(255):
    EXP[i] = v
    LOG[v] = i
    v <<= 1
    if v & 0x100:
        v ^= 0x11D


def mul(a, b):
    return 0 if a == 0 or b == 0 else EXP[(LOG[a] + LOG[b]) % 255]


def inv(a):
    return EXP[(255 - LOG[a]) % 255]


def invert(m):
    k = len(m)
    a = [row[:] + [1 if i == j else 0 for j in range(k)] for i, row in enumerate(m)]
    for c in range(k):
        p = next(r for r in range(c, k) if a[r][c])
        a[c], a[p] = a[p], a[c]
        s = inv(a[c][c])
        a[c] = [mul(s, x) for x in a[c]]
        for r in range(k):
            if r != c and a[r][c]:
                f = a[r][c]
                a[r] = [x ^ mul(f, y) for x, y in zip(a[r], a[c])]
    return [row[k:] for row in a]


CODES = {}


def parity_rows(k, r):
    if (k, r) not in CODES:
        n = k + r
        t = [[1 if c == 0 else 0 for c in range(k)]]
        t += [[EXP[((i - 1) * c) % 255] for c in range(k)] for i in range(1, n)]
        top = invert(t[:k])
        rows = []
        for i in range(k, n):
            row = [0] * k
            for c in range(k):
                acc = 0
                for j in range(k):
                    acc ^= mul(t[i][j], top[j][c])
                row[c] = acc
            rows.append(row)
        CODES[(k, r)] = rows
    return CODES[(k, r)]


def encode(row, blocks):
    out = bytearray(max(len(b) for b in blocks))
    for coef, b in zip(row, blocks):
        if coef:
            for x, byte in enumerate(b):
                out[x] ^= mul(coef, byte)
    return bytes(out)



def parity_packets(base, k, r, ssrc, packets, first_sequence, payload_type=110):
    """The block's r parity packets (RTP sequence numbers from first_sequence)."""
    lengths = [struct.pack('>H', len(p)) for p in packets]
    out = []
    for i, row in enumerate(parity_rows(k, r)):
        rtp = struct.pack('>BBHII', 0x80, payload_type, (first_sequence + i) & 0xFFFF, 0, ssrc)
        fec = struct.pack('>BHBB', i, base, k, r) + encode(row, lengths) + encode(row, packets)
        out.append(rtp + fec)
    return out
