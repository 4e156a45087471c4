"""The test peer's static Huffman coder, written from the stream format:
N and D (big-endian 32 bits), N entries of value, code length and code bits
(least significant bit first), then the data bits. Reads lines "e HEX"
(encode) or "d HEX" (decode) and prints the result as hex."""
import heapq, struct, sys

def encode(data):
    counts = {}
    for b in data:
        counts[b] = counts.get(b, 0) + 1
    heap = [(c, i, (v,)) for i, (v, c) in enumerate(sorted(counts.items()))]
    heapq.heapify(heap)
    codes = {v: [] for v in counts}
    serial = len(heap)
    while len(heap) > 1:
        c0, _, s0 = heapq.heappop(heap)
        c1, _, s1 = heapq.heappop(heap)
        for v in s0:
            codes[v].insert(0, 0)
        for v in s1:
            codes[v].insert(0, 1)
        heapq.heappush(heap, (c0 + c1, serial, s0 + s1))
        serial += 1
    def pack(bits):
        out = bytearray((len(bits) + 7) // 8)
        for i, bit in enumerate(bits):
            out[i // 8] |= bit << (i % 8)
        return bytes(out)
    table = b''.join(bytes([v, len(codes[v])]) + pack(codes[v]) for v in sorted(codes))
    stream = [bit for b in data for bit in codes[b]]
    return struct.pack('>II', len(codes), len(data)) + table + pack(stream)

def decode(s):
    n, d = struct.unpack('>II', s[:8])
    at = 8
    table = {}
    for _ in range(n):
        v, length = s[at], s[at + 1]
        at += 2
        raw = s[at:at + (length + 7) // 8]
        at += (length + 7) // 8
        table[tuple((raw[i // 8] >> (i % 8)) & 1 for i in range(length))] = v
    out = bytearray()
    code = ()
    for byte in s[at:]:
        for i in range(8):
            code += ((byte >> i) & 1,)
            if code in table:
                out.append(table[code])
                code = ()
                if len(out) == d:
                    return bytes(out)
    return bytes(out)

for line in sys.stdin:
    op, hexdata = line.split()
    data = bytes.fromhex(hexdata)
    print((encode(data) if op == 'e' else decode(data)).hex())
