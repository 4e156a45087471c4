// The base of every video-processing algorithm and the factory that builds
// an algorithm for its id.
#pragma once

#include "codec/util/picture_desc.h"
#include "codec/util/result.h"

#include <cstdint>

namespace ns_vpp {

using ns_util::rvcResult;
using ns_util::rvcVppPicDesc;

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
