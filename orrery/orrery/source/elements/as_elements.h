// The screen-share (AS) elements of this library and their factory slots.
#pragma once

namespace Orrery {

// Installs the creators of the AS coordinator, the AS-to-video frame
// converter, the AS deliver adaptor and the AS repeater in the factory (once; later calls do nothing).
void RegisterASElements();

}  // namespace Orrery
