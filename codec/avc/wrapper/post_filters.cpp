#include "codec/avc/wrapper/dec_postprocess.h"

namespace ns_codec {

// The codec's post filters are not part of this build yet: their stages fall
// back to converting the input.
rvcIPostFilter* rvcMakePostFilter(int32_t, uint32_t) { return nullptr; }

}  // namespace ns_codec
