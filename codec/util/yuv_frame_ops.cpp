/*
 * Pads, crops and copies planar pictures through their descriptors, and gives a descriptor memory
 * of its own when it needs some. Padding and copying work plane by plane, with chroma offsets and
 * sizes at half of luma. A crop view shares the source's memory and only moves pointers. Owned
 * blocks are recorded in one locked table under their first plane pointer, which is how a later
 * resize or release recognises them.
 */
#include "codec/util/yuv_frame_ops.h"

#include "codec/util/aligned_memory.h"
#include "codec/util/plane_copy.h"

#include <cstring>
#include <map>
#include <mutex>

namespace ns_util {

// Failure sites of the frame operations.
namespace frame_site {
enum : uint32_t {
    ensure_buffer = 248,
    extend_frame_too_small = 425,
    fill_frame_too_small = 461,
    copy_cropped_not_i420 = 504,
    copy_cropped_too_small = 507,
    crop_view_not_i420 = 663,
};
}  // namespace frame_site

void rvcExtendEdges(uint8_t* plane, int32_t width, int32_t height, int64_t stride, int32_t extra_cols,
                    int32_t extra_rows) {
    // The loops below read the row above and the last sample of each row, which an empty plane
    // does not have.
    if (width <= 0 || height <= 0) return;
    // Each new row copies the one just written, so all of them end up equal to the last content
    // row.
    for (int32_t r = 0; r < extra_rows; ++r)
        std::memcpy(plane + (height + r) * stride, plane + (height + r - 1) * stride, width);
    // Columns come after rows so that the corner is filled too: with a 4x2 plane, 2 extra columns
    // and 1 extra row, row 2 copies row 1, then columns 4 and 5 of rows 0 to 2 take the sample of
    // column 3.
    if (extra_cols > 0)
        for (int32_t r = 0; r < height + extra_rows; ++r) {
            uint8_t* row = plane + r * stride;
            std::memset(row + width, row[width - 1], extra_cols);
        }
}

void rvcFillBeyond(uint8_t* plane, int32_t width, int32_t height, int64_t stride, int32_t extra_cols,
                   int32_t extra_rows, bool chroma) {
    // No sample is read here, so unlike edge extension this also works on empty content: with
    // width and height 0 the column pass fills the whole area.
    const uint8_t value = chroma ? 128 : 0;
    for (int32_t r = 0; r < extra_rows; ++r) std::memset(plane + (height + r) * stride, value, width);
    if (extra_cols > 0)
        for (int32_t r = 0; r < height + extra_rows; ++r) std::memset(plane + r * stride + width, value, extra_cols);
}

namespace {
template <typename Fn>
rvcResult to_size(rvcVppPicDesc* d, rvc_pair_t<int32_t> content, uint32_t site, Fn&& apply) {
    // A 1920x1088 descriptor with 1920x1080 content gives 0 columns and 8 rows. Content larger
    // than the descriptor on either axis is refused, and an exact fit leaves the planes untouched.
    const int32_t cols = d->width - content.first, rows = d->height - content.second;
    if (cols < 0 || rows < 0) return rvcFail(site, kind::bad_size);
    if (cols > 0 || rows > 0) apply(cols, rows);
    return 0;
}
}  // namespace

rvcResult rvcExtendFrameToSize(rvcVppPicDesc* d, rvc_pair_t<int32_t> content) {
    return to_size(d, content, frame_site::extend_frame_too_small, [&](int32_t cols, int32_t rows) {
        rvcExtendEdges(d->plane[0], content.first, content.second, d->stride[0], cols, rows);
        // The planes are taken as I420 without a test of the format; 8 extra luma rows below 1080
        // become 4 chroma rows below 540.
        for (int c = 1; c < 3; ++c)
            rvcExtendEdges(d->plane[c], content.first / 2, content.second / 2, d->stride[c], cols / 2, rows / 2);
    });
}

rvcResult rvcFillFrameToSize(rvcVppPicDesc* d, rvc_pair_t<int32_t> content) {
    return to_size(d, content, frame_site::fill_frame_too_small, [&](int32_t cols, int32_t rows) {
        rvcFillBeyond(d->plane[0], content.first, content.second, d->stride[0], cols, rows, false);
        for (int c = 1; c < 3; ++c)
            rvcFillBeyond(d->plane[c], content.first / 2, content.second / 2, d->stride[c], cols / 2, rows / 2, true);
    });
}

rvcResult rvcCropView(rvcVppPicDesc* out, const rvcVppPicDesc& d) {
    if (d.format != ns_util::VIDEOFMT_I420) return rvcFail(frame_site::crop_view_not_i420, kind::bad_value);
    *out = d;
    // A zero crop width or height means no crop: the view is then the whole picture, with its crop
    // fields copied as they are.
    if (d.cropWidth == 0 || d.cropHeight == 0) return 0;
    if (d.cropX != 0 || d.cropY != 0) {
        // With cropX 6, cropY 4 and strides 64 and 32, luma moves by 4 * 64 + 6 = 262 bytes and
        // each chroma plane by 2 * 32 + 3 = 67.
        out->plane[0] += d.cropY * d.stride[0] + d.cropX;
        // Chroma rows are whole rows: an odd cropY starts at the chroma row
        // that holds it (half of cropY times the stride would land in the
        // middle of a row).
        out->plane[1] += (d.cropY / 2) * d.stride[1] + d.cropX / 2;
        out->plane[2] += (d.cropY / 2) * d.stride[2] + d.cropX / 2;
    }
    out->width = d.cropWidth;
    out->height = d.cropHeight;
    // The pointers already include the origin; leaving it set would make a later cropped copy
    // apply it twice.
    out->cropX = out->cropY = 0;
    return 0;
}

rvcResult rvcCopyYuvCropped(rvcVppPicDesc* dst, const rvcVppPicDesc& src) {
    if (dst->format != ns_util::VIDEOFMT_I420 || src.format != ns_util::VIDEOFMT_I420)
        return rvcFail(frame_site::copy_cropped_not_i420, kind::bad_format);
    // The source crop sets the size copied; a larger destination crop keeps its old samples beyond
    // it. A crop size of 0 is not read as the whole picture here, unlike in rvcCropView.
    if (dst->cropWidth < src.cropWidth || dst->cropHeight < src.cropHeight)
        return rvcFail(frame_site::copy_cropped_too_small, kind::bad_size);
    for (int c = 0; c < 3; ++c) {
        const int shift = c ? 1 : 0;
        const int64_t so = (src.cropY >> shift) * src.stride[c] + (src.cropX >> shift);
        const int64_t doff = (dst->cropY >> shift) * dst->stride[c] + (dst->cropX >> shift);
        rvcCopyPlane(dst->plane[c] + doff, dst->stride[c], src.plane[c] + so, src.stride[c], src.cropWidth >> shift,
                     src.cropHeight >> shift);
    }
    return 0;
}

namespace {
std::mutex g_buffers_lock;
std::map<const uint8_t*, uint8_t*>& buffers() {
    // A view with a shifted first plane is not found in this table, but an unshifted one has the
    // owner's key, so releasing it frees the owner's block.
    static std::map<const uint8_t*, uint8_t*> m;  // first plane pointer -> block
    return m;
}
}  // namespace

rvcResult rvcEnsureI420Buffer(rvcVppPicDesc* d, rvc_pair_t<int32_t> size, int32_t format) {
    if (size.first <= 0 || size.second <= 0 || size.first > 0x10000 || size.second > 0x10000)
        return rvcFail(frame_site::ensure_buffer, kind::no_memory_block);
    // Both sides round up to multiples of 16: 1920x1080 gets 1920x1088 of luma, 2,088,960 bytes,
    // and 3,133,440 bytes with chroma.
    const int64_t W16 = (size.first + 15) & ~15, H16 = (size.second + 15) & ~15;
    std::lock_guard guard(g_buffers_lock);
    auto& table = buffers();
    uint8_t* block = nullptr;
    const auto it = d->plane[0] ? table.find(d->plane[0]) : table.end();
    if (it != table.end()) block = it->second;
    bool fresh = false;
    if (d->width != size.first || d->height != size.second) {
        // Only a block from the table is freed; memory the caller supplied is left alone and its
        // pointers are replaced below.
        if (it != table.end()) {
            rvcAlignedFree(it->second);
            table.erase(it);
        }
        block = static_cast<uint8_t*>(rvcAlignedCalloc(static_cast<size_t>(W16 * H16 * 3 / 2), rvcTag(215)));
        if (!block) return rvcFail(frame_site::ensure_buffer, kind::no_memory_block);
        table[block] = block;
        fresh = true;
    } else if (!block) {
        return rvcFail(frame_site::ensure_buffer, kind::no_memory_block);  // the right size, but no buffer of ours
    }
    // With size and format unchanged the descriptor stays as it is, crop included. A format change
    // lays the same block out again, since NV12 and I420 both take one and a half bytes per pixel;
    // the samples are not converted.
    if (fresh || format != d->format) {
        d->plane[0] = block;
        d->planeSize[0] = static_cast<int32_t>(W16 * H16);
        d->stride[0] = W16;
        d->width = size.first;
        d->height = size.second;
        d->cropX = d->cropY = 0;
        d->cropWidth = size.first;
        d->cropHeight = size.second;
        // NV12 keeps both chroma components interleaved in one plane, so its chroma rows are as
        // long as luma rows and the third plane is empty.
        if (format == ns_util::VIDEOFMT_NV12) {
            d->plane[1] = block + W16 * H16;
            d->planeSize[1] = static_cast<int32_t>(W16 * H16 / 2);
            d->stride[1] = W16;
            d->plane[2] = nullptr;
            d->planeSize[2] = 0;
            d->stride[2] = 0;
        } else {
            d->plane[1] = block + W16 * H16;
            // For 1920x1088 the chroma planes start at 2,088,960 and 2,611,200, each 522,240 bytes
            // long.
            d->plane[2] = d->plane[1] + W16 * H16 / 4;
            d->planeSize[1] = d->planeSize[2] = static_cast<int32_t>(W16 * H16 / 4);
            d->stride[1] = d->stride[2] = W16 / 2;
        }
        d->format = format;
    }
    return 0;
}

void rvcReleaseI420Buffer(rvcVppPicDesc* d) {
    if (!d || !d->plane[0]) return;
    std::lock_guard guard(g_buffers_lock);
    auto& table = buffers();
    const auto it = table.find(d->plane[0]);
    // Planes that did not come from rvcEnsureI420Buffer are neither freed nor cleared.
    if (it == table.end()) return;
    rvcAlignedFree(it->second);
    table.erase(it);
    d->plane[0] = d->plane[1] = d->plane[2] = nullptr;
}

}  // namespace ns_util
