# The oracle of the AS mixer's composition: the camera's person laid over the
# AS picture at the mask record's rectangle, blended through the mask (numpy,
# float), compared with what the mixer delivered.
# argv: as.yuv cam.yuv mask.bin out.yuv W H x y w h  (camera and mask are w x h;
# the rectangle lies in the AS picture's region, which here is the whole picture)
# Prints the PSNR inside the rectangle (Y, U and V together).
import sys
import numpy as np

as_path, cam_path, mask_path, out_path = sys.argv[1:5]
W, H, x, y, w, h = (int(v) for v in sys.argv[5:11])


def planes(path, pw, ph):
    raw = np.fromfile(path, dtype=np.uint8)
    ysz, csz = pw * ph, (pw // 2) * (ph // 2)
    return (raw[:ysz].reshape(ph, pw).astype(np.float64),
            raw[ysz:ysz + csz].reshape(ph // 2, pw // 2).astype(np.float64),
            raw[ysz + csz:ysz + 2 * csz].reshape(ph // 2, pw // 2).astype(np.float64))


bg = planes(as_path, W, H)
out = planes(out_path, W, H)
cam = planes(cam_path, w, h)
m = np.fromfile(mask_path, dtype=np.uint8).reshape(h, w).astype(np.float64) / 255.0
mc = m.reshape(h // 2, 2, w // 2, 2).mean(axis=(1, 3))

err = 0.0
count = 0
for i, (b, o, c) in enumerate(zip(bg, out, cam)):
    s = 1 if i == 0 else 2
    a = m if i == 0 else mc
    region = (slice(y // s, (y + h) // s), slice(x // s, (x + w) // s))
    expected = c * a + b[region] * (1 - a)
    d = o[region] - expected
    err += float((d * d).sum())
    count += d.size
mse = err / count
print(99.0 if mse == 0 else 10 * np.log10(255.0 * 255.0 / mse))
