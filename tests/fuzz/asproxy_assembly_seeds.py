# Seeds for the packet-sequence fuzz target: runs of length-prefixed packets.
# A two-packet FU-A frame, a protected block of two data packets with one
# parity packet (payload type 110), and cursor packets.
import os
import struct
import sys

out = sys.argv[1]
os.makedirs(out, exist_ok=True)


def rtp(pt, seq, ts, elements, payload):
    area = elements + b"\0" * (-len(elements) % 4)
    return struct.pack(">BBHII", 0x90, pt, seq, ts, 4660) + b"\xbe\xde" + struct.pack(">H", len(area) // 4) + area + payload


def info(flags0, flags1, number):
    return bytes([0x35, flags0, flags1]) + struct.pack(">HH", number, number - 1)


def run(packets):
    return b"".join(struct.pack(">H", len(p)) + p for p in packets)


fu = [rtp(99, 65535, 3000, info(0, 0x90, 1), b"\x7c\x85abc"), rtp(99, 0, 3000, info(0, 0x50, 1), b"\x7c\x45def")]
block = [rtp(99, 10, 6000, info(0x88, 0xd0, 2), b"\x65" + b"x" * 20), rtp(99, 11, 9000, info(0x84, 0xd0, 3), b"\x65" + b"y" * 9)]
parity = struct.pack(">BBHII", 0x80, 110, 500, 0, 4660) + struct.pack(">BHBB", 0, 10, 2, 1) + b"\x00\x01" + bytes(64)
cursor = [bytes([0x20, 0, 0, 1, 0, 0, 0, 100]) + b"\x00\x01", bytes([0x10, 0, 0, 2, 0, 0, 0, 100]) + b"\x02"]
seeds = {"fua": run(fu), "fec": run([block[0], parity]), "cursor": run(cursor), "mixed": run(fu + block + [parity] + cursor)}
for name, data in seeds.items():
    with open(os.path.join(out, name), "wb") as f:
        f.write(data)
