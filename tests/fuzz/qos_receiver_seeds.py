# Seeds for the QoS receiver fuzz target: loss-controlled media with gaps,
# groups and skip notices, settings PDUs, timer runs and a loss-report block.
import os
import struct
import sys

out = sys.argv[1]
os.makedirs(out, exist_ok=True)


def media(seq, media=3, flags=0x02, payload=b""):
    header = bytes([media << 2, 1]) + struct.pack(">HIB", seq, 1000 + seq, flags)
    return b"\x01" + header + struct.pack(">H", len(payload)) + payload


def ext_packet(group, size, skip=0x8000):
    b = bytearray(21)
    b[0], b[1] = 5, 1
    b[20] = 0x02 | 0x04
    b += struct.pack(">HB", group, size) + struct.pack(">H", skip)
    b[6] = len(b)
    b += bytes([0x80, 110]) + struct.pack(">HII", 1, 0, 0x11223344) + b"\x02"
    return bytes(b)


def pdu(hex_text):
    raw = bytes.fromhex(hex_text)
    return b"\x07" + struct.pack(">H", len(raw)) + raw


step = b"\x00" + struct.pack(">H", 13)
seeds = {
    "gaps": b"".join(media(s) for s in (0, 1, 2, 4, 5, 6, 9, 10, 11, 12)) + step + b"\x09" + step * 2 + b"\x09",
    "groups": pdu("3701" "03" "05" "00000001" "0000000f" "706565725f716f735f6665635f6772" "010000" "01")
    + b"".join(media(s, payload=ext_packet(7, 3, 1 if s == 3 else 0x8000), flags=0x06) for s in (0, 2, 3, 5, 6, 7))
    + step + b"\x09",
    "audio": b"".join(media(s, media=1, flags=0) for s in (5, 5, 6)),
    "pdus": pdu("3901" "03" "00000000" "00000000") + pdu("3201" "02" "0001" "0002" "00000000"),
    "history": b"\x03" + struct.pack(">H", 26) + bytes.fromhex("00000002" "00000000" "00000000" "01" "05" "00000010" "00000001" "00000001"),
}
for name, raw in seeds.items():
    with open(os.path.join(out, name), "wb") as f:
        f.write(raw)
