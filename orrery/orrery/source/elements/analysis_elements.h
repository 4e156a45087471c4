// Factory creators of the analysis and media-AI elements (the video filters,
// ...). Installs them once; later calls do nothing.
#pragma once

namespace Orrery {

void RegisterAnalysisElements();

}  // namespace Orrery
