#!/usr/bin/python3
"""Sets OpenCV beside our block denoise and frame blur on the same pictures.

  opencv_ratio.py PATH/TO/vpp_spatial_filters_bench [benchmark options...]

Writes the bench's pictures (a noisy I420 scene and a person-like mask at 720p and 1080p), runs the
bench, times the OpenCV pipelines on the same planes and prints each time with the ratio
OpenCV / ours. OpenCV runs on one thread (cv2.setNumThreads(1)) for the one-core rows and with its
own threads for the rows where ours takes the stripes the machine allows.

  block denoise   ours: 3x3 sigma mean on luma, 5x5 smoothing on chroma.
                  OpenCV: bilateralFilter(Y, d=3, 30, 3) + GaussianBlur 5x5 on U and V.
  frame blur      ours: the mask mode (down to 128x72, weighted 5-tap means, back up, matting).
                  OpenCV: resize to 128x72 (area), box blur 5x5 (luma twice), resize back
                  (bilinear), blendLinear with the mask's weights; the float weights are made
                  outside the timed call, which favours OpenCV.
The Python call overhead (a few microseconds a call) is far below the times measured.
"""
import json
import subprocess
import sys
import tempfile
import timeit

import cv2
import numpy as np


def best_seconds(fn):
    timer = timeit.Timer(fn)
    number, _ = timer.autorange()
    return min(timer.repeat(repeat=5, number=number)) / number


def planes(data, w, h):
    y = np.frombuffer(data, np.uint8, w * h).reshape(h, w)
    u = np.frombuffer(data, np.uint8, (w // 2) * (h // 2), w * h).reshape(h // 2, w // 2)
    v = np.frombuffer(data, np.uint8, (w // 2) * (h // 2), w * h * 5 // 4).reshape(h // 2, w // 2)
    return y, u, v


def block_denoise(y, u, v):
    return (cv2.bilateralFilter(y, 3, 30, 3), cv2.GaussianBlur(u, (5, 5), 0), cv2.GaussianBlur(v, (5, 5), 0))


def frame_blur(y, u, v, weights):
    out = []
    for plane, (fg, bg), passes in zip((y, u, v), weights, (2, 1, 1)):
        small = cv2.resize(plane, (128, 72) if plane is y else (64, 36), interpolation=cv2.INTER_AREA)
        for _ in range(passes):
            small = cv2.blur(small, (5, 5))
        big = cv2.resize(small, (plane.shape[1], plane.shape[0]), interpolation=cv2.INTER_LINEAR)
        out.append(cv2.blendLinear(plane, big, fg, bg))
    return out


def main(argv):
    if len(argv) < 2:
        sys.stderr.write(__doc__)
        return 2
    bench = argv[1]
    with tempfile.TemporaryDirectory() as folder:
        subprocess.run([bench, '--write-samples', folder], check=True)
        samples = {}
        for w, h in ((1280, 720), (1920, 1080)):
            with open('%s/noisy_%dx%d.yuv' % (folder, w, h), 'rb') as f:
                pic = planes(f.read(), w, h)
            with open('%s/mask_%dx%d.y' % (folder, w, h), 'rb') as f:
                mask = np.frombuffer(f.read(), np.uint8).reshape(h, w)
            weights = []
            for m in (mask, cv2.resize(mask, (w // 2, h // 2), interpolation=cv2.INTER_AREA)):
                fg = m.astype(np.float32) / 255.0
                weights.append((fg, 1.0 - fg))
            samples[(w, h)] = (pic, [weights[0], weights[1], weights[1]])
    run = subprocess.run([bench, '--benchmark_format=json'] + argv[2:], check=True, capture_output=True, text=True)
    print('%-14s %9s %6s %10s %12s %7s' % ('filter', 'size', 'cores', 'ours (ms)', 'OpenCV (ms)', 'ratio'))
    for b in json.loads(run.stdout)['benchmarks']:
        if b.get('error_occurred'):
            print('%s: %s' % (b['name'], b.get('error_message')))
            continue
        parts = dict(p.split(':') for p in b['name'].split('/')[1:] if ':' in p)
        name = b['name'].split('/')[0]
        w, h, cores = int(parts['w']), int(parts['h']), int(parts['cores'])
        unit = {'ns': 1e-9, 'us': 1e-6, 'ms': 1e-3, 's': 1.0}[b['time_unit']]
        ours = b['real_time'] * unit
        (y, u, v), weights = samples[(w, h)]
        cv2.setNumThreads(1 if cores == 1 else -1)
        if name == 'BlockDenoise':
            theirs = best_seconds(lambda: block_denoise(y, u, v))
        else:
            theirs = best_seconds(lambda: frame_blur(y, u, v, weights))
        print('%-14s %9s %6s %10.3f %12.3f %7.2f' % (name, '%dx%d' % (w, h), cores if cores else 'all', ours * 1e3,
                                                     theirs * 1e3, theirs / ours))
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
