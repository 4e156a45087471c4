// The mode decision's texture measure, MbActivity16x16, on blocks whose
// answer follows from the definition by hand: sixteen 4x4 means m_i (sums
// shifted right by 4, truncated), sum(m_i^2) - (sum(m_i)^2 >> 4). Every form
// this processor runs, at unaligned addresses and with strides other than 16.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <vector>

#include "codec/enc_core/md_texture.h"
#include "codec/util/cpu_flags.h"

namespace {

struct Block {
    const char* name;
    std::function<uint8_t(int y, int x)> sample;
    int32_t want;
};

TEST(MbActivity, KnownBlocksAtEveryFormAndStride) {
    const Block blocks[] = {
        {"flat", [](int, int) { return uint8_t{77}; }, 0},
        // Means 255 and 0 alternating: 8 x 255^2 - (8 x 255)^2 / 16.
        {"checkerboard of 4x4 blocks", [](int y, int x) { return uint8_t(((y / 4 + x / 4) & 1) ? 255 : 0); }, 260100},
        {"left half 0, right half 255", [](int, int x) { return uint8_t(x < 8 ? 0 : 255); }, 260100},
        // One mean of 255: 65025 - (65025 >> 4).
        {"one 4x4 block of 255", [](int y, int x) { return uint8_t(y < 4 && x < 4 ? 255 : 0); }, 60961},
        // Its sum is 4,079: the mean truncates to 254 (64516 - 4032), not 255.
        {"one 4x4 block summing to 4079",
         [](int y, int x) { return uint8_t(y < 4 && x < 4 ? (y == 0 && x == 0 ? 254 : 255) : 0); }, 60484},
        // Means 16 i in raster order: 256 x 1240 - (16 x 120)^2 / 16.
        {"4x4 blocks of 16 i", [](int y, int x) { return uint8_t(16 * ((y / 4) * 4 + x / 4)); }, 87040},
        // Within a 4x4 block only the sum counts: alternating 0 and 255 has
        // mean 127 everywhere.
        {"fine checkerboard", [](int y, int x) { return uint8_t(((y + x) & 1) ? 255 : 0); }, 0},
    };
    std::vector<uint32_t> words = {0};
    const uint32_t cpu = ns_util::rvc_detect_cpu_flags();
    if (cpu & ns_util::cpuflag::sse2) words.push_back(ns_util::cpuflag::sse2);
    if (cpu & ns_util::cpuflag::avx2) words.push_back(ns_util::cpuflag::sse2 | ns_util::cpuflag::avx2);
    for (const int64_t stride : {int64_t{16}, int64_t{21}, int64_t{48}, int64_t{-32}}) {
        std::vector<uint8_t> area(size_t(16 * 48 + 64), 0xA5);
        uint8_t* origin = area.data() + 3 + (stride < 0 ? 15 * -stride : 0);
        for (const Block& b : blocks) {
            for (int y = 0; y < 16; ++y)
                for (int x = 0; x < 16; ++x) origin[y * stride + x] = b.sample(y, x);
            for (uint32_t word : words) {
                const ns_avc::rvcMbActivityKernel k = ns_avc::rvcSelectMbActivityKernel(word);
                EXPECT_EQ(k(origin, stride), b.want) << b.name << ", stride " << stride << ", word " << word;
            }
        }
    }
}

// The word picks the plain form, then the SSE2 form, then the AVX2 form.
TEST(MbActivity, FormsByCpuWord) {
    EXPECT_EQ(ns_avc::rvcSelectMbActivityKernel(0), &ns_avc::MbActivity16x16);
#if defined(__x86_64__)
    EXPECT_EQ(ns_avc::rvcSelectMbActivityKernel(ns_util::cpuflag::sse2), &ns_avc::MbActivity16x16_sse2);
    EXPECT_EQ(ns_avc::rvcSelectMbActivityKernel(ns_util::cpuflag::sse2 | ns_util::cpuflag::avx2),
              &ns_avc::MbActivity16x16_avx2);
    EXPECT_EQ(ns_avc::rvcSelectMbActivityKernel(ns_util::cpuflag::avx2), &ns_avc::MbActivity16x16_avx2);
#endif
}

}  // namespace
