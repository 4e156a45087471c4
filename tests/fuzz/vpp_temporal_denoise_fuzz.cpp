// libFuzzer target for the temporal denoise (algorithm 20): verdicts,
// load reports and a few frames of descriptors of any geometry (sizes
// around the core's smallest, crops anywhere, strides of their own per
// plane, sizes changing between frames) over planes allocated exactly as
// large as their descriptors claim (stride x rows), so that any read or
// write past a plane is an AddressSanitizer report. Built and run by
// scripts/fuzz; not part of ctest.
//
// Input: byte 0 picks the CPU word and the frame count, then per frame a
// record of little-endian int16 fields; the rest seeds the samples.
#include <cstdint>
#include <vector>

#include "vpp/temporal_denoise.h"
#include "tests/fuzz/fuzz_input.h"

namespace {

using ns_util::rvcVppPicDesc;

struct reader : fuzz::fuzz_input {
    // Near `base`: base - 8 .. base + 55, now and then far off.
    int32_t around(int32_t base) {
        const int32_t v = i16();
        return (v & 0x4000) ? v % 5000 : base - 8 + (v & 63);
    }
};

struct picture {
    std::vector<uint8_t> planes[3];
    rvcVppPicDesc d;
    picture(reader& r, uint32_t seed, int32_t frame) {
        d.width = r.around(264), d.height = r.around(150);
        d.cropX = r.i16() % 9, d.cropY = r.i16() % 9;
        d.cropWidth = r.around(256), d.cropHeight = r.around(144);
        const int32_t f = r.i16();
        d.format = (f & 7) == 7 ? ns_util::VIDEOFMT_NV12 : ns_util::VIDEOFMT_I420;
        for (int k = 0; k < 3; ++k) {
            const int32_t row = k ? (d.width + 1) / 2 : d.width;
            d.stride[k] = row + (r.i16() % 12);
            const int64_t rows = k ? (d.height + 1) / 2 : d.height;
            const int64_t bytes = d.stride[k] * rows;
            if (d.width <= 0 || rows <= 0 || bytes <= 0 || bytes > (8 << 20) || ((f >> (4 + k)) & 63) == 63) continue;
            planes[k].resize(static_cast<size_t>(bytes));
            // A still gradient with a little noise and a bright square that
            // moves 10 samples a frame, so that the motion map stage runs.
            uint32_t x = seed + 77 * k;
            const int64_t s = d.stride[k];
            for (size_t i = 0; i < planes[k].size(); ++i) {
                x = x * 1103515245u + 12345u;
                const int64_t row = static_cast<int64_t>(i) / s, col = static_cast<int64_t>(i) % s;
                planes[k][i] = static_cast<uint8_t>(60 + (col + row) / 4 + ((x >> 24) & 3));
                const int64_t sq = k ? 20 : 40, x0 = (k ? 5 : 10) * frame, y0 = k ? 20 : 40;
                if (row >= y0 && row < y0 + sq && col >= x0 && col < x0 + sq) planes[k][i] = k ? 40 : 235;
            }
            d.plane[k] = planes[k].data();
            d.planeSize[k] = static_cast<int32_t>(bytes);
        }
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t pick = data[0];
    const uint32_t word = (pick & 1) ? 0xFFFFFFFFu : (pick & 2) ? 0x1000001u : 0;
    const int frames = 1 + (pick >> 2) % 6;
    reader r{{data + 1, size - 1}};
    ns_vpp::rvcTdHost host;
    ns_vpp::rvcCTemporalDenoise td(word, host);
    for (int f = 0; f < frames; ++f) {
        picture in(r, 1000u * f + 1, f), out(r, 1000u * f + 2, f);
        int32_t verdict = 0;
        int32_t* pv = &verdict;
        td.Control(0, &in.d, &pv);
        ns_vpp::rvcTdLoadReport load;
        load.load = r.i16() % 120;
        td.SetParam(ns_vpp::rvcCTemporalDenoise::kParamLoad, &load);
        td.Process(&in.d, &out.d);
    }
    return 0;
}
