// Factory creators of the elements that shape and compose pictures (the
// reshaper, ...). Installs them once; later calls do nothing.
#pragma once

namespace Orrery {

void RegisterPictureElements();

}  // namespace Orrery
