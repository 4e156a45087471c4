// The background erasers: one-input, one-output elements that turn each
// camera frame into format 13 — the camera picture in I420 followed by a
// full-size alpha plane, the person opaque and the background transparent.
// They differ in where the alpha plane comes from:
//   CVideoBackgroundEraser        background extraction (algorithm 14), with a
//                                 colour key given at creation or detected on
//                                 the frames until one is applied;
//   CVideoBackgroundEraser2       algorithm 19 (absent from the library: every
//                                 frame that passes its 24-fps gate is refused);
//   CVideoBackgroundEraser2_LUM   the media-AI module's background process,
//                                 behind a gate of the creation's rate;
//   CVideoBackgroundSillyEraser   a fixed mask taken from a bitmap once and
//                                 scaled to each frame.
// The first two lay their planes out at the region rounded up to 32 x 16,
// the other two at the region itself. A frame that cannot be processed is
// not delivered and Receive answers 0x80000001.
//
// Threads: Receive on the upstream's thread (one upstream, the guard's); the
// processing state is touched only there. Delivery under the output lock.
#pragma once

#include <cstdint>

#include "compat/window/gdi/gdi.h"
#include "orrery/orrery/source/bgfx/background_element.h"
#include "orrery/orrery/source/bgfx/background_ids.h"
#include "orrery/orrery/source/bgfx/background_key.h"
#include "orrery/orrery/source/bgfx/plane_addressing.h"
#include "orrery/orrery/source/com_ptr.h"
#include "orrery/orrery/source/core/memory_buffer.h"
#include "orrery/orrery/source/core/rate_counter.h"
#include "orrery/orrery/source/elements/lum_process_bgr.h"
#include "orrery/orrery/source/vproc/video_process.h"

namespace Orrery {

// The shared frame procedure: the frame test, the optional rate gate, the
// configuration step, the output buffer and frame, the delivery.
class CBackgroundEraserBase : public CBackgroundVideoElement {
public:
    // 0x80000003 for a frame that is no valid picture in memory; 0 for one
    // the rate gate drops; 0x80000001 when it cannot be processed; else 0.
    ErrorCode Receive(IContainer* frame) override;

protected:
    // `padded`: planes at the region rounded up to 32 x 16.
    CBackgroundEraserBase(const char* pool_tag, bool padded);
    // Frames pass at most `fps` a second (the rate gate), from now on.
    void SetGate(float fps);
    // The output pool (made on first use); null when it cannot be made.
    IMemoryBufferAllocator* OutputPool();

    // The four output planes (row steps S and S / 2) of a w x h region;
    // each luma-sized plane holds `rows` rows (the chroma planes half as
    // many), at least h.
    struct Output {
        uint8_t* y;
        uint8_t* u;
        uint8_t* v;
        uint8_t* a;
        int32_t stride_y;
        int32_t stride_uv;
        uint32_t rows;
    };
    // Before processing; false refuses the frame.
    virtual bool Configure(IContainer* /*frame*/) { return true; }
    // Fills the output from the region; false fails the frame.
    virtual bool Fill(IContainer* frame, const InputPlanes& planes, int32_t rotation, uint32_t w, uint32_t h,
                      const Output& out) = 0;
    // After the frame is built, before it is locked; false fails the frame.
    virtual bool Finish(IContainer* /*result*/) { return true; }
    // Re-maps the result's face block with `remap` into a new 1004-byte
    // buffer; a frame without one (or whose block has no data) passes.
    template <class Remap>
    bool RemapFaceBlock(IContainer* result, Remap&& remap);

private:
    com_ptr<IContainer> Process(IContainer* frame);

    const char* pool_tag_;
    bool padded_;
    bool gated_ = false;
    rate_counter_t gate_;
    com_ptr<IMemoryBufferAllocator> allocator_;
    com_ptr<IMemoryBufferAllocator> face_allocator_;
    bool FaceBuffer(com_ptr<IMemoryBuffer>* out, uint8_t** data);
    static bool FaceBlockOf(IContainer* result, const uint8_t** data, bool* present);
};

template <class Remap>
bool CBackgroundEraserBase::RemapFaceBlock(IContainer* result, Remap&& remap) {
    const uint8_t* source = nullptr;
    bool present = false;
    if (!FaceBlockOf(result, &source, &present)) return false;
    if (!present) return true;
    com_ptr<IMemoryBuffer> block;
    uint8_t* data = nullptr;
    return FaceBuffer(&block, &data) && remap(source, data) &&
           Succeeded(result->SetUnknown(key::face_block, block.get()));
}

class CVideoBackgroundEraser final : public CBackgroundEraserBase, private CVideoProcess {
public:
    CVideoBackgroundEraser();
    ~CVideoBackgroundEraser() override;
    // The key (copied) or null: then a key is detected on the frames.
    bool Init(const BackgroundColorKey* key);

private:
    bool Configure(IContainer* frame) override;
    bool Fill(IContainer* frame, const InputPlanes& planes, int32_t rotation, uint32_t w, uint32_t h,
              const Output& out) override;

    bool has_key_ = false;
    BackgroundColorKey key_;
    bool pending_ = true;
};

class CVideoBackgroundEraser2 final : public CBackgroundEraserBase, private CVideoProcess {
public:
    CVideoBackgroundEraser2();
    ~CVideoBackgroundEraser2() override;
    bool Init() { return true; }

private:
    bool Fill(IContainer* frame, const InputPlanes& planes, int32_t rotation, uint32_t w, uint32_t h,
              const Output& out) override;
    bool Finish(IContainer* result) override;
};

class CVideoBackgroundEraser2_LUM final : public CBackgroundEraserBase, private CLumProcess_BGR {
public:
    CVideoBackgroundEraser2_LUM();
    ~CVideoBackgroundEraser2_LUM() override;
    // The gate's rate, background mode 0, 1 or 2 (others fail) and an
    // optional data block for the media-AI process.
    bool Init(float fps, int32_t mode, const void* data, uint32_t size);

private:
    bool Fill(IContainer* frame, const InputPlanes& planes, int32_t rotation, uint32_t w, uint32_t h,
              const Output& out) override;
    bool Finish(IContainer* result) override;
};

class CVideoBackgroundSillyEraser final : public CBackgroundEraserBase, private CVideoProcess {
public:
    CVideoBackgroundSillyEraser();
    ~CVideoBackgroundSillyEraser() override;
    // False when the bitmap gives no mask.
    bool Init(compat::win::gdi::hbitmap bitmap);

private:
    bool Fill(IContainer* frame, const InputPlanes& planes, int32_t rotation, uint32_t w, uint32_t h,
              const Output& out) override;
    bool Finish(IContainer* result) override;

    com_ptr<IContainer> mask_;
    uint32_t mask_size_[2] = {0, 0};
};

// Creation as the eraser agent does it: the new eraser's IKplUnknown with one
// reference, or an error (0x80000002 no memory, 0x80000001 creation failed).
ErrorCode CreateVideoBackgroundEraser(const BackgroundColorKey* key, IKplUnknown** out);
ErrorCode CreateVideoBackgroundEraser2(IKplUnknown** out);
ErrorCode CreateVideoBackgroundEraser2_LUM(float fps, int32_t mode, const void* data, uint32_t size,
                                           IKplUnknown** out);
ErrorCode CreateVideoBackgroundSillyEraser(compat::win::gdi::hbitmap bitmap, IKplUnknown** out);

}  // namespace Orrery
