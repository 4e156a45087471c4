// The software device serves the modules "d3d11.dll", "dxgi.dll" and
// "dcomp.dll" of this process: the runtime's loaders hand out its entry
// points, and fail where the machine model marks a module absent.
#pragma once

namespace Orrery {

// Registers the three modules once; later calls do nothing. Always true.
bool RegisterSoftwareDeviceModules();

}  // namespace Orrery
