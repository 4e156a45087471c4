// The software device serves the modules "d3d9.dll", "d3d11.dll", "dxgi.dll"
// and "dcomp.dll" of this process: the runtime's loaders hand out its entry
// points, and fail where the machine model marks a module absent (a machine
// without Direct3D 9Ex is answered by the software device's Direct3DCreate9Ex).
#pragma once

namespace Orrery {

// Registers the four modules once; later calls do nothing. Always true.
bool RegisterSoftwareDeviceModules();

}  // namespace Orrery
