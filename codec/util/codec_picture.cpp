/*
 * Builds pictures on the utility library's base picture, either from a geometry or over a
 * descriptor's planes. The constructors report through a result code, and the factories turn a
 * failed result into null.
 */
#include "codec/util/codec_picture.h"

#include <memory>
#include <new>

namespace ns_base {

using ns_util::rvcResult;

rvcCYuvPic::rvcCYuvPic(int32_t width, int32_t height, int32_t bitDepth, int32_t format, int32_t alignment,
                       rvcResult* result)
    : rvcCYuvPicBase(nullptr, width, height, bitDepth, format, alignment, result) {
    // The base class's failure code is replaced by this class's own; success passes through
    // unchanged.
    if (result != nullptr && ns_util::rvcFailed(*result)) *result = ypcode::bad_geometry;
}

rvcCYuvPic::rvcCYuvPic(const ns_util::rvcVppPicDesc& desc, rvcResult* result) : rvcCYuvPicBase(desc, result) {
    if (result != nullptr && ns_util::rvcFailed(*result)) *result = ypcode::bad_frame;
}

void rvcCYuvPic::Reset() { attributes = Attributes{}; }

namespace {

template <typename... Args>
rvcCYuvPic* MakeChecked(const Args&... args) {
    rvcResult r = 0;
    // The address of r goes last, matching the constructors' final parameter. The unique_ptr
    // destroys a picture whose construction reported failure; on success, release hands ownership
    // to the caller.
    std::unique_ptr<rvcCYuvPic> p(new (std::nothrow) rvcCYuvPic(args..., &r));
    if (!p || ns_util::rvcFailed(r)) return nullptr;
    return p.release();
}

}  // namespace

rvcCYuvPic* rvcCreateYuvPic() { return new (std::nothrow) rvcCYuvPic(); }

rvcCYuvPic* rvcCreateYuvPicOfSize(int32_t width, int32_t height, int32_t bitDepth, int32_t format, int32_t alignment) {
    return MakeChecked(width, height, bitDepth, format, alignment);
}

rvcCYuvPic* rvcCreateYuvPicOnFrame(const ns_util::rvcVppPicDesc& desc) { return MakeChecked(desc); }

}  // namespace ns_base
