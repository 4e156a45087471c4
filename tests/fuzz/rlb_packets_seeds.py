# Seeds for the reliable-datagram packet fuzz target: a selector byte (bit 0
# extended blocks, bit 1 timestamp mode), then the packet.
import os
import sys

out = sys.argv[1]
os.makedirs(out, exist_ok=True)
seeds = {
    "ack": "00" "0a" "04" "0007" "0009" "fffe" "0001",
    "ack_ext": "01" "0a" "02" "0005" "0005" "0000" "0000" "00",
    "data": "00" "0d" "0102" "02" "0001" "0001" "aabb",
    "data_ts": "02" "0d" "ffff" "0102" "00" "aa",
    "data_ext": "01" "0d" "0009" "02" "0003" "0004" "0000" "0000" "00" "cc",
    "retransmission": "00" "52" "1234" "02" "0003" "0003" "ff00a5",
    "odd_count": "00" "0a" "03" "000100020003",
}
for name, hex_text in seeds.items():
    with open(os.path.join(out, name), "wb") as f:
        f.write(bytes.fromhex(hex_text))
