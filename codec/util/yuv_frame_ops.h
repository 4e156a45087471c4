// Free operations on I420 picture descriptors: crops, cropped copies, edge
// extension and filling beyond the content, and one internal buffer per
// descriptor for pictures that need their own memory.
//
// Threads: the functions touch only the descriptors given; the internal
// buffers of rvcEnsureI420Buffer are kept in a table under its own lock.
#pragma once

#include "codec/util/picture_desc.h"
#include "codec/util/result.h"

#include <cstdint>

namespace ns_util {

struct rvcSize {
    int32_t width = 0;
    int32_t height = 0;
};

// Rows below the picture copy the row above; then every row's extra columns take its last sample.
void rvcExtendEdges(uint8_t* plane, int32_t width, int32_t height, int64_t stride, int32_t extra_cols,
                    int32_t extra_rows);
// Fills the extra rows below and the extra columns right with `value`.
void rvcFillBeyond(uint8_t* plane, int32_t width, int32_t height, int64_t stride, int32_t extra_cols,
                   int32_t extra_rows, uint8_t value);

// The descriptor's size beyond `content` is filled from the content's edges.
rvcResult rvcExtendFrameToSize(rvcVppPicDesc* desc, rvcSize content);
// The same, filled with black (0 luma, 128 chroma).
rvcResult rvcFillFrameToSize(rvcVppPicDesc* desc, rvcSize content);
// A view of the descriptor's crop rectangle.
rvcResult rvcCropView(rvcVppPicDesc* out, const rvcVppPicDesc& desc);
// Copies the source crop into the destination crop.
rvcResult rvcCopyYuvCropped(rvcVppPicDesc* destination, const rvcVppPicDesc& source);
// Gives the descriptor a buffer of its own for `size` (kept per descriptor
// and reused while the size stays); `format` I420 or NV12 lays out the planes.
rvcResult rvcEnsureI420Buffer(rvcVppPicDesc* desc, rvcSize size, int32_t format);
// Frees the buffer rvcEnsureI420Buffer gave the descriptor, if any.
void rvcReleaseI420Buffer(rvcVppPicDesc* desc);

}  // namespace ns_util
