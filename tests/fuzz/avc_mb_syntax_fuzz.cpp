// libFuzzer target for the macroblock syntax readers with their residual
// parsers: the input's first three bytes choose the entropy coding (CAVLC or
// CABAC), the slice type, the CABAC context set, the slice QP, the 8x8
// transform and the reference count; the rest is slice data, walked
// macroblock by macroblock from an exact-size heap copy (a read past it is a
// sanitizer report). Built and run by scripts/fuzz; not part of ctest.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "codec/base/pps.h"
#include "codec/base/slice_header.h"
#include "tests/codec/avc/slice_walk_support.h"

namespace {

const ns_avc::rvcCabacInitPairs* Pairs() {
    static std::vector<ns_avc::rvcCabacInitPairs> pairs = [] {
        std::vector<ns_avc::rvcCabacInitPairs> p(ns_avc::kCabacSets);
        std::mt19937 rng(1);
        for (auto& set : p)
            for (auto& mn : set.mn) {
                mn[0] = static_cast<int8_t>(static_cast<int>(rng() % 61) - 30);
                mn[1] = static_cast<int8_t>(rng() % 128);
            }
        return p;
    }();
    return pairs.data();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    const uint8_t flags = data[0];
    ns_avc::rvcCPpsNal pps;
    pps.entropy_coding_mode_flag = flags & 1;
    pps.transform_8x8_mode_flag = (flags >> 4) & 1;
    pps.pic_init_qp_minus26 = 0;
    ns_avc::rvcCSliceNalHeader slice;
    slice.first_mb_in_slice = 0;
    slice.slice_type = (flags & 2) ? 5 : 7;
    slice.cabac_init_idc = ((flags >> 2) & 3) % 3;
    slice.slice_qp_delta = static_cast<int32_t>(data[1] % 52) - 26;
    slice.num_ref_idx_l0_active_minus1 = data[2] % 4;

    const size_t len = size - 3;
    auto heap = std::make_unique<uint8_t[]>(len ? len : 1);
    std::copy(data + 3, data + size, heap.get());
    ns_avc::rvcCBsReader reader(heap.get(), static_cast<int32_t>(len), nullptr);
    syntax_test::SliceWalker walker(4, 3, Pairs());
    walker.StartPicture();
    syntax_test::WalkStats stats;
    std::string where;
    const ns_util::rvcResult res = walker.WalkSlice(slice, pps, &reader, &stats, &where);
    if (res == 0 && stats.macroblocks > 12) std::abort();
    return 0;
}
