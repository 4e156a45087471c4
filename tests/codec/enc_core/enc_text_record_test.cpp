// Text macroblock planes from the screen-content analysis to the bitstream:
// the analysis' uniform lines (rows or columns, constants and ramps) become
// the text writer's line syntax, and our decoder reads every plane back to
// exactly the samples the analysis reconstructed, in CAVLC and CABAC.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "codec/avc/cabac_decoder.h"
#include "codec/avc/cabac_encoder.h"
#include "codec/avc/text_block.h"
#include "codec/base/dec_bitstream.h"
#include "codec/base/enc_bitstream.h"
#include "codec/enc_analysis/text_quant_recon.h"
#include "codec/enc_core/enc_text_record.h"

namespace {

using namespace ns_avc;

constexpr int kStride = 48;  // luma; chroma planes step half of it

// A picture plane of 48 x 48 (luma) or 24 x 24 (chroma) samples, the block
// at (16, 16) or (8, 8), its left column and upper row set by the case.
struct Plane {
    int n, stride;
    std::vector<uint8_t> s;
    explicit Plane(int size) : n(size), stride(size == 16 ? kStride : kStride / 2), s(size_t(stride) * 3 * size, 77) {}
    uint8_t* Block() { return s.data() + size_t(n) * stride + n; }
    uint8_t& At(int x, int y) { return Block()[y * stride + x]; }
};

constexpr int kW[16] = {0, 1, 2, 3, 4, 5, 6, 8, 9, 10, 11, 12, 13, 14, 15, 16};
uint8_t Ramp(int first, int last, int k, int n) {
    const int lg = n == 16 ? 4 : 3;
    return uint8_t(first + (((1 << (lg - 1)) + (last - first) * kW[k]) >> lg));
}

// Source blocks (n x n, row-major) of the cases.
using Maker = std::function<void(int n, std::vector<uint8_t>* src, Plane* pic)>;

// Rows: 0 mod 4 constant background, 1 mod 4 a ramp, the others glyph rows
// of two colours.
void LinesAndRamps(int n, std::vector<uint8_t>* src, Plane* pic) {
    for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x) {
            uint8_t v = 200;
            if (y % 4 == 1) v = Ramp(40 + 2 * y, 58 + 2 * y, x, n);
            if (y % 4 >= 2) v = ((x * 7 + y * 3) % 5 < 2) ? 20 : 200;
            (*src)[size_t(y * n + x)] = v;
        }
    for (int y = 0; y < n; ++y) pic->At(-1, y) = uint8_t(190 + y);
    for (int x = -1; x < n; ++x) pic->At(x, -1) = uint8_t(30 + x);
}

void Transposed(const Maker& m, int n, std::vector<uint8_t>* src, Plane* pic) {
    std::vector<uint8_t> t(size_t(n) * n);
    m(n, &t, pic);
    for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x) (*src)[size_t(y * n + x)] = t[size_t(x * n + y)];
}

void Uniform(int n, std::vector<uint8_t>* src, Plane* pic) {
    std::fill(src->begin(), src->end(), 150);
    for (int y = 0; y < n; ++y) pic->At(-1, y) = 150;
}

// Every row the value of the sample left of it.
void RowsOfTheLeftColumn(int n, std::vector<uint8_t>* src, Plane* pic) {
    for (int y = 0; y < n; ++y) {
        pic->At(-1, y) = uint8_t(60 + 9 * y);
        for (int x = 0; x < n; ++x) (*src)[size_t(y * n + x)] = uint8_t(60 + 9 * y);
    }
}

// Constant rows of several values, no ramp.
void ConstantRows(int n, std::vector<uint8_t>* src, Plane* pic) {
    for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x) (*src)[size_t(y * n + x)] = uint8_t((y / 3) * 40 + 10);
    for (int y = 0; y < n; ++y) pic->At(-1, y) = uint8_t(5 * y);
}

// One ramp row in a block of many-coloured rows.
void OneRamp(int n, std::vector<uint8_t>* src, Plane* pic) {
    for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x)
            (*src)[size_t(y * n + x)] = y == 3 ? Ramp(100, 120, x, n) : uint8_t((x * 37 + y * 91) % 251);
    (void)pic;
}

struct Outcome {
    std::vector<uint8_t> recon, decoded;
    rvcTextWritePlaneRecord rec;
};

Outcome RoundTrip(const Maker& make, int plane, bool leftText, bool topText, uint8_t merge, uint8_t flat, bool cabac,
                  std::vector<uint8_t>* source) {
    const int n = plane ? 8 : 16;
    Plane pic(n);
    std::vector<uint8_t> src(size_t(n) * n);
    make(n, &src, &pic);
    *source = src;
    Plane decodedPic = pic;

    // The analysis writes the block's reconstruction into the picture.
    rvcScTextBlock blocks[3];
    rvcScTextContext ctx;
    ctx.luma_stride = kStride;
    ctx.blocks = blocks;
    ctx.left_text = leftText;
    ctx.upper_text = topText;
    ns_util::rvcResult res = 0;
    rvcCEncTextQuantRecon analysis(1, &res, 0, &ctx);
    EXPECT_EQ(res, 0);
    EXPECT_EQ(analysis.AnalyzeBlock(pic.Block(), src.data(), plane, merge, flat), 0);
    Outcome o;
    o.recon.resize(size_t(n) * n);
    for (int y = 0; y < n; ++y) std::memcpy(&o.recon[size_t(y * n)], pic.Block() + y * pic.stride, size_t(n));
    const bool usable = blocks[plane].direction == 1 ? topText : leftText;
    rvcFillTextPlaneRecord(blocks[plane], o.recon.data(), n, n, usable, &o.rec);
    rvcTextWritePlaneRecord rec = o.rec, none;

    std::vector<uint8_t> buf(4096);
    rvcCBsWriter bw(buf.data(), uint32_t(buf.size()), nullptr);
    bw.PutBits(16, 0x65ff);
    rvcCCabacEncEngine engine;
    const auto wc = CreateTextWriterCavlc(&res, &bw);
    const auto wb = CreateTextWriterCabac(2, &res, &engine);
    EXPECT_TRUE(wc && wb);
    if (!wc || !wb) return o;
    rvcCEncTextWriter& w = cabac ? static_cast<rvcCEncTextWriter&>(*wb) : *wc;
    if (cabac) engine.StartOnWriter(&bw);
    w.lumaStride = kStride;
    w.leftIsText = leftText;
    w.topIsText = topText;
    w.WriteTextPlane(&rec, &none, pic.Block(), plane);
    if (cabac) {
        engine.EncodeTerminate(1);
    } else {
        bw.PutBits(1, 1);
        bw.FlushToByte();
    }
    EXPECT_FALSE(bw.Overflowed());
    const uint32_t len = bw.BytesWritten();
    auto heap = std::make_unique<uint8_t[]>(len);
    std::copy(buf.begin(), buf.begin() + len, heap.get());
    rvcCBsReader br(heap.get(), int32_t(len), nullptr);
    EXPECT_EQ(br.ReadBits(16), 0x65ffu);
    rvcCCabacDecEngine dec;
    dec.SetReader(&br);
    const auto dc = CreateTextDecoderCavlc(&res, &br);
    const auto db = CreateTextDecoderCabac(2, &res, &dec);
    EXPECT_TRUE(dc && db);
    if (!dc || !db) return o;
    rvcCDecTextParseRecon& d = cabac ? static_cast<rvcCDecTextParseRecon&>(*db) : *dc;
    if (cabac) dec.InitEngine();
    d.lumaStride = kStride;
    d.leftIsText = leftText;
    d.topIsText = topText;
    // The previous text macroblock's record as the writer's default one.
    rvcTextPlaneRecord drec, dnone;
    dnone.lineMode = none.lineMode;
    EXPECT_EQ(d.DecodePlane(&drec, &dnone, decodedPic.Block(), plane), 0);
    if (cabac) {
        EXPECT_EQ(dec.DecodeTerminate(), 1u);
    }
    o.decoded.resize(size_t(n) * n);
    for (int y = 0; y < n; ++y)
        std::memcpy(&o.decoded[size_t(y * n)], decodedPic.Block() + y * decodedPic.stride, size_t(n));
    EXPECT_EQ(drec.lineMode, rec.lineMode);
    EXPECT_EQ(drec.lineMask, rec.lineMode < 2 ? rec.lineMask : 0);
    return o;
}

TEST(TextRecord, UniformLinesAndRampsReachTheDecoderExactly) {
    const Maker columns = [](int n, std::vector<uint8_t>* s, Plane* p) { Transposed(LinesAndRamps, n, s, p); };
    const struct {
        const char* what;
        Maker make;
        int plane;
        bool left, top;
        int lineMode;  // expected
        bool ramps;    // some line is coded as a ramp
        bool flatLines, shareNeighbour, oneColour;
        bool exact = true;  // the reconstruction is the source
    } cases[] = {
        {"rows, lines and ramps", LinesAndRamps, 0, false, false, 0, true, false, false, false},
        {"rows, lines and ramps, left text", LinesAndRamps, 0, true, true, 0, true, false, false, false},
        {"columns, lines and ramps", columns, 0, false, false, 1, true, false, false, false},
        {"columns, lines and ramps, upper text", columns, 0, true, true, 1, true, false, false, false},
        {"chroma rows, lines and ramps", LinesAndRamps, 1, false, false, 0, true, false, false, false},
        {"chroma columns, upper text", columns, 2, false, true, 1, true, false, false, false},
        {"uniform block", Uniform, 0, false, false, 0, false, true, false, true},
        {"uniform block like its left neighbour", Uniform, 0, true, false, 0, false, true, true, false},
        {"rows equal to the left column", RowsOfTheLeftColumn, 0, true, false, 0, false, true, true, false},
        {"constant rows", ConstantRows, 0, false, false, 0, false, true, false, false},
        {"constant rows, left text", ConstantRows, 0, true, false, 0, false, true, false, false},
        {"one ramp row", OneRamp, 0, false, false, 0, true, false, false, false, false},
    };
    for (const auto& c : cases)
        for (bool cabac : {false, true}) {
            const std::string what = std::string(c.what) + (cabac ? ", CABAC" : ", CAVLC");
            std::vector<uint8_t> source;
            // Luma merge 24 and flat 48 (QP 26's tolerances), chroma 18 and 36.
            const Outcome o = RoundTrip(c.make, c.plane, c.left, c.top, c.plane ? 18 : 24, c.plane ? 36 : 48, cabac,
                                        &source);
            EXPECT_EQ(o.decoded, o.recon) << what;
            EXPECT_EQ(int(o.rec.lineMode), c.lineMode) << what;
            bool ramp = false;
            for (int i = 0; i < 16; ++i) ramp |= (o.rec.lineMask >> i & 1) && o.rec.lineGradients[i] != 0;
            EXPECT_EQ(ramp, c.ramps) << what;
            if (o.rec.lineCount > 1) {
                EXPECT_EQ(bool(o.rec.flatLines), c.flatLines) << what;
                EXPECT_EQ(bool(o.rec.shareNeighbour), c.shareNeighbour) << what;
                EXPECT_EQ(bool(o.rec.oneColour), c.oneColour) << what;
            }
            // Constant lines, exact ramps and glyph lines of two colours
            // come back as they are.
            if (c.exact) {
                EXPECT_EQ(o.recon, source) << what;
            }
        }
}

// Zero tolerances (the lossless text form): only lines of one value are
// uniform, and the reconstruction is the source.
TEST(TextRecord, ZeroTolerancesKeepTheSource) {
    for (bool cabac : {false, true})
        for (const Maker& make : {Maker(LinesAndRamps), Maker(OneRamp), Maker(ConstantRows)}) {
            std::vector<uint8_t> source;
            const Outcome o = RoundTrip(make, 0, true, true, 0, 0, cabac, &source);
            EXPECT_EQ(o.recon, source);
            EXPECT_EQ(o.decoded, source);
            for (int i = 0; i < 16; ++i) EXPECT_EQ(o.rec.lineGradients[i], 0);
        }
}

}  // namespace
