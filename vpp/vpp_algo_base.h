// The base of every video-processing algorithm and the factory that builds
// an algorithm for its id.
#pragma once

#include "codec/util/picture_desc.h"
#include "codec/util/result.h"

#include <cstdint>

namespace ns_vpp {

using ns_util::rvcResult;
using ns_util::rvcVppPicDesc;

// The algorithm id word: the algorithm id (1 to 33) in bits 0-23; in the
// packed call forms (two-argument SetParam and GetParam, Control) an 8-bit
// parameter id or sub-operation in bits 24-31 (0x0E00001A: algorithm 26,
// sub-operation 14).
using rvcVppAlgoType = int32_t;
inline constexpr int32_t rvcVppAlgoId(rvcVppAlgoType word) { return word & 0xFFFFFF; }
inline constexpr int32_t rvcVppAlgoSub(rvcVppAlgoType word) {
    return static_cast<int32_t>((static_cast<uint32_t>(word) >> 24) & 0xFF);
}
static_assert(rvcVppAlgoId(0x0E00001A) == 26 && rvcVppAlgoSub(0x0E00001A) == 14);

// Parameter ids the interface pushes to every algorithm it creates.
namespace vppparam {
inline constexpr int32_t share_threads = 0x70001;  // ns_util::rvcCThreadMgrWrapper*
inline constexpr int32_t err_help = 0x70002;       // ns_util::rvcCErrHelp*
inline constexpr int32_t stored_value = 0x70003;   // int32_t*
}  // namespace vppparam

// Operations an algorithm does not override accept the call and answer 0.
class rvcIVppAlgoBase {
public:
    explicit rvcIVppAlgoBase(int64_t id) : id_(id) {}
    virtual ~rvcIVppAlgoBase() = default;
    rvcIVppAlgoBase(const rvcIVppAlgoBase&) = delete;
    rvcIVppAlgoBase& operator=(const rvcIVppAlgoBase&) = delete;

    virtual rvcResult Process(const rvcVppPicDesc* in, const rvcVppPicDesc* out) = 0;
    virtual rvcResult SetParam(int32_t, void*) { return 0; }
    virtual rvcResult GetParam(int32_t, void*) { return 0; }
    virtual rvcResult Control(int32_t, void*, void*) { return 0; }

    int64_t id() const { return id_; }

private:
    int64_t id_;
};

// The algorithm for `id`, built for the process's CPU word (read once here);
// null when no class serves the id. The caller owns the result.
rvcIVppAlgoBase* rvcCreateVppAlgorithm(int32_t id);

}  // namespace ns_vpp
