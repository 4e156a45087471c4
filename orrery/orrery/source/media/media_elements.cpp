/*
 * Puts the creators of the video coordinator and the media player into the factory, and implements
 * the two GContent operations that build these elements through their slots.
 */
#include "orrery/orrery/source/media/media_elements.h"

#include <mutex>

#include "orrery/orrery/source/media/media_player.h"
#include "orrery/orrery/source/media/video_coordinator.h"
#include "orrery/orrery/source/core/factory.h"

namespace Orrery {

void RegisterMediaElements() {
    static std::once_flag once;
    std::call_once(once, [] {
        RegisterVideoCoordinatorCreator();
        RegisterMediaPlayerCreator();
    });
}


// ---- the factory's create operations of these elements ----

ErrorCode GContent::CreateVideoCoordinator(IKplUnknown** out) {
    return CreateElement(FactorySlot::VideoCoordinator, CreateArgs{}, IID_IKplUnknown, reinterpret_cast<void**>(out));
}

ErrorCode GContent::CreateMediaPlayer_LUM(IMediaPlayerCallback* callback, IMediaPlayer** out) {
    CreateArgs args;
    // CreateMediaPlayerElement takes the callback back out of pointer 0 as an
    // IMediaPlayerCallback, so the index and the pointer type must agree there.
    args.pointers[0] = callback;
    return CreateElement(FactorySlot::MediaPlayerLum, args, IID_IMediaPlayer, reinterpret_cast<void**>(out));
}

}  // namespace Orrery
