/*
 * Shows passing cursor updates and screen frames to a callback before sending them on. The inner
 * grabber is the pipeline element; the data grabber is both its callback and its outer object, so
 * the two appear as one. A container enters through a Receive method, is unpacked into plain
 * values by the matching callback, reaches the sink and then goes to the connected input. Callback
 * results are ignored, so an update that can't be unpacked is still delivered.
 */
#include "orrery/orrery/source/elements/as_grabbers.h"

#include <algorithm>
#include <new>
#include <vector>

#include "orrery/orrery/source/com_ptr.h"
#include "orrery/orrery/source/core/cursor_frames.h"
#include "orrery/orrery/source/core/frame_attributes.h"
#include "orrery/orrery/source/core/frame_checks.h"
#include "orrery/orrery/source/core/frame_keys.h"

namespace Orrery {

// ---- frame grabber

CASFrameGrabber::CASFrameGrabber(IASFrameCB_RealTime* callback, IKplUnknown* outer)
    : CKplUnknown2(outer), callback_(callback) {}

CASFrameGrabber::~CASFrameGrabber() { CASOutput::Disconnect(); }

ErrorCode CASFrameGrabber::Create(IASFrameCB_RealTime* callback, IKplUnknown* outer, IKplUnknown** out) {
    auto* grabber = new (std::nothrow) CASFrameGrabber(callback, outer);
    if (grabber == nullptr) return err::out_of_memory;
    // A working reference for the length of Create, dropped on both paths. After a successful
    // query the caller's reference keeps the grabber alive; otherwise the release ends it.
    grabber->NonDelegatingAddRef();
    if (callback == nullptr) {
        grabber->NonDelegatingRelease();
        return err::failed;
    }
    const ErrorCode r = grabber->NonDelegatingQueryInterface(IID_IKplUnknown, reinterpret_cast<void**>(out));
    grabber->NonDelegatingRelease();
    return r;
}

// The inner half of aggregation: the public QueryInterface goes to the outer object, which sends
// the AS interfaces back here through inner_. If this method also asked the outer object, the two
// would call each other without end.
ErrorCode CASFrameGrabber::NonDelegatingQueryInterface(const IID& iid, void** out) {
    if (out == nullptr) return err::null_out;
    if (iid == IID_IASInput) return Answer(static_cast<IASInput*>(this), out);
    if (iid == IID_IASInputGuard) return Answer(static_cast<IASInputGuard*>(this), out);
    if (iid == IID_IASOutput) return Answer(static_cast<IASOutput*>(this), out);
    return CKplUnknown2::NonDelegatingQueryInterface(iid, out);
}

// No null check on callback_ is needed, since Create refuses a null one before handing the grabber
// out.
ErrorCode CASFrameGrabber::ReceiveCursorData(IContainer* cursor) {
    callback_->OnASCursorCB(cursor);
    CASOutput::DeliverCursor(cursor);
    return err::ok;
}

ErrorCode CASFrameGrabber::ReceiveASData(IContainer* frame) {
    callback_->OnASFrameCB(frame);
    CASOutput::DeliverFrame(frame);
    return err::ok;
}

// ---- data grabber

CASDataGrabber::~CASDataGrabber() {
    // The inner grabber points back at this object without counting a reference, which avoids a
    // cycle. AddRef on its AS interfaces is counted here, so their users keep this object alive.
    if (inner_ != nullptr) inner_->Release();
    sink_ = nullptr;
}

ErrorCode CASDataGrabber::Create(IASDataGrabberSink* sink, IKplUnknown** out) {
    if (out == nullptr) return err::invalid_argument;
    *out = nullptr;
    auto* grabber = new (std::nothrow) CASDataGrabber(sink);
    if (grabber == nullptr) return err::out_of_memory;
    // Holds the grabber while the inner one is being built around it. On an early return this
    // reference goes, and the destructor releases whatever inner_ was set to.
    com_ptr<IKplUnknown> self(static_cast<CKplUnknown*>(grabber));
    if (sink == nullptr ||
        CASFrameGrabber::Create(grabber, static_cast<CKplUnknown*>(grabber), &grabber->inner_) != err::ok ||
        grabber->inner_ == nullptr) {
        return err::failed;
    }
    return self->QueryInterface(IID_IKplUnknown, reinterpret_cast<void**>(out));
}

ErrorCode CASDataGrabber::QueryInterface(const IID& iid, void** out) {
    if (out == nullptr) return err::null_out;
    // Only the AS interfaces are passed inward. Identity queries stay with the outer object, so
    // there is one IKplUnknown for the pair.
    if ((iid == IID_IASInput || iid == IID_IASInputGuard || iid == IID_IASOutput) && inner_ != nullptr) {
        return inner_->QueryInterface(iid, out);
    }
    return CKplUnknown::QueryInterface(iid, out);
}

OrreryRect CASDataGrabber::CursorRect(const OrrerySize& bitmap, const OrrerySize& hot, const OrrerySize& shown,
                                      const OrrerySize& position) {
    // The bitmap's sides must not be zero. A 64 x 64 bitmap shown at 32 x 32 gives a scale of 0.5;
    // with the hot spot at (10, 6) and the position (100, 50) the rectangle starts at (95, 47).
    // Fractions of the scaled hot spot are cut off: 2.5 counts as 2.
    const float sx = static_cast<float>(shown.width) / static_cast<float>(bitmap.width);
    const float sy = static_cast<float>(shown.height) / static_cast<float>(bitmap.height);
    return OrreryRect{position.width - static_cast<int32_t>(sx * static_cast<float>(hot.width)),
                      position.height - static_cast<int32_t>(sy * static_cast<float>(hot.height)), shown.width,
                      shown.height};
}

uint32_t CASDataGrabber::OnASFrameCB(IContainer* frame) {
    if (frame == nullptr) return 0;
    const OrrerySize size = GetASFrameSize(frame);
    const ASDataDesc desc{GetASFrameFormatValue(frame), GetASFrameInt_35CB1BE2(frame), size.width, size.height};
    const OrreryRect valid = GetASFrameRect(frame);
    const OrrerySize screen = GetFrameSize_A7D81FA9(frame);
    const uint32_t screen_size[2] = {static_cast<uint32_t>(screen.width), static_cast<uint32_t>(screen.height)};
    // The count comes from a peer: it is held to the list that is there, and
    // a negative count means none.
    std::vector<OrreryRect> rects;
    const int32_t count = GetAttributeIntValue(frame, key::as_changed_count);
    uint32_t blob = 0;
    if (count > 0 && frame->GetBlobSize(key::as_changed_rects, &blob) == err::ok) {
        // The smaller of the two counts wins. With 16-byte rectangles, a count of 10 and a 48-byte
        // blob give 3.
        const uint32_t n = std::min<uint32_t>(static_cast<uint32_t>(count), blob / sizeof(OrreryRect));
        rects.resize(n);
        if (n != 0 && frame->GetBlob(key::as_changed_rects, rects.data(), n * sizeof(OrreryRect), nullptr) != err::ok) {
            // A list that can't be read is reported as no rectangles; the frame itself still
            // reaches the sink.
            rects.clear();
        }
    }
    // The description, rectangles and screen size are locals of this call, so a sink that needs
    // them later must copy them. An empty list is passed as null with a count of 0.
    sink_->OnScreenData(GetASFrameInt_EFBF65FB(frame), GetASFrameData(frame), GetASFrameDataLength(frame), &desc, &valid,
                        rects.empty() ? nullptr : rects.data(), static_cast<uint32_t>(rects.size()), screen_size,
                        GetASFrameInt_9C24D870(frame));
    return 0;
}

uint32_t CASDataGrabber::OnASCursorCB(IContainer* cursor) {
    if (cursor == nullptr) return err::failed;
    int32_t shape = 0, time_stamp = 0, stride = 0, planes = 0, depth = 0;
    uint32_t hot[2], bitmap[2], shown[2], position[2];
    // Every item must be present: an update lacking one is not shown to the sink, though the frame
    // grabber still delivers it.
    if (cursor->GetInt32(key::cursor_id, &shape) != err::ok ||
        cursor->GetInt32(key::cursor_timestamp, &time_stamp) != err::ok ||
        GetContainerSizePair(cursor, key::cursor_hot_spot, &hot[0], &hot[1]) != err::ok ||
        GetContainerSizePair(cursor, key::cursor_shape_size, &bitmap[0], &bitmap[1]) != err::ok ||
        cursor->GetInt32(key::cursor_stride, &stride) != err::ok ||
        cursor->GetInt32(key::cursor_color_planes, &planes) != err::ok ||
        cursor->GetInt32(key::cursor_bits_per_pixel, &depth) != err::ok ||
        GetContainerSizePair(cursor, key::cursor_display_size, &shown[0], &shown[1]) != err::ok ||
        GetContainerSizePair(cursor, key::cursor_position, &position[0], &position[1]) != err::ok) {
        return err::failed;
    }
    const uint8_t* mask = GetFrameData_D4B67E0D(cursor);
    const uint8_t* colour = GetFrameData_A88B0B42(cursor);
    const uint32_t mask_length = GetFrameDataLength_D4B67E0D(cursor);
    const uint32_t colour_length = GetFrameDataLength_A88B0B42(cursor);
    const OrrerySize b{static_cast<int32_t>(bitmap[0]), static_cast<int32_t>(bitmap[1])};
    // A side above 0x7FFFFFFF would have turned negative in b, so it is refused before b is used.
    if (mask == nullptr || colour == nullptr || bitmap[0] > 0x7FFFFFFF || bitmap[1] > 0x7FFFFFFF ||
        !IsValidCursorBits(b, stride, depth, mask_length, colour_length)) {
        return err::failed;
    }
    // Four bytes per output pixel, reckoned in 64 bits: 40000 x 40000 needs 6400000000 bytes, more
    // than the sink's 32-bit length can tell, and is refused.
    const uint64_t bytes = uint64_t{bitmap[0]} * bitmap[1] * 4;
    if (bytes > UINT32_MAX) return err::failed;
    // Shape id and size together identify the picture. A cursor that merely moves reuses the one
    // built earlier, and only its rectangle is worked out again.
    if (!cursor_built_ || cursor_shape_ != shape || cursor_size_[0] != bitmap[0] || cursor_size_[1] != bitmap[1]) {
        if (!cursor_picture_.Resize(bytes)) {
            // The old picture can't be relied on after a failed resize; clearing the flag makes
            // the next update build it anew, even for the same shape.
            cursor_built_ = false;
            return 0;
        }
        CopyCursorBits(bitmap[0], bitmap[1], static_cast<uint32_t>(stride), static_cast<uint32_t>(depth), mask, colour,
                       cursor_picture_.Data());
        cursor_shape_ = shape;
        cursor_size_[0] = bitmap[0], cursor_size_[1] = bitmap[1];
        cursor_built_ = true;
    }
    // Coordinates are held as unsigned pairs; the cast brings back negative ones, so 0xFFFFFFFB
    // becomes -5 for a cursor left of the screen.
    const auto as_size = [](const uint32_t v[2]) {
        return OrrerySize{static_cast<int32_t>(v[0]), static_cast<int32_t>(v[1])};
    };
    const OrreryRect rect = CursorRect(b, as_size(hot), as_size(shown), as_size(position));
    sink_->OnCursorData(shape, cursor_picture_.Data(), static_cast<uint32_t>(bytes), bitmap, &rect, time_stamp);
    return 0;
}

}  // namespace Orrery
