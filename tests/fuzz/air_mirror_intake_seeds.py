# Seed streams for the mirror intake fuzzer: parameter sets and encrypted
# access units under the fuzzer's fixed key, as the stand-in's sender makes them.
import os
import struct
import sys

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

out = sys.argv[1]
key, iv = bytes(range(1, 17)), bytes(16)


def header(size, kind, ntp=0):
    return struct.pack("<IHHQ", size, kind, 0, ntp) + bytes(112)


sps, pps = bytes([0x67, 0x42, 0xC0, 0x1E, 1, 2, 3]), bytes([0x68, 0xCE, 0x3C, 0x80])
avcc = bytes([1, 0x42, 0xC0, 0x1E, 0xFF, 0xE1]) + struct.pack(">H", len(sps)) + sps + b"\x01" + \
    struct.pack(">H", len(pps)) + pps
enc = Cipher(algorithms.AES(key), modes.CTR(iv)).encryptor()
stream = header(len(avcc), 1) + avcc
for i in range(4):
    unit = bytes([0x65]) + bytes(range(i * 10 % 256)) if i % 2 == 0 else bytes([0x41, i])
    plain = struct.pack(">I", len(unit)) + unit
    stream += header(len(plain), 0, (1000 + i) << 32) + enc.update(plain)
stream += header(0, 2)
for step in (0, 3, 40):
    with open(os.path.join(out, "seed%d" % step), "wb") as f:
        f.write(bytes([step]) + stream)
