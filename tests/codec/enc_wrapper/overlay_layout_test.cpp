// The picture's overlay in the encode configuration: the checks of its
// record, each layer's layout of it (fill grid scaled into the layer, block
// grid sized by the layer, strength from the layer's width, mode 1 as
// placed) and what it turns off in the layer's tools. Expected values are
// worked by hand from the layout rules.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "codec/avc/enc_wrapper/encode_config.h"
#include "tests/codec/enc_wrapper/enc_front_support.h"

namespace {

using ns_codec::rvcCEncodeConfig;
using ns_codec::rvcEncSettingsStore;
using ns_util::rvcEncOverlay;

int32_t KindOf(ns_util::rvcResult r) { return r == 0 ? 0 : -static_cast<int32_t>(ns_util::rvcKindOf(r)); }

const uint8_t kPixels[16] = {};

// A valid strength-based overlay for movie and camera pictures.
rvcEncOverlay Plain() {
    rvcEncOverlay o;
    o.x = 8;
    o.y = 8;
    o.width = 32;
    o.height = 16;
    o.source_width = 32;
    o.source_height = 16;
    o.pixels = kPixels;
    return o;
}

// One layer of the size in point-to-point mode (screen profiles with their
// rate list and long-term pair), applied with a 64x64 picture.
std::unique_ptr<rvcCEncodeConfig> Layer(int32_t profile, int32_t w, int32_t h, int32_t source_level = 1) {
    rvcEncSettingsStore s;
    if (profile >= 4) {
        enc_front_test::ScreenPointToPoint(&s, w, h);
    } else {
        enc_front_test::PointToPoint(&s, w, h);
    }
    s.get().source_level = source_level;
    return enc_front_test::CheckedAppliedConfig(&s, profile);
}

// The next picture with the overlay (null: none), prepared and applied.
ns_util::rvcResult Picture(rvcCEncodeConfig* c, rvcEncOverlay* overlay) {
    static std::vector<uint8_t> frame(64 * 64 * 3 / 2);
    enc_front_test::Input in;
    enc_front_test::MakeInput(&in, frame.data(), 64, 64, ns_util::VIDEOFMT_I420);
    in.side.overlay = overlay;
    c->ClearFrameInput();
    if (ns_util::rvcResult r = c->PrepareFrame(&in.desc)) return r;
    return c->ApplySettings();
}

// Mode 1 takes the placement alone: no pixels needed.
void PlacedWithoutPixels(rvcEncOverlay* o) {
    o->mode = 1;
    o->pixels = nullptr;
}

TEST(EncoderOverlay, RecordChecksByProfile) {
    struct Row {
        const char* what;
        int32_t profile;
        std::function<void(rvcEncOverlay*)> edit;
        int32_t kind;
    };
    const Row rows[] = {
        {"valid movie overlay", 2, [](rvcEncOverlay*) {}, 0},
        {"valid camera overlay", 0, [](rvcEncOverlay*) {}, 0},
        {"negative x", 2, [](rvcEncOverlay* o) { o->x = -2; }, -67},
        {"negative height", 2, [](rvcEncOverlay* o) { o->height = -1; }, -67},
        {"type 3", 2, [](rvcEncOverlay* o) { o->type = 3; }, -70},
        {"mode 2", 2, [](rvcEncOverlay* o) { o->mode = 2; }, -70},
        {"mode 1 on a camera", 0, [](rvcEncOverlay* o) { o->mode = 1; }, -70},
        {"mode 1 on a movie, no pixels", 2, PlacedWithoutPixels, 0},
        {"mode 0 on a screen", 4, [](rvcEncOverlay*) {}, -70},
        {"mode 1 on a screen", 4, [](rvcEncOverlay* o) { o->mode = 1; }, 0},
        {"mode 0 without pixels", 2, [](rvcEncOverlay* o) { o->pixels = nullptr; }, -67},
        {"negative source width", 2, [](rvcEncOverlay* o) { o->source_width = -1; }, -67},
        {"negative unread word", 2, [](rvcEncOverlay* o) { o->reserved = -1; }, -67},
        {"negative strength", 2, [](rvcEncOverlay* o) { o->strength = -1; }, -67},
    };
    for (const Row& r : rows) {
        auto c = Layer(r.profile, 64, 64);
        rvcEncOverlay o = Plain();
        r.edit(&o);
        EXPECT_EQ(KindOf(Picture(c.get(), &o)), r.kind) << r.what;
    }
    // The level word is clamped to 0..3.
    for (const auto& [given, kept] : std::vector<std::pair<int32_t, int32_t>>{{7, 3}, {-2, 0}, {2, 2}}) {
        auto c = Layer(2, 64, 64);
        rvcEncOverlay o = Plain();
        o.level = given;
        ASSERT_EQ(Picture(c.get(), &o), 0);
        EXPECT_EQ(o.level, kept) << given;
    }
}

TEST(EncoderOverlay, BlockSizeOfTheBlockGrid) {
    struct Row {
        int64_t area;
        int32_t width, block;
    };
    // Steps: 40 up to 57599 samples, 60 up to 230399, 80 below 921600, else
    // 160; q = (width + 4 step) / (8 step); 8 for q 0, 48 above 6, else 8q.
    const Row rows[] = {
        {57599, 0, 8},     {57599, 160, 8},    {57599, 480, 16},   {76800, 420, 8},
        {76800, 2700, 48}, {76800, 3180, 48},  {230399, 1200, 24}, {230400, 1200, 16},
        {921599, 640, 8},  {921600, 1920, 16}, {921600, 1919, 8},
    };
    for (const Row& r : rows)
        EXPECT_EQ(rvcCEncodeConfig::MosaicBlockSize(r.area, r.width), r.block) << r.area << " " << r.width;
}

TEST(EncoderOverlay, EachLayerLaysTheOverlayOut) {
    struct Row {
        const char* what;
        int32_t profile, layer_w, layer_h;
        rvcEncOverlay overlay;
        ns_util::rvcEncRect placement;
        int32_t cols, rows, block, strength, fill_on;
    };
    auto fill = [](int32_t w, int32_t h) {
        rvcEncOverlay o = Plain();
        o.type = 2;
        o.source_width = w;
        o.source_height = h;
        return o;
    };
    auto grid = [](int32_t w, int32_t h) {
        rvcEncOverlay o = Plain();
        o.type = 1;
        o.width = w;
        o.height = h;
        return o;
    };
    auto strength = [](int32_t v, int32_t source_width) {
        rvcEncOverlay o = Plain();
        o.strength = v;
        o.source_width = source_width;
        return o;
    };
    rvcEncOverlay placed = Plain();
    placed.mode = 1;
    placed.type = 1;
    const ns_util::rvcEncRect none{0, 0, 0, 0}, at{8, 8, 32, 16};
    const Row rows[] = {
        // 100x50 into 320x240: 320 x 65536 / 100 = 209715, giving 320x160
        // (rounded, even); blocks of 8 below 640 wide.
        {"fill", 2, 320, 240, fill(100, 50), none, 40, 20, 8, 0, 1},
        // 100x50 into 640x480: 419430, giving 640x320; blocks of 16.
        {"fill, wide layer", 2, 640, 480, fill(100, 50), none, 40, 20, 16, 0, 1},
        // 320x240 = 76800 samples: step 60, q = (100 + 240) / 480 = 0: blocks of 8.
        {"block grid", 2, 320, 240, grid(100, 40), {8, 8, 100, 40}, 13, 5, 8, 0, 0},
        // 1280x720 = 921600 samples: step 160, q = (2000 + 640) / 1280 = 2: blocks of 16.
        {"block grid, large layer", 2, 1280, 720, grid(2000, 100), {8, 8, 2000, 100}, 125, 7, 16, 0, 0},
        // Strength: floor(2 - max(0, v W) / S + (W > 480 ? 0 : 2 - W / 240) + 0.5), at least 0.
        {"strength, 320 wide, v 0", 2, 320, 240, strength(0, 32), at, -1, -1, 0, 3, 0},
        {"strength, 320 wide, v 1", 2, 320, 240, strength(1, 32), at, -1, -1, 0, 0, 0},
        {"strength, 640 wide, v 0", 2, 640, 480, strength(0, 32), at, -1, -1, 0, 2, 0},
        // 10 x 640 / 6400 = 1: floor(2 - 1 + 0.5) = 1.
        {"strength, 640 wide, v 10", 2, 640, 480, strength(10, 6400), at, -1, -1, 0, 1, 0},
        {"strength, 240 wide, v 0", 0, 240, 180, strength(0, 32), at, -1, -1, 0, 3, 0},
        {"strength, no own width", 2, 320, 240, strength(3, 0), at, -1, -1, 0, 0, 0},
        {"mode 1 as placed", 4, 320, 240, placed, at, 0, 0, 0, 0, 0},
    };
    for (const Row& r : rows) {
        auto c = Layer(r.profile, r.layer_w, r.layer_h);
        rvcEncOverlay o = r.overlay;
        o.extra[0] = 11;
        o.extra[2] = 33;
        ASSERT_EQ(Picture(c.get(), &o), 0) << r.what;
        const ns_codec::rvcEncLayerOverlay* l = c->LayerOverlay(0);
        ASSERT_NE(l, nullptr) << r.what;
        EXPECT_EQ(l->placement.x, r.placement.x) << r.what;
        EXPECT_EQ(l->placement.y, r.placement.y) << r.what;
        EXPECT_EQ(l->placement.width, r.placement.width) << r.what;
        EXPECT_EQ(l->placement.height, r.placement.height) << r.what;
        EXPECT_EQ(l->grid_cols, r.cols) << r.what;
        EXPECT_EQ(l->grid_rows, r.rows) << r.what;
        if (r.block != 0) {
            EXPECT_EQ(l->block_width, r.block) << r.what;
            EXPECT_EQ(l->block_height, r.block) << r.what;
            EXPECT_GE(l->grid.size(), size_t(r.cols) * size_t(r.rows)) << r.what;
        }
        EXPECT_EQ(l->strength, r.strength) << r.what;
        EXPECT_EQ(l->fill_on, r.fill_on) << r.what;
        EXPECT_EQ(l->extra[0], 11) << r.what;
        EXPECT_EQ(l->extra[2], 33) << r.what;
        EXPECT_EQ(c->layer_state(0).tools.derived.regions_usable, 1) << r.what;
        if (r.fill_on) {
            // The fill colour and the placed size go back to the caller.
            EXPECT_EQ(o.fill[0], 255) << r.what;
            EXPECT_EQ(o.fill[1], 128) << r.what;
            EXPECT_EQ(o.fill[2], 128) << r.what;
            EXPECT_EQ(o.width, r.layer_w) << r.what;
            EXPECT_EQ(o.height, r.layer_w / 2) << r.what;
            EXPECT_EQ(l->fill[0], 255) << r.what;
        }
        // The end of the picture's input drops the layer's record.
        c->ClearFrameInput();
        EXPECT_EQ(c->LayerOverlay(0), nullptr) << r.what;
    }
}

// An overlay turns off weighted prediction; the strength-based kind also
// the scene check and AQ; the block-grid and fill kinds the spatial
// denoise. A change of the overlay's kind derives the tools again.
TEST(EncoderOverlay, OverlayKindsChangeTheTools) {
    // A camera layer of 160x96 (15360 samples) in point to point from a
    // low-quality source: weighted prediction, AQ 1 and spatial denoise.
    auto c = Layer(0, 160, 96, 0);
    struct Step {
        int32_t type;  // -1 no overlay
        int32_t wp_active, scene_change_detect, aq, spatial_denoise;
    };
    const Step steps[] = {
        {-1, 1, 1, 1, 1}, {0, 0, 0, 0, 1}, {1, 0, 1, 1, 0}, {2, 0, 1, 1, 0}, {-1, 1, 1, 1, 1},
    };
    for (const Step& st : steps) {
        rvcEncOverlay o = Plain();
        o.type = st.type;
        ASSERT_EQ(Picture(c.get(), st.type < 0 ? nullptr : &o), 0) << st.type;
        c->CommitPicture();
        const ns_codec::rvcEncLayerTools& t = c->layer_state(0).tools;
        EXPECT_EQ(t.wp, 1) << st.type;
        EXPECT_EQ(t.wp_active, st.wp_active) << st.type;
        EXPECT_EQ(t.scene_change_detect, st.scene_change_detect) << st.type;
        EXPECT_EQ(t.aq, st.aq) << st.type;
        EXPECT_EQ(c->sequence_tools().spatial_denoise, st.spatial_denoise) << st.type;
        EXPECT_EQ(c->LayerOverlay(0) != nullptr, st.type >= 0) << st.type;
    }
}

}  // namespace
