/*
 * Queues telephone events taken from packets and synthesizes their tones. Insert folds repeated
 * packets of one event into one entry. Check looks at the oldest entry, reports it for the coming
 * block and pops it once it is over, so asking changes the queue and belongs once in each block.
 * InitQueue must come first, since Check relies on its block length and tolerance. Generate does
 * not touch the queue: its caller passes the event and volume on.
 */
#include "audio/jitter/jb_dtmf.h"

#include <cstring>

#include "audio/jitter/jb_errors.h"

namespace simpleWren {
namespace {

// 2cos(2 pi f / rate) and sin(2 pi f / rate) in Q14 for 697, 770, 852, 941,
// 1209, 1336, 1477, 1633 Hz, per rate 8, 16, 32, 48 kHz.
constexpr int16_t kCoefficients[4][8] = {
    {27980, 26956, 25701, 24219, 19073, 16325, 13085, 9315},
    {31548, 31281, 30951, 30556, 29144, 28361, 27409, 26258},
    {32462, 32394, 32311, 32210, 31849, 31647, 31400, 31098},
    {32632, 32602, 32564, 32520, 32359, 32268, 32157, 32022},
};
// Used as y[n-1] with y[n-2] = 0, which puts the recursion on a sine of amplitude 16384 starting
// from phase 0.
constexpr int16_t kStartValues[4][8] = {
    {8528, 9315, 10163, 11036, 13323, 14206, 15021, 15708},
    {4429, 4879, 5380, 5918, 7490, 8207, 8979, 9801},
    {2235, 2468, 2728, 3010, 3853, 4249, 4685, 5164},
    {1493, 1649, 1823, 2013, 2582, 2851, 3148, 3476},
};
// Low-group and high-group tone index of events 0..15.
constexpr int8_t kLowTone[16] = {3, 0, 0, 0, 1, 1, 1, 2, 2, 2, 3, 3, 0, 1, 2, 3};
// Offset by 4 when used, as the high group fills the last four table columns. Event 5 has low 1
// and high 1: 770 Hz and 1336 Hz.
constexpr int8_t kHighTone[16] = {1, 0, 1, 2, 0, 1, 2, 0, 1, 2, 0, 2, 3, 3, 3, 3};
// Q14, 0..-36 dB in 1-dB steps.
constexpr int16_t kVolume[37] = {16141, 14386, 12821, 11427, 10184, 9077, 8090, 7210, 6426, 5727, 5104, 4549, 4054,
                                 3614,  3221,  2870,  2558,  2280,  2032, 1811, 1614, 1439, 1282, 1143, 1018, 908,
                                 809,   721,   643,   573,   510,   455,  405,  361,  322,  287,  256};

int RateIndex(int rate) {
    switch (rate) {
        case 8000: return 0;
        case 16000: return 1;
        case 32000: return 2;
        case 48000: return 3;
        default: return -1;
    }
}

void Clear(JbDtmfEvent* e) { *e = JbDtmfEvent{-1, 0, 0, 0, 0}; }

}  // namespace

int JbDtmf_InitQueue(JbDtmfQueue* queue, int sampleRate, int tolerance) {
    if (RateIndex(sampleRate) < 0 || tolerance < 0) return -kJbDtmfDecParameterError;
    queue->tolerance = static_cast<int16_t>(tolerance);
    queue->overrun = 0;
    for (auto& e : queue->events) Clear(&e);
    queue->count = 0;
    queue->blockLength = static_cast<int16_t>(sampleRate / 100);
    return 0;
}

int JbDtmf_Insert(JbDtmfQueue* queue, const uint8_t* payload, int length, uint32_t timestamp) {
    if (payload == nullptr || length != 4) return -kJbDtmfInsertError;
    const int event = payload[0];
    const bool end = (payload[1] & 0x80) != 0;
    const int volume = payload[1] & 0x3F;
    const uint32_t duration = (static_cast<uint32_t>(payload[2]) << 8) | payload[3];
    if (event > 15 || volume > 36) return 0;
    // Searches from the newest entry for the same event number. An entry whose end was seen
    // matches only another end packet, so repeated end packets do not queue the event again, while
    // a packet without the end bit opens a new entry.
    for (int i = queue->count - 1; i >= 0; --i) {
        JbDtmfEvent& e = queue->events[i];
        if (e.event != event || (e.endSeen && !end)) continue;
        e.volume = static_cast<int16_t>(volume);
        const uint32_t newEnd = e.start + duration;
        // The end only moves forward, and the signed difference keeps that right across a
        // timestamp wrap. With start 1000, a duration of 320 gives 1320, and a late packet with
        // 160 leaves it there.
        if (static_cast<int32_t>(newEnd - e.end) > 0) e.end = newEnd;
        if (end) e.endSeen = 1;
        return 0;
    }
    // A full queue keeps its three oldest events and replaces the newest.
    const int at = queue->count < kJbDtmfQueueLength ? queue->count++ : kJbDtmfQueueLength - 1;
    queue->events[at] = JbDtmfEvent{static_cast<int16_t>(event), static_cast<int16_t>(volume),
                                    static_cast<int16_t>(end ? 1 : 0), timestamp, timestamp + duration};
    return 0;
}

void JbDtmf_Pop(JbDtmfQueue* queue) {
    if (queue->count <= 0) return;
    for (int i = 1; i < kJbDtmfQueueLength; ++i) queue->events[i - 1] = queue->events[i];
    Clear(&queue->events[kJbDtmfQueueLength - 1]);
    --queue->count;
}

int JbDtmf_Check(JbDtmfQueue* queue, int16_t* event, int16_t* volume, uint32_t time) {
    if (queue->count <= 0 || time < queue->events[0].start) return 0;
    // A copy, because JbDtmf_Pop shifts the slots while the old values are still needed.
    const JbDtmfEvent current = queue->events[0];
    if (event) *event = current.event;
    if (volume) *volume = current.volume;
    const uint32_t blockEnd = time + static_cast<uint32_t>(queue->blockLength);
    if (current.end < blockEnd) {
        if (current.endSeen || queue->count > 1) {
            JbDtmf_Pop(queue);
            queue->overrun = 0;
        } else {
            // No end packet yet and nothing else queued: the tone goes on until playout is past
            // the end by more than the tolerance. With end 1000, 80-sample blocks and tolerance
            // 160, the overrun runs -40, 40, 120, 200; the block at 200 still plays, then the
            // event is dropped.
            const int32_t overrun = static_cast<int32_t>(time - current.end);
            queue->overrun = static_cast<int16_t>(overrun);
            if (overrun > queue->tolerance || overrun < -queue->tolerance) {
                JbDtmf_Pop(queue);
                queue->overrun = 0;
                if (queue->count > 0 && queue->events[0].start >= blockEnd) JbDtmf_Pop(queue);
            }
        }
    } else {
        queue->overrun = 0;
        // The event fills this block exactly. Left in place, it would be found again at time ==
        // end and sound for one block too many.
        if (current.end == blockEnd && current.endSeen) JbDtmf_Pop(queue);
    }
    return queue->blockLength;
}

int JbDtmf_Generate(JbDtmfGenerator* generator, int event, int volume, int16_t* out, int sampleRate, int count) {
    if (volume < 0 || volume > 36 || event < 0 || event > 15 || count < -1) return -kJbDtmfDecParameterError;
    const int r = RateIndex(sampleRate);
    if (r < 0) return -kJbDtmfGenUnknownSampFreq;
    if (count == -1) count = sampleRate / 100;
    const int lowIndex = kLowTone[event], highIndex = 4 + kHighTone[event];
    if (generator->restart || generator->event != event) {
        generator->low[0] = kStartValues[r][lowIndex];
        generator->low[1] = 0;
        generator->high[0] = kStartValues[r][highIndex];
        generator->high[1] = 0;
        generator->restart = 0;
        generator->event = static_cast<int16_t>(event);
    }
    const int32_t cl = kCoefficients[r][lowIndex], ch = kCoefficients[r][highIndex];
    for (int i = 0; i < count; ++i) {
        const int16_t low = static_cast<int16_t>(((cl * generator->low[0] + 8192) >> 14) - generator->low[1]);
        const int16_t high = static_cast<int16_t>(((ch * generator->high[0] + 8192) >> 14) - generator->high[1]);
        generator->low[1] = generator->low[0];
        generator->low[0] = low;
        generator->high[1] = generator->high[0];
        generator->high[0] = high;
        // 23171 / 32768 is about 0.707, so the low tone lies 3 dB under the high one. The sum
        // peaks near 27970 and fits 16 bits before the volume, which is below 1.0, lowers it
        // further.
        const int32_t mixed = high + ((low * 23171 + 16384) >> 15);
        out[i] = static_cast<int16_t>((mixed * kVolume[volume] + 8192) >> 14);
    }
    return count;
}

}  // namespace simpleWren
