// CVideoOnVideoMixer: draws the newest frames of its input ports onto the
// frames of its main input. Each port places its picture into a rectangle
// given as fractions of the main frame's valid rectangle: opaque pictures
// are scaled keeping their proportions (black bars fill the rest), 32-bit
// BGRA pictures are blended with their alpha. The mixer has no thread: it
// composes on the thread that delivers the main frame and passes the result
// on at once; a repeated main frame with nothing changed re-sends the last
// picture, sharing its buffer.
//
// Threads: main Receive on the upstream's thread, holding the mixer lock for
// the composition (never during delivery, which runs under the output lock);
// ports from any thread, taking their own lock (and the mixer lock to change
// the drawing order). Ports hold a link to their mixer, not a reference: a
// mixer destroyed first detaches its ports.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "orrery/orrery/source/com_ptr.h"
#include "orrery/orrery/source/core/memory_block.h"
#include "orrery/orrery/source/core/memory_buffer.h"
#include "orrery/orrery/source/core/orrery_base.h"
#include "orrery/orrery/source/core/pins.h"
#include "orrery/orrery/source/elements/picture_input.h"
#include "orrery/orrery/source/vproc/video_process.h"

namespace Orrery {

inline constexpr IID IID_IVideoOnVideoMixer{
    0x855B03EA, 0x7E26, 0x4643, {0x90, 0x38, 0xF1, 0xE4, 0xE9, 0x4E, 0x12, 0x0A}};
inline constexpr IID IID_IVideoOnVideoMixerInputPort{
    0xDB2DB411, 0xC9D1, 0x45B0, {0x9B, 0xBD, 0x45, 0xE0, 0x4D, 0xA2, 0xDA, 0x5A}};

// Where a port is drawn: fractions in [0, 1] of the main frame's valid rectangle.
struct VideoOnVideoLayout {
    uint8_t visible = 0;
    uint8_t reserved[3] = {0, 0, 0};
    float left = 0;
    float top = 0;
    float right = 0;
    float bottom = 0;
};
static_assert(sizeof(VideoOnVideoLayout) == 20);

class IVideoOnVideoMixerInputPort : public IVideoInput {
public:
    // 0x80000003 unless every fraction lies in [0, 1].
    virtual ErrorCode SetLayout(const VideoOnVideoLayout* layout) = 0;
    virtual ErrorCode GetLayout(VideoOnVideoLayout* out) = 0;
    virtual ErrorCode ClearFrame() = 0;
    // 0 draws the port last (on top), 1 first (bottom); else 0x80000003.
    virtual ErrorCode SetZOrder(int32_t where) = 0;

protected:
    ~IVideoOnVideoMixerInputPort() = default;
};

class IVideoOnVideoMixer : public IKplUnknown {
public:
    virtual ErrorCode CreateInputPort(IVideoOnVideoMixerInputPort** out) = 0;

protected:
    ~IVideoOnVideoMixer() = default;
};

class CVideoOnVideoMixer;

struct VideoOnVideoLink {
    std::mutex lock;
    CVideoOnVideoMixer* mixer = nullptr;
};

class CVideoOnVideoMixerInputPort final : public CKplUnknown,
                                          public IVideoOnVideoMixerInputPort,
                                          public IVideoInputGuard,
                                          private CVideoInputGuard {
public:
    explicit CVideoOnVideoMixerInputPort(std::shared_ptr<VideoOnVideoLink> link);

    ErrorCode QueryInterface(const IID& iid, void** out) override;
    uint32_t AddRef() override { return CKplUnknown::AddRef(); }
    uint32_t Release() override { return CKplUnknown::Release(); }

    // 0x80000003 for an invalid frame; any pixel format.
    ErrorCode Receive(IContainer* frame) override;
    ErrorCode SetLayout(const VideoOnVideoLayout* layout) override;
    ErrorCode GetLayout(VideoOnVideoLayout* out) override;
    ErrorCode ClearFrame() override;
    ErrorCode SetZOrder(int32_t where) override;

    ErrorCode OnConnect() override { return CVideoInputGuard::OnConnect(); }
    ErrorCode OnDisconnect() override { return CVideoInputGuard::OnDisconnect(); }

    void Snapshot(com_ptr<IContainer>* frame, VideoOnVideoLayout* layout);

private:
    ~CVideoOnVideoMixerInputPort() override;
    void MarkDirty();

    std::shared_ptr<VideoOnVideoLink> link_;
    CCriticalSection lock_;
    IContainer* frame_ = nullptr;  // one reference
    VideoOnVideoLayout layout_;
};

class CVideoOnVideoMixer final : public CKplUnknown,
                                 public IVideoOnVideoMixer,
                                 public IVideoInput,
                                 public IVideoInputGuard,
                                 public IVideoOutput,
                                 private CVideoInputGuard,
                                 private CVideoOutput,
                                 public CVideoProcess {
public:
    // A new mixer's IKplUnknown with one reference; 0x80000001 without a
    // frame allocator aligned to a multiple of 16.
    static ErrorCode Create(IKplUnknown** out);

    ErrorCode QueryInterface(const IID& iid, void** out) override;
    uint32_t AddRef() override { return CKplUnknown::AddRef(); }
    uint32_t Release() override { return CKplUnknown::Release(); }

    ErrorCode CreateInputPort(IVideoOnVideoMixerInputPort** out) override;
    // The main input: composes and delivers; 0 (a frame that cannot be
    // composed is dropped); 0x80000003 for a null frame.
    ErrorCode Receive(IContainer* frame) override;

    ErrorCode OnConnect() override { return CVideoInputGuard::OnConnect(); }
    ErrorCode OnDisconnect() override { return CVideoInputGuard::OnDisconnect(); }
    ErrorCode Connect(IVideoInput* input) override { return CVideoOutput::Connect(input); }
    ErrorCode Disconnect() override { return CVideoOutput::Disconnect(); }
    ErrorCode GetConnectedInput(IVideoInput** out) override { return CVideoOutput::GetConnectedInput(out); }

    // Called by the ports with their link locked.
    void MarkDirty() { dirty_.store(true); }
    void MovePort(CVideoOnVideoMixerInputPort* port, int32_t where);
    void RemovePort(CVideoOnVideoMixerInputPort* port);

private:
    CVideoOnVideoMixer();
    ~CVideoOnVideoMixer() override;
    bool Init();

    // Under the mixer lock.
    bool Compose(IContainer* frame, IContainer** out);
    // A frame's valid picture as planar 4:2:0, upright, in a buffer of its
    // own or the frame's; `view` describes it in I420 plane order.
    bool PlanarOf(IContainer* frame, com_ptr<IMemoryBuffer>* buffer, int32_t* format, int32_t* range,
                  I420View* view);
    bool DrawBgra(IContainer* frame, const OrreryRect& target, const I420View& canvas, uint8_t* cu, uint8_t* cv,
                  int32_t canvas_range);
    bool DrawPlanar(IContainer* frame, const OrreryRect& target, const I420View& canvas, uint8_t* cu, uint8_t* cv);
    void Deliver(IContainer* frame);

    std::shared_ptr<VideoOnVideoLink> link_;
    com_ptr<IMemoryBufferAllocator> allocator_;
    CCriticalSection lock_;           // the port list and the compositions
    CHeapMem turned_{16};             // rotated BGRA pictures; padded planar copies
    CHeapMem stacked_{16};            // four-plane pictures
    std::vector<CVideoOnVideoMixerInputPort*> ports_;  // drawing order, no references
    std::atomic<bool> dirty_{true};
    IContainer* cached_ = nullptr;    // the last composed output, one reference (under lock_)
};

}  // namespace Orrery
