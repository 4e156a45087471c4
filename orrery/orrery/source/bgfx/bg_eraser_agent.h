// The background eraser agent: the one element through which a caller gets
// camera frames with the background erased (format 13). It holds exactly one
// eraser stage, chosen by a setting record, in an inner chain, and swaps the
// stage at run time without the graph being rewired (factory slot 57; also a
// stage of the displacer agent and the video gamer).
//
// Threads: Receive on the upstream's thread holds the chain lock while the
// frame runs through the stage and out; Reset takes the same lock to swap
// stages, so a swap waits for a frame in flight. The new stage is built
// before the lock is taken.
#pragma once

#include <cstdint>

#include "compat/window/gdi/gdi.h"
#include "orrery/orrery/source/bgfx/background_element.h"
#include "orrery/orrery/source/bgfx/background_ids.h"
#include "orrery/orrery/source/bgfx/background_key.h"
#include "orrery/orrery/source/bgfx/inner_pins.h"
#include "orrery/orrery/source/bgfx/virtual_portrait.h"
#include "orrery/orrery/source/com_ptr.h"

namespace Orrery {

// Which eraser the agent builds, with its argument. The caller keeps the
// record; the agent copies the key (kind 0), reads the bitmap during the call
// (kind 2) and hands the portrait setting held in the record to the
// portrait's creation, which copies the path (kind 3).
struct VideoBackgroundEraserSetting {
    enum Kind : int32_t { kColorKey = 0, kMediaAi = 1, kFixedMask = 2, kPortrait = 3 };
    int32_t kind = kColorKey;
    union {
        const BackgroundColorKey* key;        // kind 0, may be null (detected on the frames)
        int32_t background_mode;              // kind 1: 0, 1 or 2
        compat::win::gdi::hbitmap bitmap;     // kind 2: the mask picture
        PortraitSetting portrait;             // kind 3: the media-AI portrait's path and value
    };
    VideoBackgroundEraserSetting() : key(nullptr) {}
};

class IVideoBackgroundEraser : public IKplUnknown {
public:
    // Replaces the stage: 0, or 0x80000001 on any failure (an unknown kind, a
    // stage that cannot be made: the current one stays).
    virtual ErrorCode Reset(const VideoBackgroundEraserSetting* setting) = 0;

protected:
    ~IVideoBackgroundEraser() = default;
};

class CVideoBackgroundEraserAgent final : public CBackgroundVideoElement, public IVideoBackgroundEraser {
public:
    // The rate of the media-AI eraser the agent builds (kind 1).
    static constexpr float kMediaAiRate = 30.0f;

    CVideoBackgroundEraserAgent() = default;
    ~CVideoBackgroundEraserAgent() override;
    // The first Reset; false when it fails.
    bool Init(const VideoBackgroundEraserSetting* setting);

    ErrorCode QueryInterface(const IID& iid, void** out) override;
    uint32_t AddRef() override { return CKplUnknown::AddRef(); }
    uint32_t Release() override { return CKplUnknown::Release(); }
    ErrorCode Reset(const VideoBackgroundEraserSetting* setting) override;

    // Into the stage; 0 whatever the stage did (no stage: dropped).
    ErrorCode Receive(IContainer* frame) override;

private:
    CVideoInnerChain chain_{&Output()};
};

// A new agent with its first stage: its IVideoBackgroundEraser with one
// reference; 0x80000001 when the setting builds no stage.
ErrorCode CreateVideoBackgroundEraserAgent(const VideoBackgroundEraserSetting* setting, IKplUnknown** out);

}  // namespace Orrery
