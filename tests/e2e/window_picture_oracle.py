# Whether a window shows a picture of a clip as the host draws it: FFmpeg
# decodes the picture to its 4:2:0 planes; each plane is sampled bilinearly
# at the window's pixel centres over the area where the picture is drawn
# (centred, its shape kept), the chroma sited at the centre of its 2x2
# luma samples, and converted with the BT.601 studio-range matrix. Every
# channel of every pixel there must lie within 2 of the window's.
#
#   window_picture_oracle.py WINDOW_RGB WIDTH HEIGHT CLIP PICTURE
#
# WINDOW_RGB: the window's pixels, RGB, rows top down. Prints "ok <largest
# difference>" or where it differs.
import subprocess
import sys

import numpy as np

window_path, ww, wh, clip, index = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], int(sys.argv[5])
probe = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "stream=width,height",
                        "-of", "csv=p=0", clip], check=True, capture_output=True, text=True).stdout.split(",")
pw, ph = int(probe[0]), int(probe[1])
raw = subprocess.run(["ffmpeg", "-v", "error", "-i", clip, "-vf", "select=eq(n\\,%d)" % index, "-frames:v", "1",
                      "-pix_fmt", "yuv420p", "-f", "rawvideo", "-"], check=True, capture_output=True).stdout
planes = np.frombuffer(raw, dtype=np.uint8).astype(np.float64)
Y = planes[:pw * ph].reshape(ph, pw)
U = planes[pw * ph:pw * ph * 5 // 4].reshape(ph // 2, pw // 2)
V = planes[pw * ph * 5 // 4:pw * ph * 3 // 2].reshape(ph // 2, pw // 2)

# The area the picture is drawn in, as the window test computes it.
aw, ah = ww, ww * ph // pw
if ah > wh:
    ah, aw = wh, wh * pw // ph
left, top = (ww - aw) // 2, (wh - ah) // 2


def sample(plane, ow, oh):
    h, w = plane.shape
    xs = np.clip((np.arange(ow) + 0.5) * w / ow - 0.5, 0, w - 1)
    ys = np.clip((np.arange(oh) + 0.5) * h / oh - 0.5, 0, h - 1)
    x0, y0 = np.floor(xs).astype(int), np.floor(ys).astype(int)
    x1, y1 = np.minimum(x0 + 1, w - 1), np.minimum(y0 + 1, h - 1)
    fx, fy = xs - x0, ys - y0
    upper = plane[y0][:, x0] * (1 - fx) + plane[y0][:, x1] * fx
    lower = plane[y1][:, x0] * (1 - fx) + plane[y1][:, x1] * fx
    return upper * (1 - fy)[:, None] + lower * fy[:, None]


y = (sample(Y, aw, ah) - 16) * 255 / 219
cb = (sample(U, aw, ah) - 128) * 255 / 224
cr = (sample(V, aw, ah) - 128) * 255 / 224
kr, kb = 0.299, 0.114
r = y + 2 * (1 - kr) * cr
b = y + 2 * (1 - kb) * cb
g = (y - kr * r - kb * b) / (1 - kr - kb)
want = np.clip(np.round(np.stack([r, g, b], -1)), 0, 255)
seen = np.frombuffer(open(window_path, "rb").read(), dtype=np.uint8)
if seen.size != ww * wh * 3:
    print("the window's pixels are %d bytes, not %d" % (seen.size, ww * wh * 3))
    sys.exit(0)
seen = seen.reshape(wh, ww, 3)[top:top + ah, left:left + aw].astype(np.float64)
diff = np.abs(seen - want)
largest = int(diff.max())
if largest > 2:
    yx = np.unravel_index(int(np.argmax(diff)), diff.shape)
    print("the window differs by up to %d (at %d,%d: %s, the picture there %s); %.2f %% of the channels by more than 2"
          % (largest, yx[1] + left, yx[0] + top, seen[yx[0], yx[1]].astype(int).tolist(),
             want[yx[0], yx[1]].astype(int).tolist(), 100.0 * (diff > 2).mean()))
else:
    print("ok %d" % largest)
