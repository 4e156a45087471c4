// The plain block copies of the reconstruction table: a block to a block
// (4x4, 8x8, 16x16), a 16x16 block from rows 32 bytes apart, and a block
// gathered into contiguous rows (16x16 into 256 bytes, 8x8 into 64).
#include <cstring>

#include "codec/avc/reconstruction.h"

namespace ns_avc::recon_kernels {
namespace {
void CopyRows(uint8_t* dst, int64_t dstStride, const uint8_t* src, int64_t srcStride, int32_t n) {
    for (int32_t r = 0; r < n; ++r) std::memmove(dst + r * dstStride, src + r * srcStride, static_cast<size_t>(n));
}
}  // namespace

void CopyBlock4x4(uint8_t* dst, int64_t dstStride, const uint8_t* src, int64_t srcStride) {
    CopyRows(dst, dstStride, src, srcStride, 4);
}
void CopyBlock8x8(uint8_t* dst, int64_t dstStride, const uint8_t* src, int64_t srcStride) {
    CopyRows(dst, dstStride, src, srcStride, 8);
}
void CopyBlock16x16(uint8_t* dst, int64_t dstStride, const uint8_t* src, int64_t srcStride) {
    CopyRows(dst, dstStride, src, srcStride, 16);
}
void CopyBlock16x16FromPitch32(uint8_t* dst, int64_t dstStride, const uint8_t* src) {
    CopyRows(dst, dstStride, src, 32, 16);
}
void GatherBlock16x16(uint8_t* dst, const uint8_t* src, int64_t srcStride) { CopyRows(dst, 16, src, srcStride, 16); }
void GatherBlock8x8(uint8_t* dst, const uint8_t* src, int64_t srcStride) { CopyRows(dst, 8, src, srcStride, 8); }

}  // namespace ns_avc::recon_kernels
