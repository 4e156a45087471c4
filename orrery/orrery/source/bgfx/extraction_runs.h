// The background-extraction run of a camera picture's planes: each pixel
// format goes through its own run of the extraction process (I420 and YV12
// through Run, YUY2 Run_700, UYVY Run_300, BGR24 either way up RunB, RGB24
// either way up RunC, BGRA32 RunD, NV12 Run_800, NV21 Run_900). RGBA32 and
// any other format have no run.
#pragma once

#include <cstdint>

#include "orrery/orrery/source/bgfx/plane_addressing.h"
#include "orrery/orrery/source/vproc/video_background_extract_process.h"

namespace Orrery {

// The w x h valid rectangle of `planes` extracted at `degrees` into `out`;
// false for a format without a run or when the extraction fails.
bool RunExtractionOfPlanes(CVideoBackgroundExtractProcess& extract, int32_t degrees, const InputPlanes& planes,
                           const CVideoBackgroundExtractProcess::Output& out);

}  // namespace Orrery
