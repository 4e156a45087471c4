# Whether the sound a meeting client read from the audio ring is the source
# sound, played whole and in order, at the engine's output rate.
#
#   played_sound_oracle.py PLAYED SOURCE SOURCE_RATE PLAYED_RATE SKIP
#
# PLAYED and SOURCE are stereo 16-bit little-endian PCM. FFmpeg's resampler
# brings the source to the played rate (the engine resamples with its own
# filter; on these sweeps below 1.5 kHz the two agree to about 80 dB, not bit
# for bit). The source is then followed through what was played in 5 ms
# steps: each step must be found right after the one before (at least
# 40 dB), or - where the engine's jitter buffer adapted its delay
# (concealment when a packet came late, a few ms taken out to catch up) - a
# little later (at most 40 ms, five packets) or earlier (at most 20 ms), with
# at most 100 ms of concealment over the whole sound; or, where the stream
# itself came late (a busy machine holds the sender back) and the engine
# played digital silence until it came, right after that silence (at most
# 1 s of it over the whole sound). A lost, repeated or reordered packet leaves
# steps that match nowhere near; so does a stream that is shifted by a part
# of a sample (source samples lost or added anywhere, but in multiples of
# 147 at 44.1 kHz to 48 kHz), which matches at only 30 to 40 dB throughout.
# Overall the played sound (the steps found) must lie within 60 dB of the
# source; a step that matches badly is allowed only at the edge of an
# adaptation. The first SKIP source samples are left out (the engine's output
# starts within them), and so are up to three steps more when the stream came
# late right at the start.
# Prints "ok <overall snr> <adaptations> <ms of silence waited>" or what differs.
import subprocess
import sys

import numpy as np

played_path, source_path = sys.argv[1], sys.argv[2]
source_rate, played_rate, skip = int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
resampled = subprocess.run(
    ["ffmpeg", "-v", "error", "-f", "s16le", "-ar", str(source_rate), "-ac", "2", "-i", source_path,
     "-af", "aresample=%d:filter_size=64:cutoff=0.97" % played_rate, "-f", "s16le", "-"],
    check=True, capture_output=True).stdout
ref = np.frombuffer(resampled, dtype="<i2").reshape(-1, 2).astype(np.float64)
got = np.frombuffer(open(played_path, "rb").read(), dtype="<i2").reshape(-1, 2).astype(np.float64)

# Where the source starts: stretches of it (a sweep looks like no other
# moment of itself) found by cross-correlation, each traced back to where the
# source would start; the earliest stretch that leads to the start holds (a
# later one may lie after silence the engine played while the stream was late).
length = played_rate // 4
marks = [len(ref) * i // 8 for i in (1, 2, 4, 6)]
n = 1
while n < len(got) + length:
    n *= 2
spectrum = np.fft.rfft(got[:, 0], n)
offsets = []
for mark in marks:
    corr = np.fft.irfft(spectrum * np.conj(np.fft.rfft(ref[mark:mark + length, 0], n)), n)
    offsets.append(int(np.argmax(corr[:len(got) - length + 1])) - mark)

step = played_rate // 200             # 5 ms
slack = played_rate // 1000           # the two filters may disagree by a sample or so
most_inserted = played_rate // 25     # 40 ms of concealment at one place at most
most_concealed = played_rate // 10    # 100 ms of it over the whole sound
match_db = 40                         # a step found where it belongs
most_removed = played_rate // 50      # 20 ms taken out where the engine catches up
most_waited = played_rate             # 1 s of silence while the stream was late, in all
late_start_steps = 3                  # steps left out when the first ones straddle such silence
first = skip * played_rate // source_rate
last = len(ref) - played_rate // 200  # the engine's filter keeps its last 5 ms


def find(w, low, high):
    """The best place of source step w in got[low:high], and its SNR."""
    seg = ref[w:w + step]
    low, high = max(low, 0), min(high, len(got) - step)
    if high < low:
        return None, -99.0
    view = np.lib.stride_tricks.sliding_window_view(got[low:high + step], step, axis=0)  # (k, 2, step)
    err = np.sum((view - seg.T[None, :, :]) ** 2, axis=(1, 2))
    k = int(np.argmin(err))
    return low + k, 10 * np.log10(np.sum(seg ** 2) / max(err[k], 1e-9))


# Digital silence in what was played: all-zero frames, and their prefix counts.
zero = np.all(got == 0, axis=1)
silent = np.concatenate([[0], np.cumsum(zero)])


def silence_end(low, high):
    """The end of the first stretch of digital silence (at least 1 ms) that
    starts in got[low:high], or None."""
    low, high = max(low, 0), min(high, len(got) - slack)
    if high <= low:
        return None
    starts = np.nonzero(silent[low + slack:high + slack] - silent[low:high] == slack)[0]
    if len(starts) == 0:
        return None
    sound = np.nonzero(~zero[low + starts[0]:])[0]
    return low + starts[0] + (sound[0] if len(sound) else len(zero) - low - starts[0])


# Back from a stretch to the first step, then forward step by step. When the
# stream came late right at the start, the first steps straddle the silence
# the engine played meanwhile: the walk starts at the first step found.
def find_start():
    best = (None, -99.0, 0)
    for offset in offsets:
        for late in range(late_start_steps + 1):
            at = offset + first + late * step
            pos, snr = find(first + late * step, at - slack - played_rate // 10, at + slack + played_rate // 10)
            if pos is not None and snr >= match_db:
                return pos, snr, late
            if snr > best[1]:
                best = (pos, snr, late)
    return best


pos, snr0, late = find_start()
first += late * step
if pos is None or snr0 < match_db:
    print("the source's start was not found in what was played (%.1f dB)" % snr0)
    sys.exit(0)
shifts, waits, bad, total_signal, total_noise = [], [], [], 0.0, 0.0
w = first
while w + step <= last:
    expected = pos
    snr = snr0
    if w != first:
        # Right after the step before; else further on, past sound of the engine's own.
        pos, snr = find(w, expected - slack, expected + slack)
        if snr < match_db:
            moved, moved_snr = find(w, expected - most_removed, expected + most_inserted)
            if moved is None or moved_snr < match_db:
                # Past silence that starts at this step or the one before.
                end = silence_end(expected - step, expected + step)
                if end is not None:
                    moved, moved_snr = find(w, end - slack, end + step + slack)
            if moved is not None and moved_snr >= match_db:
                pos, snr = moved, moved_snr
                # What was put in is silence (the stream came late) when the
                # played sound holds that much of it from the step before on.
                if pos > expected and silent[pos] - silent[max(expected - step, 0)] >= pos - expected - slack:
                    waits.append(pos - expected)
                else:
                    shifts.append(pos - expected)
    if pos is None:
        print("the played sound ends before the source does (at %d ms of it)" % (w * 1000 // played_rate))
        sys.exit(0)
    if snr < match_db:
        # Counted apart (at an insertion's edge one may; two in a row may not).
        bad.append((w * 1000 // played_rate, round(snr, 1)))
        pos = expected
    else:
        seg = ref[w:w + step]
        total_signal += np.sum(seg ** 2)
        total_noise += np.sum((got[pos:pos + step] - seg) ** 2)
    pos += step
    w += step
# A step that holds the edge of an adaptation matches badly; one per
# adaptation is no loss. Two bad steps in a row are, and so are more than
# the adaptations explain.
runs = [b for i, b in enumerate(bad) if i > 0 and bad[i - 1][0] + 5 >= b[0]]
if len(bad) > len(shifts) + len(waits):
    runs = runs or bad
overall = 10 * np.log10(total_signal / max(total_noise, 1e-9))
concealed = sum(s for s in shifts if s > 0)
waited = sum(waits)
if runs or overall < 60 or concealed > most_concealed or waited > most_waited:
    print("the played sound differs: snr %.1f dB; %d ms concealed; %d ms of silence waited; "
          "steps that match badly (ms, dB): %s"
          % (overall, concealed * 1000 // played_rate, waited * 1000 // played_rate, bad))
else:
    print("ok %.1f %d %d" % (overall, len(shifts) + len(waits), waited * 1000 // played_rate))
