// Camera pictures into the planar RGB picture the background extraction's
// key requests take.
#include "codec/util/picture_desc.h"
#include "orrery/orrery/source/vproc/picture_descs.h"
#include "orrery/orrery/source/vproc/video_process.h"

namespace Orrery {

using ns_util::rvcVppPicDesc;
using namespace descs;

namespace {
constexpr int32_t kAlgoColorConvert = 1;
}  // namespace

bool CVideoProcess::ConvertToRGBPlanar(int32_t range, const CameraPicture& source, uint8_t* dst0, uint8_t* dst1,
                                       uint8_t* dst2, int32_t dst_stride) {
    if (!EnsureVpp()) return false;
    // A source in one of these three packed RGB layouts skips SetColorMode, so range has no effect
    // on it.
    const bool rgb = source.format == ns_util::VIDEOFMT_BGR888 || source.format == ns_util::VIDEOFMT_RGB888 ||
                     source.format == ns_util::VIDEOFMT_BGRA;
    // Range 0 selects colour mode 1 and every other range mode 0.
    if (!rgb && !SetColorMode(range == 0 ? 1 : 0)) return false;
    rvcVppPicDesc in, out;
    CameraDesc(in, source);
    // The output takes the source's own width and height, so no scaling is asked for, and one
    // stride serves all three planes.
    three_planes(out, dst0, dst1, dst2, dst_stride, source.width, source.height, ns_util::VIDEOFMT_RGB_PLANAR);
    return vpp_->Process(kAlgoColorConvert, &in, &out) == 0;
}

}  // namespace Orrery
