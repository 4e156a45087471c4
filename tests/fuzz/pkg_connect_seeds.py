# Seeds for the connect PDU fuzz target: a selector byte (bit 0 response),
# then a request or response body as the server or client reads it.
import hashlib
import os
import struct
import sys

out = sys.argv[1]
os.makedirs(out, exist_ok=True)
hi, lo = 0x0102030405060708, 0x1112131415161718
digest = hashlib.sha512(struct.pack('<IQQI', 5, hi, lo, 0)).digest()


def request(ver, padding=bytes(64)):
    body = struct.pack('>HQQIIIII', ver, hi, lo, 0, 0, 5, 9, len(digest)) + digest
    if ver >= 2:
        body += struct.pack('>I', 4)
    if ver >= 3:
        body += struct.pack('>HHIHHH', 200, 300, 16, 1, 3, len(padding)) + padding
    return b'\x00' + body + b'OOB'


options = bytes([0x2a, 0x03, 0, 3]) + b'155' + bytes([1, 1]) + b'2' + bytes([2, 2]) + b'77'
slot = bytes([0x20, 0x01, 5, 64]) + bytes(64)
seeds = {
    "v1": request(1),
    "v2": request(2),
    "v3": request(3),
    "v3_key_agreement": request(3, options),
    "v3_slot": request(3, slot),
    "v1_digest65": b'\x00' + struct.pack('>HQQIIIII', 1, hi, lo, 0, 0, 5, 9, 65) + digest + b'\x00',
    "response_v1": b'\x01' + struct.pack('>HQQIIII', 1, hi, lo, 9, 42, 0, 0),
    "response_v3": b'\x01' + struct.pack('>HQQIIIIHHH', 3, hi, lo, 9, 42, 0, 0, 300, 200, len(options)) + options,
}
for name, data in seeds.items():
    with open(os.path.join(out, name), "wb") as f:
        f.write(data)
