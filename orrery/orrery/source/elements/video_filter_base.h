// The video filter's design, shared by the filter over the video-processing
// library (CVideoFilter) and the one over the media-AI module
// (CVideoFilter_LUM): a colour filter and up to three effects applied to every
// picture. Configuration calls become command objects, queued under the
// command lock and run in order on the delivering thread at the start of the
// next frame; the filter state is touched only there. The pixel work is the
// derived class's (its processing base).
//
// Threads: configuration calls from any thread; frames from one upstream
// thread at a time, which owns the filter state. The command lock guards only
// the queue and is never held while commands run or a frame is delivered.
#pragma once

#include <cstdint>

#include "orrery/orrery/source/com_ptr.h"
#include "orrery/orrery/source/core/command_list.h"
#include "orrery/orrery/source/core/container.h"
#include "orrery/orrery/source/core/memory_buffer.h"
#include "orrery/orrery/source/core/orrery_base.h"
#include "orrery/orrery/source/core/pins.h"

namespace Orrery {

inline constexpr IID IID_IVideoFilter{0x0FB944A0, 0xDA56, 0x45F8, {0x8A, 0xC4, 0xD9, 0x73, 0x7C, 0x02, 0x52, 0x7E}};

// Four bytes: red, green, blue, alpha (the filter uses the first three).
struct OrreryColor {
    uint8_t r = 0, g = 0, b = 0, a = 0;
};
static_assert(sizeof(OrreryColor) == 4);

// 0, 1, 2: the built-in colour filters; 3: the customized filter (pictures).
using VideoFilterType = int32_t;
inline constexpr VideoFilterType kVideoFilterCustomized = 3;
// 0, 1, 2: one effect slot each.
using VideoEffectType = int32_t;

// Types 0 to 2: `size` bytes of filter data; type 3: `size` GDI bitmap handles.
struct VideoFilterDesc {
    VideoFilterType type = 0;
    int32_t param = 0;
    const void* data = nullptr;
    uint32_t size = 0;
};

class IVideoFilter : public IKplUnknown {
public:
    // 0x80000003 null or a type outside 0 to 3; 0x80000001 without data, or a
    // picture that cannot be made; else the command is queued and 0 returned.
    virtual ErrorCode SetFilter(const VideoFilterDesc* desc) = 0;
    virtual ErrorCode DelFilter() = 0;
    // 0x80000003 for a type outside 0 to 2, null data or size 0.
    virtual ErrorCode AddEffect(VideoEffectType type, int32_t param, const uint8_t* data, uint32_t size,
                                uint8_t level, const OrreryColor& colour) = 0;
    virtual ErrorCode SetEffect(VideoEffectType type, uint8_t level, const OrreryColor& colour) = 0;
    virtual ErrorCode DelEffect(VideoEffectType type) = 0;

protected:
    ~IVideoFilter() = default;
};

class CVideoFilterBase : public CKplUnknown,
                         public IVideoFilter,
                         public IVideoInput,
                         public IVideoInputGuard,
                         public IVideoOutput,
                         private CVideoInputGuard,
                         private CVideoOutput {
public:
    ErrorCode QueryInterface(const IID& iid, void** out) override;
    uint32_t AddRef() override { return CKplUnknown::AddRef(); }
    uint32_t Release() override { return CKplUnknown::Release(); }

    ErrorCode SetFilter(const VideoFilterDesc* desc) override;
    ErrorCode DelFilter() override;
    ErrorCode AddEffect(VideoEffectType type, int32_t param, const uint8_t* data, uint32_t size, uint8_t level,
                        const OrreryColor& colour) override;
    ErrorCode SetEffect(VideoEffectType type, uint8_t level, const OrreryColor& colour) override;
    ErrorCode DelEffect(VideoEffectType type) override;
    // 0x80000003 for an invalid frame (queued commands stay queued); else
    // the filtered frame, or the incoming one when nothing is active or the
    // filtering fails, is delivered and 0 returned.
    ErrorCode Receive(IContainer* frame) override;

    ErrorCode OnConnect() override { return CVideoInputGuard::OnConnect(); }
    ErrorCode OnDisconnect() override { return CVideoInputGuard::OnDisconnect(); }
    ErrorCode Connect(IVideoInput* input) override { return CVideoOutput::Connect(input); }
    ErrorCode Disconnect() override { return CVideoOutput::Disconnect(); }
    ErrorCode GetConnectedInput(IVideoInput** out) override { return CVideoOutput::GetConnectedInput(out); }

    // State as the delivering thread sees it (for tests, between frames).
    struct Effect {
        bool active = false;
        int32_t param = 0;
        uint8_t level = 0;
        OrreryColor colour;
    };
    bool FilterActive() const { return filter_active_; }
    VideoFilterType FilterType() const { return filter_type_; }
    int32_t FilterParam() const { return filter_param_; }
    Effect EffectSlot(VideoEffectType type) const { return effects_[type]; }
    size_t PendingCommands();
    // The tag of the pool output frames come from.
    const char* AllocatorTag() const { return tag_; }

    class CBaseCmd : public ICmd {
    public:
        explicit CBaseCmd(CVideoFilterBase* owner) : owner_(owner) {}

    protected:
        CVideoFilterBase* owner_;
    };
    class CCmd_SetFilter;
    class CCmd_SetCustomizedFilter;
    class CCmd_DelFilter;
    class CCmd_AddEffect;
    class CCmd_SetEffect;
    class CCmd_DelEffect;

protected:
    explicit CVideoFilterBase(const char* allocator_tag);
    ~CVideoFilterBase() override;
    // Destruction of the derived class: queued commands go unrun, the state
    // is cleared, the pool released.
    void ReleaseFilter();

    // ---- the processing base's operations, true on success.
    virtual bool OpEnableFilter(VideoFilterType type, int32_t param, const uint8_t* data, uint32_t size) = 0;
    virtual bool OpDisableFilter(VideoFilterType type, int32_t param) = 0;
    // Formats 7 (RGB24), 9 (RGBA32), 10 (BGRA32).
    virtual bool OpSetPicture(int32_t format, int32_t param, const uint8_t* pixels, int32_t stride, int32_t width,
                              int32_t height) = 0;
    virtual bool OpSetCustomizedFlag(int32_t param, uint8_t flag) = 0;
    // Null data and 0 switch the effect off.
    virtual bool OpEffectData(VideoEffectType type, int32_t param, const uint8_t* data, uint32_t size) = 0;
    virtual bool OpEffectColor(VideoEffectType type, int32_t param, uint8_t level, const uint8_t colour[3]) = 0;
    // A source of frame format 1 to 12 at its region (planes p0 to p2 with
    // strides s0 and s1) into I420 of width × height.
    virtual bool OpApply(const uint8_t* faces, int32_t degrees, int32_t format, const uint8_t* p0, const uint8_t* p1,
                         const uint8_t* p2, int32_t s0, int32_t s1, uint32_t width, uint32_t height, uint8_t* dst_y,
                         uint8_t* dst_u, uint8_t* dst_v, int32_t dst_stride_y, int32_t dst_stride_uv) = 0;
    // I420 plus the alpha plane (at the Y strides).
    virtual bool OpApplyAlpha(const uint8_t* faces, int32_t degrees, const uint8_t* y, const uint8_t* u,
                              const uint8_t* v, const uint8_t* alpha, int32_t stride_y, int32_t stride_uv,
                              uint32_t width, uint32_t height, uint8_t* dst_y, uint8_t* dst_u, uint8_t* dst_v,
                              uint8_t* dst_alpha, int32_t dst_stride_y, int32_t dst_stride_uv) = 0;

    // The creators of the two commands that carry data or pictures: a copy
    // of the filter data, or the pictures made from the bitmaps on the
    // caller's thread (0x80000001 when one cannot be made; nothing queued).
    bool SetFilter(VideoFilterType type, int32_t param, const uint8_t* data, uint32_t size);
    ErrorCode SetCustomizedFilter(int32_t param, const void* bitmaps, uint32_t count);

private:
    void Queue(ICmd* command);

    bool RunFilterRemoval();
    bool RunFilterSet(VideoFilterType type, int32_t param, const uint8_t* data, uint32_t size);
    bool RunCustomizedSet(int32_t param, IContainer* const* pictures, size_t count);
    bool RunEffectRemoval(VideoEffectType type);
    bool RunEffectAdd(VideoEffectType type, int32_t param, const uint8_t* data, uint32_t size, uint8_t level,
                     const OrreryColor& colour);
    bool RunEffectChange(VideoEffectType type, uint8_t level, const OrreryColor& colour);

    bool AnythingActive() const;
    // The filtered frame, or null when the procedure makes none.
    com_ptr<IContainer> Filter(IContainer* frame);
    bool Allocate(uint32_t bytes, com_ptr<IMemoryBuffer>& out, uint8_t** data);
    void Deliver(IContainer* frame);

    const char* tag_;
    CCriticalSection command_lock_;
    CmdList pending_;
    com_ptr<IMemoryBufferAllocator> allocator_;  // delivering thread
    // Filter state and effect slots: delivering thread only.
    bool filter_active_ = false;
    VideoFilterType filter_type_ = 0;
    int32_t filter_param_ = 0;
    Effect effects_[3];
};

}  // namespace Orrery
