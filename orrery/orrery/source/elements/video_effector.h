// CVideoEffector: draws a set of overlay pictures with their own alpha (the
// effects) onto every frame, each into a rectangle given as fractions of the
// frame's valid rectangle, in ascending id order. It applies the frame's
// rotation first (the output carries rotation 0) and turns 24-bit BGR
// pictures into I420. With no effects frames pass unchanged.
//
// Threads: one processing lock serialises Receive (whole call, delivery
// included: processing lock, then the output lock) and the effect calls,
// which may come from any thread. The effect pictures are the caller's and
// must stay unchanged while they are in the table.
#pragma once

#include <cstdint>
#include <map>

#include "orrery/orrery/source/com_ptr.h"
#include "orrery/orrery/source/core/memory_block.h"
#include "orrery/orrery/source/core/memory_buffer.h"
#include "orrery/orrery/source/core/orrery_base.h"
#include "orrery/orrery/source/core/pins.h"
#include "orrery/orrery/source/vproc/video_process.h"

namespace Orrery {

inline constexpr IID IID_IVideoEffector{0x35E3BAF9, 0xE7E4, 0x4CB0, {0xAC, 0xF0, 0xB5, 0x19, 0xF0, 0x26, 0xD6, 0x64}};

// An effect: a picture laid out as alpha plane, luma plane (width x height
// each), then U and V (width / 2 x height / 2), and its target rectangle as
// fractions of the frame's valid rectangle.
struct VideoEffectDesc {
    const uint8_t* data = nullptr;
    int32_t width = 0;
    int32_t height = 0;
    float left = 0, top = 0, right = 0, bottom = 0;
};
static_assert(sizeof(VideoEffectDesc) == 32);

class IVideoEffector : public IKplUnknown {
public:
    // 0x80000003 for a null descriptor or picture, or a zero or odd size;
    // else stores (or replaces) the effect under `id` and returns 0.
    virtual ErrorCode SetEffect(uint32_t id, const VideoEffectDesc* desc) = 0;
    // 0, whether or not `id` was there.
    virtual ErrorCode DelEffect(uint32_t id) = 0;
    // 0 and the descriptor; 1 when `id` is not there; 0x80000003 for a null out.
    virtual ErrorCode GetEffect(uint32_t id, VideoEffectDesc* out) = 0;

protected:
    ~IVideoEffector() = default;
};

class CVideoEffector final : public CKplUnknown,
                             public IVideoEffector,
                             public IVideoInput,
                             public IVideoInputGuard,
                             public IVideoOutput,
                             private CVideoInputGuard,
                             private CVideoOutput,
                             public CVideoProcess {
public:
    // A new effector's IKplUnknown with one reference; 0x80000001 without a
    // frame allocator aligned to a multiple of 16.
    static ErrorCode Create(IKplUnknown** out);

    ErrorCode QueryInterface(const IID& iid, void** out) override;
    uint32_t AddRef() override { return CKplUnknown::AddRef(); }
    uint32_t Release() override { return CKplUnknown::Release(); }

    ErrorCode SetEffect(uint32_t id, const VideoEffectDesc* desc) override;
    ErrorCode DelEffect(uint32_t id) override;
    ErrorCode GetEffect(uint32_t id, VideoEffectDesc* out) override;
    // 0; 0x80000003 for an invalid frame or a format other than I420, YV12
    // and 24-bit BGR; 0x80000001 when processing fails (nothing delivered).
    ErrorCode Receive(IContainer* frame) override;

    ErrorCode OnConnect() override { return CVideoInputGuard::OnConnect(); }
    ErrorCode OnDisconnect() override { return CVideoInputGuard::OnDisconnect(); }
    ErrorCode Connect(IVideoInput* input) override { return CVideoOutput::Connect(input); }
    ErrorCode Disconnect() override { return CVideoOutput::Disconnect(); }
    ErrorCode GetConnectedInput(IVideoInput** out) override { return CVideoOutput::GetConnectedInput(out); }

    // The region an effect covers inside a valid rectangle of rw x rh:
    // fractions clamped to [0, 1], each edge rounded and made even. False
    // when it is empty.
    static bool EffectRegion(const VideoEffectDesc& effect, int32_t rw, int32_t rh, int32_t region[4]);

private:
    CVideoEffector();
    ~CVideoEffector() override;
    bool Init();

    void OnConnected() override;
    void OnDisconnected() override;

    void DropHeld();
    ErrorCode Process(IContainer* frame, IContainer** out);
    void Deliver(IContainer* frame);

    CCriticalSection lock_;
    com_ptr<IMemoryBufferAllocator> allocator_;
    CHeapMem scratch_{16};
    std::map<uint32_t, VideoEffectDesc> effects_;
    IContainer* held_ = nullptr;  // one reference
};

}  // namespace Orrery
