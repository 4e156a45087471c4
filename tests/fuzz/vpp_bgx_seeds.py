"""Seeds for the background extraction fuzzer: a reference colour, then two small I420 frames
(with and without a per-frame mask record), and a planar RGB sample for the reference analysis."""
import sys

folder = sys.argv[1]


def picture(fmt_index, w, h):
    # format, width, height, crop flags, then per plane: stride delta, keep flag, up to 256 bytes
    out = bytes([fmt_index, w, h, 0])
    for i in range(3):
        size = w * h if i == 0 or fmt_index != 0 else ((w + 1) // 2) * ((h + 1) // 2)
        out += bytes([0, 1]) + bytes((x * 7) & 255 for x in range(min(256, size)))
    return out


mask = picture(6, 32, 32)
ref = bytes([0, 0, 0, 3, 0, 255, 0, 0])  # flags (key pipeline forced), then R, G, B and a spare byte
frame = picture(0, 32, 32) + picture(0, 32, 32) + bytes([0])
seeds = {
    'reference-colour': bytes([0x80, 0, 1]) + mask + ref + frame + frame,
    'sample-white-wall': bytes([0x90, 0, 1]) + mask + picture(1, 64, 48) + bytes([1]) + bytes(16) + bytes([1]) + ref + frame + frame,
}
for name, data in seeds.items():
    with open(f'{folder}/{name}', 'wb') as f:
        f.write(data)
