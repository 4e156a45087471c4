# Seeds for the reliable receive fuzz target: a selector byte (bit 0 datagram
# mode, bit 1 timestamps, bit 2 send limit 3, bit 3 extended blocks, high
# nibble packets in flight), then packets of a 1-byte length and the bytes.
import os
import sys

out = sys.argv[1]
os.makedirs(out, exist_ok=True)


def packets(*hex_packets):
    b = b""
    for h in hex_packets:
        p = bytes.fromhex(h)
        b += bytes([len(p)]) + p
    return b


seeds = {
    "stream_acks": b"\x50" + packets("0a020001", "0a0200030005", "0d000100" "61"),
    "datagram_gap": b"\x35" + packets("0d000000" "61", "0d000200" "63", "0d004500" "7a", "0a0400000002ffff0001"),
    "invalid_range": b"\x41" + packets("0a020000ea60", "0a02fff00010"),
    "ext": b"\x29" + packets("0a0200000000000000" "00", "0d00000000020000000000000000" "00" "62"),
    "complemented": b"\x01" + packets("52000100" "9e9d"),
}
for name, data in seeds.items():
    with open(os.path.join(out, name), "wb") as f:
        f.write(data)
