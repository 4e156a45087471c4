// The colour adaption (algorithm 13) by its known answers and refusals, and
// the converter's range correction driven by the input's colour tag.
#include "vpp/color_adaption.h"
#include "vpp/color_adaption_kernels.h"
#include "vpp/color_space_cvt.h"

#include "common/platform/util/h/cpu_features.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <vector>

using namespace ns_vpp;

namespace {

constexpr rvcResult code(uint32_t c) { return static_cast<rvcResult>(c); }

struct i420 {
    int w, h;
    std::vector<uint8_t> y, u, v;
    rvcVppPicDesc d;
    i420(int w_, int h_) : w(w_), h(h_), y(w * h), u(w * h / 4), v(w * h / 4) {
        d.plane[0] = y.data(), d.plane[1] = u.data(), d.plane[2] = v.data();
        d.stride[0] = w, d.stride[1] = d.stride[2] = w / 2;
        d.width = d.cropWidth = w, d.height = d.cropHeight = h, d.format = ns_util::VIDEOFMT_I420;
    }
};

}  // namespace

TEST(VppColorAdaption, RangeKnownAnswers) {
    i420 p(4, 2);
    p.y = {0, 255, 16, 235, 128, 100, 1, 254};
    p.u = {0, 255};
    p.v = {128, 16};
    rvcCColorAdaption a(0);
    EXPECT_EQ(a.target(), 1);
    EXPECT_EQ(a.source(), 0);
    i420 out(4, 2);
    ASSERT_EQ(a.Process(&p.d, &out.d), 0);
    EXPECT_EQ(out.y[0], 16);
    EXPECT_EQ(out.y[1], 234);
    EXPECT_EQ(out.u[0], 16);
    EXPECT_EQ(out.u[1], 239);
    // Video to full: 16 to 0, 235 to 255, below 16 to 0, from 236 up to 255.
    int32_t back = 1;
    ASSERT_EQ(a.SetParam(rvcCColorAdaption::kParamRange, &back), 0);
    ASSERT_EQ(a.Process(&p.d, &out.d), 0);
    EXPECT_EQ(out.y[2], 0);
    EXPECT_EQ(out.y[3], 255);
    EXPECT_EQ(out.y[6], 0);
    EXPECT_EQ(out.y[7], 255);
    EXPECT_EQ(out.v[1], 0);    // chroma 16
    EXPECT_EQ(out.u[0], 0);    // below 16
    EXPECT_EQ(out.u[1], 255);  // 240 and up
}

TEST(VppColorAdaption, MatrixKnownAnswersAndRefusals) {
    // NV12 2x2: grey stays grey, luma 255 and 30 with neutral chroma stay.
    std::vector<uint8_t> y = {128, 255, 30, 128}, uv = {128, 128};
    rvcVppPicDesc nv;
    nv.plane[0] = y.data(), nv.plane[1] = uv.data();
    nv.stride[0] = nv.stride[1] = 2;
    nv.width = nv.cropWidth = nv.height = nv.cropHeight = 2;
    nv.format = ns_util::VIDEOFMT_NV12;
    rvcCColorAdaption a(0xFFFFFFFFu);
    EXPECT_EQ(a.Process(&nv, &nv), code(0xFF22FFFF));  // a range mode at creation
    int32_t pair[2] = {2, 0}, bad[2] = {2, 1};
    EXPECT_EQ(a.SetParam(rvcCColorAdaption::kParamMatrix, bad), code(0xFF57FFBB));
    ASSERT_EQ(a.SetParam(rvcCColorAdaption::kParamMatrix, pair), 0);
    ASSERT_EQ(a.Process(&nv, &nv), 0);
    EXPECT_EQ(y, (std::vector<uint8_t>{128, 255, 30, 128}));
    EXPECT_EQ(uv, (std::vector<uint8_t>{128, 128}));
    i420 p(4, 2);
    EXPECT_EQ(a.Process(&p.d, &p.d), code(0xFF22FFFF));
    i420 q(4, 4);
    EXPECT_EQ(a.Process(&p.d, &q.d), code(0xFF47FFBD));
    EXPECT_EQ(a.SetParam(rvcCColorAdaption::kParamRange, nullptr), code(0xFF76FFBF));
    EXPECT_EQ(a.SetParam(5, pair), code(0xFF51FFBB));
    std::unique_ptr<rvcIVppAlgoBase> made(rvcCreateVppAlgorithm(13));
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(made->id(), 13);
}

// An I420 input tagged full range converted in colour mode 0 is copied and
// then compressed to video range; to NV12 it is refused; colour mode 2
// ignores the tag, and blocks of another size than 48 carry no tag.
TEST(VppColorAdaption, ConverterCorrectsTaggedInput) {
    std::mt19937 rng(3);
    i420 in(64, 32);
    for (auto* p : {&in.y, &in.u, &in.v})
        for (auto& b : *p) b = static_cast<uint8_t>(rng());
    uint8_t info[49] = {};
    info[24] = 2;
    in.d.ext = info;
    in.d.extSize = 48;
    rvcCColorSpaceCvt c(0xFFFFFFFFu);
    int32_t mode = 0;
    ASSERT_EQ(c.SetParam(rvcCColorSpaceCvt::kParamColourMode, &mode), 0);
    i420 out(64, 32), want(64, 32);
    ASSERT_EQ(c.Process(&in.d, &out.d), 0);
    rvcCColorAdaption a(0);
    ASSERT_EQ(a.Process(&in.d, &want.d), 0);
    EXPECT_EQ(out.y, want.y);
    EXPECT_EQ(out.u, want.u);
    EXPECT_EQ(out.v, want.v);
    // To NV12 the correction has nowhere to go.
    std::vector<uint8_t> ny(64 * 32), nuv(64 * 16);
    rvcVppPicDesc nv = out.d;
    nv.plane[0] = ny.data(), nv.plane[1] = nuv.data(), nv.plane[2] = nullptr;
    nv.stride[1] = 64;
    nv.format = ns_util::VIDEOFMT_NV12;
    EXPECT_EQ(c.Process(&in.d, &nv), code(0xFC86FFFF));
    // Mode 1 expects full range: a full-range tag needs nothing; 47 and 49 bytes carry no tag.
    for (auto [m, size] : {std::pair{1, 48}, std::pair{2, 48}, std::pair{0, 47}, std::pair{0, 49}}) {
        int32_t mm = m;
        ASSERT_EQ(c.SetParam(rvcCColorSpaceCvt::kParamColourMode, &mm), 0);
        in.d.extSize = size;
        i420 plain(64, 32);
        ASSERT_EQ(c.Process(&in.d, &plain.d), 0);
        EXPECT_EQ(plain.y, in.y) << m << " " << size;
        EXPECT_EQ(plain.u, in.u) << m << " " << size;
    }
}

TEST(VppColorAdaption, KernelKnownAnswersInEveryForm) {
    // The range maps on 0, 16, 128, 235, 240, 255, and the BT.709 to BT.601
    // re-encoding of five (Y, U, V) triples, in rows long enough for every
    // form's whole steps and its remainder.
    const uint8_t in[] = {0, 16, 128, 235, 240, 255};
    const uint8_t luma_video[] = {16, 30, 126, 217, 221, 234}, chroma_video[] = {16, 30, 128, 222, 226, 239};
    const uint8_t luma_full[] = {0, 0, 130, 255, 255, 255}, chroma_full[] = {0, 0, 128, 250, 255, 255};
    struct triple {
        uint8_t y, u, v, y2, u2, v2;
    };
    const triple matrix[] = {{81, 90, 240, 99, 78, 241},
                             {145, 54, 34, 119, 65, 41},
                             {0, 0, 0, 0, 15, 11},
                             {255, 255, 255, 255, 240, 244},
                             {235, 128, 128, 235, 128, 128}};
    const int32_t w = 70;  // 32-sample steps, 4-sample groups, single samples
    for (const auto& f : kernels::adaption::forms()) {
        if ((f.needs & kpl::cpu_features()) != f.needs) continue;
        SCOPED_TRACE(f.name);
        const kernels::adaption::table& t = *f.fn;
        struct map_row {
            kernels::adaption::plane_fn fn;
            const uint8_t* want;
            const char* name;
        };
        for (const map_row m :
             {map_row{t.luma_full_to_video, luma_video, "slot 2"}, map_row{t.luma_video_to_full, luma_full, "slot 3"},
              map_row{t.chroma_full_to_video, chroma_video, "slot 4"},
              map_row{t.chroma_video_to_full, chroma_full, "slot 5"}})
            for (int k = 0; k < 6; ++k) {
                std::vector<uint8_t> src(size_t(w) * 2, in[k]), dst(src.size(), 7);
                m.fn(src.data(), w, dst.data(), w, w, 2);
                EXPECT_EQ(dst, std::vector<uint8_t>(dst.size(), m.want[k])) << m.name << " of " << int{in[k]};
            }
        for (const triple& c : matrix) {
            SCOPED_TRACE(int{c.y});
            // NV12: two rows of luma, one row of U, V pairs; the destination
            // strides wider than the width.
            std::vector<uint8_t> y(size_t(w) * 2, c.y), uv(size_t(w), 0), dy(size_t(w + 6) * 2, 7),
                duv(size_t(w + 10), 7);
            for (int32_t j = 0; j < w / 2; ++j) uv[size_t(2 * j)] = c.u, uv[size_t(2 * j + 1)] = c.v;
            t.nv12_709_to_601(y.data(), w, uv.data(), w, dy.data(), w + 6, duv.data(), w + 10, w, 2);
            for (int32_t r = 0; r < 2; ++r)
                for (int32_t x = 0; x < w + 6; ++x)
                    ASSERT_EQ(dy[size_t(r * (w + 6) + x)], x < w ? c.y2 : 7) << "luma " << r << "," << x;
            for (int32_t j = 0; j < w + 10; ++j)
                ASSERT_EQ(duv[size_t(j)], j < w ? (j % 2 ? c.v2 : c.u2) : 7) << "chroma " << j;
            // Packed 4:2:2, 20 and 70 pixels a row.
            for (const int32_t pixels : {20, w}) {
                std::vector<uint8_t> packed(size_t(pixels) * 2 * 2), out(packed.size(), 7);
                for (size_t i = 0; i < packed.size(); i += 4)
                    packed[i] = c.y, packed[i + 1] = c.u, packed[i + 2] = c.y, packed[i + 3] = c.v;
                t.yuyv_709_to_601(packed.data(), pixels * 2, out.data(), pixels * 2, pixels, 2);
                for (size_t i = 0; i < out.size(); i += 4) {
                    ASSERT_EQ(out[i], c.y2) << pixels << " at " << i;
                    ASSERT_EQ(out[i + 1], c.u2) << pixels << " at " << i;
                    ASSERT_EQ(out[i + 2], c.y2) << pixels << " at " << i;
                    ASSERT_EQ(out[i + 3], c.v2) << pixels << " at " << i;
                }
            }
        }
    }
}
