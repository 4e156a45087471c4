// A pair of values of the codec's utilities: row ranges (first and last row)
// and picture sizes (first = width, second = height).
#pragma once

namespace ns_util {

template <typename T>
struct rvc_pair_t {
    T first{};
    T second{};
};

}  // namespace ns_util
