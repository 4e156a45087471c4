// The screen-share (AS) elements of this library and their factory slots.
#pragma once

namespace Orrery {

// Installs the creators of the AS coordinator, the AS-to-video frame
// converter, the AS deliver adaptor, the AS repeater, the AS tee and the AS
// frame and data grabbers in the factory (once; later calls do nothing).
void RegisterASElements();

}  // namespace Orrery
