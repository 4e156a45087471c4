// The boundary model of the key colour: the radius rows of slot 1 against a
// double-precision ellipse, the trigonometric tables, the shape table built
// from a key-screen sample and from key frames, and its independence of the
// stripe count.
#include "vpp/bgx/background_extraction.h"
#include "vpp/bgx/bgx_kernels.h"
#include "vpp/bgx/bgx_region.h"

#include "codec/util/err_help.h"

#include "tests/vpp/bgx/bgx_pictures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace ns_vpp::bgx;
using ns_vpp::rvcCBackgroundExtraction;
using Ref = rvcCBackgroundExtraction::ReferenceColour;
using bgx_test::BlockFrame;
using bgx_test::Rgb;
namespace kb = ns_vpp::kernels::bgx;

constexpr int32_t kDone = 0;
constexpr Rgb kScreen{30, 190, 60};

int32_t Ellipse(int32_t a, int32_t b, int32_t k) {
    const double r = k * 3.14159265358979323846 / 180.0;
    return static_cast<int32_t>(std::floor(a * b / std::sqrt(a * a * std::cos(r) * std::cos(r) +
                                                              b * b * std::sin(r) * std::sin(r)) +
                                           0.5));
}

TEST(BgxKeyTables, RadiusRowsFollowTheTwoEllipses) {
    const float* cos2 = rvcCBackgroundExtraction::SquaredCosines();
    const float* sin2 = rvcCBackgroundExtraction::SquaredSines();
    const struct {
        int32_t a, b, c, d;
    } rows[] = {{50, 50, 50, 50}, {40, 100, 60, 30}, {8, 300, 12, 900}, {120, 10, 3, 60}};
    for (const auto& form : kb::forms()) {
        for (const auto& row : rows) {
            int16_t out[181];
            form.fn->radius_row(out, row.a, row.b, row.c, row.d, cos2, sin2);
            const int32_t mid = (row.a + 1 + row.c) >> 1, f = (row.c - mid) >> 1, g = f >> 1;
            EXPECT_EQ(out[0], row.b);
            EXPECT_EQ(out[90], mid);
            EXPECT_EQ(out[180], row.d);
            for (int32_t k = 1; k < 90; ++k) {
                const int32_t up = k == 89 ? f : k == 88 ? g : 0;
                EXPECT_NEAR(out[k], Ellipse(row.a, row.b, k) + up, 1) << form.name << " k " << k;
                EXPECT_NEAR(out[180 - k], Ellipse(row.c, row.d, k) - up, 1) << form.name << " k " << 180 - k;
            }
        }
    }
}

// Known rows of slot 1 in every form: equal semi-axes give a circle, and
// (40, 90, 60, 120) joins its two half-ellipses at 90 degrees with m = 50,
// f = 5.
TEST(BgxKeyTables, RadiusRowKnownAnswers) {
    const float* cos2 = rvcCBackgroundExtraction::SquaredCosines();
    const float* sin2 = rvcCBackgroundExtraction::SquaredSines();
    for (const auto& form : kb::forms()) {
        SCOPED_TRACE(form.name);
        for (const int32_t r : {1, 7, 100, 255, 1023}) {
            int16_t out[181];
            form.fn->radius_row(out, r, r, r, r, cos2, sin2);
            for (int k = 0; k <= 180; ++k) EXPECT_EQ(out[k], r) << "r " << r << " k " << k;
        }
        int16_t out[181];
        form.fn->radius_row(out, 40, 90, 60, 120, cos2, sin2);
        EXPECT_EQ(out[0], 90);
        EXPECT_EQ(out[180], 120);
        const int16_t joint[11] = {40, 40, 40, 42, 45, 50, 55, 58, 60, 60, 60};
        for (int k = 85; k <= 95; ++k) EXPECT_EQ(out[k], joint[k - 85]) << k;
    }
}

TEST(BgxKeyTables, TrigonometricTables) {
    const float* cos2 = rvcCBackgroundExtraction::SquaredCosines();
    const float* sin2 = rvcCBackgroundExtraction::SquaredSines();
    EXPECT_EQ(cos2[0], 1.0f);
    EXPECT_EQ(sin2[0], 0.0f);
    const struct {
        const float* table;
        int k;
        float v;
    } telling[] = {{cos2, 18, 0.904509f}, {cos2, 36, 0.654509f}, {cos2, 72, 0.095491f}, {sin2, 36, 0.345491f},
                   {sin2, 54, 0.654509f}, {sin2, 72, 0.904509f}, {cos2, 90, 0.0f},      {cos2, 91, 0.0f},
                   {sin2, 90, 0.0f},      {sin2, 91, 0.0f}};
    for (const auto& t : telling) EXPECT_EQ(t.table[t.k], t.v) << (t.table == cos2 ? "cos2 " : "sin2 ") << t.k;
    for (int i = 0; i < 90; ++i) {
        const double r = i * 3.14159265358979323846 / 180.0;
        EXPECT_NEAR(cos2[i], std::cos(r) * std::cos(r), 6e-7) << i;
        EXPECT_NEAR(sin2[i], std::sin(r) * std::sin(r), 6e-7) << i;
    }
    const struct {
        int32_t i, v;
    } sines[] = {{0, 1}, {180, 1}, {30, 2048}, {90, 4096}, {270, -4096}, {1, 71}, {359, -71}};
    for (const auto& s : sines) EXPECT_EQ(rvcCBackgroundExtraction::SineTable(s.i), s.v) << s.i;
}

// A person in front of the screen.
Rgb Person(int32_t c, int32_t r) {
    if (c >= 5 && c < 9 && r >= 2) return r >= 6 ? Rgb{40, 60, 160} : Rgb{210, 160, 130};
    return kScreen;
}

void ExpectShapeFromTables(const rvcCBackgroundExtraction& bgx) {
    const uint32_t* t = bgx.key_shape();
    const auto& k = bgx.key_blocks();
    for (int32_t r = 0; r < 360; ++r) {
        const uint32_t e = t[r * 181 + 90];
        // Elevation 90: the rounded mean of the two halves' chroma radii.
        EXPECT_EQ(e & 0xffff, static_cast<uint32_t>((k.key_near[0][r] + 1 + k.key_near[1][r]) >> 1)) << r;
        EXPECT_EQ(e >> 16, static_cast<uint32_t>((k.key_far[0][r] + 1 + k.key_far[1][r]) >> 1)) << r;
        EXPECT_EQ(t[r * 181] & 0xffff, static_cast<uint32_t>(k.near_light_axis[0]));
        EXPECT_EQ(t[r * 181 + 180] >> 16, static_cast<uint32_t>(k.far_light_axis[1]));
        // The far table lies at least 2 beyond the near one (modulo 256).
        for (int h = 0; h < 2; ++h)
            EXPECT_TRUE(k.key_far[h][r] >= k.key_near[h][r] + 2 || k.key_near[h][r] >= 254) << r;
    }
    EXPECT_EQ(std::memcmp(t + 360 * 181, t, 181 * sizeof(uint32_t)), 0);
}

struct Recorder : ns_util::rvcIEventCallBack {
    std::vector<std::string> texts;
    int32_t OnEvent(int32_t, void* data) override {
        texts.emplace_back(static_cast<ns_util::rvcVppEventText*>(data)->text);
        return 0;
    }
};

// A grey key colour has chroma 0: the builders that divide by it take 1 and
// say so through the reporter, with the key colour.
TEST(BgxKeyTables, ZeroKeyChromaIsTakenAsOneAndReported) {
    std::unique_ptr<rvcCBackgroundExtraction> bgx(rvcCBackgroundExtraction::Create(0));
    Recorder rec;
    ns_util::rvcCErrHelp help(&rec);
    ASSERT_EQ(bgx->SetParam(0x70002, &help), 0);
    Ref ref{0, {30, 190, 60}};  // builds the tables
    ASSERT_EQ(bgx->SetParam(1, &ref), 0);
    const uint8_t grey[3] = {90, 90, 90};
    bgx->SetKeyColourForTest(grey);
    ASSERT_EQ(bgx->key_chroma(), 0);
    ASSERT_EQ(bgx->key_light(), 90);

    // A radius at or above the chroma leaves the table alone, silently.
    uint8_t table[360];
    std::memset(table, 4, sizeof table);
    bgx->BuildBoundaryForTest(table, true, 30, 30, 0);
    EXPECT_TRUE(rec.texts.empty());
    EXPECT_EQ(table[0], 4);
    // Below it, the chroma of 1 is used and reported once.
    bgx->BuildBoundaryForTest(table, true, 30, 30, -1);
    ASSERT_FALSE(rec.texts.empty());
    EXPECT_EQ(rec.texts[0].substr(rec.texts[0].find(',')), ",m_u8AvrPureBgRgb:90 90 90");
    EXPECT_EQ(table[bgx->key_hue() >= 180 ? bgx->key_hue() - 180 : bgx->key_hue() + 180], 2);  // K - rr

    rec.texts.clear();
    // (K / 2 + (c - L0) u) / K + max(255 - c, 32) with K taken as 1.
    EXPECT_EQ(bgx->LightReachForTest(0, 5), 0 + 165);
    ASSERT_EQ(rec.texts.size(), 1u);
    EXPECT_EQ(rec.texts[0].substr(rec.texts[0].find(',')), ", BgRgb=90 90 90");
}

TEST(BgxKeyTables, KeyScreenSampleBuildsTheModel) {
    const BlockFrame f{20, 15, Person};
    auto sample = f.Paint();
    rvcCBackgroundExtraction::SampleRecord rec{8, 8, 0, {0, 0, 0}, 0};
    sample.desc.ext = &rec;
    sample.desc.extSize = 16;
    for (int32_t type : {3, 5}) {
        std::unique_ptr<rvcCBackgroundExtraction> bgx(rvcCBackgroundExtraction::Create(0));
        ASSERT_EQ(bgx->SetParam(type, &sample.desc), 0);
        EXPECT_EQ(rec.answer >> 24, 3u);
        EXPECT_EQ(rec.rgb[1], kScreen.g);
        EXPECT_TRUE(bgx->key_pipeline());
        EXPECT_TRUE(bgx->key_model_ready());
        EXPECT_EQ(bgx->avr_pure_bg_rgb()[0], kScreen.r);
        EXPECT_EQ(bgx->avr_pure_bg_rgb()[1], kScreen.g);
        EXPECT_EQ(bgx->avr_pure_bg_rgb()[2], kScreen.b);
        // Radii: the outer one inside the key chroma, the inner below it.
        const auto& k = bgx->key_blocks();
        for (int h = 0; h < 2; ++h) {
            EXPECT_LE(k.outer_radius[h], bgx->key_chroma() - 3);
            EXPECT_LE(k.inner_radius[h], k.outer_radius[h] - 2);
            EXPECT_LE(k.near_light_axis[h], k.far_light_axis[h]);
        }
        ExpectShapeFromTables(*bgx);
    }
}

TEST(BgxKeyTables, KeyFramesSetTheModelAndTheScreenState) {
    std::unique_ptr<rvcCBackgroundExtraction> bgx(rvcCBackgroundExtraction::Create(0));
    Ref ref{0, {kScreen.r, kScreen.g, kScreen.b}};
    ASSERT_EQ(bgx->SetParam(1, &ref), 0);
    EXPECT_FALSE(bgx->key_model_ready());
    const BlockFrame f{20, 15, Person};
    auto in = f.Paint();
    auto out = bgx_test::OutputI420(320, 240);
    // The mask stage after the model is still to come.
    EXPECT_EQ(bgx->Process(&in.desc, &out.desc), kDone);
    EXPECT_TRUE(bgx->key_model_ready());
    EXPECT_TRUE(bgx->screen_steady());
    EXPECT_EQ(bgx->cl_key_params()[0], bgx->key_hue());
    EXPECT_EQ(bgx->cl_key_params()[6], 81);
    EXPECT_EQ(bgx->green_sum(), 1);
    ExpectShapeFromTables(*bgx);
    // A frame without the key colour keeps the model and counts the screen
    // state once more.
    auto grey = bgx_test::RgbPlanar(320, 240, 128, 128, 128);
    EXPECT_EQ(bgx->Process(&grey.desc, &out.desc), kDone);
    EXPECT_TRUE(bgx->key_model_ready());
}

TEST(BgxKeyTables, StripeCountDoesNotChangeTheModel) {
    // 768 x 480: above the size that turns threading off.
    const BlockFrame f{48, 30, [](int32_t c, int32_t r) {
                           if (c >= 18 && c < 30 && r >= 8) return r >= 18 ? Rgb{40, 60, 160} : Rgb{210, 160, 130};
                           if (c < 6) return Rgb{26, 168, 53};
                           return kScreen;
                       }};
    auto in = f.Paint();
    auto out = bgx_test::OutputI420(768, 480);
    std::vector<uint32_t> first;
    std::vector<int32_t> first_labels;
    for (int32_t cores : {1, 2, 3, 4}) {
        std::unique_ptr<rvcCBackgroundExtraction> bgx(rvcCBackgroundExtraction::Create(0));
        bgx->SetCoresForTest(cores);
        Ref ref{0, {kScreen.r, kScreen.g, kScreen.b}};
        ASSERT_EQ(bgx->SetParam(1, &ref), 0);
        ASSERT_EQ(bgx->Process(&in.desc, &out.desc), kDone);
        if (cores == 4) {
            EXPECT_GT(bgx->job_count(), 1);
        }
        std::vector<uint32_t> shape(bgx->key_shape(), bgx->key_shape() + 361 * 181);
        std::vector<int32_t> labels;
        for (const auto& g : bgx->regions()) labels.push_back(g->m_iLabel);
        if (first.empty()) {
            first = shape;
            first_labels = labels;
        } else {
            EXPECT_EQ(shape, first) << cores;
            EXPECT_EQ(labels, first_labels) << cores;
        }
    }
}

}  // namespace
