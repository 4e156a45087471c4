#include "orrery/orrery/source/bgfx/background_slots.h"

#include <mutex>

namespace Orrery {

void RegisterBackgroundElements() {
    static std::once_flag once;
    std::call_once(once, [] {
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

}  // namespace Orrery
