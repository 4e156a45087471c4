// CVideoBackgroundImageHelper: one element's background picture, from a GDI
// bitmap or a frame of the element's background input, prepared for the
// segmentation. A picture larger than 16 x 16 is handed over once, as it is
// (the segmentation scales it itself); a small one (a solid colour is 2 x 2)
// is cut to the camera frame's aspect and scaled to its valid size, again
// whenever that size changes.
//
// Threads: no lock of its own; the owner calls it under its element lock.
#pragma once

#include <cstdint>

#include "compat/window/gdi/gdi.h"
#include "orrery/orrery/source/com_ptr.h"
#include "orrery/orrery/source/core/container.h"
#include "orrery/orrery/source/elements/convert_to_i420.h"

namespace Orrery {

class CVideoBackgroundImageHelper : public CConvert2I420 {
public:
    explicit CVideoBackgroundImageHelper(const char* allocator_tag);
    ~CVideoBackgroundImageHelper() override;

    // A locked BGRA32 frame of the bitmap becomes the image. False, the old
    // image kept, when the handle is no bitmap or no buffer can be had.
    bool SetImage(compat::win::gdi::hbitmap bitmap);
    // The frame becomes the image (one reference); the prepared size is
    // forgotten in every case.
    void SetImageFrame(IContainer* frame);
    // Drops the image and the video-processing instance.
    void Reset();
    // `*out` = null (nothing new) or a frame with one reference: the image
    // itself when it is large (then forgotten), else a new frame of the
    // camera frame's valid size (sides exchanged for a rotation of 90 or
    // 270; rounded down to even for I420) when that size changed. False
    // when a small image cannot be prepared (the prepared size unchanged).
    bool PrepareBackground(IContainer* frame, IContainer** out);

    bool HasImage() const { return static_cast<bool>(image_); }
    void PreparedSize(uint32_t* width, uint32_t* height) const {
        *width = prepared_w_;
        *height = prepared_h_;
    }

private:
    bool PreparePacked(int32_t format, uint32_t bytes_per_pixel, const OrreryRect& turned, uint32_t tw, uint32_t th,
                       IContainer** out);
    bool PrepareI420(int32_t range, uint32_t tw, uint32_t th, IContainer** out);

    com_ptr<IContainer> image_;
    uint32_t prepared_w_ = 0;
    uint32_t prepared_h_ = 0;
};

}  // namespace Orrery
