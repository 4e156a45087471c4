"""Seeds for the block denoise and frame blur fuzzer: sound I420 pictures with regions and masks."""
import struct
import sys

folder = sys.argv[1]

def picture(w, h, fmt, strides, crop=None):
    cx, cy, cw, ch = crop or (0, 0, w, h)
    out = struct.pack('<hhhhhh', w, h, cx, cy, cw, ch)
    if fmt is not None:
        out += struct.pack('<h', fmt)
    return out + b''.join(struct.pack('<h', s) for s in strides)

i420 = 0  # index of I420 in the target's format list
for n, (pick, w, h) in enumerate([(0, 64, 48), (2, 96, 40), (4, 40, 24), (1, 64, 36), (3, 128, 72), (11, 64, 36), (19, 64, 36)]):
    rec = bytes([pick]) + picture(w, h, i420, [w, w // 2, w // 2]) + picture(w, h, i420, [w, w // 2, w // 2])
    if pick & 1:
        rec += picture(w, h, None, [w]) + picture(256, 144, None, [256])
    else:
        rec += struct.pack('<hhhh', 2, 2, w - 4, h - 4)
    with open('%s/seed-%d' % (folder, n), 'wb') as f:
        f.write(rec)
