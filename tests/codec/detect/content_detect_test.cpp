// The content detector on pictures with a known truth: ImageMagick text is
// screen content, ffmpeg's testsrc2 and mandelbrot are not; the 5 % flag
// threshold (181 of 3,600 macroblocks); the block rows of both modes; static
// macroblocks against a reference; jobs giving the same maps as one thread.
#include "codec/avc/detect/content_detect.h"
#include "tests/support/child_process.h"
#include "tests/support/skip_or_fail.h"

#include <gtest/gtest.h>

#include <memory>
#include <numeric>
#include <string>
#include <vector>

namespace {

using ns_codec::rvcCContentDetect;
using ns_codec::rvcContentResult;
using ns_codec::rvcRegion;
using ns_codec::rvcRegionList;
using ns_util::rvcVppPicDesc;

struct Picture {
    Picture(int32_t w, int32_t h, uint8_t luma = 128) : w(w), h(h) {
        y.assign(size_t(w) * h, luma);
        u.assign(size_t(w / 2) * (h / 2), 128);
        v.assign(size_t(w / 2) * (h / 2), 128);
        d.plane[0] = y.data();
        d.plane[1] = u.data();
        d.plane[2] = v.data();
        d.stride[0] = w;
        d.stride[1] = d.stride[2] = w / 2;
        d.width = d.cropWidth = w;
        d.height = d.cropHeight = h;
        d.format = ns_util::VIDEOFMT_I420;
    }
    // 4x4 squares of two values 20 apart over macroblock (mx, my).
    void Checker(int32_t mx, int32_t my) {
        for (int32_t r = 0; r < 16; ++r)
            for (int32_t c = 0; c < 16; ++c)
                y[size_t(my * 16 + r) * w + mx * 16 + c] = ((r / 4 + c / 4) & 1) ? 100 : 120;
    }
    int32_t w, h;
    std::vector<uint8_t> y, u, v;
    rvcVppPicDesc d;
};

std::unique_ptr<rvcCContentDetect> Make() { return std::unique_ptr<rvcCContentDetect>(rvcCContentDetect::Create(0)); }

// One picture through the detector as the encoder's pre-processing drives
// it; the flag.
int32_t Detect(rvcCContentDetect* d, Picture& p, int32_t mode, const std::vector<rvcRegion>& regions,
               rvcVppPicDesc* reference = nullptr) {
    rvcRegionList list{regions.data(), nullptr, int32_t(regions.size())};
    EXPECT_EQ(d->SetParam(0, &list), 0);
    rvcVppPicDesc none;
    EXPECT_EQ(d->SetParam(2, reference ? reference : &none), 0);
    int64_t tolerance = 0;
    EXPECT_EQ(d->SetParam(3, &tolerance), 0);
    EXPECT_EQ(d->SetParam(1, &mode), 0);
    EXPECT_EQ(d->Process(&p.d), 0);
    int32_t flag = -1;
    EXPECT_EQ(d->GetParam(4, &flag), 0);
    return flag;
}

std::vector<rvcRegion> Whole(const Picture& p) { return {rvcRegion{0, 0, p.w, p.h}}; }

int32_t Classified(rvcCContentDetect* d) {
    const rvcContentResult* r = nullptr;
    EXPECT_EQ(d->GetResult(5, &r), 0);
    int32_t n = 0;
    for (int32_t i = 0; i < r->mb_columns * r->mb_rows; ++i) n += r->class_map[i] > 0 && r->class_map[i] != 255;
    return n;
}

// A picture made by an outside tool: luma from a gray image or the three
// planes of an ffmpeg yuv420p frame.
bool FromTool(Picture* p, const std::vector<std::string>& argv, bool gray) {
    const auto run = test_support::run_program(argv);
    if (run.status != 0) return false;
    const size_t luma = size_t(p->w) * p->h, chroma = luma / 4;
    if (run.out.size() != (gray ? luma : luma + 2 * chroma)) return false;
    std::copy(run.out.begin(), run.out.begin() + luma, p->y.begin());
    if (!gray) {
        std::copy(run.out.begin() + luma, run.out.begin() + luma + chroma, p->u.begin());
        std::copy(run.out.begin() + luma + chroma, run.out.end(), p->v.begin());
    }
    return true;
}

TEST(ContentDetect, TextIsScreenContentNaturalPicturesAreNot) {
    const std::string text =
        "The quick brown fox jumps over the lazy dog. 0123456789\n"
        "Meeting notes: agenda, action items, owners, dates.\n"
        "int main() { return printf(\"hello, world\\n\"); }\n"
        "Screen sharing shows documents, code and slides.\n"
        "Revenue Q1 12.4  Q2 13.9  Q3 15.1  Q4 17.3 (+14%)\n"
        "Lorem ipsum dolor sit amet, consectetur adipiscing.\n";
    Picture doc(640, 368);
    if (!FromTool(&doc, {"convert", "-size", "640x368", "xc:white", "-fill", "black", "-font", "DejaVu-Sans",
                         "-pointsize", "18", "-annotate", "+8+24", text + text, "-depth", "8", "gray:-"},
                  true))
        VANTOR_SKIP_OR_FAIL() << "ImageMagick convert missing";
    for (int32_t mode : {1, 2}) {
        auto d = Make();
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(Detect(d.get(), doc, mode, Whole(doc)), 1) << "mode " << mode;
        EXPECT_GT(Classified(d.get()), 92) << "mode " << mode;  // over 10 % of 920
    }
    // Natural pictures: a fractal, and testsrc2 as a camera would give it
    // (its clean rendering has hard-edged graphics and a digit counter, which
    // are screen content: about 11 % of its macroblocks).
    for (const char* source : {"mandelbrot=size=640x368:rate=25", "testsrc2=size=640x368:rate=25,noise=alls=12:allf=t",
                               "testsrc2=size=640x368:rate=25,gblur=sigma=1"}) {
        Picture nat(640, 368);
        ASSERT_TRUE(FromTool(&nat, {"ffmpeg", "-loglevel", "error", "-f", "lavfi", "-i", source, "-frames:v", "1",
                                    "-pix_fmt", "yuv420p", "-f", "rawvideo", "-"},
                             false))
            << source;
        for (int32_t mode : {1, 2}) {
            auto d = Make();
            EXPECT_EQ(Detect(d.get(), nat, mode, Whole(nat)), 0) << source << " mode " << mode << " classified " << Classified(d.get());
        }
    }
}

TEST(ContentDetect, FlagTurnsOnAboveFivePercent) {
    // 1280x720: 3,600 macroblocks; 180 classified is 5 %, 181 above.
    for (int32_t count : {180, 181}) {
        Picture p(1280, 720);
        for (int32_t i = 0; i < count; ++i) p.Checker((i * 7) % 80, (i * 7) / 80);
        auto d = Make();
        EXPECT_EQ(Detect(d.get(), p, 1, Whole(p)), count == 181 ? 1 : 0);
        EXPECT_EQ(d->classified(), count);
    }
}

TEST(ContentDetect, BlockRows) {
    Picture p(64, 64);
    p.Checker(1, 1);
    // A block of two values 20 apart, grid steps in both directions.
    auto d = Make();
    Detect(d.get(), p, 1, Whole(p));
    const rvcContentResult* r = nullptr;
    ASSERT_EQ(d->GetResult(5, &r), 0);
    ASSERT_EQ(r->mb_columns, 4);
    EXPECT_EQ(r->class_map[5], 1);
    EXPECT_EQ(r->colour_map[5], 2);
    EXPECT_EQ(r->edge_map[5], 20);
    // Flat macroblocks: never screen content; the luma test ends at once.
    EXPECT_EQ(r->class_map[0], 0);
    EXPECT_EQ(r->colour_map[0], 255);
    EXPECT_EQ(r->static_map, nullptr);
    // Outside the regions nothing is decided.
    Picture q(64, 64);
    auto e = Make();
    Detect(e.get(), q, 1, {rvcRegion{0, 0, 20, 10}});
    ASSERT_EQ(e->GetResult(5, &r), 0);
    EXPECT_EQ(r->class_map[0], 0);
    EXPECT_EQ(r->class_map[1], 0);  // x 0..20 reaches the second macroblock
    EXPECT_EQ(r->class_map[2], 255);
    EXPECT_EQ(r->class_map[4], 255);
}

TEST(ContentDetect, FlatAreaInModeTwoEndsWithoutClass) {
    Picture p(64, 32);
    auto d = Make();
    ns_codec::rvcQuadAnalysis a;
    for (int i = 0; i < 4; ++i) a.present[i] = 1;
    Detect(d.get(), p, 2, Whole(p));  // sets the strides
    d->AnalyseQuad(&a, p.y.data(), p.u.data(), p.v.data());
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(a.score[i], 2) << i;
        EXPECT_EQ(a.flag[i], 2) << i;
    }
    const rvcContentResult* r = nullptr;
    ASSERT_EQ(d->GetResult(5, &r), 0);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(r->class_map[i], 0) << i;
    // Steps everywhere (over 230 counted steps in both directions): score 0.
    Picture noise(32, 32);
    for (size_t i = 0; i < noise.y.size(); ++i) noise.y[i] = uint8_t((i * 2654435761u) >> 24);
    auto e = Make();
    Detect(e.get(), noise, 2, Whole(noise));
    ns_codec::rvcQuadAnalysis b;
    for (int i = 0; i < 4; ++i) b.present[i] = 1;
    e->AnalyseQuad(&b, noise.y.data(), noise.u.data(), noise.v.data());
    for (int i = 0; i < 4; ++i) EXPECT_EQ(b.score[i], 0) << i;
}

TEST(ContentDetect, UnchangedRegionsKeepTheirMapsAndFlag) {
    Picture p(128, 64);
    for (int i = 0; i < 8; ++i) p.Checker(i, 0);
    for (int32_t mode : {1, 2}) {
        auto d = Make();
        Picture ref(128, 64);
        EXPECT_EQ(Detect(d.get(), p, mode, Whole(p), &ref.d), 1) << mode;
        const int32_t before = d->classified();
        EXPECT_GT(before, 0);
        const rvcContentResult* r = nullptr;
        ASSERT_EQ(d->GetResult(5, &r), 0);
        ASSERT_NE(r->static_map, nullptr);
        EXPECT_EQ(r->static_map[0], 0);
        EXPECT_EQ(r->static_map[8], 1);  // flat in both
        const std::vector<uint8_t> classes(r->class_map, r->class_map + 32);
        // The same picture as its own reference: every macroblock static.
        Picture same = p;
        same.d.plane[0] = same.y.data();
        same.d.plane[1] = same.u.data();
        same.d.plane[2] = same.v.data();
        EXPECT_EQ(Detect(d.get(), p, mode, Whole(p), &same.d), 1) << mode;
        EXPECT_EQ(d->classified(), before);
        EXPECT_EQ(std::vector<uint8_t>(r->class_map, r->class_map + 32), classes);
        for (int i = 0; i < 32; ++i) EXPECT_EQ(r->static_map[i], 1) << i;
    }
}

TEST(ContentDetect, JobsGiveTheMapsOfOneThread) {
    Picture doc(1280, 720);
    for (int32_t i = 0; i < 900; ++i) doc.Checker((i * 13) % 80, (i * 13 / 80) % 45);
    for (size_t i = 0; i < doc.y.size(); i += 7) doc.y[i] = uint8_t(doc.y[i] + (i % 5));
    const std::vector<rvcRegion> regions = {{0, 0, 1280, 300}, {0, 300, 640, 420}, {640, 300, 640, 420}};
    for (int32_t mode : {1, 2}) {
        auto one = Make();
        one->SetThreadingForTest(0);
        // A pool of four: 921,600 samples in jobs of at least 80 x 3,072.
        ns_util::rvcCThreadMgrWrapper pool;
        pool.SetCoresForTest(4);
        ns_util::rvcResult made = 0;
        ASSERT_NE(pool.Acquire(4, &made), nullptr);
        auto many = Make();
        ASSERT_EQ(many->SetParam(0x70001, &pool), 0);
        Detect(one.get(), doc, mode, regions);
        Detect(many.get(), doc, mode, regions);
        EXPECT_EQ(one->job_count(), 1);
        EXPECT_EQ(many->job_count(), 4);
        const rvcContentResult *a = nullptr, *b = nullptr;
        ASSERT_EQ(one->GetResult(5, &a), 0);
        ASSERT_EQ(many->GetResult(5, &b), 0);
        const size_t n = 3600;
        EXPECT_EQ(std::vector<uint8_t>(a->class_map, a->class_map + n),
                  std::vector<uint8_t>(b->class_map, b->class_map + n)) << mode;
        EXPECT_EQ(std::vector<uint8_t>(a->edge_map, a->edge_map + n), std::vector<uint8_t>(b->edge_map, b->edge_map + n));
        EXPECT_EQ(std::vector<uint8_t>(a->colour_map, a->colour_map + n),
                  std::vector<uint8_t>(b->colour_map, b->colour_map + n));
        EXPECT_EQ(one->classified(), many->classified());
    }
}

TEST(ContentDetect, BadParameters) {
    auto d = Make();
    int32_t mode = 3;
    EXPECT_EQ(d->SetParam(1, &mode), int32_t(0xFF4AFFBA));
    EXPECT_EQ(d->SetParam(1, nullptr), int32_t(0xFF61FFBF));
    EXPECT_EQ(d->SetParam(9, &mode), int32_t(0xFF26FFBB));
    EXPECT_EQ(d->GetParam(4, nullptr), int32_t(0xFF1DFFBF));
    EXPECT_EQ(d->GetParam(5, &mode), int32_t(0xFF12FFBB));
    EXPECT_EQ(d->GetResult(4, nullptr), int32_t(0xFF00FFBB));
    // A region reaching past the picture is clipped; a descriptor whose
    // strides do not hold its rows is refused.
    Picture p(48, 32);
    p.Checker(2, 1);
    EXPECT_EQ(Detect(d.get(), p, 1, {rvcRegion{-100, -100, 100000, 100000}}), 1);
    p.d.stride[1] = 4;
    EXPECT_NE(d->Process(&p.d), 0);
}

}  // namespace
