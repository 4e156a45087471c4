// libFuzzer target for the SPS probe: any NAL either gives type -1 or hands
// the parser at most 200 bytes, which the Exp-Golomb reader then walks to the
// end. Built and run by scripts/fuzz; not
// part of ctest.
#include <cstdint>
#include <cstdlib>

#include "orrery/orrery/source/core/quality_stats.h"

namespace {

struct WalkingParser : Orrery::ISequenceHeaderParser {
    bool ParseSequenceHeader(const uint8_t* data, uint32_t length, uint32_t out[3]) override {
        if (length > 200) std::abort();
        Orrery::BitReader reader{data, length};
        uint32_t v = 0;
        uint32_t n = 0;
        while (reader.ReadUe(&v)) ++n;
        out[0] = n;
        out[1] = v;
        out[2] = 0;
        return true;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    WalkingParser parser;
    uint8_t work[200];
    int32_t w = 0, h = 0, type = 0, profile = 0;
    Orrery::ProbeSps(work, &parser, data, static_cast<uint32_t>(size > 0xFFFFFFFFu ? 0xFFFFFFFFu : size), &w, &h,
                     &type, &profile);
    if (type != -1 && type != 7) std::abort();
    if (type == -1 && (profile != 0 || w != 0 || h != 0)) std::abort();
    return 0;
}
