// A fake Media Foundation platform for the hardware encoder core: the six
// "mfplat" entry points over in-process objects (media types, memory buffers,
// samples) and hardware H.264 encoder transforms with scripted friendly
// names. A transform is asynchronous: it raises METransformNeedInput and
// METransformHaveOutput from its own thread through its event generator,
// codes each NV12 input with libx264 (one picture in, one access unit out,
// SPS and PPS before every IDR) and honours key-frame requests, the mean bit
// rate, slice rows, frame size and profile. Faults are scripted: no events,
// a stream change before an output, an exception from the input buffer's
// Lock, a failing ProcessInput, key-frame requests ignored, and slow frames
// that move an injected manual clock.
//
// Threads: the script and the record are process-wide and guarded by one
// lock; tests set the script before the cores are made and read the record
// after a frame returned.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "compat/clock/clock.h"
#include "compat/gpu/mfapi.h"

namespace fake_mft {

struct Script {
    std::vector<std::string> names;  // friendly names of the enumerated transforms
    bool raise_events = true;
    bool ignore_key_frames = false;
    int32_t stream_changes = 0;      // outputs answered first with a format change
    bool throw_on_input_lock = false;
    int32_t fail_input_from = -1;    // ProcessInput fails from this input on (0-based)
    int32_t slow_frame_ms = 0;       // the manual clock moves this much per coded frame
    compat::manual_clock* clock = nullptr;
};

// What the transforms were told (all transforms together).
struct Record {
    int32_t activated = 0;
    int32_t inputs = 0;
    int32_t outputs = 0;
    int32_t starts = 0;  // NOTIFY_START_OF_STREAM messages
    int32_t output_type_sets = 0;
    int32_t shutdowns = 0;
    std::vector<uint32_t> slice_rows;  // every CODECAPI_AVEncSliceControlSize value
    std::vector<uint32_t> mean_bitrates;
    std::vector<std::pair<uint32_t, uint32_t>> sizes;  // the input type's size at each start
    uint32_t rate_mode = 99;
    uint64_t fixed_qp = 0;
    int32_t cabac_disabled = 0;
    int32_t key_frames_forced = 0;
    uint32_t profile = 0;
    uint32_t temporal_layers = 0;
    std::vector<uint32_t> enum_flags;  // the flags of every enumeration
};

void SetScript(const Script& script);
Record GetRecord();
void ResetRecord();
// The entry points of the fake platform module.
const compat::gpu::mfplat_functions* Functions();

}  // namespace fake_mft
