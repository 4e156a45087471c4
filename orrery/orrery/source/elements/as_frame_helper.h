// CAsFrameHelper: makes a screen-share (AS) frame self-contained before it is
// queued. Copy mode (0) copies pixels that are only referenced by pointer
// into a buffer of its own; convert mode (1) also turns the picture into
// I420. The last prepared frame is kept, so a stream of unchanged frames
// (same id, no changed rectangles) costs nothing after the first.
//
// Thread: owned by one element and called from one thread at a time.
#pragma once

#include <cstdint>
#include <string>

#include "orrery/orrery/source/core/container.h"
#include "orrery/orrery/source/core/memory_buffer.h"
#include "orrery/orrery/source/vproc/video_process.h"

namespace Orrery {

class CAsFrameHelper : public CVideoProcess {
public:
    static constexpr uint8_t kCopyMode = 0;
    static constexpr uint8_t kConvertMode = 1;

    CAsFrameHelper(const char* allocator_tag, uint8_t mode);
    ~CAsFrameHelper() override;

    // A frame owning its pixels (one reference) in `out`; false, with the
    // prepared frame unchanged, when no buffer or conversion can be had.
    bool PrepareFrame(IContainer* frame, IContainer** out);
    // The prepared frame with one reference, or null.
    void GetPreparedFrame(IContainer** out);
    // Releases the prepared frame and the allocator.
    void Reset();
    // Reset, then the algorithm instance.
    void Teardown();

private:
    IMemoryBufferAllocator* Allocator();
    bool Convert(IContainer* frame, IContainer* target);
    void Keep(IContainer* frame);

    std::string allocatorTag;
    uint8_t mode;
    IMemoryBufferAllocator* allocator = nullptr;  // one reference, made on first use
    IContainer* preparedFrame = nullptr;          // one reference
};

}  // namespace Orrery
