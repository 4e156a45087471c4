// The block map helper: a map without edge blocks against a numpy model of
// the erosion and smoothing, edge blocks split by the background colour,
// the choice of resolution, the luma lift, and the refusals.
#include "vpp/blockmap_helper.h"

#include "vpp/blend_local.h"

#include "codec/util/result.h"
#include "tests/support/python.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

using namespace ns_vpp;

namespace {

uint32_t kind_of(rvcResult r) { return ns_util::rvcKindOf(r); }

const uint32_t kWords[] = {0, 0x1, 0xFFFFFFFFu};

// Odd sizes have a chroma sample for the last luma column (row).
struct i420 {
    int cw;
    std::vector<uint8_t> y, u, v;
    rvcVppPicDesc d;
    i420(int w, int h, uint8_t yv, uint8_t uv, uint8_t vv)
        : cw((w + 1) / 2),
          y(static_cast<size_t>(w * h), yv),
          u(static_cast<size_t>(cw * ((h + 1) / 2)), uv),
          v(u.size(), vv) {
        d.plane[0] = y.data(), d.plane[1] = u.data(), d.plane[2] = v.data();
        d.stride[0] = w, d.stride[1] = d.stride[2] = cw;
        d.width = d.cropWidth = w, d.height = d.cropHeight = h, d.format = ns_util::VIDEOFMT_I420;
    }
    // Paints luma and chroma over the luma rectangle [x0, x1) x [y0, y1) (even).
    void paint(int x0, int y0, int x1, int y1, uint8_t yv, uint8_t uv, uint8_t vv) {
        for (int yy = y0; yy < y1; ++yy)
            for (int xx = x0; xx < x1; ++xx) {
                y[static_cast<size_t>(yy * d.width + xx)] = yv;
                u[static_cast<size_t>((yy / 2) * cw + xx / 2)] = uv;
                v[static_cast<size_t>((yy / 2) * cw + xx / 2)] = vv;
            }
    }
};

struct grey {
    std::vector<uint8_t> p;
    rvcVppPicDesc d;
    grey(int w, int h) : p(static_cast<size_t>(w * h), 77) {
        d.plane[0] = p.data(), d.stride[0] = w;
        d.width = d.cropWidth = w, d.height = d.cropHeight = h, d.format = 0xD00;
    }
    uint8_t at(int x, int y) const { return p[static_cast<size_t>(y * d.stride[0] + x)]; }
};

// The block mask (blocks of B, 255 where the map byte is non-zero), a 3x3
// minimum and then the 3x3 mean (28 s + s / 2) >> 8, edges repeated.
const char* kFilterModel = R"PY(
import sys, numpy as np
w, h, b, cols, rows = map(int, sys.argv[1:6])
cells = np.frombuffer(bytes.fromhex(sys.argv[6]), np.uint8).reshape(rows, cols)
m = np.where(np.kron(cells, np.ones((b, b), np.uint8))[:h, :w] > 0, 255, 0).astype(np.int64)
def around(a):
    p = np.pad(a, 1, mode='edge')
    return [p[1 + dy:1 + dy + h, 1 + dx:1 + dx + w] for dy in (-1, 0, 1) for dx in (-1, 0, 1)]
e = np.minimum.reduce(around(m))
s = sum(around(e))
print(((28 * s + (s >> 1)) >> 8).astype(np.uint8).tobytes().hex())
)PY";

std::string hex(const std::vector<uint8_t>& v) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (uint8_t b : v) s += digits[b >> 4], s += digits[b & 15];
    return s;
}

}  // namespace

TEST(VppBlockMapHelper, WithoutEdgeBlocksTheMaskIsTheErodedSmoothedBlockMask) {
    struct map_case {
        int w, h, b, cols, rows;
        std::vector<uint8_t> cells;
    } cases[] = {
        {96, 48, 16, 6, 3, {0, 2, 2, 0, 0, 2, 2, 2, 0, 0, 2, 0, 0, 0, 0, 2, 2, 2}},
        // An odd size: the last column and row of blocks repeat their
        // neighbours' classes, so the last block's start one sample earlier
        // changes nothing.
        {95, 47, 16, 6, 3, {0, 2, 2, 0, 2, 2, 2, 2, 0, 0, 0, 0, 2, 2, 0, 0, 0, 0}},
    };
    for (auto& c : cases) {
        test_support::run_options o;
        const auto model = test_support::run_python(kFilterModel,
                                                    {std::to_string(c.w), std::to_string(c.h), std::to_string(c.b),
                                                     std::to_string(c.cols), std::to_string(c.rows), hex(c.cells)},
                                                    o);
        ASSERT_EQ(model.status, 0) << model.err;
        for (uint32_t word : kWords) {
            i420 pic(c.w, c.h, 90, 100, 110);
            grey out(c.w, c.h);
            rvcVppBlockMap map{c.cols, c.rows, c.b, c.b, c.cells.data()};
            rvcCBlockMapHelper helper(word);
            SCOPED_TRACE(std::string(helper.kernel_form()) + " " + std::to_string(c.w) + "x" + std::to_string(c.h));
            helper.SetInputs(&map, &pic.d, 255, 128, 128);
            ASSERT_EQ(helper.Run(&out.d), 0);
            EXPECT_FALSE(helper.half_resolution());
            EXPECT_EQ(hex(out.p), model.out.substr(0, model.out.find('\n')));
        }
    }
}

TEST(VppBlockMapHelper, EdgeBlocksFollowTheBackgroundColour) {
    // Person blocks on the left, then one or two columns of edge blocks (the
    // second reached by propagation from the first) whose last column's right
    // half is the background colour, background blocks on the right.
    for (int edges : {1, 2})
        for (int w : {96, 640}) {
            const int h = 64, b = w >= 640 ? 32 : 16, cols = w / b, rows = h / b;
            std::vector<uint8_t> cells(static_cast<size_t>(cols * rows), 0);
            for (int r = 0; r < rows; ++r) {
                cells[static_cast<size_t>(r * cols)] = 2;
                for (int e = 1; e <= edges; ++e) cells[static_cast<size_t>(r * cols + e)] = 1;
            }
            const int split = edges * b + b / 2;
            for (uint32_t word : kWords) {
                i420 pic(w, h, 60, 180, 70);
                pic.paint(split, 0, w, h, 255, 128, 128);
                grey out(w, h);
                rvcVppBlockMap map{cols, rows, b, b, cells.data()};
                rvcCBlockMapHelper helper(word);
                SCOPED_TRACE(std::string(helper.kernel_form()) + " width " + std::to_string(w) + " edge columns " +
                             std::to_string(edges));
                helper.SetInputs(&map, &pic.d, 255, 128, 128);
                ASSERT_EQ(helper.Run(&out.d), 0);
                EXPECT_EQ(helper.half_resolution(), w >= 640);
                for (int y = 0; y < h; ++y) {
                    EXPECT_EQ(out.at(b / 2, y), 255) << y;          // person block
                    EXPECT_EQ(out.at(split - b / 4, y), 255) << y;  // person half of the last edge block
                    EXPECT_EQ(out.at(split + 6, y), 0) << y;        // background half of it
                    EXPECT_EQ(out.at(w - 3, y), 0) << y;            // background block
                }
            }
        }
}

TEST(VppBlockMapHelper, ResolutionFollowsTheWidthAndTheLumaIsLifted) {
    for (int w : {638, 640}) {
        const int h = 32, b = 32, cols = (w + b - 1) / b, rows = 1;
        std::vector<uint8_t> cells(static_cast<size_t>(cols), 2);
        i420 pic(w, h, 224, 128, 128);
        pic.paint(0, 0, 2, 2, 127, 128, 128);
        grey out(w, h);
        rvcVppBlockMap map{cols, rows, b, b, cells.data()};
        rvcCBlockMapHelper helper(0xFFFFFFFFu);
        helper.SetInputs(&map, &pic.d, 255, 128, 128);
        ASSERT_EQ(helper.Run(&out.d), 0);
        EXPECT_EQ(helper.half_resolution(), w == 640);
        EXPECT_EQ(pic.y[0], 127);
        EXPECT_EQ(pic.y[static_cast<size_t>(5 * w + 7)], 242);
        EXPECT_EQ(out.at(w / 2, h / 2), 255);
    }
}

// Odd crop sizes are worked whole: 639 samples wide at full resolution, 641
// at half resolution (the enlargement's missing last column and row repeat
// their neighbours); every mask sample is written and the lift reaches the
// last luma sample. (The mask model at an odd size is a case above.)
TEST(VppBlockMapHelper, OddSizesAreWorkedWhole) {
    struct size_case {
        int w, h, b;
        bool half;
    } sizes[] = {{639, 33, 32, false}, {641, 35, 32, true}, {95, 47, 16, false}, {640, 31, 32, true}};
    for (const size_case& c : sizes)
        for (uint32_t word : kWords) {
            const int cols = (c.w + c.b - 1) / c.b, rows = (c.h + c.b - 1) / c.b;
            std::vector<uint8_t> cells(static_cast<size_t>(cols * rows), 2);
            i420 pic(c.w, c.h, 224, 128, 128);
            grey out(c.w, c.h);
            rvcVppBlockMap map{cols, rows, c.b, c.b, cells.data()};
            rvcCBlockMapHelper helper(word);
            SCOPED_TRACE(std::string(helper.kernel_form()) + " " + std::to_string(c.w) + "x" + std::to_string(c.h));
            helper.SetInputs(&map, &pic.d, 255, 128, 128);
            ASSERT_EQ(helper.Run(&out.d), 0);
            EXPECT_EQ(helper.half_resolution(), c.half);
            EXPECT_EQ(out.p, std::vector<uint8_t>(out.p.size(), 255));
            EXPECT_EQ(pic.y.back(), 242);
            EXPECT_EQ(pic.y.front(), 242);
        }
}

TEST(VppBlockMapHelper, Refusals) {
    const int w = 64, h = 32;
    std::vector<uint8_t> cells(8, 2);
    struct bad {
        const char* what;
        rvcVppBlockMap map;
        int cropWidth, cropHeight, out_w;
        uint32_t kind;
    } cases[] = {
        {"zero columns", {0, 2, 16, 16, cells.data()}, w, h, w, 65},
        {"no map bytes", {4, 2, 16, 16, nullptr}, w, h, w, 65},
        {"zero crop", {4, 2, 16, 16, cells.data()}, 0, h, w, 65},
        {"non-square blocks", {4, 4, 16, 8, cells.data()}, w, h, w, 70},
        {"odd blocks", {5, 3, 13, 13, cells.data()}, w, h, w, 70},
        {"empty last column", {5, 2, 16, 16, cells.data()}, w, h, w, 70},
        {"map short of the edge", {3, 2, 16, 16, cells.data()}, w, h, w, 70},
        {"crop outside", {4, 2, 16, 16, cells.data()}, w + 16, h, w + 16, 67},
        {"output narrower than the crop", {4, 2, 16, 16, cells.data()}, w, h, w - 2, 67},
    };
    for (const auto& c : cases) {
        i420 pic(w, h, 50, 50, 50);
        pic.d.cropWidth = c.cropWidth, pic.d.cropHeight = c.cropHeight;
        grey out(c.out_w, h);
        const std::vector<uint8_t> before = out.p;
        rvcCBlockMapHelper helper(0xFFFFFFFFu);
        helper.SetInputs(&c.map, &pic.d, 255, 128, 128);
        EXPECT_EQ(kind_of(helper.Run(&out.d)), c.kind) << c.what;
        EXPECT_EQ(out.p, before) << c.what;
        EXPECT_EQ(pic.y[0], 50) << c.what;
    }
    {
        // A crop starting between two chroma samples.
        i420 pic(w, h, 50, 50, 50);
        pic.d.cropX = 1, pic.d.cropWidth = w - 2;
        grey out(w, h);
        const std::vector<uint8_t> before = out.p;
        rvcVppBlockMap map{4, 2, 16, 16, cells.data()};
        rvcCBlockMapHelper helper(0);
        helper.SetInputs(&map, &pic.d, 255, 128, 128);
        EXPECT_EQ(kind_of(helper.Run(&out.d)), 67u);
        EXPECT_EQ(out.p, before);
    }
    rvcCBlockMapHelper helper(0);
    EXPECT_EQ(kind_of(helper.Run(nullptr)), 65u);
    int x = 0;
    EXPECT_EQ(kind_of(helper.Control(3, &x, nullptr)), 65u);
    EXPECT_EQ(helper.Control(3, &x, &x), 0);
    // Each refusing place has a code of its own, also among the special
    // method's sub-objects.
    std::unique_ptr<rvcCBlendLocal> blend(rvcCBlendLocal::Create(0));
    ASSERT_NE(blend, nullptr);
    rvcCSpecialMethod special(0);
    const rvcResult codes[] = {helper.Run(nullptr), helper.Control(3, &x, nullptr), blend->SetParam(0, nullptr),
                               special.SetParam(2, nullptr), special.Control(4, nullptr, nullptr)};
    for (size_t i = 0; i < std::size(codes); ++i)
        for (size_t j = i + 1; j < std::size(codes); ++j) EXPECT_NE(codes[i], codes[j]) << i << " " << j;
}

// Sub-operation 10 of the special method: the map in column-serpentine order
// (down the first column, up the second, ...) gives the helper's mask of the
// row-major map; no map does nothing; short extensions and uncovered grids
// are refused.
TEST(VppSpecialMethodBlockMapFill, SerpentineMapThroughTheHelper) {
    const int w = 96, h = 48, b = 16, cols = 6, rows = 3;
    const std::vector<uint8_t> cells = {2, 1, 0, 0, 0, 0, 2, 2, 1, 0, 0, 0, 2, 1, 1, 0, 0, 0};
    std::vector<uint8_t> serpentine;
    for (int c = 0; c < cols; ++c)
        for (int k = 0; k < rows; ++k)
            serpentine.push_back(cells[static_cast<size_t>(((c & 1) ? rows - 1 - k : k) * cols + c)]);
    for (uint32_t word : kWords) {
        i420 pic(w, h, 60, 180, 70), direct(w, h, 60, 180, 70);
        pic.paint(40, 0, w, h, 250, 120, 130), direct.paint(40, 0, w, h, 250, 120, 130);
        grey want(w, h), got(w, h);
        rvcVppBlockMap row_major{cols, rows, b, b, const_cast<uint8_t*>(cells.data())};
        rvcCBlockMapHelper helper(word);
        helper.SetInputs(&row_major, &direct.d, 250, 120, 130);
        ASSERT_EQ(helper.Run(&want.d), 0);

        rvcVppSegmentInfo seg{};
        seg.rect[2] = w, seg.rect[3] = h;
        seg.map = {cols, rows, b, b, serpentine.data()};
        seg.fill_y = 250, seg.fill_u = 120, seg.fill_v = 130;
        uint64_t ext[9] = {};
        ext[8] = reinterpret_cast<uintptr_t>(&seg);
        pic.d.ext = ext, pic.d.extSize = sizeof ext;
        rvcCSpecialMethod sm(word);
        void* slot = &got.d;
        ASSERT_EQ(sm.Control(10, &pic.d, &slot), 0);
        EXPECT_EQ(got.p, want.p) << sm.kernel_form();
        EXPECT_EQ(pic.y, direct.y);  // both lifted alike

        // No map: nothing happens.
        grey untouched(w, h);
        slot = &untouched.d;
        seg.map.block_width = seg.map.block_height = -1;
        EXPECT_EQ(sm.Control(10, &pic.d, &slot), 0);
        EXPECT_EQ(untouched.p, std::vector<uint8_t>(static_cast<size_t>(w * h), 77));
        // A grid short of the picture, an extension without word 8, none.
        seg.map = {cols - 1, rows, b, b, serpentine.data()};
        EXPECT_EQ(kind_of(sm.Control(10, &pic.d, &slot)), 70u);
        seg.map = {cols, rows, b, b, serpentine.data()};
        pic.d.extSize = 8 * 8;
        EXPECT_EQ(kind_of(sm.Control(10, &pic.d, &slot)), 65u);
        pic.d.ext = nullptr, pic.d.extSize = sizeof ext;
        EXPECT_EQ(kind_of(sm.Control(10, &pic.d, &slot)), 65u);
        EXPECT_EQ(untouched.p, std::vector<uint8_t>(static_cast<size_t>(w * h), 77));
    }
}
