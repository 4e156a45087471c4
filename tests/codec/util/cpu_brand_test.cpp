#include "codec/util/cpu_brand.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace ns_util;

TEST(CodecCpuBrand, BrandsClassifyAsTheTableSays) {
    const struct {
        const char* brand;
        rvcCpuBrandInfo expect;
    } cases[] = {
        // is_amd r3 r5 r7 r9 | intel i9 xeon i7 i5 i3 atom | y m u 10+ sku model
        {"Intel(R) Core(TM) i5-8250U CPU", {0, 0, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 8250}},
        {"Intel(R) Core(TM) i7-10750H CPU", {0, 0, 0, 0, 0, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 1, 0, 10750}},
        {"Intel(R) Core(TM) i7-1065G7 CPU", {0, 0, 0, 0, 0, 1, 0, 0, 1, 0, 0, 0, 0, 0, 1, 1, 0, 10065}},
        {"AMD Ryzen 7 4800U with Radeon Graphics", {1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        rvcCpuBrandInfo got;
        std::memset(&got, 0x55, sizeof got);
        rvcParseCpuBrand(c.brand, &got);
        EXPECT_EQ(std::memcmp(&got, &c.expect, sizeof got), 0) << c.brand << " model " << got.model_number
                                                               << " u " << got.suffix_u << " sku " << got.sku_digit;
    }
    rvcParseCpuBrand(nullptr, nullptr);
}

TEST(CodecCpuBrand, BrandStringIsFilledAndTerminated) {
    char text[64];
    EXPECT_EQ(static_cast<uint32_t>(rvcGetCpuBrandString(nullptr, 64)), 0xFE43FFBFu);
    EXPECT_TRUE(rvcFailed(rvcGetCpuBrandString(text, 20)));  // too small for the 48 bytes
    std::memset(text, 'z', sizeof text);
    ASSERT_EQ(rvcGetCpuBrandString(text, sizeof text), 0);
    // (A virtual machine may name its processor otherwise in /proc/cpuinfo, so
    // the text is checked for shape, not against the kernel's model name.)
    for (int i = 48; i < 64; ++i) EXPECT_EQ(text[i], 0);
    for (const char* p = text; *p; ++p) EXPECT_TRUE(*p >= 0x20 && *p < 0x7F) << int(*p);
    EXPECT_GT(rvcGetCpuGHz(), 0.0);
    EXPECT_GT(rvcGetCpuGHzLong(), 0.0);
}
