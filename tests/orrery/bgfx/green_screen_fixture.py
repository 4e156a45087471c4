# The green-screen fixture of the background-extraction pixel tests.
#
#   green_screen_fixture.py DIR W H
#
# numpy draws a scene at W x H: a noisy key colour (R 40, G 180, B 50, each
# channel jittered by up to 6) with a person in front of it (a head and a
# body, textured with ffmpeg's testsrc2 pulled towards warm colours so that
# no part of it is the key), and keeps the true mask. ffmpeg writes the scene
# in every camera layout; numpy derives YV12 and the bottom-up forms. The
# background is ffmpeg's mandelbrot at 640 x 360 (BGRA); ffmpeg also scales it
# to W x H. OpenCV erodes and dilates the mask by 4 pixels.
#
# Files in DIR (all raw, rows top-down unless named bottom-up):
#   scene.<pix_fmt>   yuv420p yuyv422 uyvy422 nv12 nv21 bgr24 rgb24 bgra rgba
#   scene.yv12        yuv420p with the U and V planes exchanged
#   scene.bgr24_up, scene.rgb24_up   the 24-bit forms, last row first
#   camera_tv.yuv     the scene in yuv420p, BT.601 studio range
#   camera_pc.yuv     the scene in yuv420p, BT.601 full range
#   background.bgra   mandelbrot, 640 x 360
#   background_tv.yuv the background scaled to W x H (bilinear), studio range
#   truth.gray        255 on the person, 0 elsewhere
#   inner.gray        the person eroded by 4 pixels
#   outer.gray        255 where the person dilated by 4 pixels does not reach
import os
import subprocess
import sys

import cv2
import numpy as np

KEY_RGB = (40, 180, 50)
BG_W, BG_H = 640, 360


def ffmpeg(args, data=None):
    r = subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error"] + args, input=data,
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=False)
    if r.returncode != 0:
        sys.exit("ffmpeg failed: " + r.stderr.decode(errors="replace"))
    return r.stdout


def convert(rgb, w, h, pix_fmt, vf=None):
    args = ["-f", "rawvideo", "-pix_fmt", "rgb24", "-s", f"{w}x{h}", "-i", "-"]
    if vf:
        args += ["-vf", vf]
    return ffmpeg(args + ["-pix_fmt", pix_fmt, "-f", "rawvideo", "-"], rgb.tobytes())


def main():
    out, w, h = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    os.makedirs(out, exist_ok=True)

    yy, xx = np.mgrid[0:h, 0:w]
    cx = w / 2.0
    head = ((xx + 0.5 - cx) / (0.11 * w)) ** 2 + ((yy + 0.5 - 0.30 * h) / (0.17 * h)) ** 2 <= 1
    body = ((xx + 0.5 - cx) / (0.24 * w)) ** 2 + ((yy + 0.5 - 1.05 * h) / (0.58 * h)) ** 2 <= 1
    person = head | body

    texture = np.frombuffer(ffmpeg(["-f", "lavfi", "-i", f"testsrc2=size={w}x{h}", "-frames:v", "1",
                                    "-pix_fmt", "rgb24", "-f", "rawvideo", "-"]), np.uint8).reshape(h, w, 3)
    warm = texture.astype(np.float64) * np.array([0.5, 0.3, 0.5]) + np.array([110.0, 40.0, 60.0])
    rng = np.random.default_rng(11)
    scene = np.array(KEY_RGB, np.float64) + rng.integers(-6, 7, (h, w, 3))
    scene[person] = warm[person]
    scene = np.clip(np.rint(scene), 0, 255).astype(np.uint8)

    for pix_fmt in ("yuv420p", "yuyv422", "uyvy422", "nv12", "nv21", "bgr24", "rgb24", "bgra", "rgba"):
        with open(os.path.join(out, "scene." + pix_fmt), "wb") as f:
            f.write(convert(scene, w, h, pix_fmt))
    i420 = open(os.path.join(out, "scene.yuv420p"), "rb").read()
    a, q = w * h, w * h // 4
    with open(os.path.join(out, "scene.yv12"), "wb") as f:
        f.write(i420[:a] + i420[a + q:a + 2 * q] + i420[a:a + q])
    for name in ("bgr24", "rgb24"):
        rows = np.frombuffer(open(os.path.join(out, "scene." + name), "rb").read(), np.uint8).reshape(h, w * 3)
        with open(os.path.join(out, "scene." + name + "_up"), "wb") as f:
            f.write(rows[::-1].tobytes())
    with open(os.path.join(out, "camera_tv.yuv"), "wb") as f:
        f.write(i420)
    with open(os.path.join(out, "camera_pc.yuv"), "wb") as f:
        f.write(convert(scene, w, h, "yuv420p", "scale=out_color_matrix=bt601:out_range=full"))

    with open(os.path.join(out, "background.bgra"), "wb") as f:
        f.write(ffmpeg(["-f", "lavfi", "-i", f"mandelbrot=size={BG_W}x{BG_H}", "-frames:v", "1",
                        "-pix_fmt", "bgra", "-f", "rawvideo", "-"]))
    with open(os.path.join(out, "background_tv.yuv"), "wb") as f:
        f.write(ffmpeg(["-f", "rawvideo", "-pix_fmt", "bgra", "-s", f"{BG_W}x{BG_H}",
                        "-i", os.path.join(out, "background.bgra"),
                        "-vf", f"scale={w}:{h}:flags=bilinear:out_color_matrix=bt601:out_range=tv",
                        "-pix_fmt", "yuv420p", "-f", "rawvideo", "-"]))

    truth = person.astype(np.uint8) * 255
    kernel = cv2.getStructuringElement(cv2.MORPH_ELLIPSE, (9, 9))
    with open(os.path.join(out, "truth.gray"), "wb") as f:
        f.write(truth.tobytes())
    with open(os.path.join(out, "inner.gray"), "wb") as f:
        f.write(cv2.erode(truth, kernel).tobytes())
    with open(os.path.join(out, "outer.gray"), "wb") as f:
        f.write((255 - cv2.dilate(truth, kernel)).tobytes())


if __name__ == "__main__":
    main()
