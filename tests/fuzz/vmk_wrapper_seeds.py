#!/usr/bin/env python3
"""Seeds for the OpenCL wrapper's fuzz target: byte strings that the driver
(tests/vpp/opencl/wrapper_driver.h) reads as whole colour conversions (a
valid Prepare followed by Run), from which the fuzzer mutates."""
import os
import struct
import sys

FORMATS = [0x500, 0x800, 0x900, 0x700, 13]


def u16(v):
    return struct.pack('<H', v)


def picture(fmt_index, width, height, planes):
    # listed format, width, height, positive width, crop as the picture, top-down
    out = bytes([0x80, fmt_index]) + u16(width) + u16(height) + bytes([0, 0, 0, 0])
    for pitch, rows in planes:
        out += u16(pitch) + u16(rows) + bytes([0])
    return out


def colour(fmt_index, width, height, rotation):
    if FORMATS[fmt_index] == 0x500:
        src = [(width, height), (width // 2, height // 2), (width // 2, height // 2)]
    elif FORMATS[fmt_index] in (0x800, 0x900):
        src = [(width, height), (width, height // 2), (0, 0)]
    else:
        src = [(2 * width, height), (0, 0), (0, 0)]
    turned = rotation in (1, 3)
    ow, oh = (height, width) if turned else (width, height)
    dst = [(ow, oh)] * 3
    prepare = bytes([0, rotation, 0]) + picture(fmt_index, width, height, src) + bytes([0])
    prepare += picture(4, ow, oh, dst) + bytes([0, 0, 0, 3])
    return prepare + bytes([1])  # then Run(1)


def main(folder):
    os.makedirs(folder, exist_ok=True)
    seeds = []
    for fmt_index in range(4):
        for rotation in range(4):
            seeds.append(bytes([1]) + colour(fmt_index, 64, 32, rotation))
    seeds.append(bytes([1]) + colour(0, 24, 18, 0) + bytes([2, 2]) + colour(3, 40, 8, 2))
    for i, seed in enumerate(seeds):
        with open(os.path.join(folder, 'seed_%02d' % i), 'wb') as f:
            f.write(seed)


if __name__ == '__main__':
    main(sys.argv[1])
