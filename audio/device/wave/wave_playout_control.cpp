/*
 * Paces playout check by check: Check gets the queued milliseconds from Estimate, compares them
 * with target() and, when they fall short, has the view write a block. Estimate subtracts the
 * played position from writtenSamples, which OnWrite advances, so each write's result must be
 * reported there. It also follows the position against the clock; a device that lags counts as a
 * sound card error, and from then on the estimate comes from the queued headers. OnInitPlayout
 * restarts the tuning of the delays, OnPrime the drift measurement.
 */
#include "audio/device/wave/wave_playout_control.h"

#include <algorithm>
#include <cstdio>

namespace simpleWren {

void WavePlayoutControl::OnInitPlayout() {
    waitTicks = 10;
    playBufDelay = 80;
    minPlayBufDelay = 25;
    maxMinBuffer = 65;
    underruns = 0;
    adjustAllowed = 1;
    // Starting at 1700 lets undisturbed playback pass the 2000 mark in Check, where the target
    // begins to shrink, after 301 checks.
    blocksSinceAdjust = 1700;
    soundCardErrors = 0;
    lastWritten = 0;
}

void WavePlayoutControl::OnPrime() {
    playoutWarning = 0;
    drift = 0;
    // Zero means no earlier sample, so the first check takes no difference.
    prevMs = 0;
    holdCounter = 20;
    lastCheck = 0;
}

bool WavePlayoutControl::OnWrite(bool ok) {
    if (ok) {
        writeFailures = 0;
        writtenSamples += kBlockSamples;
        return false;
    }
    ++writeFailures;
    // True from the eleventh failure in a row; one success restarts the run.
    return writeFailures > 10;
}

uint32_t WavePlayoutControl::Estimate(WaveQueueView& view, bool playing, uint32_t now) {
    const uint32_t position = playing ? view.PlayedPosition(writtenSamples) : 0;
    uint32_t written = writtenSamples;
    // Unsigned: a position ahead of the written count gives a huge value, which the header
    // comparison below rejects.
    uint32_t ms = (written - position) / 48;

    // The device's position counter wraps at a power of two of its own: the
    // written count drops by the same power so that their difference holds.
    if (static_cast<int32_t>(lastPosition - position) > 64000 && lastPosition <= 0x80000000u) {
        // Finds the power of two just above the last position. With lastPosition 134217000, n
        // stops at 26 and 2^27 is subtracted: a written count of 134219000 becomes 1272, and
        // position 200 leaves 22 ms.
        for (int n = 30; n >= 15; --n) {
            if (lastPosition > (1u << n)) {
                writtenSamples -= 1u << (n + 1);
                written = writtenSamples;
                ms = (written - position) / 48;
                break;
            }
        }
    }
    lastWritten = written;
    lastPosition = position;

    // A nearly empty queue or a late check would distort the drift, so measuring pauses; prevMs is
    // still updated meanwhile.
    if (ms < 20 || now - lastCheck > 40) holdCounter = 100;
    if (position != 0) {
        const int32_t m = static_cast<int32_t>(position / 48) - static_cast<int32_t>(now);
        // In steady play m stays constant. A position stuck over 10 ms checks gives -100, -199,
        // -297, crossing the limit on the third.
        if (prevMs != 0 && holdCounter == 0) drift = 10 * (m - prevMs) + drift * 990 / 1000;
        prevMs = m;
    }
    if (holdCounter != 0) --holdCounter;

    if (drift < -200) {
        ++soundCardErrors;
        drift = 0;
        if (soundCardErrors == 1) minPlayBufDelay = 80;
        if (soundCardErrors == 2) minPlayBufDelay = 100;
        playoutWarning = 1;
    }
    lastCheck = now;

    const int32_t headerMs = 10 * std::clamp(view.QueuedHeaders(), 0, kHeaders);
    char line[256];
    if (headerMs - 50 > static_cast<int64_t>(ms)) {
        if (warnings % 20 == 0) {
            std::snprintf(line, sizeof(line), "writtenSamples=%i, playedSamples=%i, msecInPlayoutBuffer=%i, ms_Header=%i",
                          static_cast<int>(written), static_cast<int>(position), static_cast<int>(ms), headerMs);
            view.Trace(line);
        }
        ++warnings;
    }
    if (soundCardErrors > 0) return static_cast<uint32_t>(headerMs);
    if (static_cast<int64_t>(headerMs) >= static_cast<int64_t>(ms)) return ms;
    if (warnings % 100 == 0) {
        std::snprintf(line, sizeof(line),
                      "_no_of_msecleft_warnings=%i, msecInPlayoutBuffer=%i ms_Header=%i (minBuffer=%i buffersize=%i "
                      "writtenSamples=%i playedSamples=%i)",
                      warnings, static_cast<int>(ms), headerMs, minPlayBufDelay, playBufDelay, static_cast<int>(written),
                      static_cast<int>(position));
        view.Trace(line);
    }
    ++warnings;
    // Five headers against a computed 70 ms give 44.
    return static_cast<uint32_t>(std::max(headerMs - 6, 0));
}

void WavePlayoutControl::Check(WaveQueueView& view, bool playing, uint32_t now) {
    ++blocksSinceAdjust;
    const uint32_t delay = Estimate(view, playing, now);
    const uint32_t wanted = target();
    // With a target of 80, a delay up to 88 writes a block, 89 changes nothing, and more only
    // shortens waitTicks.
    if (delay < wanted + 9u) {
        waitTicks = 5;
        if (delay == 0) {
            if (blocksSinceAdjust > 30) {
                ++underruns;
                if (underruns == 1) {
                    playBufDelay += 15;
                    minPlayBufDelay += 10;
                    // 50 is already over 30, so the next empty check counts at once; after the
                    // third underrun 0 imposes 31 checks.
                    blocksSinceAdjust = 50;
                } else if (underruns == 2) {
                    playBufDelay += 15;
                    minPlayBufDelay += 20;
                    blocksSinceAdjust = 50;
                } else if (underruns >= 3) {
                    playBufDelay += 30;
                    minPlayBufDelay += 25;
                    underruns = 0;
                    blocksSinceAdjust = 0;
                }
            }
        } else if (delay < minPlayBufDelay) {
            if (blocksSinceAdjust > 30) {
                playBufDelay += 10;
                // Once shrinking has begun, a low queue restarts the long wait before the next
                // decrease.
                if (adjustAllowed == 0) blocksSinceAdjust = 0;
            }
        } else {
            underruns = 0;
            if (static_cast<int64_t>(delay) >= static_cast<int64_t>(wanted) - 9) waitTicks = 10;
        }
        view.WriteBlock();
    } else if (delay > wanted + 9u) {
        underruns = 0;
        waitTicks = 2;
    }
    if (blocksSinceAdjust > 2000) {
        --playBufDelay;
        adjustAllowed = 0;
        // From 1990 the next decrease comes 11 checks later.
        blocksSinceAdjust = 1990;
    }
    if (playBufDelay < minPlayBufDelay) playBufDelay = minPlayBufDelay;
    if (playBufDelay > 150) playBufDelay = 150;
    // After a sound card error the raised minimum of 80 or 100 must survive, so the cap is
    // skipped.
    if (minPlayBufDelay > maxMinBuffer && soundCardErrors == 0) minPlayBufDelay = maxMinBuffer;
}

}  // namespace simpleWren
