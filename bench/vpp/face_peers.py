"""The outside peers of vpp_face_bench, single thread: OpenCV's frontal-face Haar cascade
(detectMultiScale on the same 1280 x 720 random frame scaled to 640 x 360, smallest face 80) and
OpenCV's KCF tracker (update on a 640 x 360 picture with a 96 x 96 textured patch). Prints
milliseconds per call (median of seven runs)."""
import statistics
import time

import cv2
import numpy as np

cv2.setNumThreads(1)
rng = np.random.default_rng(1)
frame = rng.integers(0, 256, (720, 1280), dtype=np.uint8)
work = cv2.resize(frame, (640, 360), interpolation=cv2.INTER_AREA)
cascade = cv2.CascadeClassifier('/usr/share/opencv4/haarcascades/haarcascade_frontalface_default.xml')


def median_ms(fn, reps):
    runs = []
    for _ in range(7):
        t = time.perf_counter()
        for _ in range(reps):
            fn()
        runs.append((time.perf_counter() - t) * 1e3 / reps)
    return statistics.median(runs)


print('haar detectMultiScale 640x360 min 80: %.2f ms' %
      median_ms(lambda: cascade.detectMultiScale(work, 1.1, 3, minSize=(80, 80)), 5))
pic = np.full((360, 640, 3), 110, np.uint8)
pic[120:216, 280:376] = rng.integers(0, 256, (96, 96, 3), dtype=np.uint8)
kcf = cv2.TrackerKCF_create()
kcf.init(pic, (280, 120, 96, 96))
print('kcf update 640x360, 96x96 box: %.3f ms' % median_ms(lambda: kcf.update(pic), 50))
