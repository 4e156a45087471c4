#include "orrery/orrery/source/media/media_elements.h"

#include <mutex>

#include "orrery/orrery/source/media/media_player.h"
#include "orrery/orrery/source/media/video_coordinator.h"

namespace Orrery {

void RegisterMediaElements() {
    static std::once_flag once;
    std::call_once(once, [] {
        RegisterVideoCoordinatorCreator();
        RegisterMediaPlayerCreator();
    });
}

}  // namespace Orrery
