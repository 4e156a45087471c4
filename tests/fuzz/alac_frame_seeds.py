# Seed frames for the ALAC fuzzer: stereo and mono frames from FFmpeg's ALAC
# encoder (352 and 4096 samples), each behind a parameter byte.
import os
import re
import subprocess
import sys
import tempfile

out = sys.argv[1]


def packets(path):
    text = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "a:0", "-show_packets", "-show_data", path],
                          check=True, capture_output=True, text=True).stdout
    found, current = [], None
    for line in text.splitlines():
        if line == "[PACKET]":
            current = bytearray()
        elif line == "[/PACKET]":
            found.append(bytes(current))
            current = None
        elif current is not None and re.match(r"^[0-9a-f]{8}: ", line):
            current += bytes.fromhex(line[10:50].replace(" ", ""))
    return found


with tempfile.TemporaryDirectory() as tmp:
    n = 0
    for channels, source in ((2, "sine=frequency=440:duration=0.3"), (1, "anoisesrc=duration=0.2:amplitude=0.3")):
        path = os.path.join(tmp, "a%d.caf" % channels)
        if subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", source, "-ac", str(channels),
                           "-ar", "44100", "-c:a", "alac", path]).returncode != 0:
            continue
        for frame in packets(path)[:3]:
            for pick in (0x80 | 0x40, 0x40):
                with open(os.path.join(out, "seed%d" % n), "wb") as f:
                    f.write(bytes([pick]) + frame)
                n += 1
