// The media services' factory slots.
#pragma once

namespace Orrery {

// Installs the creators of the video coordinator and the media player in the
// factory (once; later calls do nothing).
void RegisterMediaElements();

}  // namespace Orrery
