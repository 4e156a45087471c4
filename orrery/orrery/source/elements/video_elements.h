// The video elements of this library and their factory slots.
#pragma once

namespace Orrery {

// Installs the creators of the video tee, the video deliver adaptor, the
// AirPlay video source and the video repeater in the factory (once; later calls do nothing).
void RegisterVideoElements();

}  // namespace Orrery
