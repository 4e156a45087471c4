# Seeds for the packet-protocol frame fuzz target: a selector byte (bit 0
# checksum prefix, bit 1 byte-stream header, bit 2 extension variants), then
# the frame as a socket receives it.
import os
import sys

out = sys.argv[1]
os.makedirs(out, exist_ok=True)
seeds = {
    "keepalive": "00" "03" "00000007" "000003e8" "00000042",
    "keepalive_ext_stream": "06" "03000d" "00000007" "000003e8" "00000042" "00",
    "close": "00" "07" "000001fd",
    "close_ext": "04" "07" "000001f9" "00000099" "03" "0701" "78" "00" "0100",
    "data_ext": "06" "05000a" "fffe" "01020304" "01" "05" "02" "6162" "00",
    "prefixed": "03" "a8112233" "01" "eeee" "05000a" "0001" "00000001" "00",
    "flag_chain": "04" "05" "0001" "00000001" + "80" * 16 + "00",
    "options": "00" "01" "a004" "02" "0703016162" "0540" + "00" * 64,
}
for name, hex_text in seeds.items():
    with open(os.path.join(out, name), "wb") as f:
        f.write(bytes.fromhex(hex_text))
