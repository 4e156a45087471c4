# Makes the test sequences of the face-tracking oracle test and runs the
# outside peers on them: scikit-image's astronaut picture panned over a grey
# canvas by known offsets, written as raw I420 frames; per frame OpenCV's
# frontal-face Haar cascade box and OpenCV's KCF tracker box (started on the
# first frame's Haar box).
#
#   face_oracle_support.py <out.yuv>
# prints "size W H N", then per frame "frame k haar x y w h kcf x y w h"
# (-1 where a peer found nothing). Prints "skip <why>" when a module is missing.
import sys

try:
    import numpy as np
    import cv2
    from skimage import data
except ImportError as e:
    print("skip", e)
    sys.exit(0)

W, H, N = 480, 360, 60
canvas = np.full((900, 1000, 3), 128, np.uint8)
canvas[150:662, 200:712] = data.astronaut()
cascade = cv2.CascadeClassifier("/usr/share/opencv4/haarcascades/haarcascade_frontalface_default.xml")
if cascade.empty():
    print("skip no frontal-face cascade (opencv-data)")
    sys.exit(0)
kcf = cv2.TrackerKCF_create() if hasattr(cv2, "TrackerKCF_create") else None

print("size", W, H, N)
last = None
with open(sys.argv[1], "wb") as out:
    for k in range(N):
        # A slow pan: right and down, then back left.
        ox = 150 + 2 * k if k < 40 else 150 + 80 - 3 * (k - 40)
        oy = 120 + k
        rgb = np.ascontiguousarray(canvas[oy:oy + H, ox:ox + W])
        out.write(cv2.cvtColor(rgb, cv2.COLOR_RGB2YUV_I420).tobytes())
        grey = cv2.cvtColor(rgb, cv2.COLOR_RGB2GRAY)
        faces = cascade.detectMultiScale(grey, 1.1, 5, minSize=(60, 60))
        haar = (-1, -1, -1, -1)
        if len(faces):
            # The cascade also answers on the suit now and then: the face is
            # the box nearest the last one (the largest on the first frame).
            if last is None:
                pick = max(faces, key=lambda f: f[2] * f[3])
            else:
                pick = min(faces, key=lambda f: abs(f[0] - last[0]) + abs(f[1] - last[1]))
            haar = tuple(int(v) for v in pick)
            last = haar
        box = (-1, -1, -1, -1)
        if kcf is not None:
            bgr = cv2.cvtColor(rgb, cv2.COLOR_RGB2BGR)
            if k == 0 and haar[0] >= 0:
                kcf.init(bgr, haar)
                box = haar
            elif k > 0:
                ok, b = kcf.update(bgr)
                if ok:
                    box = tuple(int(round(v)) for v in b)
        print("frame", k, "haar", *haar, "kcf", *box)
