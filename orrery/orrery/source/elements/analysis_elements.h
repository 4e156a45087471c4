// Factory creators of the analysis and media-AI elements (video filters,
// face detector, gesture recognisers, Tessel splitter). Installs them once; later calls do nothing.
#pragma once

namespace Orrery {

void RegisterAnalysisElements();

}  // namespace Orrery
