// The base of the codec's own picture algorithms: the decoder's post filters
// (post deblock 0x80008, deringing 0x80009) and the encoder's picture
// detectors (content 0x80004, scene change 0x80005, scrolling 6). Each
// carries its algorithm id; Process takes a source and a target picture
// (the detectors read the first and ignore the second). The parameter
// operations and the result operation answer 0 here, so an algorithm
// overrides only the ones it has.
//
// Threads: as the derived algorithm says (one picture at a time per object).
#pragma once

#include "codec/util/picture_desc.h"
#include "codec/util/result.h"

#include <cstdint>

namespace ns_codec {

class rvcIVppAlgoBase {
public:
    explicit rvcIVppAlgoBase(int64_t algo_id) : algo_id_(algo_id) {}
    virtual ~rvcIVppAlgoBase() = default;
    rvcIVppAlgoBase(const rvcIVppAlgoBase&) = delete;
    rvcIVppAlgoBase& operator=(const rvcIVppAlgoBase&) = delete;

    virtual ns_util::rvcResult Process(const ns_util::rvcVppPicDesc* source, ns_util::rvcVppPicDesc* target) = 0;
    virtual ns_util::rvcResult SetParam(int32_t, const void*) { return 0; }
    // Writes nothing unless the algorithm has the parameter.
    virtual ns_util::rvcResult GetParam(int32_t, void*) { return 0; }
    // The algorithm's result block (the content detector's maps); nothing here.
    virtual ns_util::rvcResult GetResult(int32_t, void*) { return 0; }

    int64_t algo_id() const { return algo_id_; }

private:
    int64_t algo_id_;
};

}  // namespace ns_codec
