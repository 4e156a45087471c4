// Sub-operation 7 of the special method: the picture cleared outside the
// stored mask (scaled to half resolution, inverted, eroded, enlarged), the
// visible part narrowed to the record's aspect ratio, the record used once,
// and the refusals.
#include "vpp/special_method.h"

#include "codec/util/result.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

using namespace ns_vpp;

namespace {

uint32_t kind_of(rvcResult r) { return ns_util::rvcKindOf(r); }

const uint32_t kWords[] = {0, 0x1, 0xFFFFFFFFu};

struct i420 {
    std::vector<uint8_t> y, u, v;
    rvcVppPicDesc d;
    i420(int w, int h) : y(static_cast<size_t>(w * h), 200), u(static_cast<size_t>(w * h / 4), 100), v(u.size(), 150) {
        d.plane[0] = y.data(), d.plane[1] = u.data(), d.plane[2] = v.data();
        d.stride[0] = w, d.stride[1] = d.stride[2] = w / 2;
        d.width = d.cropWidth = w, d.height = d.cropHeight = h, d.format = ns_util::VIDEOFMT_I420;
    }
    // The first cleared luma column of row y (w when none).
    int first_clear(int yy) const {
        for (int x = 0; x < d.width; ++x)
            if (y[static_cast<size_t>(yy * d.width + x)] == 0) return x;
        return d.width;
    }
};

// A mask of the picture's size: person (255) left of `edge`, 0 right of it.
struct mask_rec {
    std::vector<uint8_t> m;
    rvcVppMaskRecord rec{};
    mask_rec(int w, int h, int edge, int radius, int aw = 0, int ah = 0) : m(static_cast<size_t>(w * h)) {
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) m[static_cast<size_t>(y * w + x)] = x < edge ? 255 : 0;
        rec.mask_width = w, rec.mask_height = h, rec.mask_stride = w, rec.mask = m.data();
        rec.erodeRadius = radius, rec.aspect_width = aw, rec.aspect_height = ah;
    }
};

}  // namespace

TEST(VppSpecialMethodErase, ClearsOutsideTheMaskAndErodesWithTheRadius) {
    const int w = 128, h = 64;
    for (uint32_t word : kWords) {
        int edge_at[4] = {};
        for (int radius = 0; radius <= 3; ++radius) {
            i420 pic(w, h);
            mask_rec mr(w, h, 64, radius);
            rvcCSpecialMethod sm(word);
            ASSERT_EQ(sm.SetParam(6, &mr.rec), 0);
            void* slot = &pic.d;
            ASSERT_EQ(sm.Control(7, &pic.d, &slot), 0) << radius;
            edge_at[radius] = pic.first_clear(h / 2);
            for (int y = 0; y < h; ++y) {
                // The first and last rows repeat their half-resolution row without
                // horizontal blending, so their edge may sit one column earlier.
                if (y == 0 || y == h - 1)
                    ASSERT_LE(pic.first_clear(y), edge_at[radius]) << "row " << y;
                else
                    ASSERT_EQ(pic.first_clear(y), edge_at[radius]) << "row " << y;
                for (int x = 0; x < 60; ++x) ASSERT_EQ(pic.y[static_cast<size_t>(y * w + x)], 200);
                for (int x = edge_at[radius]; x < w; ++x) ASSERT_EQ(pic.y[static_cast<size_t>(y * w + x)], 0);
            }
            // Chroma with the half-resolution mask: cleared from its first full sample.
            for (int y = 0; y < h / 2; ++y) {
                EXPECT_EQ(pic.u[static_cast<size_t>(y * w / 2 + 20)], 100);
                EXPECT_EQ(pic.v[static_cast<size_t>(y * w / 2 + 20)], 150);
                EXPECT_EQ(pic.u[static_cast<size_t>(y * w / 2 + w / 2 - 1)], 0);
            }
            // The record is used once.
            EXPECT_EQ(kind_of(sm.Control(7, &pic.d, &slot)), 65u);
        }
        // Each step of the radius moves the cleared edge two luma columns right.
        for (int radius = 1; radius <= 3; ++radius) EXPECT_EQ(edge_at[radius], edge_at[0] + 2 * radius) << word;
    }
}

TEST(VppSpecialMethodErase, ClearsOutsideTheAspectRatio) {
    // A 4:3 part centred in a 16:9 picture: the side bands are cleared even
    // where the mask is full.
    const int w = 160, h = 90;
    i420 pic(w, h);
    mask_rec mr(w, h, w, 0, 4, 3);  // the whole mask is person
    rvcCSpecialMethod sm(0xFFFFFFFFu);
    ASSERT_EQ(sm.SetParam(6, &mr.rec), 0);
    void* slot = &pic.d;
    ASSERT_EQ(sm.Control(7, &pic.d, &slot), 0);
    // Visible width: 90 * 4/3 = 120, at x 20.
    const int row = h / 2;
    EXPECT_EQ(pic.y[static_cast<size_t>(row * w + 5)], 0);
    EXPECT_EQ(pic.y[static_cast<size_t>(row * w + w - 5)], 0);
    EXPECT_EQ(pic.y[static_cast<size_t>(row * w + w / 2)], 200);
    EXPECT_EQ(pic.y[static_cast<size_t>(row * w + 30)], 200);
    EXPECT_EQ(pic.y[static_cast<size_t>(row * w + 130)], 200);
    EXPECT_EQ(pic.u[static_cast<size_t>((row / 2) * (w / 2) + 2)], 0);
    EXPECT_EQ(pic.u[static_cast<size_t>((row / 2) * (w / 2) + w / 4)], 100);
}

TEST(VppSpecialMethodErase, Refusals) {
    const int w = 64, h = 32;
    i420 pic(w, h);
    void* slot = &pic.d;
    {   // no record
        rvcCSpecialMethod sm(0);
        EXPECT_EQ(kind_of(sm.Control(7, &pic.d, &slot)), 65u);
    }
    {   // a mask smaller than the picture's crop
        mask_rec mr(w - 2, h, 10, 0);
        rvcCSpecialMethod sm(0);
        sm.SetParam(6, &mr.rec);
        EXPECT_EQ(kind_of(sm.Control(7, &pic.d, &slot)), 65u);
    }
    struct bad {
        const char* what;
        int cropWidth, cropHeight, format;
    } cases[] = {{"odd crop", w - 1, h, ns_util::VIDEOFMT_I420},
                 {"crop outside", w + 2, h, ns_util::VIDEOFMT_I420},
                 {"not I420", w, h, ns_util::VIDEOFMT_NV12}};
    for (const auto& c : cases) {
        i420 out(w, h);
        out.d.cropWidth = c.cropWidth, out.d.cropHeight = c.cropHeight, out.d.format = c.format;
        mask_rec mr(w, h, 10, 0);
        rvcCSpecialMethod sm(0);
        sm.SetParam(6, &mr.rec);
        void* target = &out.d;
        EXPECT_EQ(kind_of(sm.Control(7, &pic.d, &target)), 67u) << c.what;
        EXPECT_EQ(out.y, std::vector<uint8_t>(static_cast<size_t>(w * h), 200)) << c.what;
    }
    void* none = nullptr;
    rvcCSpecialMethod sm(0);
    EXPECT_EQ(kind_of(sm.Control(7, &pic.d, &none)), 65u);
}
