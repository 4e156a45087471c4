/*
 * Implements a planar 8-bit picture whose three planes live in one allocator buffer, surrounded by
 * room for replicated edges, or are borrowed from a descriptor. SetGeometry derives strides and
 * sizes, Alloc supplies the memory and PlacePlanes derives the plane pointers from both, so they
 * run in that order. After samples are written or copied in, PadBorders must run before anything
 * reads outside the picture. Ownership hangs on allocator_, buffer_ and flag_external: an external
 * picture never releases or references memory. The export, copy and frame methods exchange the
 * same layout with descriptors.
 */
#include "codec/util/yuv_picture.h"

#include "codec/util/cpu_flags.h"
#include "codec/util/plane_copy.h"
#include "codec/util/yuv_frame_ops.h"

#include <cstring>
#include <new>

namespace ns_util {

// Failure sites of the YUV picture.
namespace picture_site {
enum : uint32_t {
    attach_bad_frame = 92,
    create_bad_layout = 108,
    // SetGeometry reports this site both for a side outside 1 to 65536 and for a total size beyond
    // 32 bits.
    geometry_out_of_range = 110,
    create_alloc_failed = 134,
    alloc_frame_failed = 266,
    release_frame_no_allocator = 285,
    copy_from_frame_not_i420 = 295,
    copy_from_frame_too_large = 298,
    copy_from_not_i420 = 307,
    copy_from_too_large = 310,
    copy_to_not_i420 = 319,
    copy_to_too_small = 322,
    pad_no_planes = 349,
    fill_margins_no_planes = 385,
    copy_luma_not_i420 = 571,
    copy_luma_too_small = 574,
    alloc_no_allocator = 691,
    alloc_failed = 696,
    release_external = 715,
    release_no_allocator = 718,
    release_twice_external = 735,
    release_twice_no_allocator = 738,
    addref_external = 756,
    addref_no_buffer = 759,
};
}  // namespace picture_site

namespace {
// Chroma has half the luma resolution in both directions, so its border must stay half of the luma
// border. PlacePlanes, ExportPadded and AllocFrame rely on that ratio to find the chroma planes.
constexpr int32_t kLumaBorder = 32;
constexpr int32_t kChromaBorder = 16;

void copy_plane(uint8_t* dst, int64_t dst_stride, const uint8_t* src, int64_t src_stride, int32_t width,
                int32_t rows) {
    rvcCopyPlane(dst, dst_stride, src, src_stride, width, rows);
}
}  // namespace

// Works in two passes whose order matters: the side columns are filled first, then whole rows
// including those columns are copied up and down, which gives the corners their values without
// extra code. The caller must provide borderY rows above and below, and a stride of at least width
// + 2 * borderX, or neighbouring rows would overwrite each other.
void rvcPadBorderGeneric(uint8_t* plane, int32_t width, int32_t height, int64_t stride, int32_t borderX,
                         int32_t borderY) {
    if (width <= 0 || height <= 0) return;
    for (int32_t r = 0; r < height; ++r) {
        uint8_t* row = plane + r * stride;
        std::memset(row - borderX, row[0], borderX);
        std::memset(row + width, row[width - 1], borderX);
    }
    // A row copy spans both side borders: a 1920-wide luma plane with a border of 32 copies 1984
    // bytes per row.
    const int32_t full = width + 2 * borderX;
    const uint8_t* last = plane + (height - 1) * stride - borderX;
    for (int32_t r = 0; r < borderY; ++r) std::memcpy(plane + (height + r) * stride - borderX, last, full);
    const uint8_t* first = plane - borderX;
    for (int32_t r = 1; r <= borderY; ++r) std::memcpy(plane - r * stride - borderX, first, full);
}

// The crop extent has to be at least the picture size: 1920x1080 passes with a 1920x1088 crop and
// fails with 1920x1072. Format and strides are not examined here; CopyFromFrame and CopyTo test
// the format themselves.
int32_t rvcCheckFrame(const rvcVppPicDesc& d) {
    if (!d.plane[0] || !d.plane[1] || !d.plane[2]) return 0;
    if (d.cropWidth < d.width || d.cropHeight < d.height) return 0;
    if (d.cropX >= d.cropWidth || d.cropY >= d.cropHeight) return 0;
    return 1;
}

// The steps form one chain: SetGeometry is called inside a condition, so the allocator branch is
// reached only once the sizes are accepted. The buffer size it computes is what Alloc is asked
// for. A null result pointer is accepted, but then the failure goes unreported.
rvcCYuvPicBase::rvcCYuvPicBase(rvcCAllocator* allocator, int32_t width, int32_t height, int32_t bitDepth,
                               int32_t format, int32_t alignment, rvcResult* result) {
    // A virtual call inside a constructor runs this class's version, so an override in a derived
    // class has no effect here.
    Reset();
    rvcResult r = 0;
    if (bitDepth != 8 || format != ns_util::VIDEOFMT_I420 || alignment != 32) {
        r = rvcFail(picture_site::create_bad_layout, kind::bad_value);
    } else if (rvcFailed(r = SetGeometry(width, height))) {
    } else if (allocator) {
        allocator_ = allocator;
        int32_t external = 0;
        buffer_ = static_cast<uint8_t*>(allocator->Alloc(&external, buffer_size_));
        if (!buffer_)
            r = rvcFail(picture_site::create_alloc_failed, kind::bad_value);
        else PlacePlanes(external);
    }
    if (result) *result = r;
}

rvcCYuvPicBase::rvcCYuvPicBase(const rvcVppPicDesc& desc, rvcResult* result) {
    Reset();
    rvcResult r = 0;
    if (!rvcCheckFrame(desc)) {
        r = rvcFail(picture_site::attach_bad_frame, kind::bad_value);
    } else {
        AttachFrame(desc);
        // AttachFrame leaves the flags alone, so the ownership mark is set here. It makes
        // ReleaseBuffer, ReleaseBufferTwice and AddRefBuffer refuse with wrong_state.
        flags_ |= flag_external;
    }
    if (result) *result = r;
}

// Gives back one reference at most. References added through AddRefBuffer are not counted here and
// must be returned by whoever added them.
rvcCYuvPicBase::~rvcCYuvPicBase() {
    if (allocator_ && buffer_ && !IsExternal()) allocator_->Release(buffer_, 0);
    buffer_ = nullptr;
    allocator_ = nullptr;
    plane_y_ = plane_u_ = plane_v_ = nullptr;
}

// Forgets the buffer and the allocator without releasing anything, so a picture that owns a buffer
// must give it back before this is called.
void rvcCYuvPicBase::Reset() {
    // The border kernels by the process's CPU word; both give the same samples.
    PadLumaPlane = rvcPadBorderGeneric;
    PadChromaPlane = rvcPadBorderGeneric;
#if defined(__x86_64__)
    if (rvc_cpu_flags() & cpuflag::sse2) PadLumaPlane = PadChromaPlane = rvcPadBorderSse2;
#endif
    allocator_ = nullptr;
    plane_y_ = plane_u_ = plane_v_ = nullptr;
    buffer_ = nullptr;
    buffer_size_ = 0;
    width_ = height_ = 0;
    crop_x_ = crop_y_ = crop_w_ = crop_h_ = 0;
    stride_y_ = stride_uv_ = 0;
    luma_area_ = 0;
    format_ = ns_util::VIDEOFMT_I420;
    flags_ = 0;
}

// Both checks come before the first member is written, so a refused size leaves the picture as it
// was. For 1920x1080 the stride is 1984, there are 1152 luma rows, the luma area is 2285568 bytes
// and the whole buffer 3428352.
rvcResult rvcCYuvPicBase::SetGeometry(int32_t width, int32_t height) {
    // Sizes from outside: refuse what does not fit the 32-bit buffer size.
    if (width <= 0 || height <= 0 || width > 0x10000 || height > 0x10000)
        return rvcFail(picture_site::geometry_out_of_range, kind::bad_size);
    // Computed in 64 bits because the largest accepted sides, 65536 each, give a 65600 x 65600
    // area that overflows 32 bits before the size check could refuse it.
    const int64_t stride = (static_cast<int64_t>(width) + 2 * kLumaBorder + 31) & ~int64_t{31};
    const int64_t rows = (static_cast<int64_t>(height) + 2 * kLumaBorder + 31) & ~int64_t{31};
    const int64_t area = stride * rows;
    if (area * 3 / 2 > INT32_MAX) return rvcFail(picture_site::geometry_out_of_range, kind::bad_size);
    width_ = width;
    height_ = height;
    crop_x_ = crop_y_ = 0;
    crop_w_ = width;
    crop_h_ = height;
    stride_y_ = stride;
    stride_uv_ = stride / 2;
    luma_area_ = static_cast<int32_t>(area);
    buffer_size_ = static_cast<int32_t>(area * 3 / 2);
    format_ = ns_util::VIDEOFMT_I420;
    return 0;
}

// With external set, the buffer is not split and all three plane pointers hold its start.
// Otherwise each pointer skips its top and left border: for 1920x1080 luma starts at byte 63520, U
// at 2301456 and V at 2872848.
void rvcCYuvPicBase::PlacePlanes(int32_t external) {
    if (external) {
        plane_y_ = plane_u_ = plane_v_ = buffer_;
        return;
    }
    plane_y_ = buffer_ + kLumaBorder * stride_y_ + kLumaBorder;
    plane_u_ = buffer_ + luma_area_ + kChromaBorder * stride_uv_ + kChromaBorder;
    // One chroma plane with its borders takes a quarter of the luma area, so this step moves from
    // the U picture origin to the V picture origin with the border offset already included.
    plane_v_ = plane_u_ + luma_area_ / 4;
}

// Uses the size and strides already set by SetGeometry. It overwrites buffer_ without looking at
// it, so a buffer still held must be released first.
rvcResult rvcCYuvPicBase::AllocBuffer() {
    if (!allocator_) return rvcFail(picture_site::alloc_no_allocator, kind::null_pointer);
    int32_t external = 0;
    buffer_ = allocator_->callback() ? static_cast<uint8_t*>(allocator_->Alloc(&external, buffer_size_)) : nullptr;
    if (!buffer_) return rvcFail(picture_site::alloc_failed, kind::no_memory_block);
    PlacePlanes(external);
    return 0;
}

// Keeps the geometry and the allocator, so AllocBuffer can follow with the same layout. The
// pointers are cleared even when Release reports a failure, and a repeated call finds no buffer
// and returns 0.
rvcResult rvcCYuvPicBase::ReleaseBuffer() {
    if (IsExternal()) return rvcFail(picture_site::release_external, kind::wrong_state);
    if (!allocator_) return rvcFail(picture_site::release_no_allocator, kind::null_pointer);
    if (!buffer_) return 0;
    const rvcResult r = allocator_->Release(buffer_, 0);
    buffer_ = nullptr;
    plane_y_ = plane_u_ = plane_v_ = nullptr;
    return r;
}

rvcResult rvcCYuvPicBase::AddRefBuffer() {
    if (IsExternal()) return rvcFail(picture_site::addref_external, kind::wrong_state);
    if (!allocator_ || !buffer_) return rvcFail(picture_site::addref_no_buffer, kind::null_pointer);
    return allocator_->AddRef(buffer_);
}

// Borrows the planes: buffer_, allocator_ and the flags stay unchanged. One stride serves both
// chroma planes, taken from stride[1], so U and V must have the same stride.
void rvcCYuvPicBase::AttachFrame(const rvcVppPicDesc& d) {
    plane_y_ = d.plane[0];
    plane_u_ = d.plane[1];
    plane_v_ = d.plane[2];
    buffer_size_ = d.planeSize[0] + d.planeSize[1] + d.planeSize[2];
    width_ = d.width;
    height_ = d.height;
    crop_x_ = d.cropX;
    crop_y_ = d.cropY;
    crop_w_ = d.cropWidth;
    crop_h_ = d.cropHeight;
    stride_y_ = d.stride[0];
    stride_uv_ = d.stride[1];
    format_ = d.format;
}

// Hands out pointers without adding a reference, so the descriptor is usable only while the
// picture's planes live.
void rvcCYuvPicBase::ExportFrame(rvcVppPicDesc* d) const {
    d->plane[0] = plane_y_;
    d->plane[1] = plane_u_;
    d->plane[2] = plane_v_;
    // The buffer holds luma and chroma as 4:1:1 parts. SetGeometry's sizes divide exactly: 3428352
    // bytes give 2285568 for luma and 571392 for each chroma plane.
    d->planeSize[0] = buffer_size_ / 3 * 2;
    d->planeSize[1] = d->planeSize[2] = buffer_size_ / 6;
    d->width = width_;
    d->height = height_;
    d->cropX = crop_x_;
    d->cropY = crop_y_;
    d->cropWidth = crop_w_;
    d->cropHeight = crop_h_;
    d->stride[0] = stride_y_;
    d->stride[1] = d->stride[2] = stride_uv_;
    d->format = format_;
}

// Describes the same memory with the borders as part of the image. The plane pointers move back to
// the border's corner and the crop origin moves forward by the same 32 samples, so the crop still
// selects the original picture. For 1920x1080 this gives 1984x1144 with the crop shifted by (32,
// 32).
void rvcCYuvPicBase::ExportPadded(rvcVppPicDesc* d) const {
    ExportFrame(d);
    if (plane_y_) {
        d->plane[0] = plane_y_ - kLumaBorder * stride_y_ - kLumaBorder;
        d->plane[1] = plane_u_ - kChromaBorder * stride_uv_ - kChromaBorder;
        d->plane[2] = plane_v_ - kChromaBorder * stride_uv_ - kChromaBorder;
    }
    d->width = static_cast<int32_t>(stride_y_);
    d->height = height_ + 2 * kLumaBorder;
    d->cropX = crop_x_ + kLumaBorder;
    d->cropY = crop_y_ + kLumaBorder;
}

// The source may be smaller than the picture; samples outside its area keep their old values. The
// borders are not touched either, so PadBorders has to follow before they are read.
rvcResult rvcCYuvPicBase::CopyFromFrame(const rvcVppPicDesc& d) {
    if (d.format != ns_util::VIDEOFMT_I420) return rvcFail(picture_site::copy_from_frame_not_i420, kind::bad_format);
    if (width_ < d.width || height_ < d.height) return rvcFail(picture_site::copy_from_frame_too_large, kind::bad_size);
    copy_plane(plane_y_, stride_y_, d.plane[0], d.stride[0], d.width, d.height);
    copy_plane(plane_u_, stride_uv_, d.plane[1], d.stride[1], d.width / 2, d.height / 2);
    copy_plane(plane_v_, stride_uv_, d.plane[2], d.stride[2], d.width / 2, d.height / 2);
    return 0;
}

rvcResult rvcCYuvPicBase::CopyTo(rvcVppPicDesc* d) const {
    if (d->format != ns_util::VIDEOFMT_I420) return rvcFail(picture_site::copy_to_not_i420, kind::bad_format);
    if (d->width < width_ || d->height < height_) return rvcFail(picture_site::copy_to_too_small, kind::bad_size);
    copy_plane(d->plane[0], d->stride[0], plane_y_, stride_y_, width_, height_);
    copy_plane(d->plane[1], d->stride[1], plane_u_, stride_uv_, width_ / 2, height_ / 2);
    copy_plane(d->plane[2], d->stride[2], plane_v_, stride_uv_, width_ / 2, height_ / 2);
    return 0;
}

// The kernels write 32 luma and 16 chroma samples outside each side of the picture, so planes
// taken over by AttachFrame must have that room around them.
rvcResult rvcCYuvPicBase::PadBorders() {
    if (!plane_y_ || !plane_u_ || !plane_v_) return rvcFail(picture_site::pad_no_planes, kind::null_pointer);
    PadLumaPlane(plane_y_, width_, height_, stride_y_, kLumaBorder, kLumaBorder);
    PadChromaPlane(plane_u_, width_ / 2, height_ / 2, stride_uv_, kChromaBorder, kChromaBorder);
    PadChromaPlane(plane_v_, width_ / 2, height_ / 2, stride_uv_, kChromaBorder, kChromaBorder);
    flags_ |= flag_padded;
    return 0;
}

}  // namespace ns_util

namespace ns_util {

// Chroma gets half the margins: 8 columns of luma match 4 of U and V. PadBorders writes to the
// same area right of and below the picture, so whichever runs later decides those samples.
rvcResult rvcCYuvPicBase::FillMargins(int32_t right, int32_t bottom) {
    if (!plane_y_ || !plane_u_ || !plane_v_) return rvcFail(picture_site::fill_margins_no_planes, kind::null_pointer);
    rvcFillBeyond(plane_y_, width_, height_, stride_y_, right, bottom, false);
    rvcFillBeyond(plane_u_, width_ / 2, height_ / 2, stride_uv_, right / 2, bottom / 2, true);
    rvcFillBeyond(plane_v_, width_ / 2, height_ / 2, stride_uv_, right / 2, bottom / 2, true);
    flags_ |= flag_margins;
    return 0;
}

// Requires an earlier AddRefBuffer whose reference is still held. Only the result of the second
// release is returned.
rvcResult rvcCYuvPicBase::ReleaseBufferTwice() {
    if (IsExternal()) return rvcFail(picture_site::release_twice_external, kind::wrong_state);
    if (!allocator_) return rvcFail(picture_site::release_twice_no_allocator, kind::null_pointer);
    if (!buffer_) return 0;
    allocator_->Release(buffer_, 0);
    const rvcResult r = allocator_->Release(buffer_, 0);
    buffer_ = nullptr;
    plane_y_ = plane_u_ = plane_v_ = nullptr;
    return r;
}

// The descriptor is written only after the allocation succeeds, and its crop fields are left to
// the caller. The plane offsets repeat those of PlacePlanes and must stay in step with them.
rvcResult rvcCYuvPicBase::AllocFrame(rvcVppPicDesc* d) const {
    int32_t external = 0;
    auto* b = allocator_ ? static_cast<uint8_t*>(allocator_->Alloc(&external, buffer_size_)) : nullptr;
    if (!b) return rvcFail(picture_site::alloc_frame_failed, kind::no_memory_block);
    d->planeSize[0] = buffer_size_ / 3 * 2;
    d->planeSize[1] = d->planeSize[2] = buffer_size_ / 6;
    d->width = width_;
    d->height = height_;
    d->stride[0] = stride_y_;
    d->stride[1] = d->stride[2] = stride_uv_;
    d->format = format_;
    if (external) {
        d->plane[0] = d->plane[1] = d->plane[2] = b;
    } else {
        d->plane[0] = b + kLumaBorder * stride_y_ + kLumaBorder;
        d->plane[1] = b + luma_area_ + kChromaBorder * stride_uv_ + kChromaBorder;
        d->plane[2] = d->plane[1] + luma_area_ / 4;
    }
    return 0;
}

// Recovers the buffer start by undoing the luma offset that AllocFrame added, 63520 bytes for
// 1920x1080. The picture must therefore still have the luma stride it had when the frame was
// allocated.
rvcResult rvcCYuvPicBase::ReleaseFrame(const rvcVppPicDesc& d) const {
    if (!allocator_) return rvcFail(picture_site::release_frame_no_allocator, kind::null_pointer);
    const int64_t offset = kLumaBorder * stride_y_ + kLumaBorder;
    // A luma pointer equal to the bare offset means the buffer start was null, so there is nothing
    // to release.
    if (reinterpret_cast<uintptr_t>(d.plane[0]) == static_cast<uintptr_t>(offset)) return 0;
    return allocator_->Release(d.plane[0] - offset, 0);
}

rvcResult rvcCYuvPicBase::CopyFrom(const rvcCYuvPicBase& o) {
    if (o.format_ != ns_util::VIDEOFMT_I420) return rvcFail(picture_site::copy_from_not_i420, kind::bad_format);
    if (width_ < o.width_ || height_ < o.height_) return rvcFail(picture_site::copy_from_too_large, kind::bad_size);
    copy_plane(plane_y_, stride_y_, o.plane_y_, o.stride_y_, o.width_, o.height_);
    copy_plane(plane_u_, stride_uv_, o.plane_u_, o.stride_uv_, o.width_ / 2, o.height_ / 2);
    copy_plane(plane_v_, stride_uv_, o.plane_v_, o.stride_uv_, o.width_ / 2, o.height_ / 2);
    return 0;
}

// Each side's start address uses its own crop origin and stride: crop (32, 32) with stride 1984
// starts 63520 bytes in. The amount copied is the source's crop size, and chroma is left alone.
rvcResult rvcCopyLumaCropped(rvcVppPicDesc* dst, const rvcVppPicDesc& src) {
    if (dst->format != ns_util::VIDEOFMT_I420 || src.format != ns_util::VIDEOFMT_I420)
        return rvcFail(picture_site::copy_luma_not_i420, kind::bad_format);
    if (dst->cropWidth < src.cropWidth || dst->cropHeight < src.cropHeight)
        return rvcFail(picture_site::copy_luma_too_small, kind::bad_size);
    copy_plane(dst->plane[0] + dst->cropY * dst->stride[0] + dst->cropX, dst->stride[0],
               src.plane[0] + src.cropY * src.stride[0] + src.cropX, src.stride[0], src.cropWidth, src.cropHeight);
    return 0;
}

rvcCYuvPicBase* rvcCreateYuvPic() { return new (std::nothrow) rvcCYuvPicBase(); }

// Null stands for a failed object allocation as well as for refused sizes or a missing buffer. The
// caller owns the returned picture, and deleting it also releases the picture's buffer reference.
rvcCYuvPicBase* rvcCreateYuvPicAlloc(rvcCAllocator* allocator, int32_t width, int32_t height) {
    rvcResult r = 0;
    auto* p = new (std::nothrow) rvcCYuvPicBase(allocator, width, height, 8, ns_util::VIDEOFMT_I420, 32, &r);
    if (p && rvcFailed(r)) {
        delete p;
        return nullptr;
    }
    return p;
}

// The planes must outlive the returned picture, since deleting it frees only the object.
rvcCYuvPicBase* rvcCreateYuvPicAttach(const rvcVppPicDesc& desc) {
    rvcResult r = 0;
    auto* p = new (std::nothrow) rvcCYuvPicBase(desc, &r);
    if (p && rvcFailed(r)) {
        delete p;
        return nullptr;
    }
    return p;
}

}  // namespace ns_util
