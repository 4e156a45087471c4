/*
 * Picks the extraction run by pixel format and passes it the plane pointers and strides already
 * worked out in InputPlanes.
 */
#include "orrery/orrery/source/bgfx/extraction_runs.h"

#include "orrery/orrery/source/core/frame_keys.h"

namespace Orrery {

bool RunExtractionOfPlanes(CVideoBackgroundExtractProcess& extract, int32_t degrees, const InputPlanes& planes,
                           const CVideoBackgroundExtractProcess::Output& out) {
    const auto w = static_cast<uint32_t>(planes.rect.width), h = static_cast<uint32_t>(planes.rect.height);
    const uint8_t* const* p = planes.plane;
    const int32_t s = planes.stride[0];
    switch (planes.format) {
        case kFormatI420:
        // The planes come in Y, U, V order for both formats, so YV12 needs no swap here.
        case kFormatYV12: return extract.Run(degrees, p[0], p[1], p[2], s, planes.stride[1], w, h, out);
        case kFormatYUY2: return extract.Run_700(degrees, p[0], s, w, h, out);
        case kFormatUYVY: return extract.Run_300(degrees, p[0], s, w, h, out);
        case kFormatBGR24:
        // Bottom-up pictures share the run because their plane pointer and negative stride already
        // walk the rows from the top.
        case kFormatBGR24BottomUp: return extract.RunB(degrees, p[0], s, w, h, out);
        case kFormatRGB24:
        case kFormatRGB24BottomUp: return extract.RunC(degrees, p[0], s, w, h, out);
        case kFormatBGRA32: return extract.RunD(degrees, p[0], s, w, h, out);
        // One stride serves both planes, as interleaved chroma rows are as long as luma rows.
        case kFormatNV12: return extract.Run_800(degrees, p[0], p[1], s, w, h, out);
        case kFormatNV21: return extract.Run_900(degrees, p[0], p[1], s, w, h, out);
        default: return false;
    }
}

}  // namespace Orrery
