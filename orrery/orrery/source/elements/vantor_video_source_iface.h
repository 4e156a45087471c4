// The AirPlay video source's interfaces: the source itself (a fan-out output
// with start, stop, push and lip-sync operations), the transcode plug-in the
// receiver implements for it, and the receiver's stream-position observer.
#pragma once

#include <cstdint>

#include "orrery/orrery/source/core/geometry.h"
#include "orrery/orrery/source/core/memory_buffer.h"
#include "orrery/orrery/source/core/orrery_base.h"
#include "orrery/orrery/source/core/pins.h"

namespace Orrery {

inline constexpr IID IID_IVantorVideoSource{
    0x1B0938AB, 0x8683, 0x4423, {0x9E, 0xE4, 0xF9, 0x9A, 0xBF, 0x36, 0x88, 0x65}};

// Implemented by the receiver; the source calls it on its worker thread
// (CheckReady at creation, ReleaseBlock and Reset while it is destroyed).
// Not reference-counted: it must outlive the source.
class IVantorVideoSourceTranscodePlugin {
public:
    // Non-zero refuses the creation of the source.
    virtual int32_t CheckReady() = 0;
    // Drops a picture still held.
    virtual void Reset() = 0;
    // Decodes one pushed block (with the rotation and time stamp it was
    // pushed with) into a buffer from `allocator`. The result is not used.
    virtual int32_t Transcode(const void* block, uint32_t length, int32_t rotation, int32_t time_stamp,
                              IMemoryBufferAllocator* allocator) = 0;
    // The decoded picture: 0 with a buffer (one reference passes to the
    // caller), or a null buffer when there is none.
    virtual int32_t Pull(IMemoryBuffer** picture, int32_t* format, int32_t* range_flag, uint32_t size[2],
                         OrreryRect* rect, int32_t* picture_time) = 0;
    // Frees what a block that will not be transcoded refers to.
    virtual int32_t ReleaseBlock(const void* block, uint32_t length) = 0;

protected:
    ~IVantorVideoSourceTranscodePlugin() = default;
};

class IVantorVideoSourceObserver_RealTime {
public:
    // The stream position (ms) computed for the picture about to be delivered.
    virtual int32_t OnStreamPosition(uint32_t position) = 0;

protected:
    ~IVantorVideoSourceObserver_RealTime() = default;
};

// What became of the blocks pushed into a source and of the pictures decoded
// from them, since its creation.
struct VantorVideoSourceCounts {
    uint64_t blocks_queued = 0;   // accepted by PushData
    uint64_t blocks_refused = 0;  // refused by PushData (no buffer, or the queue was full)
    uint64_t blocks_dropped = 0;  // queued, then dropped with the queue, never decoded
    uint64_t blocks_decoded = 0;  // handed to the plug-in's Transcode
    uint64_t pictures = 0;        // pulled from the plug-in and handed to the deliver adaptor
    uint64_t pictures_replaced = 0;   // replaced in the adaptor by a newer one, never delivered
    uint64_t pictures_delivered = 0;  // delivered by the adaptor to the targets
};

class IVantorVideoSource : public IVideoTeeOutput {
public:
    // 0, or 0x80000001 when the worker cannot start.
    virtual ErrorCode Start() = 0;
    virtual ErrorCode Stop() = 0;
    // Copies the block into the source's queue. 0x80000003 null or empty;
    // 0x80000002 no buffer, or the queue was full (then everything queued
    // was dropped: the pusher continues at its next key picture). A refused
    // block stays the pusher's: ReleaseBlock is never called for it.
    virtual ErrorCode PushData(const void* block, uint32_t length, int32_t rotation, int32_t time_stamp) = 0;
    // Pictures are held until the stream time `time` (ms) plus the time
    // passed on the graph clock since this call.
    virtual ErrorCode SetSyncReference(int32_t time) = 0;
    virtual ErrorCode ClearSync() = 0;
    // The counts so far (any thread); 0x80000003 for a null `out`.
    virtual ErrorCode GetCounts(VantorVideoSourceCounts* out) = 0;

protected:
    ~IVantorVideoSource() = default;
};

// Creates a source (stopped) with its internal deliver adaptor and tee.
// 0x80000003 null out, 0x80000002 no memory, 0x80000001 any other failure.
ErrorCode CreateVantorVideoSource(IVantorVideoSourceTranscodePlugin* plugin,
                                  IVantorVideoSourceObserver_RealTime* observer, IVantorVideoSource** out);

}  // namespace Orrery
