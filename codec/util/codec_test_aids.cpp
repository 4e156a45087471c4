/*
 * Reads raw planar 4:2:0 frames in two ways: one frame into a picture whose borders are then
 * padded, and frame after frame as the reference for a difference map. Each Dump call sizes its
 * buffers through Prepare, consumes one reference frame, sums the luma differences per block,
 * scales the sums and appends a frame to the output. The read position of the reference file
 * carries over between calls, so pictures must arrive in the order of the reference's frames.
 */
#include "codec/util/codec_test_aids.h"

#include "codec/util/aligned_memory.h"
#include "codec/util/yuv_picture.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace ns_util {

// Failure site of reading a reference picture (every failure of it).
namespace reference_site {
enum : uint32_t {
    read_reference_picture = 1257,
};
}  // namespace reference_site

namespace {
// Reads row by row because the stride may differ from the width; bytes of a row beyond the width
// are left as they were. A short read stops at once, with the earlier rows already overwritten.
bool read_rows(std::FILE* f, uint8_t* plane, int64_t stride, int32_t width, int32_t rows) {
    for (int32_t r = 0; r < rows; ++r)
        if (std::fread(plane + r * stride, 1, static_cast<size_t>(width), f) != static_cast<size_t>(width))
            return false;
    return true;
}
}  // namespace

rvcResult rvcReadReferencePicture(rvcCYuvPicBase* picture, const char* path) {
    if (!picture || !picture->plane_y() || !picture->plane_u() || !picture->plane_v())
        return rvcFail(reference_site::read_reference_picture, kind::null_pointer);
    // A null path gives a null handle, and unique_ptr calls fclose only for a non-null one.
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(path ? std::fopen(path, "rb") : nullptr, std::fclose);
    if (!f) return rvcFail(reference_site::read_reference_picture, kind::busy);
    const int32_t w = picture->width(), h = picture->height();
    // The planes lie one after another in the file, so the order Y, U, V matters, and the first
    // failure stops the reading. Odd sizes round down: a 5 x 5 picture has 2 x 2 chroma.
    if (!read_rows(f.get(), picture->plane_y(), picture->stride_y(), w, h) ||
        !read_rows(f.get(), picture->plane_u(), picture->stride_uv(), w / 2, h / 2) ||
        !read_rows(f.get(), picture->plane_v(), picture->stride_uv(), w / 2, h / 2))
        return rvcFail(reference_site::read_reference_picture, kind::bad_size);
    return picture->PadBorders();
}

rvcCBlockDiffDump::rvcCBlockDiffDump(const char* reference, const char* output)
    : reference_(reference ? std::fopen(reference, "rb") : nullptr), output_(output ? std::fopen(output, "ab") : nullptr) {}

rvcCBlockDiffDump::~rvcCBlockDiffDump() { FreeBuffers(); }

void rvcCBlockDiffDump::FreeBuffers() {
    rvcAlignedFree(reference_luma_);
    rvcAlignedFree(diff_luma_);
    rvcAlignedFree(chroma_);
    rvcAlignedFree(block_sums_);
    // Cleared because this runs again from Prepare and the destructor; a stale pointer would be
    // freed twice.
    reference_luma_ = diff_luma_ = chroma_ = nullptr;
    block_sums_ = nullptr;
    width_ = height_ = 0;
}

int32_t rvcCBlockDiffDump::Prepare(int32_t width, int32_t height) {
    // The size is recorded only after every allocation succeeded, so a match means all four
    // buffers are usable.
    if (width == width_ && height == height_ && reference_luma_) return 1;
    FreeBuffers();
    // Picture sizes are bounded by the picture itself (under 2^31 bytes).
    const size_t luma = static_cast<size_t>(width) * static_cast<size_t>(height);
    const size_t chroma = static_cast<size_t>(width / 2) * static_cast<size_t>(height / 2);
    // Rounded up so that partial blocks at the right and bottom edges get a sum too: 1080 rows
    // give 68 block rows, the last covering 8 rows.
    const size_t blocks = static_cast<size_t>((width + 15) / 16) * static_cast<size_t>((height + 15) / 16);
    reference_luma_ = static_cast<uint8_t*>(rvcAlignedMalloc(luma, rvcTag(1202)));
    diff_luma_ = static_cast<uint8_t*>(rvcAlignedMalloc(luma, rvcTag(1203)));
    // A picture one pixel wide or high has no chroma; asking for at least one byte keeps a null
    // result meaning failure only.
    chroma_ = static_cast<uint8_t*>(rvcAlignedMalloc(chroma > 0 ? chroma : 1, rvcTag(1204)));
    block_sums_ = static_cast<uint64_t*>(rvcAlignedMalloc(blocks * sizeof(uint64_t), rvcTag(1205)));
    if (!reference_luma_ || !diff_luma_ || !chroma_ || !block_sums_) {
        FreeBuffers();
        return 0;
    }
    std::memset(chroma_, 128, chroma > 0 ? chroma : 1);
    width_ = width;
    height_ = height;
    return 1;
}

int32_t rvcCBlockDiffDump::Dump(const rvcCYuvPicBase& picture) {
    if (!IsOpen() || !picture.plane_y()) return 0;
    const int32_t w = picture.width(), h = picture.height();
    if (w <= 0 || h <= 0 || !Prepare(w, h)) return 0;
    // The next frame's luma; its chroma is skipped.
    const size_t luma = static_cast<size_t>(w) * static_cast<size_t>(h);
    const long chroma_bytes = 2L * (w / 2) * (h / 2);
    if (std::fread(reference_luma_, 1, luma, reference_.get()) != luma) return 0;
    if (chroma_bytes > 0 && std::fseek(reference_.get(), chroma_bytes, SEEK_CUR) != 0) return 0;

    const int32_t bw = (w + 15) / 16, bh = (h + 15) / 16;
    // The buffer is kept between calls of the same size, so the previous picture's sums must go
    // first.
    std::fill(block_sums_, block_sums_ + static_cast<size_t>(bw) * bh, uint64_t{0});
    const uint8_t* y = picture.plane_y();
    for (int32_t r = 0; r < h; ++r) {
        const uint8_t* p = y + r * picture.stride_y();
        const uint8_t* q = reference_luma_ + static_cast<size_t>(r) * w;
        uint64_t* row_sums = block_sums_ + static_cast<size_t>(r / 16) * bw;
        for (int32_t x = 0; x < w; ++x) row_sums[x / 16] += static_cast<uint64_t>(std::abs(p[x] - q[x]));
    }
    uint64_t largest = *std::max_element(block_sums_, block_sums_ + static_cast<size_t>(bw) * bh);
    // With identical pictures every sum is 0, and this avoids a division by zero while the map
    // stays 0. The value is 256 * 255, the largest sum a full block can reach.
    if (largest == 0) largest = 65280;
    for (int32_t r = 0; r < h; ++r) {
        uint8_t* out = diff_luma_ + static_cast<size_t>(r) * w;
        const uint64_t* row_sums = block_sums_ + static_cast<size_t>(r / 16) * bw;
        // Every pixel of a block gets the same value: a sum of 500 with a largest of 2000 gives
        // 255 * 500 / 2000 = 63.
        for (int32_t x = 0; x < w; ++x)
            out[x] = static_cast<uint8_t>(std::min<uint64_t>(255, 255 * row_sums[x / 16] / largest));
    }
    const size_t chroma = static_cast<size_t>(w / 2) * static_cast<size_t>(h / 2);
    const bool ok = std::fwrite(diff_luma_, 1, luma, output_.get()) == luma &&
                    std::fwrite(chroma_, 1, chroma, output_.get()) == chroma &&
                    std::fwrite(chroma_, 1, chroma, output_.get()) == chroma;
    std::fflush(output_.get());
    return ok ? 1 : 0;
}

}  // namespace ns_util
