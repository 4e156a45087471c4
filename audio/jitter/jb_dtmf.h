// Telephone events (RFC 4733 events 0..15) of the jitter buffer: a queue of
// up to four events that packet intake fills and the control step asks which
// event is active at a playout time, and the dual-tone generator the output
// step plays them with. Part of the jitter-buffer instance: one thread at a time.
#pragma once

#include <cstdint>

namespace simpleWren {

inline constexpr int kJbDtmfQueueLength = 4;

struct JbDtmfEvent {
    int16_t event;   // -1 empty
    int16_t volume;  // 0..36, -dBm0
    int16_t endSeen;
    uint32_t start;
    uint32_t end;
};

struct JbDtmfQueue {
    int16_t tolerance;  // samples playout may run past an event's end without an end packet
    int16_t overrun;
    JbDtmfEvent events[kJbDtmfQueueLength];
    int16_t count;
    int16_t blockLength;
};

struct JbDtmfGenerator {
    int16_t restart;
    int16_t low[2];  // y[n-1], y[n-2]
    int16_t high[2];
    // The event the oscillators run for: the states of one pair of tones
    // carried into another pair's recursion would give neither tone at its
    // level, so another event starts the oscillators afresh.
    int16_t event;
};

// 0, or -kJbDtmfDecParameterError for another rate than 8, 16, 32, 48 kHz or
// a negative tolerance.
int JbDtmf_InitQueue(JbDtmfQueue* queue, int sampleRate, int tolerance);
// 0 (also for ignored events above 15 or volumes above 36), or
// -kJbDtmfInsertError when the payload is not 4 bytes.
int JbDtmf_Insert(JbDtmfQueue* queue, const uint8_t* payload, int length, uint32_t timestamp);
// The block length when an event is active at `time`, else 0.
int JbDtmf_Check(JbDtmfQueue* queue, int16_t* event, int16_t* volume, uint32_t time);
void JbDtmf_Pop(JbDtmfQueue* queue);
// Writes `count` samples (-1: one 10-ms block) of the event's two tones,
// going on from the previous call unless the generator is to restart or the
// event changed.
// Samples written, -kJbDtmfDecParameterError, or -kJbDtmfGenUnknownSampFreq.
int JbDtmf_Generate(JbDtmfGenerator* generator, int event, int volume, int16_t* out, int sampleRate, int count);

}  // namespace simpleWren
