#include "orrery/orrery/source/elements/video_elements.h"

namespace Orrery {

void RegisterVideoElements() {}

}  // namespace Orrery
