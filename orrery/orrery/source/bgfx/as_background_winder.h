// The application-share background winder: the mixer's inputs, worker and
// stamping (as_background_mixer.h), but instead of painting the person into
// the AS picture it attaches the camera frame to each AS frame
// (key::as_embedded_video) for a later stage to compose. A camera frame with
// a mask record is attached as it is; one with only the legacy record is
// attached as a copy whose mask record the special method made from the
// legacy one (ComposeOp9: a mask of the camera region's size behind a new
// 80-byte header).
//
// Threads: those of the mixer; the mask allocator is the worker's.
#pragma once

#include "orrery/orrery/source/bgfx/as_background_mixer.h"

namespace Orrery {

class CVirtualASBackgroundWinder final : public CVirtualASBackgroundMixerBase {
public:
    // A started winder's IKplUnknown with one reference; 0x80000003 for a
    // null out, 0x80000002 without memory, 0x80000001 without a graph clock
    // or a worker.
    static ErrorCode Create(IKplUnknown** out);

private:
    friend class CVirtualASBackgroundMixerBase;
    CVirtualASBackgroundWinder();
    ~CVirtualASBackgroundWinder() override;

    com_ptr<IContainer> Combine(IContainer* as, IContainer* camera) override;
    void ReleaseWorkerState() override;
    // The camera frame with a mask record converted from its legacy record.
    com_ptr<IContainer> ConvertLegacy(IContainer* as, IContainer* camera);

    com_ptr<IMemoryBufferAllocator> allocator_;  // the worker's, made on first use
};

}  // namespace Orrery
