"""Seeds for the video-processing effects fuzzer: a filter call through the interface, the
special method's alpha composite, local blending and directional cubic conversion, each on small
I420 pictures with full-size planes."""
import sys

folder = sys.argv[1]


def picture(fmt_index, w, h, crop_flags=0, ext_len=0):
    # format, width, height, crop flags, then per plane: stride delta, keep flag, up to 64 bytes
    out = bytes([fmt_index, w, h, crop_flags])
    for i in range(3):
        # the fuzzer reads at most 64 bytes of each plane (I420 chroma: a quarter of the luma)
        size = w * h if i == 0 or fmt_index != 0 else ((w + 1) // 2) * ((h + 1) // 2)
        out += bytes([0, 1]) + bytes(range(min(64, size)))
    return out + bytes([ext_len])


seeds = {
    'filter-sharpen': bytes([0]) + picture(0, 32, 16) + picture(0, 32, 16) + bytes([3, 0]),
    'blend-local': bytes([2]) + picture(0, 64, 32) + picture(4, 32, 16) + bytes(16) + bytes([0]),
    'dcc': bytes([3]) + picture(0, 32, 8) + picture(0, 64, 16) + bytes([1]),
}


def light_adaption(analysis):
    # Light adaption (the twelfth id) on 64 x 32 I420 with a 40-byte extension whose
    # pointer the target aims at a face list: one face in the picture's middle.
    import struct
    face = struct.pack('<4f', 0.25, 0.25, 0.75, 0.75) + bytes(44)
    return (bytes([0]) + picture(0, 64, 32, ext_len=40) + bytes(40) + picture(0, 64, 32) +
            bytes([11, analysis]) + face + bytes([1, 1]))


seeds.update({
    'light-adaption': light_adaption(1),
    'light-adaption-fixed': light_adaption(0),
})


def compositing(op, differ, person_w=64, background=1):
    # The special method's background compositing on 64 x 32 I420 pictures, a as the
    # background: a mask record of the picture's size, a 4 x 2 map of 16-sample blocks,
    # a segmentation record of the whole picture, the output's record set by `differ`.
    i32 = lambda *v: b''.join(x.to_bytes(4, 'little', signed=True) for x in v)
    rec = i32(0, 0, 64, 32, 64, 32, 64, 0) + bytes(8) + i32(0, 0) + bytes(16) + i32(0, 0) + bytes([16, 128, 128]) + bytes(5)
    seg = i32(0, 0, 64, 32) + bytes(24) + i32(1, 3, 640, 360) + bytes(8) + bytes([16, 128, 128, 0]) + bytes(4)
    return (bytes([1]) + picture(0, person_w, person_w // 2) + picture(0, 64, 32) + bytes([0]) + rec +
            bytes([1, background, 5]) +
            bytes([4, 2, 16, 16]) + bytes(1004) + i32(0, 0, 64, 32) + bytes(32) + seg + bytes([1, 1, differ, op, 0]))


seeds.update({
    'special-composite': compositing(15, 0),
    'composite-blocks': compositing(1, 0),
    'composite-key': compositing(1, 4),
    'composite-helper': compositing(1, 8),
    'composite-plain': compositing(1, 1),
    'composite-mask': compositing(3, 0),
    'mask-only': compositing(9, 0),
    'mask-only-key': compositing(9, 4),
    'composite-aux': compositing(11, 0),
    'composite-refined': compositing(1, 0, 16, 2),
    'mask-and-picture': compositing(8, 0),
    'mask-and-picture-key': compositing(8, 4),
    'mask-only-refined': compositing(9, 0, 16, 2),
})

for name, data in seeds.items():
    with open('%s/seed-%s' % (folder, name), 'wb') as f:
        f.write(data)
