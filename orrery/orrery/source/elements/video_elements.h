// The video elements of this library and their factory slots.
#pragma once

namespace Orrery {

// Installs the creators of the video tee, the video deliver adaptor and the
// AirPlay video source in the factory (once; later calls do nothing).
void RegisterVideoElements();

}  // namespace Orrery
