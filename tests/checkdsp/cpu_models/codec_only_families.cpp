// checkdsp_codec: the checker with the codec's kernel families only.
#include "tests/checkdsp/checkdsp.h"

namespace checkdsp {

std::vector<family> all_families() { return codec_families(); }

}  // namespace checkdsp
