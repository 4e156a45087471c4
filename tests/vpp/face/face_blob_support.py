# Makes the synthetic tracking sequence of the tracker peer test and runs
# OpenCV's KCF tracker on it: a 48 x 48 blob of random texture on a flat grey
# picture, moved by known offsets of a few pixels a frame, then made to jump
# far beyond the tracker's search region. Frames are written as raw I420.
#
#   face_blob_support.py <out.yuv>
# prints "size W H N SIDE JUMP" (JUMP the index of the jump frame), then per
# frame "frame k truth x y kcf ok x y w h" (KCF's box as it reports it, ok 0
# where it reports a loss; "kcf -1" everywhere when the contrib tracker is
# missing). Prints "skip <why>" when a module is missing.
import sys

try:
    import numpy as np
    import cv2
except ImportError as e:
    print("skip", e)
    sys.exit(0)

W, H, SIDE = 320, 240, 48
MOVES = [(3, 2), (3, 2), (-2, 3), (4, -1), (0, 0), (-3, -3), (2, 4), (3, 0), (1, 1), (-4, 2),
         (2, -2), (4, 3), (-1, 4), (3, -4), (-2, -2), (0, 3), (4, 0), (-3, 1), (2, 2), (1, -3)]
JUMP = (150, -40)  # far outside the search region (twice the blob about its centre)

# Random texture, smoothed over a few pixels as a picture's would be (the
# tracker test's own blob is pixel-sized noise; this one is the other kind),
# stretched to the full range.
noise = np.random.default_rng(17).integers(0, 256, (SIDE, SIDE)).astype(np.float32)
smooth = cv2.GaussianBlur(noise, (0, 0), 2.0)
texture = cv2.normalize(smooth, None, 0, 255, cv2.NORM_MINMAX).astype(np.uint8)


def frame(x, y):
    luma = np.full((H, W), 110, np.uint8)
    luma[y:y + SIDE, x:x + SIDE] = texture
    return luma


positions = [(60, 70)]
for dx, dy in MOVES:
    positions.append((positions[-1][0] + dx, positions[-1][1] + dy))
jump_index = len(positions)
positions.append((positions[-1][0] + JUMP[0], positions[-1][1] + JUMP[1]))
positions.append(positions[-1])  # and it stays there

kcf = None
if hasattr(cv2, "TrackerKCF_create"):
    kcf = cv2.TrackerKCF_create()

print("size", W, H, len(positions), SIDE, jump_index)
chroma = np.full((H // 2, W // 2), 128, np.uint8).tobytes()
with open(sys.argv[1], "wb") as out:
    for k, (x, y) in enumerate(positions):
        luma = frame(x, y)
        out.write(luma.tobytes() + chroma + chroma)
        bgr = cv2.cvtColor(luma, cv2.COLOR_GRAY2BGR)
        if kcf is None:
            report = "kcf -1"
        elif k == 0:
            # This KCF answers its first update with the start box whatever
            # the picture shows; given the start picture once more it follows
            # from the next one, as ours follows from its start.
            kcf.init(bgr, (x, y, SIDE, SIDE))
            kcf.update(bgr)
            report = "kcf 1 %d %d %d %d" % (x, y, SIDE, SIDE)
        else:
            ok, b = kcf.update(bgr)
            report = "kcf %d %.2f %.2f %.2f %.2f" % (1 if ok else 0, *b)
        print("frame", k, "truth", x, y, report)
