/*
 * Holds one eraser, chosen by a setting record, in an inner chain and passes camera frames through
 * it. Creation and later changes share one path: Init calls Reset, which builds the eraser with
 * MakeStage and then puts it in the chain. Receive pushes into whatever stage the chain holds at
 * that moment.
 */
#include "orrery/orrery/source/bgfx/bg_eraser_agent.h"

#include "orrery/orrery/source/bgfx/background_slots.h"
#include "orrery/orrery/source/bgfx/bg_erasers.h"

namespace Orrery {

namespace {

// Reads only the union member that belongs to the kind, as the others share its storage; a kind
// outside the four fails.
ErrorCode MakeStage(const VideoBackgroundEraserSetting& setting, IKplUnknown** out) {
    switch (setting.kind) {
        case VideoBackgroundEraserSetting::kColorKey:
            return CreateVideoBackgroundEraser(setting.key, out);
        case VideoBackgroundEraserSetting::kMediaAi:
            return CreateVideoBackgroundEraser2_LUM(CVideoBackgroundEraserAgent::kMediaAiRate,
                                                    setting.background_mode, nullptr, 0, out);
        case VideoBackgroundEraserSetting::kFixedMask:
            return CreateVideoBackgroundSillyEraser(setting.bitmap, out);
        case VideoBackgroundEraserSetting::kPortrait: return CreateVideoVirtualPortrait_LUM(&setting.portrait, out);
        default:
            return err::failed;
    }
}

}  // namespace

CVideoBackgroundEraserAgent::~CVideoBackgroundEraserAgent() { chain_.ClearStages(); }

bool CVideoBackgroundEraserAgent::Init(const VideoBackgroundEraserSetting* setting) {
    return Reset(setting) == err::ok;
}

ErrorCode CVideoBackgroundEraserAgent::QueryInterface(const IID& iid, void** out) {
    if (out == nullptr) return err::null_out;
    if (iid == IID_IVideoBackgroundEraser) return AnswerOwn(static_cast<IVideoBackgroundEraser*>(this), out);
    return AnswerVideoPins(iid, out);
}

ErrorCode CVideoBackgroundEraserAgent::Reset(const VideoBackgroundEraserSetting* setting) {
    if (setting == nullptr) return err::failed;
    com_ptr<IKplUnknown> stage;
    // Built before the chain is touched, so a setting that yields no stage leaves the current
    // eraser working.
    if (MakeStage(*setting, stage.put()) != err::ok || !stage) return err::failed;
    chain_.ClearStages();
    // A chain of one: the same element is both the entry and the exit.
    return chain_.SetStages(stage.get(), stage.get()) ? err::ok : err::failed;
}

ErrorCode CVideoBackgroundEraserAgent::Receive(IContainer* frame) {
    chain_.Push(frame);
    return err::ok;
}

ErrorCode CreateVideoBackgroundEraserAgent(const VideoBackgroundEraserSetting* setting, IKplUnknown** out) {
    return CreateBackgroundElement<CVideoBackgroundEraserAgent>(IID_IVideoBackgroundEraser,
                                                                reinterpret_cast<void**>(out), setting);
}

// The caller chooses the interface here, while the function above always asks for
// IVideoBackgroundEraser.
ErrorCode MakeVideoBackgroundEraserAgent(const CreateArgs& args, const IID& iid, void** out) {
    return CreateBackgroundElement<CVideoBackgroundEraserAgent>(
        iid, out, static_cast<const VideoBackgroundEraserSetting*>(args.pointers[0]));
}

}  // namespace Orrery
