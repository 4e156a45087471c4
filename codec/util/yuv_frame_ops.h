// Free operations on I420 picture descriptors: crops, cropped copies, edge
// extension and filling beyond the content, and one internal buffer per
// descriptor for pictures that need their own memory.
//
// Threads: the functions touch only the descriptors given; the internal
// buffers of rvcEnsureI420Buffer are kept in a table under its own lock.
#pragma once

#include "codec/util/picture_desc.h"
#include "codec/util/result.h"
#include "codec/util/rvc_pair.h"

#include <cstdint>

namespace ns_util {


// Rows below the picture copy the row above; then every row's extra columns take its last sample.
void rvcExtendEdges(uint8_t* plane, int32_t width, int32_t height, int64_t stride, int32_t extra_cols,
                    int32_t extra_rows);
// Fills the extra rows below (over the width), then the extra columns right
// of every row, the new rows included, with black: 128 for a chroma plane, 0
// for luma.
void rvcFillBeyond(uint8_t* plane, int32_t width, int32_t height, int64_t stride, int32_t extra_cols,
                   int32_t extra_rows, bool chroma);

// Sizes are pairs: first = width, second = height.
// The descriptor's size beyond `content` is filled from the content's edges.
rvcResult rvcExtendFrameToSize(rvcVppPicDesc* desc, rvc_pair_t<int32_t> content);
// The same, filled with black (0 luma, 128 chroma).
rvcResult rvcFillFrameToSize(rvcVppPicDesc* desc, rvc_pair_t<int32_t> content);
// A view of the descriptor's crop rectangle. The chroma planes start at
// (cropY / 2) rows and cropX / 2 columns, as the cropped copies read them.
rvcResult rvcCropView(rvcVppPicDesc* out, const rvcVppPicDesc& desc);
// Copies the source crop into the destination crop.
rvcResult rvcCopyYuvCropped(rvcVppPicDesc* destination, const rvcVppPicDesc& source);
// Gives the descriptor a buffer of its own for `size` (kept per descriptor
// and reused while the size stays); `format` I420 or NV12 lays out the planes.
rvcResult rvcEnsureI420Buffer(rvcVppPicDesc* desc, rvc_pair_t<int32_t> size, int32_t format);
// Frees the buffer rvcEnsureI420Buffer gave the descriptor, if any.
void rvcReleaseI420Buffer(rvcVppPicDesc* desc);

}  // namespace ns_util
