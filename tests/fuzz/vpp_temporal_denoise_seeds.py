"""Seeds for the temporal denoise fuzzer: runs of frames the core accepts (the smallest size, a
size change, a crop whose half size is odd) and one with strides of their own."""
import struct
import sys

folder = sys.argv[1]


def picture(w=8, h=8, cx=0, cy=0, cw=8, ch=8, fmt=0, strides=(0, 0, 0)):
    # Offsets from 264 x 150 (picture) and 256 x 144 (crop), see around().
    return struct.pack('<10h', w, h, cx, cy, cw, ch, fmt, *strides)


def frame(inp, out, load=40):
    return inp + out + struct.pack('<h', load)


plain = frame(picture(), picture())
seeds = {
    'six-frames': bytes([5 << 2]) + plain * 6,
    'six-frames-avx2': bytes([(5 << 2) | 1]) + plain * 6,
    'size-change': bytes([(5 << 2) | 2]) + plain * 3 + frame(picture(cw=12, ch=12), picture(cw=12, ch=12)) * 3,
    'odd-half': bytes([5 << 2]) + frame(picture(cw=10, ch=10, w=10, h=10), picture(cw=10, ch=10, w=10, h=10)) * 6,
    'strides': bytes([(5 << 2) | 1]) + frame(picture(strides=(3, 5, 7), cx=2, cy=4, w=14, h=14), picture(strides=(1, 2, 9))) * 6,
}
for name, data in seeds.items():
    with open('%s/seed-%s' % (folder, name), 'wb') as f:
        f.write(data)
