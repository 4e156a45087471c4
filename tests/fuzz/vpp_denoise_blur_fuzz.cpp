// libFuzzer target for block denoise (algorithm 4), frame blur (33) and
// chroma up-sampling (12):
// descriptors, regions and masks of any geometry over planes allocated
// exactly as large as their descriptors claim (stride x rows), so that any
// read or write past a plane is an AddressSanitizer report. Built and run by
// scripts/fuzz; not part of ctest.
//
// Input: byte 0 picks the algorithm and CPU word, then a record of
// little-endian int16 fields (picture sizes, crops, strides, formats,
// region and mask geometry); the rest fills the planes.
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "vpp/block_denoise.h"
#include "vpp/chroma_upsample.h"
#include "vpp/frame_blur.h"
#include "tests/fuzz/fuzz_input.h"

namespace {

using ns_util::rvcVppPicDesc;

struct reader : fuzz::fuzz_input {
    // A small size: mostly 0 .. 300, sometimes negative.
    int32_t size() { return i16() % 301; }
};

constexpr int32_t kFormats[] = {
    ns_util::VIDEOFMT_I420, ns_util::VIDEOFMT_YV12, ns_util::VIDEOFMT_NV12, ns_util::VIDEOFMT_I444, 0xd00,
    ns_util::VIDEOFMT_YUY2, ns_util::VIDEOFMT_BGRA};

// A picture whose planes hold exactly stride x rows bytes each.
struct picture {
    std::vector<std::vector<uint8_t>> planes;
    rvcVppPicDesc d;
    picture(reader& r, bool mask) {
        d.width = r.size(), d.height = r.size();
        d.cropX = r.i16() % 8, d.cropY = r.i16() % 8, d.cropWidth = r.size(), d.cropHeight = r.size();
        d.format = mask ? 0xd00 : kFormats[static_cast<uint32_t>(r.i16()) % 7];
        const int count = d.format == 0xd00 ? 1 : d.format == ns_util::VIDEOFMT_NV12 ? 2 : d.format < 0x100 ? 1 : 3;
        planes.resize(3);
        for (int k = 0; k < count; ++k) {
            d.stride[k] = r.size();
            const int64_t rows = k == 0 || d.format == ns_util::VIDEOFMT_I444 ? d.height : (d.height + 1) / 2;
            const int64_t bytes = d.stride[k] * rows;
            if (bytes <= 0 || bytes > (1 << 20)) continue;
            planes[k].resize(static_cast<size_t>(bytes));
            for (size_t i = 0; i < planes[k].size(); ++i) planes[k][i] = static_cast<uint8_t>(i * 131 + k);
            d.plane[k] = planes[k].data();
            d.planeSize[k] = static_cast<int32_t>(bytes);
        }
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t pick = data[0];
    const uint32_t word = (pick & 2) ? 0xFFFFFFFFu : (pick & 4) ? 0x1000001u : 0;
    reader r{{data + 1, size - 1}};
    picture in(r, false), out(r, false);
    if ((pick & 1) == 0) {
        int32_t region[4] = {r.i16() % 300, r.i16() % 300, r.size(), r.size()};
        out.d.ext = region;
        out.d.extSize = (pick & 8) ? 24 : 16;
        std::unique_ptr<ns_vpp::rvcCDenoise> dn(ns_vpp::rvcCDenoise::Create(word));
        if (dn) dn->Process(&in.d, &out.d);
        return 0;
    }
    if (pick & 32) {
        ns_vpp::rvcChromaUpsampleHost host;
        host.cores = 4, host.ghz = 3.0;
        ns_vpp::rvcCChromaUpsample up(word | 0x11, host);
        up.Process(&in.d, &out.d);
        return 0;
    }
    picture mask(r, true), weights(r, true);
    ns_vpp::rvcCFrameBlur fb(word);
    int32_t one = 1;
    if (pick & 8) fb.SetParam(ns_vpp::rvcCFrameBlur::kParamWholeFrame, &one);
    else fb.SetParam(ns_vpp::rvcCFrameBlur::kParamMask, &mask.d);
    if (pick & 16) fb.SetParam(ns_vpp::rvcCFrameBlur::kParamWeightMask, &weights.d);
    fb.Process(&in.d, &out.d);
    return 0;
}
