# Seeds for the cursor fuzz target: a plain 32-bit shape, a plain 1-bit
# shape with second size, a position message, and a Huffman-coded position.
import os
import struct
import sys

out = sys.argv[1]
os.makedirs(out, exist_ok=True)


def shape(kind, w, h, depth, stride, mask, color, second=None):
    head = struct.pack(">BIII", kind, 10, 20, 7)
    if kind == 2:
        head += struct.pack(">II", *second)
    head += struct.pack(">IIIII", 1, 2, w, h, stride) + bytes([1, depth])
    return b"\0" + head + struct.pack(">I", len(mask)) + mask + struct.pack(">I", len(color)) + color


seeds = {
    "shape32": shape(0, 4, 4, 32, 16, b"\xf0" * 16, b"\x11" * 64),
    "shape1": shape(2, 8, 2, 1, 4, b"\xff" * 8, b"\x0f" * 8, (16, 16)),
    "position": b"\0" + struct.pack(">BIII", 1, 300, 400, 0),
    # 'a' = 0, 'b' = 1: the record 01 00 00 ... coded bit by bit is long; a
    # tiny table that decodes to three bytes is enough to reach the parser.
    "huffman": b"\1" + struct.pack(">II", 2, 3) + b"\x01\x01\x00\x00\x01\x01" + b"\x01",
}
for name, data in seeds.items():
    with open(os.path.join(out, name), "wb") as f:
        f.write(data)
