"""Seeds for the video-processing effects fuzzer: a filter call through the interface, the
special method's alpha composite, local blending and directional cubic conversion, each on small
I420 pictures with full-size planes."""
import sys

folder = sys.argv[1]


def picture(fmt_index, w, h, crop_flags=0, ext_len=0):
    # format, width, height, crop flags, then per plane: stride delta, keep flag, up to 64 bytes
    out = bytes([fmt_index, w, h, crop_flags])
    for _ in range(3):
        out += bytes([0, 1]) + bytes(range(64))
    return out + bytes([ext_len])


seeds = {
    'filter-sharpen': bytes([0]) + picture(0, 32, 16) + picture(0, 32, 16) + bytes([3, 0]),
    'special-composite': bytes([1]) + picture(0, 16, 8) + picture(0, 16, 8) + bytes([0]) + bytes(80) + bytes([0]) + bytes(4) + bytes(1004) + bytes(48) + bytes([15]),
    'blend-local': bytes([2]) + picture(0, 64, 32) + picture(4, 32, 16) + bytes(16) + bytes([0]),
    'dcc': bytes([3]) + picture(0, 32, 8) + picture(0, 64, 16) + bytes([1]),
}
for name, data in seeds.items():
    with open('%s/seed-%s' % (folder, name), 'wb') as f:
        f.write(data)
