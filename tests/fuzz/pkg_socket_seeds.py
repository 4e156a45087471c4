# Seeds for the packet server socket fuzz target: a selector byte (bit 0 TCP,
# bit 1 camouflage on TCP or reliable mode on UDP, bit 2 authentication input,
# bit 3 time moves between reads), then reads of a 1-byte length (0: the
# rest) and that many bytes. The requests carry a correct digest.
import hashlib
import os
import struct
import sys

out = sys.argv[1]
os.makedirs(out, exist_ok=True)
UID = (0x0102030405060708, 0x1112131415161718)


def request(ver, mode=0, channel=0, padding=b"\x20\x00", oob=b""):
    rand = 1000
    digest = hashlib.sha512(struct.pack("<IQQI", rand, UID[0], UID[1], mode)).digest()
    body = struct.pack(">HQQIIIII", ver, UID[0], UID[1], channel, mode, rand, 7, 64) + digest
    if ver >= 2:
        body += struct.pack(">I", 4)
    if ver >= 3:
        body += struct.pack(">HHIHHH", 64, 64, 30000, 1, 3, len(padding)) + padding
    return body + oob


def tcp(t, body):
    return struct.pack(">BH", t, len(body)) + body


def reads(*chunks):
    out = b""
    for c in chunks:
        out += bytes([len(c)]) + c if 0 < len(c) < 256 else b"\x00" + c
    return out


camo = (b"GET /tarn.jpg HTTP/1.1\r\nHost: img.tarn.io\r\nContent-Type: application\r\n"
        b"Connection: Keep-Alive\r\n\r\n")
seeds = {
    "tcp_v1_data": b"\x01\x00" + tcp(1, request(1)) + tcp(5, b"hello") + tcp(3, struct.pack(">III", 1, 2, 0)),
    "tcp_v3_ext": b"\x01\x00" + tcp(1, request(3)) + tcp(5, struct.pack(">HI", 0, 0) + b"\x00abc") + tcp(7, struct.pack(">II", 0, 0) + b"\x00"),
    "tcp_camo": b"\x03\x00" + camo + tcp(1, request(2)) + tcp(6, b""),
    "udp_v2": b"\x00" + reads(b"\x01" + request(2), b"\x05data", b"\x03" + struct.pack(">III", 1, 2, 0)),
    "udp_v3_tag": b"\x04" + reads(b"\x01" + request(3, padding=b"\xa0\x04\x01\x07\x04Ttag"), b"\x05" + struct.pack(">HI", 0, 0) + b"\x00xyTtag"),
    "udp_rlb": b"\x0a" + reads(b"\x01" + request(3, mode=2), b"\x05\x0d\x00\x00\x00\x00\x00\x02\x00\x00\x00" + b"x"),
    "udp_resume": b"\x02" + reads(b"\x01" + request(3, mode=2, channel=77), b"\x03" + struct.pack(">III", 1, 2, 77) + b"\x00"),
}
for name, data in seeds.items():
    with open(os.path.join(out, name), "wb") as f:
        f.write(data)
