// The codec's post filters against a Python oracle written from their rules,
// their refusal and copy rows, the deringing gates, and deringing on one
// thread and on several giving the same picture.
#include "codec/avc/wrapper/post_filters.h"
#include "codec/util/cpu_flags.h"
#include "codec/util/yuv_frame_ops.h"
#include "tests/codec/decoder/decoder_stream_support.h"
#include "tests/support/python.h"
#include "tests/support/temp_files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using ns_codec::rvcCDering;
using ns_codec::rvcCPostDeblock;
using ns_codec::rvcCPostDeblockASM;
using ns_codec::rvcMbQpInfo;
using ns_util::rvcVppPicDesc;

// An I420 picture with its own planes; luma stride a multiple of 32.
struct Picture {
    Picture(int32_t w, int32_t h) : w(w), h(h), stride((w + 31) & ~31) {
        y.assign(size_t(stride) * h, 0);
        u.assign(size_t(stride / 2) * ((h + 1) / 2), 128);
        v.assign(size_t(stride / 2) * ((h + 1) / 2), 128);
        d.plane[0] = y.data();
        d.plane[1] = u.data();
        d.plane[2] = v.data();
        d.stride[0] = stride;
        d.stride[1] = d.stride[2] = stride / 2;
        d.width = w;
        d.height = h;
        d.cropWidth = w;
        d.cropHeight = h;
        d.format = ns_util::VIDEOFMT_I420;
    }
    // Smooth content with blocky steps and noise, so that every stage acts.
    void Fill(uint32_t seed) {
        std::mt19937 rng(seed);
        for (int32_t r = 0; r < h; ++r)
            for (int32_t c = 0; c < w; ++c)
                y[size_t(r) * stride + c] = uint8_t(std::clamp<int32_t>(
                    60 + (c / 8) * 7 % 90 + (r / 8) * 5 % 70 + int32_t(rng() % 9) - 4 + ((r * c) % 97 == 0 ? 80 : 0), 0,
                    255));
        for (auto& b : u) b = uint8_t(100 + rng() % 40);
        for (auto& b : v) b = uint8_t(120 + rng() % 20);
    }
    std::vector<uint8_t> Luma() const {
        std::vector<uint8_t> out;
        for (int32_t r = 0; r < h; ++r) out.insert(out.end(), y.begin() + r * stride, y.begin() + r * stride + w);
        return out;
    }
    std::vector<uint8_t> Chroma(const std::vector<uint8_t>& plane) const {
        std::vector<uint8_t> out;
        const int32_t cs = stride / 2;
        for (int32_t r = 0; r < (h + 1) / 2; ++r)
            out.insert(out.end(), plane.begin() + r * cs, plane.begin() + r * cs + (w + 1) / 2);
        return out;
    }
    int32_t w, h, stride;
    std::vector<uint8_t> y, u, v;
    rvcVppPicDesc d;
};

std::vector<uint8_t> Oracle(const std::vector<std::string>& args, const std::vector<uint8_t>& luma) {
    test_support::temp_dir dir;
    const std::string in = dir.path() + "/in", out = dir.path() + "/out";
    test_support::write_file(in, luma);
    std::vector<std::string> a = args;
    a.push_back(in);
    a.push_back(out);
    test_support::run_options opts;
    opts.capture_err = true;
    const auto r = test_support::run_python_file(test_support::source_path("tests/codec/wrapper/post_filter_oracle.py"),
                                                 a, opts);
    EXPECT_EQ(r.status, 0) << r.err;
    return test_support::read_file(out);
}

// The plain forms and the machine's (vector) forms of the kernels.
const uint32_t kWords[] = {0, ns_util::rvc_detect_cpu_flags()};

// The factories: the vector form for words with SSE2 and processor family
// 1 or 2, else the plain one; the de-ringing object for any word.
TEST(PostDeblock, FactoryChoosesTheForm) {
    const struct {
        uint32_t word;
        bool vector;
    } rows[] = {{0, false},
                {ns_util::cpuflag::sse2, false},  // no family byte: (0 - 1) mod 16 is 15
                {ns_util::cpuflag::present | ns_util::cpuflag::sse2, true},
                {0x2000000 | ns_util::cpuflag::sse2 | ns_util::cpuflag::avx2, true},
                {0x3000000 | ns_util::cpuflag::sse2, false},
                {0x11000000 | ns_util::cpuflag::sse2, true},  // family 0x11: (0x10) mod 16 is 0
                {ns_util::cpuflag::present, false}};
    for (const auto& row : rows) {
        std::unique_ptr<rvcCPostDeblock> f(ns_codec::rvcCreatePostDeblock(row.word));
        ASSERT_TRUE(f);
        EXPECT_EQ(dynamic_cast<rvcCPostDeblockASM*>(f.get()) != nullptr, row.vector) << std::hex << row.word;
    }
    std::unique_ptr<rvcCPostDeblock> own(ns_codec::rvcCreatePostDeblock());
    EXPECT_TRUE(own);
    std::unique_ptr<ns_codec::rvcCDering> d(ns_codec::rvcCreateDering());
    ASSERT_TRUE(d);
    int32_t luma_only = 0;
    EXPECT_EQ(d->GetParam(0x80001, &luma_only), 0);
    EXPECT_EQ(luma_only, 1);
}

// Both filters are picture algorithms with their ids; the operations they do
// not have answer 0 and write nothing, and the post deblock's column stage
// (its own operation, plain or vector by the object) flattens the columns
// as the plain kernel does.
TEST(PostFilters, AlgorithmBaseAndColumnStage) {
    using ns_codec::rvcIVppAlgoBase;
    for (uint32_t word : kWords) {
        std::unique_ptr<rvcCPostDeblock> deblock(ns_codec::rvcCreatePostDeblock(word));
        std::unique_ptr<rvcIVppAlgoBase> dering(ns_codec::rvcCreateDering(word));
        ASSERT_TRUE(deblock && dering);
        EXPECT_EQ(deblock->algo_id(), 0x80008);
        EXPECT_EQ(dering->algo_id(), 0x80009);
        int32_t untouched = 77;
        EXPECT_EQ(deblock->GetParam(0x80001, &untouched), 0);
        EXPECT_EQ(deblock->GetResult(5, &untouched), 0);
        EXPECT_EQ(dering->GetResult(5, &untouched), 0);
        EXPECT_EQ(untouched, 77);

        // Flat runs broken by steps, so some windows flatten and some do not.
        const int32_t rows = 70, cols = 96, stride = 128;
        std::mt19937 rng(word + 5);
        std::vector<uint8_t> plane(size_t(stride) * rows);
        for (int32_t r = 0; r < rows; ++r)
            for (int32_t c = 0; c < stride; ++c)
                plane[size_t(r) * stride + c] = uint8_t(90 + (r / 32) * 23 % 60 + int32_t(rng() % 5));
        for (int32_t threshold : {0, 52, 450, 1450}) {
            std::vector<uint8_t> expected = plane, got = plane;
            ns_codec::postk::FilterColumnsC(expected.data(), stride, rows, cols, threshold);
            deblock->FilterColumns(got.data(), stride, rows, cols, threshold);
            EXPECT_EQ(got, expected) << "word " << word << " threshold " << threshold;
            if (threshold == 1450) {
                EXPECT_NE(got, plane);
            }
        }
    }
}

TEST(PostDeblock, EqualsTheOracle) {
    for (int32_t qp : {20, 30, 45}) {
        Picture src(64, 48);
        src.Fill(uint32_t(qp));
        const auto expected = Oracle({"deblock", "64", "48", std::to_string(qp)}, src.Luma());
        for (uint32_t word : kWords) {
            Picture dst(64, 48);
            std::unique_ptr<rvcCPostDeblock> made(ns_codec::rvcCreatePostDeblock(word));
            rvcCPostDeblock& f = *made;
            ASSERT_EQ(f.SetParam(0, &qp), 0);
            ASSERT_EQ(f.Process(&src.d, &dst.d), 0);
            EXPECT_EQ(dst.Luma(), expected) << qp << " word " << word;
            EXPECT_NE(dst.Luma(), src.Luma()) << qp;
        }
    }
}

// The three luma stages and the chroma smoothing run on the whole picture
// with the plain kernels: what the post deblock's strips must give.
Picture WholeDeblock(const Picture& src, int32_t qp) {
    namespace k = ns_codec::postk;
    Picture out(src.w, src.h);
    const int32_t t1 = k::CrossThreshold(qp), t2 = k::FlattenThreshold(qp);
    k::SmoothCrossC(src.y.data(), src.stride, out.y.data(), out.stride, src.w, src.h, t1);
    k::FlattenRowsC(out.y.data(), out.stride, src.h, src.w, t2);
    k::FilterColumnsC(out.y.data(), out.stride, src.h, src.w, t2);
    k::SmoothCrossC(src.u.data(), src.stride / 2, out.u.data(), out.stride / 2, src.w / 2, src.h / 2, t1);
    k::SmoothCrossC(src.v.data(), src.stride / 2, out.v.data(), out.stride / 2, src.w / 2, src.h / 2, t1);
    return out;
}

// Deringing on the whole picture with the plain kernels, every interior
// block filtered: the directional pass into a copy, then the cross pass.
// With `info`, only the blocks of macroblocks its QPs pass.
std::vector<uint8_t> WholeDering(const Picture& src, const rvcMbQpInfo* info = nullptr) {
    namespace k = ns_codec::postk;
    const int32_t w = src.w, h = src.h, bw = w / 8, bh = h / 8;
    std::vector<uint8_t> copy = src.Luma(), out = src.Luma(), in = src.Luma();
    std::vector<int32_t> dirs(size_t(bw * bh), -1), strengths(size_t(bw * bh), 0);
    for (int32_t by = 1; by < bh - 1; ++by)
        for (int32_t bx = 1; bx < bw - 1; ++bx) {
            if (info) {
                const int32_t mb = (by / 2) * ((w + 15) / 16) + bx / 2;
                if (info->mb_kinds[mb] == 5 ? info->average_qp < 30 : info->mb_qps[mb] < 28) continue;
            }
            const size_t at = size_t(by) * 8 * w + size_t(bx) * 8;
            int32_t d = 0, contrast = 0, t = 0;
            k::FindDirectionC(&in[at], w, &d, &contrast);
            if (contrast > 0) {
                const int32_t level = contrast < 64 ? 0 : std::min(31 - __builtin_clz(uint32_t(contrast) >> 6), 12);
                t = ((4 + level) * 26 + 8) >> 4;
            }
            if (t == 0) d = -1;
            dirs[size_t(by * bw + bx)] = d;
            strengths[size_t(by * bw + bx)] = t;
            k::FilterDirectionalC(&copy[at], w, &in[at], w, t, d);
        }
    for (int32_t by = 1; by < bh - 1; ++by)
        for (int32_t bx = 1; bx < bw - 1; ++bx) {
            const size_t at = size_t(by) * 8 * w + size_t(bx) * 8;
            k::FilterCrossC(&out[at], w, &copy[at], w, &in[at], w, strengths[size_t(by * bw + bx)],
                            dirs[size_t(by * bw + bx)]);
        }
    return out;
}

// The post deblock works in strips of rows and deringing a block row at a
// time (or in bands on several threads): every height residue of the strip
// and of the block row gives the bytes of the whole-picture form, with the
// plain and with the machine's kernels.
TEST(PostFilters, StripsEqualTheWholePicture) {
    const int32_t strip = ns_codec::postk::kStripRows;
    std::vector<int32_t> heights;
    for (int32_t h = 33; h <= 33 + strip; ++h) heights.push_back(h);
    for (int32_t h : {3 * strip - 1, 3 * strip, 3 * strip + 1, 3 * strip + 8, 4 * strip + 9}) heights.push_back(h);
    for (int32_t h : heights)
        for (int32_t w : {64, 96}) {
            Picture src(w, h);
            src.Fill(uint32_t(h * 131 + w));
            const int32_t qp = 40;
            const Picture whole = WholeDeblock(src, qp);
            const std::vector<uint8_t> dering = WholeDering(src);
            for (uint32_t word : kWords) {
                SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h) + " word " + std::to_string(word));
                Picture dst(w, h);
                std::unique_ptr<rvcCPostDeblock> made(ns_codec::rvcCreatePostDeblock(word));
            rvcCPostDeblock& f = *made;
                ASSERT_EQ(f.SetParam(0, &qp), 0);
                ASSERT_EQ(f.Process(&src.d, &dst.d), 0);
                EXPECT_EQ(dst.Luma(), whole.Luma());
                EXPECT_EQ(dst.Chroma(dst.u), whole.Chroma(whole.u));
                EXPECT_EQ(dst.Chroma(dst.v), whole.Chroma(whole.v));
                for (int32_t cores : {1, 3}) {
                    Picture out(w, h);
                    rvcCDering d(word);
                    d.SetCoresForTest(cores);
                    ASSERT_EQ(d.Process(&src.d, &out.d), 0);
                    EXPECT_EQ(out.Luma(), dering) << cores << " cores";
                }
            }
        }
    // Deringing's bands on several threads end at every block-row residue.
    for (int32_t h = 272; h < 280; ++h) {
        Picture src(496, h), out(496, h);
        src.Fill(uint32_t(h));
        rvcCDering d(ns_util::rvc_detect_cpu_flags());
        d.SetCoresForTest(8);
        ASSERT_EQ(d.Process(&src.d, &out.d), 0);
        EXPECT_GT(d.last_jobs(), 1);
        EXPECT_EQ(out.Luma(), WholeDering(src)) << h;
    }
}

TEST(PostDeblock, RefusalsCopiesAndQuietThresholds) {
    rvcCPostDeblock f(0);
    int32_t qp = 30;
    EXPECT_EQ(f.SetParam(0, nullptr), int32_t(0xFFA2FFBF));
    EXPECT_EQ(f.SetParam(1, &qp), int32_t(0xFF97FFBB));
    ASSERT_EQ(f.SetParam(0, &qp), 0);
    Picture a(64, 32), b(64, 32);
    a.Fill(1);
    EXPECT_EQ(f.Process(&a.d, &b.d), int32_t(0xFF8AFFBD));
    Picture c(64, 33), e(64, 33);
    c.Fill(2);
    EXPECT_EQ(f.Process(&c.d, &e.d), 0);
    // A width of 48 is copied unfiltered.
    Picture g(48, 48), k(48, 48);
    g.Fill(3);
    EXPECT_EQ(f.Process(&g.d, &k.d), 0);
    EXPECT_EQ(k.Luma(), g.Luma());
    EXPECT_EQ(k.Chroma(k.u), g.Chroma(g.u));
    // QP 0 and 1: the cross smoothing changes only runs of equal samples, so nothing.
    Picture s(64, 48), t(64, 48);
    s.Fill(4);
    for (int32_t q : {0, 1}) {
        ASSERT_EQ(ns_codec::postk::CrossThreshold(q), 0);
        ns_codec::postk::SmoothCrossC(s.y.data(), s.stride, t.y.data(), t.stride, 64, 48, 0);
        EXPECT_EQ(t.Luma(), s.Luma());
    }
}

TEST(Dering, EqualsTheOracleAndKeepsChroma) {
    for (uint32_t word : kWords) {
        SCOPED_TRACE(word);
        Picture src(96, 64), dst(96, 64);
        src.Fill(7);
        rvcCDering f(word);
        int32_t luma_only = 0;
        ASSERT_EQ(f.GetParam(0x80001, &luma_only), 0);
        EXPECT_EQ(luma_only, 1);
        EXPECT_EQ(f.GetParam(0x80001, nullptr), int32_t(0xFFB4FFBF));
        EXPECT_EQ(f.SetParam(3, nullptr), int32_t(0xFFBDFFBB));
        ASSERT_EQ(f.Process(&src.d, &dst.d), 0);
        const auto expected = Oracle({"dering", "96", "64"}, src.Luma());
        EXPECT_EQ(dst.Luma(), expected);
        EXPECT_NE(dst.Luma(), src.Luma());
        EXPECT_EQ(dst.Chroma(dst.u), src.Chroma(src.u));
        EXPECT_EQ(dst.Chroma(dst.v), src.Chroma(src.v));
    }
}

// The target starts with other bytes: every byte of it is written, whether
// its block is filtered, gated off by its macroblock's QP, or flat (no
// direction), on one thread and on several.
TEST(Dering, WritesEveryTargetByte) {
    for (auto [w, h] : {std::pair{96, 64}, std::pair{100, 70}, std::pair{496, 272}}) {
        Picture src(w, h);
        src.Fill(uint32_t(w + h));
        // Flat areas: blocks with no direction.
        for (int32_t r = 16; r < 40 && r < h; ++r)
            for (int32_t c = 24; c < 64; ++c) src.y[size_t(r) * src.stride + c] = 77;
        const int32_t mbw = (w + 15) / 16, mbh = (h + 15) / 16;
        std::vector<uint8_t> kinds(size_t(mbw * mbh), 1), qps(size_t(mbw * mbh), 40);
        for (int32_t i = 0; i < mbw * mbh; ++i) {
            if (i % 3 == 0) qps[size_t(i)] = 27;
            if (i % 7 == 0) kinds[size_t(i)] = 5;
        }
        const rvcMbQpInfo info{0, 29, kinds.data(), qps.data()};
        const std::vector<uint8_t> want = WholeDering(src, &info);
        for (uint32_t word : kWords)
            for (int32_t cores : {1, 8}) {
                SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h) + " word " + std::to_string(word) +
                             " cores " + std::to_string(cores));
                Picture dst(w, h);
                std::fill(dst.y.begin(), dst.y.end(), uint8_t(0xA5));
                rvcCDering f(word);
                f.SetCoresForTest(cores);
                ASSERT_EQ(f.SetParam(0, &info), 0);
                ASSERT_EQ(f.Process(&src.d, &dst.d), 0);
                EXPECT_EQ(dst.Luma(), want);
            }
    }
}

TEST(Dering, DirectionSearchRows) {
    uint8_t flat[64], zero[64] = {};
    std::fill(std::begin(flat), std::end(flat), uint8_t(90));
    int32_t d = 9, c = 9;
    ns_codec::postk::FindDirectionC(flat, 8, &d, &c);
    EXPECT_EQ(d, 0);
    EXPECT_EQ(c, 0);
    ns_codec::postk::FindDirectionC(zero, 8, &d, &c);
    EXPECT_EQ(d, -1);
    EXPECT_EQ(c, -1);
    // Vertical stripes: the column sums differ most, direction 3.
    uint8_t stripes[64];
    for (int i = 0; i < 64; ++i) stripes[i] = (i % 8) < 4 ? 20 : 200;
    ns_codec::postk::FindDirectionC(stripes, 8, &d, &c);
    EXPECT_EQ(d, 3);
    EXPECT_GT(c, 0);
}

TEST(Dering, QpGatesAndThreads) {
    // Every macroblock at QP 27: nothing is filtered.
    Picture src(96, 64), dst(96, 64);
    src.Fill(8);
    std::vector<uint8_t> kinds(6 * 4, 1), qps(6 * 4, 27);
    rvcMbQpInfo info{0, 40, kinds.data(), qps.data()};
    rvcCDering f(0);
    ASSERT_EQ(f.SetParam(0, &info), 0);
    ASSERT_EQ(f.Process(&src.d, &dst.d), 0);
    EXPECT_EQ(dst.Luma(), src.Luma());
    rvcMbQpInfo broken{0, 40, nullptr, qps.data()};
    ASSERT_EQ(f.SetParam(0, &broken), 0);
    EXPECT_EQ(f.Process(&src.d, &dst.d), int32_t(0xFF19FFBF));
    // One thread at 480 x 272 and several at 496 x 272 and 1280 x 720 give
    // the picture of one thread.
    for (auto [w, h] : {std::pair{480, 272}, std::pair{496, 272}, std::pair{1280, 720}}) {
        Picture a(w, h), one(w, h), many(w, h);
        a.Fill(uint32_t(w));
        rvcCDering single(0), multi(0);
        single.SetCoresForTest(1);
        multi.SetCoresForTest(8);
        ASSERT_EQ(single.Process(&a.d, &one.d), 0);
        ASSERT_EQ(multi.Process(&a.d, &many.d), 0);
        EXPECT_EQ(single.last_jobs(), 1);
        if (w > 480) {
            EXPECT_GT(multi.last_jobs(), 1) << w;
        }
        EXPECT_EQ(one.Luma(), many.Luma()) << w << "x" << h;
    }
}

}  // namespace
