// CASData2VideoFrameConverter: turns the screen-share (AS) stream of a receive
// session into ordinary video frames. It keeps the last screen picture (as
// I420, or as top-down 24-bit B, G, R rows) and the last cursor shape, and on
// every new picture or cursor change delivers a copy of the picture with the
// cursor blended in. A picture that repeats the previous one (same id, no
// changed rectangles) is answered with a cheap repeat of the last frame.
//
// Threads: ReceiveASData and ReceiveCursorData come from the receive session's
// threads, one at a time with each other and with the guard hooks (the
// state lock serialises them all the same); deliveries run under the output
// lock, inside the state lock.
#pragma once

#include <cstdint>
#include <vector>

#include "orrery/orrery/source/com_ptr.h"
#include "orrery/orrery/source/core/geometry.h"
#include "orrery/orrery/source/core/memory_buffer.h"
#include "orrery/orrery/source/core/pins.h"
#include "orrery/orrery/source/vproc/video_process_element.h"

namespace Orrery {

// A caller's choice of the part of each screen picture to show. `frame_size`
// is the valid rectangle's size; the cursor position and rectangle (null
// without a cursor) are in picture pixels. 0 when `out` holds the part, as a
// rectangle inside the valid one.
class IASPlacementContext {
public:
    virtual ErrorCode GetPlacement(const uint32_t frame_size[2], const int32_t cursor_pos[2],
                                   const OrreryRect* cursor_rect, OrreryRect* out) = 0;

protected:
    ~IASPlacementContext() = default;
};

// The description of the cursor last stored: hot spot and bitmap size in
// bitmap pixels, the colour row stride, the colour-planes value (kept, not
// used) and the bit depth (1 or 32).
struct ASCursorShape {
    OrrerySize hot_spot;
    OrrerySize bitmap;
    int32_t stride = 0;
    int32_t planes = 0;
    int32_t depth = 0;
};

class CASData2VideoFrameConverter final : public CKplUnknown,
                                          public IASInput,
                                          public IASInputGuard,
                                          public IVideoOutput,
                                          public CVideoProcessElement {
public:
    // Constructs, attaches the shared frame allocator and answers IKplUnknown:
    // 0x80000003 for a null out, 0x80000001 without a frame allocator.
    // `placement` (may be null) is called for every frame built and must
    // outlive the converter.
    static ErrorCode Create(IKplUnknown** out, IASPlacementContext* placement = nullptr);

    ErrorCode QueryInterface(const IID& iid, void** out) override;
    uint32_t AddRef() override { return CKplUnknown::AddRef(); }
    uint32_t Release() override { return CKplUnknown::Release(); }

    // 0; 0x80000003 for a frame that fails the AS frame check; 0x80000002
    // when the picture cannot be stored; 0x80000001 when no frame is built.
    ErrorCode ReceiveASData(IContainer* as_frame) override;
    // 0; 0x80000001 for a malformed cursor or no frame built; 0x80000002
    // when the cursor cannot be stored.
    ErrorCode ReceiveCursorData(IContainer* cursor_frame) override;

    ErrorCode OnConnect() override;
    ErrorCode OnDisconnect() override;
    ErrorCode Connect(IVideoInput* input) override { return output_.Connect(input); }
    ErrorCode Disconnect() override { return output_.Disconnect(); }
    ErrorCode GetConnectedInput(IVideoInput** out) override { return output_.GetConnectedInput(out); }

    // Where the cursor is drawn, in picture pixels (for tests).
    OrreryRect CursorRect() const { return cursorRect; }

private:
    CASData2VideoFrameConverter();
    ~CASData2VideoFrameConverter() override;

    class Output : public CVideoOutput {
    public:
        using CVideoOutput::input_;
        using CVideoOutput::lock_;
    };

    // Converts a screen picture straight into a new frame buffer (`out`) and
    // notes its format, size and rectangles.
    ErrorCode StorePicture(IContainer* frame, com_ptr<IMemoryBuffer>* out);
    // A new buffer holding the last picture without its cursor, or null.
    com_ptr<IMemoryBuffer> CleanCopy();
    // The next frame (one reference, unlocked) over `buffer`, which holds a
    // clean picture: what the cursor will cover is kept aside, then the
    // cursor is drawn. Null on failure (the last picture stays as it was).
    IContainer* BuildFrame(com_ptr<IMemoryBuffer> buffer);
    // The picture area the held cursor covers (planes of an I420 picture
    // from its even-rounded luma rectangle), empty when it covers none.
    OrreryRect CursorArea(OrreryRect* bitmap) const;
    // Copies the bytes of `area` of a picture out of it (`save`) or back.
    void MoveArea(uint8_t* picture, const OrreryRect& area, std::vector<uint8_t>& bytes, bool save) const;
    // The held cursor blended onto the picture, `inside` in picture pixels
    // and `bitmap` the same part in cursor-bitmap pixels. False when no
    // scratch memory could be had.
    bool BlendCursorI420(uint8_t* picture, const OrreryRect& inside, const OrreryRect& bitmap);
    bool BlendCursor24(uint8_t* picture, const OrreryRect& inside, const OrreryRect& bitmap);
    ErrorCode DeliverNew(IContainer* frame, int32_t timestamp);
    void ReleaseLastFrame();
    // The stored picture is I420 (AS formats 1, 6 and 7), else 24-bit rows.
    bool StoredAsI420() const;
    // The valid rectangle the placement context chooses; marks a moved or
    // resized placement as a layout change.
    void Place(IContainer* frame);

    Output output_;
    CInputGuardHelper guard_;
    CCriticalSection state_lock_;

    IContainer* lastFrame = nullptr;  // one reference
    int32_t storedFrameId = 0;
    // The last picture built (with the cursor drawn in) and the bytes the
    // cursor covers there, as the screen showed them: a moved cursor is drawn
    // onto a copy with those bytes put back (no clean copy of every picture).
    com_ptr<IMemoryBuffer> pictureStore;
    uint32_t picture_store_bytes_ = 0;
    OrreryRect under_area_;
    std::vector<uint8_t> under_cursor_, next_under_;
    int32_t storedFormat = 0;  // the AS format the stored picture came from
    int32_t storedRange = 0;
    OrrerySize storedSize;
    OrreryRect storedRect;
    OrrerySize screenSize;

    int32_t cursorShapeId = 0;
    std::vector<uint8_t> cursorImage;  // straight-alpha BGRA rows
    CHeapMem scratch{16};              // the cursor part converted or scaled for blending
    ASCursorShape cursorShape;
    OrrerySize cursorDisplaySize;
    OrrerySize cursorPosition;
    OrreryRect cursorRect;

    IASPlacementContext* placementContext = nullptr;
    OrreryRect placement;
};

// Factory slot 72: a converter (one reference to its IKplUnknown in `*out`)
// that asks `placement_context` (may be null) for the part of each picture
// to show. As CASData2VideoFrameConverter::Create.
ErrorCode CreateASData2VideoFrameConverter(IASPlacementContext* placement_context, IKplUnknown** out);

}  // namespace Orrery
