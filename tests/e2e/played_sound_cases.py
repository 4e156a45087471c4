# Played sound for the sound oracle's own test: the end-to-end test's source
# (two sweeps in 352-sample packets at 44.1 kHz) brought to 48 kHz by FFmpeg's
# resampler as the engine would play it, whole or with one fault or one
# legitimate adaptation.
#
#   played_sound_cases.py CASE FOLDER
#
# Writes FOLDER/source.pcm and FOLDER/played.pcm (stereo 16-bit little-endian)
# and prints "made", or "no ffmpeg" when FFmpeg is missing.
import shutil
import subprocess
import sys

import numpy as np

case, folder = sys.argv[1], sys.argv[2]
if shutil.which("ffmpeg") is None:
    print("no ffmpeg")
    sys.exit(0)

packet, packets, rate, played_rate = 352, 376, 44100, 48000
t = np.arange(packet * packets) / rate
seconds = packet * packets / rate
left = 9000 * np.sin(2 * np.pi * (100 * t + (1500 - 100) / seconds * t * t / 2) + 0.3)
right = -7000 * np.sin(2 * np.pi * (1200 * t + (150 - 1200) / seconds * t * t / 2) + 0.1)
source = np.stack([left, right], axis=1).astype("<i2")


def at_played_rate(pcm):
    return np.frombuffer(subprocess.run(
        ["ffmpeg", "-v", "error", "-f", "s16le", "-ar", str(rate), "-ac", "2", "-i", "-",
         "-af", "aresample=%d:filter_size=64:cutoff=0.97" % played_rate, "-f", "s16le", "-"],
        input=pcm.tobytes(), check=True, capture_output=True).stdout, dtype="<i2").reshape(-1, 2)


def packets_of(*parts):
    return np.concatenate([source[a * packet:b * packet] for a, b in parts])


def silence(ms):
    return np.zeros((played_rate * ms // 1000, 2), dtype="<i2")


lead = played_rate // 5           # the output starts 200 ms before the sound
middle = lead + played_rate       # 1 s into the sound


def played_from(pcm):
    return np.concatenate([silence(200), at_played_rate(pcm), silence(500)])


def put_in(at, inserted, replaced=0):
    whole = played_from(source)
    return np.concatenate([whole[:at], inserted, whole[at + replaced:]])


made = {
    "whole": lambda: played_from(source),
    # The catch-up cut the second half of the first two packets: the rest
    # lies a part of an output sample off the source.
    "first packets halved": lambda: played_from(np.concatenate(
        [source[:packet // 2], source[packet:packet + packet // 2], packets_of((2, packets))])),
    "packet lost": lambda: played_from(packets_of((0, 150), (151, packets))),
    "packet repeated": lambda: played_from(packets_of((0, 151), (150, packets))),
    "packets swapped": lambda: played_from(packets_of((0, 150), (151, 152), (150, 151), (152, packets))),
    "sound replaced by 300 ms of silence": lambda: put_in(middle, silence(300), played_rate * 3 // 10),
    "60 ms of noise put in": lambda: put_in(
        middle, np.random.default_rng(1).integers(-3000, 3000, (played_rate * 6 // 100, 2)).astype("<i2")),
    "30 ms of silence put in": lambda: put_in(middle, silence(30)),
    "stream late by 300 ms": lambda: put_in(middle, silence(300)),
    "stream late twice by 450 ms": lambda: np.concatenate(
        [put_in(middle, silence(450))[:middle + played_rate * 7 // 10], silence(450),
         put_in(middle, silence(450))[middle + played_rate * 7 // 10:]]),
    "stream late by 20 ms at the start": lambda: put_in(lead + played_rate * 18 // 1000, silence(20)),
    "stream late by 1.2 s": lambda: put_in(middle, silence(1200)),
}[case]()
source.tofile(folder + "/source.pcm")
made.astype("<i2").tofile(folder + "/played.pcm")
print("made")
