// The one-operation interface through which a parse-only decoder core tells
// its owner where it stands in a picture (the hardware decode core builds its
// device buffers from the parser's state at these points).
//
// Events, in this order for each picture: 0 picture start (slices known,
// picture record allocated, no slice processed yet), 1 picture parameters,
// 2 slice ready (index = the slice, after its reference list 0 was built),
// 3 picture complete (after reference marking and output). A failure
// answered to events 0, 1 or 2 stops the parser's picture with that code.
#pragma once

#include "codec/util/result.h"

#include <cstdint>

namespace ns_base {

namespace viewinfo {
inline constexpr int32_t picture_start = 0;
inline constexpr int32_t picture_params = 1;
inline constexpr int32_t slice_ready = 2;
inline constexpr int32_t picture_complete = 3;
}  // namespace viewinfo

class rvcIInfoViewer {
public:
    virtual ns_util::rvcResult ViewInfo(int32_t event, void* data, int32_t index) = 0;

protected:
    ~rvcIInfoViewer() = default;
};

}  // namespace ns_base
