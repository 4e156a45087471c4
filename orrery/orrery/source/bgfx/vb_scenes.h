// The virtual-background family's eraser agent and scenes. The agent hosts
// one person eraser, chosen by a setting record, in an inner chain; a scene
// puts a background stage behind an agent:
//   classic   mode 0 a fixed mixer, mode 1 a blur (I420 out);
//   erase     mode 0 the agent alone (the cut-out), mode 1 the alpha-keeping
//             fixed mixer, mode 2 the alpha-keeping blur (format 13 out);
//   displace  a background mixer whose target rectangle places the person.
// The virtual-background gamer builds them; nothing else does.
//
// Threads: SetMode and the classic/erase SetBackground serialise on the
// scene lock; ResetEraser, the displace setters and the frame path take no
// scene lock (the chain's and the pins' locks protect the connections, the
// stages their own settings).
#pragma once

#include <cstdint>

#include "compat/window/gdi/gdi.h"
#include "orrery/orrery/source/bgfx/background_element.h"
#include "orrery/orrery/source/bgfx/background_ids.h"
#include "orrery/orrery/source/bgfx/background_key.h"
#include "orrery/orrery/source/bgfx/bg_mixer.h"
#include "orrery/orrery/source/bgfx/inner_pins.h"
#include "orrery/orrery/source/bgfx/virtual_portrait.h"
#include "orrery/orrery/source/com_ptr.h"

namespace Orrery {

// Which eraser the agent builds: the kind, then the kind's fields in one
// pointer-aligned place.
struct VirtualBackgroundEraserSetting {
    enum Kind : int32_t { kColorKey = 0, kMediaAi = 1, kImageMask = 2, kPortrait = 3 };
    int32_t kind = kColorKey;
    union {
        struct {
            const BackgroundColorKey* key;  // may be null (detected on the frames)
            uint8_t opencl;                 // read only by the gamer's extractor
        } color_key;
        struct {
            int32_t mode;  // 0, 1 or 2
            const void* data;
            int32_t length;
            float fps;  // the eraser's rate gate
        } media_ai;
        compat::win::gdi::hbitmap mask;  // kind 2
        struct {
            const char* path;
            int32_t value;
        } portrait;
    };
    VirtualBackgroundEraserSetting() : color_key{nullptr, 0} {}
};

class IVirtualBackgroundEraser : public IKplUnknown {
public:
    // A new eraser of the setting replaces the current one: 0, or 0x80000001
    // (an unknown kind or an eraser that cannot be made: the current stays).
    virtual ErrorCode Reset(const VirtualBackgroundEraserSetting* setting) = 0;

protected:
    ~IVirtualBackgroundEraser() = default;
};

class IVirtualBackgroundSceneClassic : public IKplUnknown {
public:
    virtual ErrorCode ResetEraser(const VirtualBackgroundEraserSetting* setting) = 0;
    virtual ErrorCode SetMode(int32_t mode) = 0;
    virtual ErrorCode SetBackground(IContainer* frame) = 0;

protected:
    ~IVirtualBackgroundSceneClassic() = default;
};

class IVirtualBackgroundSceneErase : public IKplUnknown {
public:
    virtual ErrorCode ResetEraser(const VirtualBackgroundEraserSetting* setting) = 0;
    virtual ErrorCode SetMode(int32_t mode) = 0;
    virtual ErrorCode SetBackground(IContainer* frame) = 0;

protected:
    ~IVirtualBackgroundSceneErase() = default;
};

class IVirtualBackgroundSceneDisplace : public IKplUnknown {
public:
    virtual ErrorCode ResetEraser(const VirtualBackgroundEraserSetting* setting) = 0;
    virtual ErrorCode SetBackground(IContainer* frame) = 0;
    virtual ErrorCode SetTargetRectRelative(float left, float top, float right, float bottom) = 0;

protected:
    ~IVirtualBackgroundSceneDisplace() = default;
};

// The agent's IVirtualBackgroundEraser with one reference; 0x80000003 for a
// null out, 0x80000002 without memory, 0x80000001 when the setting builds
// no eraser.
ErrorCode CreateVirtualBackgroundEraserAgent(const VirtualBackgroundEraserSetting* setting,
                                             IVirtualBackgroundEraser** out);
// The scenes' own interfaces with one reference; 0x80000003 for a null out,
// 0x80000002 without memory, 0x80000001 when the agent or the mode's stage
// cannot be made.
ErrorCode CreateVirtualBackgroundSceneClassic(const VirtualBackgroundEraserSetting* setting, int32_t mode,
                                              IVirtualBackgroundSceneClassic** out);
ErrorCode CreateVirtualBackgroundSceneErase(const VirtualBackgroundEraserSetting* setting, int32_t mode,
                                            IVirtualBackgroundSceneErase** out);
ErrorCode CreateVirtualBackgroundSceneDisplace(const VirtualBackgroundEraserSetting* setting,
                                               IVirtualBackgroundSceneDisplace** out);

class CVirtualBackgroundEraserAgent final : public CBackgroundVideoElement, public IVirtualBackgroundEraser {
public:
    CVirtualBackgroundEraserAgent() = default;
    ~CVirtualBackgroundEraserAgent() override;
    bool Init(const VirtualBackgroundEraserSetting* setting);

    ErrorCode QueryInterface(const IID& iid, void** out) override;
    uint32_t AddRef() override { return CKplUnknown::AddRef(); }
    uint32_t Release() override { return CKplUnknown::Release(); }
    ErrorCode Reset(const VirtualBackgroundEraserSetting* setting) override;
    // Into the eraser; 0.
    ErrorCode Receive(IContainer* frame) override;

private:
    CVideoInnerChain chain_{&Output()};
};

// What the three scenes share: the agent, the chain, the stages.
class CVirtualBackgroundSceneBase : public CBackgroundVideoElement {
public:
    // Into the chain; 0.
    ErrorCode Receive(IContainer* frame) override;

protected:
    CVirtualBackgroundSceneBase();
    ~CVirtualBackgroundSceneBase() override;
    bool MakeAgent(const VirtualBackgroundEraserSetting* setting);
    ErrorCode ResetAgent(const VirtualBackgroundEraserSetting* setting);
    // The fixed mixer's SetBackground under the scene lock; 0x80000001
    // without a fixed mixer.
    ErrorCode SetMixerBackground(IContainer* frame);

    enum class StageKind { none, fixed, fixed_keeping, blur, blur_keeping };
    // Under the scene lock: the stage of `kind` behind the agent (none: the
    // agent alone); an equal stage in place stays. False, leaving no stage
    // and an empty chain, when it cannot be built.
    bool UseStage(StageKind kind);

    com_ptr<IKplUnknown> agent_;
    com_ptr<IVirtualBackgroundEraser> eraser_;
    CVideoInnerChain chain_{&Output()};
    CCriticalSection scene_lock_;
    StageKind stage_kind_ = StageKind::none;  // under the scene lock
    com_ptr<IKplUnknown> stage_;              // under the scene lock
};

class CVirtualBackgroundSceneClassic final : public CVirtualBackgroundSceneBase,
                                             public IVirtualBackgroundSceneClassic {
public:
    bool Init(const VirtualBackgroundEraserSetting* setting, int32_t mode);
    ErrorCode QueryInterface(const IID& iid, void** out) override;
    uint32_t AddRef() override { return CKplUnknown::AddRef(); }
    uint32_t Release() override { return CKplUnknown::Release(); }
    ErrorCode ResetEraser(const VirtualBackgroundEraserSetting* setting) override { return ResetAgent(setting); }
    // Mode 0 a fixed mixer, 1 a blur; 0, or 0x80000001 for another mode or a
    // stage that cannot be made.
    ErrorCode SetMode(int32_t mode) override;
    ErrorCode SetBackground(IContainer* frame) override { return SetMixerBackground(frame); }
};

class CVirtualBackgroundSceneErase final : public CVirtualBackgroundSceneBase, public IVirtualBackgroundSceneErase {
public:
    bool Init(const VirtualBackgroundEraserSetting* setting, int32_t mode);
    ErrorCode QueryInterface(const IID& iid, void** out) override;
    uint32_t AddRef() override { return CKplUnknown::AddRef(); }
    uint32_t Release() override { return CKplUnknown::Release(); }
    ErrorCode ResetEraser(const VirtualBackgroundEraserSetting* setting) override { return ResetAgent(setting); }
    // Mode 0 the cut-out, 1 the alpha-keeping fixed mixer, 2 the
    // alpha-keeping blur.
    ErrorCode SetMode(int32_t mode) override;
    ErrorCode SetBackground(IContainer* frame) override { return SetMixerBackground(frame); }
};

class CVirtualBackgroundSceneDisplace final : public CVirtualBackgroundSceneBase,
                                              public IVirtualBackgroundSceneDisplace {
public:
    bool Init(const VirtualBackgroundEraserSetting* setting);
    ErrorCode QueryInterface(const IID& iid, void** out) override;
    uint32_t AddRef() override { return CKplUnknown::AddRef(); }
    uint32_t Release() override { return CKplUnknown::Release(); }
    ErrorCode ResetEraser(const VirtualBackgroundEraserSetting* setting) override { return ResetAgent(setting); }
    ErrorCode SetBackground(IContainer* frame) override;
    ErrorCode SetTargetRectRelative(float left, float top, float right, float bottom) override;
    // 0x80000003 for a frame that is not a valid picture in memory, or the
    // mixer's refusal of its size; the copy, unturned, goes into the chain.
    ErrorCode Receive(IContainer* frame) override;

private:
    com_ptr<IVideoBackgroundMixer> mixer_;
};

}  // namespace Orrery
