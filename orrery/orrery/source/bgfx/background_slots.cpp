/*
 * Joins the factory to the background elements from both ends. RegisterBackgroundElements stores a
 * creator for each FactorySlot value, and the GContent methods pack their typed parameters into
 * the untyped CreateArgs and pass it to CreateElement with the same slot value and the wanted
 * interface id. These methods check and allocate nothing themselves and return CreateElement's
 * answer unchanged. Where a value sits in CreateArgs is an agreement with the creator that the
 * compiler cannot check.
 */
#include "orrery/orrery/source/bgfx/background_slots.h"

#include <mutex>
#include "orrery/orrery/source/bgfx/as_background_handler.h"
#include "orrery/orrery/source/bgfx/background_extractor.h"
#include "orrery/orrery/source/bgfx/background_ids.h"
#include "orrery/orrery/source/bgfx/background_key.h"
#include "orrery/orrery/source/bgfx/background_replacer.h"
#include "orrery/orrery/source/bgfx/bg_displacer_agent.h"
#include "orrery/orrery/source/bgfx/bg_eraser_agent.h"
#include "orrery/orrery/source/bgfx/bg_gamer.h"
#include "orrery/orrery/source/bgfx/vb_extract_calculator.h"
#include "orrery/orrery/source/bgfx/vb_gamer.h"

namespace Orrery {

// The flag lets the table be filled once however many callers arrive: concurrent callers wait
// until the first has finished, and later ones return at once. If the lambda threw, the flag would
// stay unset and the next call would run it again.
void RegisterBackgroundElements() {
    static std::once_flag once;
    std::call_once(once, [] {
        // The creators share one signature, so pairing a slot with the wrong one still compiles,
        // but its arguments would then be read from the wrong positions.
        RegisterElementCreator(FactorySlot::VideoBackgroundExtractHelper, &MakeVideoBackgroundExtractHelper);
        RegisterElementCreator(FactorySlot::VideoBackgroundExtractor, &MakeVideoBackgroundExtractor);
        RegisterElementCreator(FactorySlot::VideoBackgroundReplacer, &MakeVideoBackgroundReplacer);
        RegisterElementCreator(FactorySlot::VideoBackgroundReplacerLum, &MakeVideoBackgroundReplacerLum);
        RegisterElementCreator(FactorySlot::VirtualASBackgroundHandler, &MakeVirtualASBackgroundHandler);
        RegisterElementCreator(FactorySlot::VirtualASBackgroundMixer, &MakeVirtualASBackgroundMixer);
        RegisterElementCreator(FactorySlot::VirtualASBackgroundWinder, &MakeVirtualASBackgroundWinder);
        RegisterElementCreator(FactorySlot::VideoBackgroundEraserAgent, &MakeVideoBackgroundEraserAgent);
        RegisterElementCreator(FactorySlot::VideoBackgroundDisplacerAgent, &MakeVideoBackgroundDisplacerAgent);
        RegisterElementCreator(FactorySlot::VideoBackgroundGamer, &MakeVideoBackgroundGamer);
        RegisterElementCreator(FactorySlot::VirtualBackgroundExtractCalculator,
                               &MakeVirtualBackgroundExtractCalculator);
        RegisterElementCreator(FactorySlot::VirtualBackgroundGamer, &MakeVirtualBackgroundGamer);
    });
}


// ---- the factory's create operations of these elements ----

ErrorCode GContent::CreateVideoBackgroundExtractHelper(IVideoBackgroundExtractHelper** out) {
    // The cast drops the type of `out`, so the interface id must name exactly the interface `out`
    // points to; otherwise the caller would use a pointer with the wrong vtable. This holds for
    // the other create methods too.
    return CreateElement(FactorySlot::VideoBackgroundExtractHelper, CreateArgs{}, IID_IVideoBackgroundExtractHelper,
                         reinterpret_cast<void**>(out));
}

ErrorCode GContent::CreateVideoBackgroundExtractor(IBackgroundExtractorNotify* notify,
                                                   IVideoBackgroundExtractor** out) {
    CreateArgs args;
    // The pointer loses its type here, so the creator must cast it back to
    // IBackgroundExtractorNotify*. No reference is taken at this point.
    args.pointers[0] = notify;
    return CreateElement(FactorySlot::VideoBackgroundExtractor, args, IID_IVideoBackgroundExtractor,
                         reinterpret_cast<void**>(out));
}

ErrorCode GContent::CreateVideoBackgroundReplacer(int32_t blackUntilReady, IVideoBackgroundReplacer** out) {
    CreateArgs args;
    args.ints[0] = blackUntilReady;
    return CreateElement(FactorySlot::VideoBackgroundReplacer, args, IID_IVideoBackgroundReplacer,
                         reinterpret_cast<void**>(out));
}

ErrorCode GContent::CreateVideoBackgroundReplacer_LUM(int32_t kind, const void* data, int32_t size, float rate,
                                                      int32_t blackUntilReady, IVideoBackgroundReplacer** out) {
    CreateArgs args;
    args.ints[0] = kind;
    // Only the address is stored, so the image bytes must stay valid at least until CreateElement
    // returns.
    args.data = data;
    args.ints[1] = size;
    args.floats[0] = rate;
    // The integers keep parameter order with data and rate left out: kind 2, size 4096, rate 15
    // and blackUntilReady 1 give ints {2, 4096, 1} and floats[0] 15.
    args.ints[2] = blackUntilReady;
    return CreateElement(FactorySlot::VideoBackgroundReplacerLum, args, IID_IVideoBackgroundReplacer,
                         reinterpret_cast<void**>(out));
}

ErrorCode GContent::CreateVirtualASBackgroundHandler(uint32_t kind, uint32_t mode, const void* data, int32_t size,
                                                     IVirtualASBackgroundHandler** out) {
    CreateArgs args;
    // The casts keep the bit pattern, so a kind of 0xFFFFFFFF travels as -1 and is the same value
    // again once cast back to uint32_t.
    args.ints[0] = static_cast<int32_t>(kind);
    args.ints[1] = static_cast<int32_t>(mode);
    args.data = data;
    // The byte count is at index 2 here, not 1 as for the LUM replacer, because the mode takes
    // index 1.
    args.ints[2] = size;
    return CreateElement(FactorySlot::VirtualASBackgroundHandler, args, IID_IVirtualASBackgroundHandler,
                         reinterpret_cast<void**>(out));
}

ErrorCode GContent::CreateVirtualASBackgroundMixer(IKplUnknown** out) {
    return CreateElement(FactorySlot::VirtualASBackgroundMixer, CreateArgs{}, IID_IKplUnknown,
                         reinterpret_cast<void**>(out));
}

ErrorCode GContent::CreateVirtualASBackgroundWinder(IKplUnknown** out) {
    return CreateElement(FactorySlot::VirtualASBackgroundWinder, CreateArgs{}, IID_IKplUnknown,
                         reinterpret_cast<void**>(out));
}

ErrorCode GContent::CreateVideoBackgroundEraserAgent(const VideoBackgroundEraserSetting* settings,
                                                     IVideoBackgroundEraser** out) {
    CreateArgs args;
    // The const_cast is needed because the pointer array holds non-const addresses; nothing is
    // written to the record here, and a null one is passed on as it is.
    args.pointers[0] = const_cast<VideoBackgroundEraserSetting*>(settings);
    return CreateElement(FactorySlot::VideoBackgroundEraserAgent, args, IID_IVideoBackgroundEraser,
                         reinterpret_cast<void**>(out));
}

ErrorCode GContent::CreateVideoBackgroundDisplacerAgent(const VideoBackgroundEraserSetting* settings,
                                                        IVideoBackgroundDisplacer** out) {
    CreateArgs args;
    // Eraser, displacer and video gamer take the same record type, so only the slot and the
    // interface id tell the three requests apart.
    args.pointers[0] = const_cast<VideoBackgroundEraserSetting*>(settings);
    return CreateElement(FactorySlot::VideoBackgroundDisplacerAgent, args, IID_IVideoBackgroundDisplacer,
                         reinterpret_cast<void**>(out));
}

ErrorCode GContent::CreateVideoBackgroundGamer(const VideoBackgroundEraserSetting* settings,
                                               IVideoBackgroundGamer** out) {
    CreateArgs args;
    args.pointers[0] = const_cast<VideoBackgroundEraserSetting*>(settings);
    return CreateElement(FactorySlot::VideoBackgroundGamer, args, IID_IVideoBackgroundGamer,
                         reinterpret_cast<void**>(out));
}

ErrorCode GContent::CreateVirtualBackgroundExtractCalculator(IVirtualBackgroundExtractCalculator** out) {
    return CreateElement(FactorySlot::VirtualBackgroundExtractCalculator, CreateArgs{},
                         IID_IVirtualBackgroundExtractCalculator, reinterpret_cast<void**>(out));
}

ErrorCode GContent::CreateVirtualBackgroundGamer(const VirtualBackgroundGamerSetting* settings,
                                                 IVirtualBackgroundGamer** out) {
    CreateArgs args;
    // This record is a VirtualBackgroundGamerSetting, so the slot's creator must not read it as
    // the eraser record used above.
    args.pointers[0] = const_cast<VirtualBackgroundGamerSetting*>(settings);
    return CreateElement(FactorySlot::VirtualBackgroundGamer, args, IID_IVirtualBackgroundGamer,
                         reinterpret_cast<void**>(out));
}

}  // namespace Orrery
