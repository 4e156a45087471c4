// The video elements of this library and their factory slots.
#pragma once

namespace Orrery {

// Installs the creators of the video tee, the video deliver adaptor, the
// AirPlay video source, the video repeater, the still-image source and the
// video and audio frame and data grabbers in the factory (once; later calls do nothing).
void RegisterVideoElements();

}  // namespace Orrery
