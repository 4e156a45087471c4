"""Reads the host's shared-memory records with mmap and checks them.

  shm_oracle.py frame SHM PIXELS WIDTH HEIGHT SEQUENCE
  shm_oracle.py audio SHM SAMPLES F0 F1 F2 DURATION
Prints "ok" or what differs (and exits 1).
"""
import mmap
import os
import struct
import sys


def fail(text):
    print(text)
    sys.exit(1)


def open_map(path):
    fd = os.open(path, os.O_RDONLY)
    try:
        size = os.fstat(fd).st_size
        return mmap.mmap(fd, size, prot=mmap.PROT_READ), size
    finally:
        os.close(fd)


def frame(shm, pixels_path, w, h, sequence):
    m, size = open_map(shm)
    if size != 64 * 1024 * 1024:
        fail("mapping size %d" % size)
    pixels = open(pixels_path, "rb").read()
    image = 2 * w * h
    expected = {
        0: ("<I", 161 + image), 4: ("<I", 201), 8: ("<4i", (0, 0, w, h)), 24: ("<I", 0), 28: ("<I", 0),
        32: ("<I", 40), 36: ("<i", w), 40: ("<i", h), 44: ("<H", 1), 46: ("<H", 16), 48: ("<I", 100),
        52: ("<I", image), 76: ("<I", 48), 80: ("<3I", (0, 0, 0)), 92: ("<I", sequence), 112: ("<I", 32),
        116: ("<I", 1), 120: ("<I", 1), 124: ("<I", 0), 128: ("<4i", (0, 0, w, h)), 144: ("<4i", (0, 0, w, h)),
    }
    for offset, (fmt, want) in expected.items():
        got = struct.unpack_from(fmt, m, offset)
        got = got[0] if len(got) == 1 else got
        if got != want:
            fail("offset %d: %r, expected %r" % (offset, got, want))
    if m[56:76] != bytes(20) or m[96:112] != bytes(16):
        fail("reserved bytes not zero")
    if m[160:160 + len(pixels)] != pixels:
        fail("pixels differ")
    print("ok")


def audio(shm, samples_path, f0, f1, f2, duration):
    m, size = open_map(shm)
    samples = open(samples_path, "rb").read()
    write, read, packet_ms, first = struct.unpack_from("<4I", m, 0)
    if (read, first) != (16, 16) or packet_ms != duration:
        fail("ring header %r" % ((write, read, packet_ms, first),))
    got = b""
    offset = 16
    sequence = None
    while offset + 2048 <= size and len(got) < len(samples):
        size16, state, seq, rsize, rtype, one, g0, g1, g2, zero = struct.unpack_from("<HHIIIIIIIQ", m, offset + 16)
        n = rsize - 33
        if rtype != 204 or one != 1 or (g0, g1, g2) != (f0, f1, f2) or zero != 0:
            fail("slot %d: %r" % (offset, (rtype, one, g0, g1, g2, zero)))
        if n > 1992 or size16 != (n % 65536) + 44 or state != 1:
            fail("slot %d: length %d, size %d, state %d" % (offset, n, size16, state))
        if sequence is not None and seq != sequence + 1:
            fail("slot %d: sequence %d after %d" % (offset, seq, sequence))
        sequence = seq
        got += m[offset + 56:offset + 56 + n]
        offset += 2048
    if write != offset:
        fail("write offset %d, expected %d" % (write, offset))
    if got != samples:
        fail("samples differ")
    print("ok")


if __name__ == "__main__":
    if sys.argv[1] == "frame":
        frame(sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5]), int(sys.argv[6]))
    else:
        audio(sys.argv[2], sys.argv[3], *[int(a) for a in sys.argv[4:8]])
