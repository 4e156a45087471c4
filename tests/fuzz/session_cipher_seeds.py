# Seeds for the session cipher fuzz target: a selector byte (bit 0: a
# protected payload; else "p,public" decimal texts), then the input.
import os
import sys

out = sys.argv[1]
os.makedirs(out, exist_ok=True)
seeds = {
    "payload_min": b"\x01" + bytes(8) + b"x" + bytes(16),
    "payload_short": b"\x01" + bytes(24),
    "public_two": b"\x00" + b"2",
    "public_text": b"\x00" + b"123456789012345678901234567890",
    "small_group": b"\x00" + b"18446744073709551557,5",
}
for name, data in seeds.items():
    with open(os.path.join(out, name), "wb") as f:
        f.write(data)
