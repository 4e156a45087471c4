"""Seeds for the face-detection fuzzer: frames the detector accepts with each model, with
tracking on and off, a rotation, and face lists and framing requests around them."""
import struct
import sys

folder = sys.argv[1]


def picture(w=0, h=0, cx=0, cy=0, cw=0, ch=0, fmt=2, strides=(0, 0, 0)):
    # Offsets from 176 x 100 (picture) and 168 x 96 (crop) plus 8, see around().
    return bytes([5]) + struct.pack('<10h', w + 8, h + 8, cx, cy, cw + 8, ch + 8, fmt, *strides)


def faces(*boxes, count=None):
    out = bytes([0, len(boxes)])
    for b in boxes:
        out += struct.pack('<4fh', *b, 3)
    return out + struct.pack('<i', len(boxes) if count is None else count)


request = bytes([1]) + struct.pack('<9i', 0, 0, 176, 100, 0, 0, 176, 100, 0)
seeds = {
    'open-tracking': bytes([0]) + picture() * 4,
    'square-tracking': bytes([2]) + picture(w=100, h=60, cw=100, ch=60) * 5,
    'open-no-tracking': bytes([1]) + bytes([3, 0]) + picture(fmt=0) * 2,
    'rotated': bytes([2]) + bytes([2]) + struct.pack('<i', 1) + picture(w=64, h=64, cw=64, ch=64) * 3,
    'framing': bytes([4]) + faces((0.2, 0.2, 0.5, 0.6)) + request + faces((0.1, 0.1, 0.2, 0.2), count=70) + request,
}
for name, data in seeds.items():
    with open('%s/seed-%s' % (folder, name), 'wb') as f:
        f.write(data)
