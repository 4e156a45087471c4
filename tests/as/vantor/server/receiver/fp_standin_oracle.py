# The FairPlay stand-in's convention written independently, as the sender's
# side speaks it: set-up answers, key wrapping and mirroring packets.
import hashlib
import os
import struct
import sys

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes


def h(*parts):
    return hashlib.sha256(b"".join(parts)).digest()


def step1_reply(request):
    stream = b"".join(h(b"fp-standin/1", request, bytes([i])) for i in range(5))
    return b"FPLY\x03\x01\x02\x00\x00\x82" + stream[:132]


def step2_reply(request):
    return b"FPLY\x03\x01\x04\x00\x00\x00\x00\x14" + request[-20:]


def wrap(step2_request, key):
    mask = h(b"fp-standin/key", step2_request)[:16]
    return b"FPLY\x01\x00\x00\x00" + bytes(a ^ b for a, b in zip(key, mask)) + os.urandom(48)


def header(payload_size, kind, ntp=0):
    return struct.pack("<IHH Q", payload_size, kind, 0, ntp) + bytes(112)


def mirror(key, iv, length_size, frames):
    # One codec-configuration packet, then `frames` encrypted access units.
    sps = bytes([0x67, 0x42, 0xC0, 0x1E]) + os.urandom(9)
    pps = bytes([0x68, 0xCE, 0x3C, 0x80])
    avcc = bytes([1, 0x42, 0xC0, 0x1E, 0xFC | (length_size - 1), 0xE1]) + struct.pack(">H", len(sps)) + sps
    avcc += bytes([1]) + struct.pack(">H", len(pps)) + pps
    packets = [(header(len(avcc), 1) + avcc, b"\0\0\0\1" + sps + b"\0\0\0\1" + pps, 0)]
    enc = Cipher(algorithms.AES(key), modes.CTR(iv)).encryptor()
    for i in range(frames):
        units = [os.urandom(1 + (i * 37 + j * 11) % 200) for j in range(1 + i % 3)]
        plain = b"".join(len(u).to_bytes(length_size, "big") + u for u in units)
        ntp = ((3000 + i) << 32) | (i * 0x10000001 & 0xFFFFFFFF)
        packets.append((header(len(plain), 0, ntp) + enc.update(plain), b"".join(b"\0\0\0\1" + u for u in units),
                        ((ntp >> 22) - (ntp >> 28) - (ntp >> 29)) & 0xFFFFFFFF))
    return packets


cmd = sys.argv[1]
if cmd == "step1":
    print(step1_reply(bytes.fromhex(sys.argv[2])).hex())
elif cmd == "step2":
    print(step2_reply(bytes.fromhex(sys.argv[2])).hex())
elif cmd == "wrap":
    print(wrap(bytes.fromhex(sys.argv[2]), bytes.fromhex(sys.argv[3])).hex())
elif cmd == "mirror":
    for packet, annexb, ms in mirror(bytes.fromhex(sys.argv[2]), bytes.fromhex(sys.argv[3]), int(sys.argv[4]),
                                     int(sys.argv[5])):
        print(packet.hex(), annexb.hex(), ms)
