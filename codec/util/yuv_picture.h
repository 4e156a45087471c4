// The codec's 8-bit I420 picture with replicated borders: 32 samples around
// the luma plane, 16 around each chroma plane, so that motion compensation may
// read outside the picture.
//
// Geometry for W x H: stride_y = align32(W + 64), luma rows = align32(H + 64),
// stride_uv = stride_y / 2, buffer = 1.5 x stride_y x rows; the luma plane
// starts 32 rows and 32 columns into the buffer, each chroma plane 16 and 16.
//
// Threads: a picture has no lock; one thread fills it at a time.
#pragma once

#include "codec/util/buffer_pool.h"
#include "codec/util/picture_desc.h"
#include "codec/util/result.h"

#include <cstdint>

namespace ns_util {

using rvcPadKernel = void (*)(uint8_t* plane, int32_t width, int32_t height, int64_t stride, int32_t borderX,
                              int32_t borderY);

// Fills the border around a plane with its edge samples (corners take the corner samples).
void rvcPadBorderGeneric(uint8_t* plane, int32_t width, int32_t height, int64_t stride, int32_t borderX,
                         int32_t borderY);
#if defined(__x86_64__)
// The same with SSE2 stores, for the pictures' 16- and 32-column borders
// (other border widths go to the generic kernel).
void rvcPadBorderSse2(uint8_t* plane, int32_t width, int32_t height, int64_t stride, int32_t borderX, int32_t borderY);
#endif

// 1 when the descriptor has three planes and a crop that covers the picture.
int32_t rvcCheckFrame(const rvcVppPicDesc& desc);

// Copies the luma plane of the source crop into the destination crop.
rvcResult rvcCopyLumaCropped(rvcVppPicDesc* destination, const rvcVppPicDesc& source);

class rvcCYuvPicBase;
// Factories: null when the construction reports a failure.
rvcCYuvPicBase* rvcCreateYuvPic();
rvcCYuvPicBase* rvcCreateYuvPicAlloc(rvcCAllocator* allocator, int32_t width, int32_t height);
rvcCYuvPicBase* rvcCreateYuvPicAttach(const rvcVppPicDesc& desc);

class rvcCYuvPicBase {
public:
    static constexpr uint32_t flag_padded = 1, flag_margins = 2, flag_external = 4;

    rvcCYuvPicBase() { Reset(); }
    // Allocating constructor: bit depth 8, format I420 and alignment 32 only.
    // Without an allocator only the geometry is set.
    rvcCYuvPicBase(rvcCAllocator* allocator, int32_t width, int32_t height, int32_t bitDepth, int32_t format,
                   int32_t alignment, rvcResult* result);
    // Wraps planes somebody else owns.
    rvcCYuvPicBase(const rvcVppPicDesc& desc, rvcResult* result);
    virtual ~rvcCYuvPicBase();
    rvcCYuvPicBase(const rvcCYuvPicBase&) = delete;
    rvcCYuvPicBase& operator=(const rvcCYuvPicBase&) = delete;

    virtual void Reset();

    rvcResult AllocBuffer();
    rvcResult ReleaseBuffer();
    rvcResult AddRefBuffer();
    void AttachFrame(const rvcVppPicDesc& desc);
    void ExportFrame(rvcVppPicDesc* desc) const;
    void ExportPadded(rvcVppPicDesc* desc) const;
    rvcResult CopyFromFrame(const rvcVppPicDesc& desc);
    rvcResult CopyTo(rvcVppPicDesc* desc) const;
    rvcResult PadBorders();
    // Fills `right` columns and `bottom` rows beyond the picture with black.
    rvcResult FillMargins(int32_t right, int32_t bottom);
    // Gives back the owner's reference and one added by AddRefBuffer.
    rvcResult ReleaseBufferTwice();
    // A new buffer from the provider laid out like this picture (the picture is unchanged).
    rvcResult AllocFrame(rvcVppPicDesc* desc) const;
    rvcResult ReleaseFrame(const rvcVppPicDesc& desc) const;
    rvcResult CopyFrom(const rvcCYuvPicBase& other);

    void SetStrideY(int64_t stride) { stride_y_ = stride; }
    void SetFormat(int32_t format) { format_ = format; }
    void MarkExternal() { flags_ |= flag_external; }

    uint8_t* plane_y() const { return plane_y_; }
    uint8_t* plane_u() const { return plane_u_; }
    uint8_t* plane_v() const { return plane_v_; }
    uint8_t* buffer() const { return buffer_; }
    int32_t buffer_size() const { return buffer_size_; }
    int32_t width() const { return width_; }
    int32_t height() const { return height_; }
    int64_t stride_y() const { return stride_y_; }
    int64_t stride_uv() const { return stride_uv_; }
    int32_t luma_area() const { return luma_area_; }
    int32_t format() const { return format_; }
    uint32_t flags() const { return flags_; }
    bool IsExternal() const { return (flags_ & flag_external) != 0; }

private:
    rvcResult SetGeometry(int32_t width, int32_t height);
    void PlacePlanes(int32_t external);

    // The border kernels, chosen when the picture is reset: chroma planes
    // (16 samples each side) and the luma plane (32).
    rvcPadKernel PadChromaPlane = nullptr;
    rvcPadKernel PadLumaPlane = nullptr;
    rvcCAllocator* allocator_ = nullptr;
    uint8_t* plane_y_ = nullptr;
    uint8_t* plane_u_ = nullptr;
    uint8_t* plane_v_ = nullptr;
    uint8_t* buffer_ = nullptr;
    int32_t buffer_size_ = 0;
    int32_t width_ = 0, height_ = 0;
    int32_t crop_x_ = 0, crop_y_ = 0, crop_w_ = 0, crop_h_ = 0;
    int64_t stride_y_ = 0, stride_uv_ = 0;
    int32_t luma_area_ = 0;
    int32_t format_ = ns_util::VIDEOFMT_I420;
    uint32_t flags_ = 0;
};

}  // namespace ns_util
