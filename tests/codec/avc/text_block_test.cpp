// Text blocks: planes of text, flat areas, uniform rows and columns, small
// palettes and 256-colour palettes are written as text blocks (CAVLC and
// CABAC), decoded, and reproduce the source exactly, alone and after a text
// neighbour (whose records are the colour source); the known answers of the
// format; hostile planes fail with their codes and stay inside the buffer.
#include <gtest/gtest.h>

#include <cstring>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "codec/avc/mb_syntax_reader.h"
#include "codec/avc/text_block.h"

namespace {

using namespace ns_avc;

constexpr int kLumaStride = 48;

// One plane's samples with a row above and a column left of the block.
struct PlaneBuf {
    int n, stride;
    std::vector<uint8_t> s;
    PlaneBuf(int n_, int stride_) : n(n_), stride(stride_), s(size_t(stride_) * (n_ + 2), 0) {}
    uint8_t* Block() { return s.data() + stride + 1; }
    uint8_t& At(int x, int y) { return Block()[y * stride + x]; }
};

// The line value of line i at k (rows for modes 0 and 2, columns for 1).
uint8_t LineAt(PlaneBuf& p, int mode, int line, int k) { return mode == 1 ? p.At(line, k) : p.At(k, line); }

int g_rampPlanes = 0;

constexpr int kRampWeights[16] = {0, 1, 2, 3, 4, 5, 6, 8, 9, 10, 11, 12, 13, 14, 15, 16};

uint8_t RampSample(int c, int g, int k, int n) {
    const int log2 = n == 16 ? 4 : 3;
    return static_cast<uint8_t>(c + (((1 << (log2 - 1)) + g * kRampWeights[k]) >> log2));
}

// Whether line i is a ramp (a flat line is a ramp of gradient 0); its gradient.
bool RampOf(PlaneBuf& p, int mode, int i, int* g) {
    const int c = LineAt(p, mode, i, 0);
    for (int cand : {int(LineAt(p, mode, i, p.n - 1)) - c, int(LineAt(p, mode, i, p.n - 1)) - c - 256,
                     int(LineAt(p, mode, i, p.n - 1)) - c + 256}) {
        if (cand <= -256 || cand >= 256) continue;
        bool ok = true;
        for (int k = 0; k < p.n && ok; ++k) ok = LineAt(p, mode, i, k) == RampSample(c, cand, k, p.n);
        if (ok) {
            *g = cand;
            return true;
        }
    }
    return false;
}

// A simple analysis standing in for the encoder's: uniform lines (flat or
// ramps) of the chosen direction, two colours when the rest has at most two.
rvcTextWritePlaneRecord Analyse(PlaneBuf& p, int mode, bool usable, std::mt19937& rng) {
    rvcTextWritePlaneRecord r;
    const int n = p.n;
    r.lineMode = static_cast<uint8_t>(mode);
    if (mode < 2) {
        for (int i = 0; i < n; ++i) {
            int g = 0;
            if (RampOf(p, mode, i, &g)) {
                r.lineMask |= static_cast<uint16_t>(1u << i);
                r.lineGradients[i] = static_cast<int16_t>(g);
            }
        }
        if (r.lineMask == 0) r.lineMode = 2;
    }
    bool ramps = false;
    for (int i = 0; i < n; ++i) ramps = ramps || r.lineGradients[i] != 0;
    if (ramps) ++g_rampPlanes;
    std::vector<uint8_t> order;  // uniform-line colours in the decoder's order
    auto add = [&](uint8_t c) {
        if (std::find(order.begin(), order.end(), c) == order.end()) order.push_back(c);
    };
    if (r.lineMode < 2) {
        r.lineCount = static_cast<uint8_t>(__builtin_popcount(r.lineMask));
        r.firstLine = static_cast<uint8_t>(__builtin_ctz(r.lineMask));
        auto colour = [&](int i) { return LineAt(p, r.lineMode, i, 0); };
        auto nb = [&](int i) { return LineAt(p, r.lineMode, i, -1); };
        bool allSame = true, allNeighbour = true;
        for (int i = 0; i < n; ++i) {
            if (!(r.lineMask & (1u << i))) continue;
            allSame = allSame && colour(i) == colour(r.firstLine);
            allNeighbour = allNeighbour && colour(i) == nb(i);
        }
        if (r.lineCount > 1 && !ramps) {
            r.flatLines = 1;
            if ((usable && allNeighbour) || (!usable && allSame && rng() % 2)) {
                r.shareNeighbour = 1;
            } else if (allSame) {
                r.oneColour = 1;
            }
        }
        if (r.shareNeighbour) {
            r.lineValues[r.firstLine] = colour(r.firstLine);
            for (int i = 0; i < n; ++i)
                if (r.lineMask & (1u << i)) add(usable ? nb(i) : colour(r.firstLine));
        } else if (r.oneColour) {
            r.lineValues[r.firstLine] =
                static_cast<int16_t>(usable ? colour(r.firstLine) - nb(r.firstLine) : colour(r.firstLine));
            add(colour(r.firstLine));
        } else {
            bool first = true;
            int prev = 0;
            for (int i = 0; i < n; ++i) {
                if (!(r.lineMask & (1u << i))) continue;
                const int c = colour(i);
                r.lineValues[i] = static_cast<int16_t>(usable ? c - nb(i) : first ? c : c - prev);
                first = false;
                prev = c;
                add(static_cast<uint8_t>(c));
            }
        }
    }
    r.lineColourCount = static_cast<uint8_t>(order.size());
    for (size_t i = 0; i < order.size(); ++i) r.lineColourPos[order[i]] = static_cast<uint8_t>(i);
    std::vector<uint8_t> rest;
    for (int i = 0; i < n; ++i) {
        if (r.lineMode < 2 && (r.lineMask & (1u << i))) continue;
        for (int k = 0; k < n; ++k) {
            const uint8_t v = LineAt(p, r.lineMode, i, k);
            if (std::find(rest.begin(), rest.end(), v) == rest.end()) rest.push_back(v);
        }
    }
    if (!rest.empty() && rest.size() <= 2 && rng() % 4 != 0) {
        r.paletteSize = 2;
        r.twoColours[0] = rest[0];
        r.twoColours[1] = rest.size() > 1 ? rest[1] : static_cast<uint8_t>(rest[0] ^ 0x80);
    }
    return r;
}

enum class Content { Text, Palette, Rows, Columns, Flat, Full256, Ramps };

void Fill(PlaneBuf& p, Content c, std::mt19937& rng, const std::vector<uint8_t>& colours) {
    const int n = p.n;
    // Neighbours: random, sometimes from the same colours.
    for (int i = -1; i < n; ++i) {
        p.At(i, -1) = rng() % 2 ? colours[rng() % colours.size()] : static_cast<uint8_t>(rng());
        p.At(-1, i) = rng() % 2 ? colours[rng() % colours.size()] : static_cast<uint8_t>(rng());
    }
    for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x) {
            uint8_t v = colours[rng() % colours.size()];
            switch (c) {
                case Content::Text: v = ((x * 7 + y * 3 + static_cast<int>(rng() % 3)) % 5 == 0) ? colours[1] : colours[0]; break;
                case Content::Flat: v = colours[0]; break;
                case Content::Full256: v = static_cast<uint8_t>(y * n + x); break;
                default: break;
            }
            p.At(x, y) = v;
        }
    if (c == Content::Full256) {
        // Every value once, in a scrambled order.
        std::vector<uint8_t> all(size_t(n) * n);
        for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<uint8_t>(i);
        std::shuffle(all.begin(), all.end(), rng);
        for (int i = 0; i < n * n; ++i) p.At(i % n, i / n) = all[i];
    }
    if (c == Content::Ramps) {
        for (int i = 0; i < n; ++i) {
            if (rng() % 3 == 0) continue;
            const int base = static_cast<int>(rng() % 256);
            const int g = rng() % 4 ? static_cast<int>(rng() % 161) - 80 : 0;
            for (int k = 0; k < n; ++k) p.At(k, i) = RampSample(base, g, k, n);
        }
    }
    if (c == Content::Rows || c == Content::Columns) {
        for (int i = 0; i < n; ++i) {
            if (rng() % 3) continue;
            const uint8_t v = rng() % 2 ? colours[rng() % colours.size()] : (c == Content::Rows ? p.At(-1, i) : p.At(i, -1));
            for (int k = 0; k < n; ++k) (c == Content::Rows ? p.At(k, i) : p.At(i, k)) = v;
        }
    }
}

struct Coded {
    std::vector<uint8_t> bytes;
    int64_t bits = 0;
};

class TextPair {
public:
    explicit TextPair(bool cabac) : cabac_(cabac) {}

    // Writes the planes (records in order, each after the previous one as its
    // left neighbour when leftIsText), decodes them, compares.
    void Run(std::vector<PlaneBuf>& planes, const std::vector<int>& kinds, const std::vector<int>& modes,
             std::mt19937& rng, const std::string& what) {
        std::vector<uint8_t> buf(1 << 16);
        rvcCBsWriter bw(buf.data(), static_cast<uint32_t>(buf.size()), nullptr);
        bw.PutBits(16, 0x65ff);
        rvcCCabacEncEngine engine;
        ns_util::rvcResult res = 0;
        const auto wc = CreateTextWriterCavlc(&res, &bw);
        ASSERT_EQ(res, 0);
        const auto wb = CreateTextWriterCabac(3, &res, &engine);
        ASSERT_EQ(res, 0);
        ASSERT_TRUE(wc && wb);
        ASSERT_EQ(0, std::memcmp(wb->Contexts(), kTextContextStates, kTextContexts));
        rvcCEncTextWriter& w = cabac_ ? static_cast<rvcCEncTextWriter&>(*wb) : *wc;
        if (cabac_) {
            engine.ResetEngine();
            engine.StartOnWriter(&bw);
        }
        w.lumaStride = kLumaStride;
        std::vector<rvcTextWritePlaneRecord> recs(planes.size());
        rvcTextWritePlaneRecord none;
        for (size_t i = 0; i < planes.size(); ++i) {
            const bool left = i > 0 && kinds[i] == kinds[i - 1];
            w.leftIsText = left;
            w.topIsText = static_cast<uint8_t>(rng() & 1);
            usableTop_.push_back(w.topIsText);
            recs[i] = Analyse(planes[i], modes[i], modes[i] == 1 ? w.topIsText : left, rng);
            w.WriteTextPlane(&recs[i], left ? &recs[i - 1] : &none, planes[i].Block(), kinds[i]);
        }
        if (cabac_) {
            engine.EncodeTerminate(1);
        } else {
            bw.PutBits(1, 1);
            bw.FlushToByte();
        }
        ASSERT_FALSE(bw.Overflowed());
        const uint32_t len = bw.BytesWritten();
        auto heap = std::make_unique<uint8_t[]>(len);
        std::copy(buf.begin(), buf.begin() + len, heap.get());
        rvcCBsReader br(heap.get(), static_cast<int32_t>(len), nullptr);
        ASSERT_EQ(br.ReadBits(16), 0x65ffu);
        rvcCCabacDecEngine dec;
        dec.SetReader(&br);
        const auto dc = CreateTextDecoderCavlc(&res, &br);
        ASSERT_EQ(res, 0);
        const auto db = CreateTextDecoderCabac(3, &res, &dec);
        ASSERT_EQ(res, 0);
        ASSERT_TRUE(dc && db);
        ASSERT_EQ(0, std::memcmp(db->Contexts(), kTextContextStates, kTextContexts));
        rvcCDecTextParseRecon& d = cabac_ ? static_cast<rvcCDecTextParseRecon&>(*db) : *dc;
        if (cabac_) dec.InitEngine();
        d.lumaStride = kLumaStride;
        std::vector<rvcTextPlaneRecord> drecs(planes.size());
        rvcTextPlaneRecord dnone;
        for (size_t i = 0; i < planes.size(); ++i) {
            PlaneBuf out(planes[i].n, planes[i].stride);
            for (int k = -1; k < planes[i].n; ++k) {
                out.At(k, -1) = planes[i].At(k, -1);
                out.At(-1, k) = planes[i].At(-1, k);
            }
            const bool left = i > 0 && kinds[i] == kinds[i - 1];
            d.leftIsText = left;
            d.topIsText = usableTop_[i];
            ASSERT_EQ(d.DecodePlane(&drecs[i], left ? &drecs[i - 1] : &dnone, out.Block(), kinds[i]), 0)
                << what << " plane " << i;
            for (int y = 0; y < planes[i].n; ++y)
                for (int x = 0; x < planes[i].n; ++x)
                    ASSERT_EQ(out.At(x, y), planes[i].At(x, y)) << what << " plane " << i << " (" << x << ", " << y << ")";
            EXPECT_EQ(drecs[i].paletteSize, recs[i].paletteSize) << what;
            EXPECT_EQ(drecs[i].lineMask, recs[i].lineMode < 2 ? recs[i].lineMask : 0) << what;
        }
        if (cabac_) {
            EXPECT_EQ(dec.DecodeTerminate(), 1u);
            EXPECT_FALSE(dec.Overrun());
        } else {
            EXPECT_FALSE(br.MoreRbspData()) << what;
        }
        EXPECT_FALSE(br.SyntaxError());
    }

private:
    bool cabac_;
    std::vector<uint8_t> usableTop_;
};

TEST(TextBlock, PlanesOfEveryKindReproduceTheSourceExactly) {
    std::mt19937 rng(121);
    const Content contents[] = {Content::Text, Content::Palette, Content::Rows,   Content::Columns,
                                Content::Flat, Content::Full256, Content::Ramps};
    for (bool cabac : {false, true}) {
        for (int round = 0; round < 60; ++round) {
            std::vector<PlaneBuf> planes;
            std::vector<int> kinds, modes;
            const int count = 1 + static_cast<int>(rng() % 4);
            for (int i = 0; i < count; ++i) {
                const int kind = static_cast<int>(rng() % 3);
                Content c = contents[rng() % 7];
                if (c == Content::Full256 && kind != 0) c = Content::Palette;
                PlaneBuf p(kind ? 8 : 16, kind ? kLumaStride / 2 : kLumaStride);
                std::vector<uint8_t> colours;
                const int ncol = c == Content::Text ? 2 : 1 + static_cast<int>(rng() % (rng() % 4 == 0 ? 120 : 6));
                for (int k = 0; k < ncol; ++k) colours.push_back(static_cast<uint8_t>(rng()));
                if (colours.size() < 2) colours.push_back(static_cast<uint8_t>(colours[0] + 1));
                Fill(p, c, rng, colours);
                planes.push_back(std::move(p));
                kinds.push_back(kind);
                modes.push_back(c == Content::Columns ? 1 : c == Content::Rows || c == Content::Ramps || rng() % 3 == 0 ? 0 : 2);
            }
            TextPair pair(cabac);
            pair.Run(planes, kinds, modes, rng, std::string(cabac ? "CABAC" : "CAVLC") + " round " + std::to_string(round));
            if (HasFatalFailure()) return;
        }
    }
    EXPECT_GT(g_rampPlanes, 10);
}

TEST(TextBlock, KnownAnswers) {
    const uint8_t states[34] = {29, 89, 113, 16, 89, 8, 49, 41, 97, 48, 57, 48, 64, 32, 33, 8, 8,
                                32, 14, 0,  15, 15, 15, 15, 17, 15, 15, 9, 15, 9, 8, 124, 7, 57};
    EXPECT_TRUE(std::equal(states, states + 34, kTextContextStates));
    const uint8_t sc[6] = {68, 9, 89, 125, 125, 125};
    EXPECT_TRUE(std::equal(sc, sc + 6, kScContextStates));
    EXPECT_EQ(TextIndexBits(1), 1);
    EXPECT_EQ(TextIndexBits(2), 2);
    EXPECT_EQ(TextIndexBits(3), 2);
    EXPECT_EQ(TextIndexBits(4), 3);
    EXPECT_EQ(TextIndexBits(256), 9);

    // CAVLC bitmap 0x8001: no uniform lines, two colours read, every row 0x8001.
    std::vector<uint8_t> buf(64);
    rvcCBsWriter w(buf.data(), 64, nullptr);
    w.PutBits(2, 0);      // line mode: not rows, not columns
    w.PutBits(1, 1);      // two-colour mode
    w.PutBits(8, 10);     // colour for bit 0
    w.PutBits(8, 200);    // colour for bit 1
    for (int i = 0; i < 16; ++i) w.PutBits(16, 0x8001);
    w.PutBits(1, 1);
    w.FlushToByte();
    rvcCBsReader r(buf.data(), static_cast<int32_t>(w.BytesWritten()), nullptr);
    rvcCDecTextParseReconCavlc d(&r);
    d.lumaStride = kLumaStride;
    PlaneBuf out(16, kLumaStride);
    rvcTextPlaneRecord rec, prev;
    ASSERT_EQ(d.DecodePlane(&rec, &prev, out.Block(), 0), 0);
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x) EXPECT_EQ(out.At(x, y), (x == 0 || x == 15) ? 200 : 10) << x << "," << y;
    EXPECT_EQ(rec.paletteSize, 2);
    EXPECT_EQ(d.maxStep[0], 190u);
}

// The bits a function writes, then a stop bit, in a buffer of their exact
// length; end: the bit position before the stop bit.
std::unique_ptr<uint8_t[]> WrittenBits(void (*bits)(rvcCBsWriter&), uint32_t* len, int64_t* end = nullptr) {
    std::vector<uint8_t> buf(1024);
    rvcCBsWriter w(buf.data(), static_cast<uint32_t>(buf.size()), nullptr);
    bits(w);
    if (end) *end = static_cast<int64_t>(w.BitPosition());
    w.PutBits(1, 1);
    w.FlushToByte();
    *len = w.BytesWritten();
    auto heap = std::make_unique<uint8_t[]>(*len);
    std::copy(buf.begin(), buf.begin() + *len, heap.get());
    return heap;
}

// Planes written bit by bit as the CAVLC form codes them, with the samples
// each must give: all lines uniform (no palette, and the colour source of
// the text macroblock to its right), a single uniform row (a ramp), columns
// taking the top neighbour's samples only when the top is a text
// macroblock, two colours taken from a two-colour source without colour
// bits, an 8x8 chroma ramp at half the luma stride, and palette indices
// around the predictors' positions.
struct KnownPlane {
    const char* name;
    int plane;
    bool leftIsText, topIsText;
    rvcTextPlaneRecord prev;
    void (*bits)(rvcCBsWriter&);
    // The expected sample at (x, y), given the neighbour samples set below.
    int (*expect)(int x, int y);
    uint32_t maxStep;
    int32_t paletteSize;
    std::vector<uint8_t> lineColours;
};

void Ones(rvcCBsWriter& w, int n) {
    for (int i = 0; i < n; ++i) w.PutBits(1, 1);
}

rvcTextPlaneRecord UniformRecord(uint8_t colour) {
    rvcTextPlaneRecord r;
    r.paletteSize = 0;
    r.lineMode = 0;
    r.lineMask = 0xffff;
    r.lineCount = 16;
    r.lineColourCount = 1;
    r.lineColours[0] = colour;
    r.flatLines = 1;
    r.oneColour = 1;
    return r;
}

int Ramp16(int c, int g, int k) { return (c + ((8 + g * kRampWeights[k]) >> 4)) & 255; }

TEST(TextBlock, HandWrittenPlanesGiveTheirSamples) {
    const KnownPlane cases[] = {
        {"every row uniform, one colour read",
         0,
         false,
         false,
         rvcTextPlaneRecord{},
         [](rvcCBsWriter& w) {
             w.PutBits(1, 1);  // rows
             w.PutBits(1, 1);  // every line uniform
             w.PutBits(1, 1);  // flat
             w.PutBits(1, 0);  // not the neighbours' samples
             w.PutBits(1, 1);  // one colour
             w.PutBits(8, 77);
         },
         [](int, int) { return 77; },
         0,
         0,
         {77}},
        {"right of an all-uniform plane: its line colours are the source",
         0,
         true,
         false,
         UniformRecord(77),
         [](rvcCBsWriter& w) {
             w.PutBits(2, 0);        // no uniform lines
             w.PutBits(1, 0);        // palette
             w.PutBits(1, 1);        // the first colour from the source (one entry: no index)
             Ones(w, 15 + 15 * 16);  // every later sample as its predictor
         },
         [](int, int) { return 77; },
         0,
         1,
         {}},
        {"a single uniform row is a ramp",
         0,
         false,
         false,
         rvcTextPlaneRecord{},
         [](rvcCBsWriter& w) {
             w.PutBits(1, 1);        // rows
             w.PutBits(1, 0);        // not every line
             w.PutBits(16, 0x0020);  // row 5
             w.PutBits(8, 100);      // its colour (no neighbour)
             w.WriteSe(-20);         // its gradient
             w.PutBits(1, 0);        // palette
             Ones(w, 15 * 16);       // rows 4..0 from below, 6..15 from above: all as predicted
         },
         [](int x, int y) { return y == 5 ? Ramp16(100, -20, x) : 100; },
         0,
         0,
         {100}},
        {"columns take the top text neighbour's samples; two source colours",
         0,
         false,
         true,
         rvcTextPlaneRecord{},
         [](rvcCBsWriter& w) {
             w.PutBits(1, 0);        // not rows
             w.PutBits(1, 1);        // columns
             w.PutBits(1, 0);        // not every line
             w.PutBits(16, 0x0003);  // columns 0 and 1
             w.PutBits(1, 1);        // flat
             w.PutBits(1, 1);        // the neighbours' samples
             w.PutBits(1, 1);        // two colours
             w.PutBits(1, 1);        // the source's two colours, no colour bits
             for (int i = 2; i < 16; ++i) w.PutBits(16, 0x0001);
         },
         [](int x, int y) {
             return x == 0 ? 33 : x == 1 ? 44 : y == 0 ? 44 : 33;
         },
         11,
         2,
         {33, 44}},
        {"columns without a text neighbour read their colour",
         0,
         false,
         false,
         rvcTextPlaneRecord{},
         [](rvcCBsWriter& w) {
             w.PutBits(1, 0);
             w.PutBits(1, 1);
             w.PutBits(1, 0);
             w.PutBits(16, 0x0003);
             w.PutBits(1, 1);
             w.PutBits(1, 1);
             w.PutBits(8, 99);  // one colour for both columns
             w.PutBits(1, 1);   // two colours
             w.PutBits(1, 1);   // the first from the one-colour source
             w.PutBits(1, 0);   // the second read
             w.PutBits(8, 5);
             for (int i = 2; i < 16; ++i) w.PutBits(16, 0x0001);
         },
         [](int x, int y) { return x < 2    ? 99
                                   : y == 0 ? 5
                                            : 99; },
         94,
         2,
         {99}},
        {"chroma: an 8-sample ramp at half the luma stride",
         1,
         false,
         false,
         rvcTextPlaneRecord{},
         [](rvcCBsWriter& w) {
             w.PutBits(1, 1);
             w.PutBits(1, 0);
             w.PutBits(8, 0x01);  // row 0
             w.PutBits(8, 50);
             w.WriteSe(16);
             w.PutBits(1, 0);  // palette
             Ones(w, 7 * 8);
         },
         [](int x, int y) {
             static constexpr int kRow0[8] = {50, 52, 54, 56, 58, 60, 62, 66};
             return y == 0 ? kRow0[x] : 50;
         },
         0,
         0,
         {50}},
        {"palette indices skip the predictors' positions",
         0,
         false,
         false,
         rvcTextPlaneRecord{},
         [](rvcCBsWriter& w) {
             w.PutBits(2, 0);  // no uniform lines
             w.PutBits(1, 0);  // palette
             // Row 0.
             w.PutBits(8, 10);  // sample 0: a new colour (no source)
             w.PutBits(1, 0);   // sample 1: not 10; no candidate but 10: a new colour
             w.PutBits(8, 20);
             w.PutBits(1, 0);  // sample 2: not 20; one candidate: index 0 = 10
             w.PutBits(1, 0);
             w.PutBits(1, 0);  // sample 3: not 10; index 1 skips 10's place: 2 = new
             w.PutBits(1, 1);
             w.PutBits(8, 30);
             Ones(w, 12);
             // Row 1 from row 0.
             w.PutBits(1, 0);  // sample 0: not 10; candidates 20, 30: index 1 -> 30
             w.PutBits(2, 1);
             w.PutBits(1, 0);  // sample 1 (left 30, above 20): not left,
             w.PutBits(1, 0);  // not above; one candidate: 10
             w.PutBits(1, 0);
             w.PutBits(1, 1);  // sample 2 (left 10 = above 10): as predicted
             w.PutBits(1, 0);  // sample 3 (left 10, above 30): not left,
             w.PutBits(1, 1);  // above
             Ones(w, 12);
             Ones(w, 14 * 16);  // rows 2..15 as predicted
         },
         [](int x, int y) {
             static constexpr int kRow0[4] = {10, 20, 10, 30};
             static constexpr int kRow1[4] = {30, 10, 10, 30};
             return y == 0 ? (x < 4 ? kRow0[x] : 30) : y == 1 ? (x < 4 ? kRow1[x] : 30) : 30;
         },
         20,
         3,
         {}},
    };
    for (const KnownPlane& c : cases) {
        SCOPED_TRACE(c.name);
        uint32_t len = 0;
        int64_t end = 0;
        const auto heap = WrittenBits(c.bits, &len, &end);
        rvcCBsReader r(heap.get(), static_cast<int32_t>(len), nullptr);
        rvcCDecTextParseReconCavlc d(&r);
        d.lumaStride = kLumaStride;
        d.leftIsText = c.leftIsText;
        d.topIsText = c.topIsText;
        const int n = c.plane ? 8 : 16;
        PlaneBuf out(n, c.plane ? kLumaStride / 2 : kLumaStride);
        std::fill(out.s.begin(), out.s.end(), uint8_t{222});
        out.At(0, -1) = 33;  // the top neighbour's bottom row
        out.At(1, -1) = 44;
        rvcTextPlaneRecord rec;
        ASSERT_EQ(d.DecodePlane(&rec, &c.prev, out.Block(), c.plane), 0);
        for (int y = 0; y < n; ++y)
            for (int x = 0; x < n; ++x) ASSERT_EQ(out.At(x, y), c.expect(x, y)) << x << "," << y;
        // Nothing outside the block is written.
        for (int x = -1; x <= n; ++x) EXPECT_EQ(out.At(x, n), 222) << x;
        for (int y = 0; y < n; ++y) EXPECT_EQ(out.At(n, y), 222) << y;
        EXPECT_EQ(d.maxStep[c.plane], c.maxStep);
        EXPECT_EQ(rec.paletteSize, c.paletteSize);
        EXPECT_EQ(std::vector<uint8_t>(rec.lineColours, rec.lineColours + rec.lineColourCount), c.lineColours);
        EXPECT_EQ(r.Position(), end) << "the plane reads exactly its bits";
    }
}

TEST(TextBlock, ColourSourceOfTheWriter) {
    rvcTextWritePlaneRecord cur, prev;
    prev.paletteSize = 3;
    prev.lineColourCount = 2;
    cur.lineColourCount = 5;
    const struct {
        const char* what;
        bool leftIsText;
        int prevPalette, curLines, curMode;
        int count;
        const uint8_t* map;
    } cases[] = {
        {"left palette", true, 3, 4, 0, 3, prev.palettePos},
        {"left uniform-line colours", true, 0, 4, 0, 2, prev.lineColourPos},
        {"own uniform-line colours", false, 3, 4, 1, 5, cur.lineColourPos},
        {"no uniform lines", false, 3, 0, 0, 0, nullptr},
        {"no line modes", false, 3, 0, 2, 0, nullptr},
    };
    for (const auto& c : cases) {
        prev.paletteSize = c.prevPalette;
        cur.lineCount = static_cast<uint8_t>(c.curLines);
        cur.lineMode = static_cast<uint8_t>(c.curMode);
        const uint8_t* map = cur.palettePos;
        EXPECT_EQ(rvcCEncTextWriter::GetColourSource(cur, prev, c.leftIsText, &map), c.count) << c.what;
        EXPECT_EQ(map, c.map) << c.what;
    }

    // Two colours that the left neighbour's two-colour palette holds in the
    // other order: one flag, no colour, and the record's colours swapped.
    PlaneBuf src(16, kLumaStride);
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x) src.At(x, y) = (x + y) % 3 == 0 ? 40 : 90;
    rvcTextWritePlaneRecord rec, left;
    rec.lineMode = 2;
    rec.paletteSize = 2;
    rec.twoColours[0] = 40;
    rec.twoColours[1] = 90;
    left.lineMode = 2;
    left.paletteSize = 2;
    left.palettePos[90] = 0;
    left.palettePos[40] = 1;
    std::vector<uint8_t> buf(128);
    rvcCBsWriter w(buf.data(), static_cast<uint32_t>(buf.size()), nullptr);
    rvcCEncTextWriterCavlc writer(&w);
    writer.lumaStride = kLumaStride;
    writer.leftIsText = 1;
    writer.WriteTextPlane(&rec, &left, src.Block(), 0);
    EXPECT_EQ(rec.twoColours[0], 90);
    EXPECT_EQ(rec.twoColours[1], 40);
    // 2 line-mode flags, the two-colour flag, the both-from-source flag, 16 rows of 16 bits.
    ASSERT_EQ(w.BitPosition(), 4 + 16 * 16);
    w.FlushToByte();
    rvcCBsReader r(buf.data(), static_cast<int32_t>(w.BytesWritten()), nullptr);
    EXPECT_EQ(r.ReadBits(4), 0x3u);  // not rows, not columns, two colours, both from the source
    for (int y = 0; y < 16; ++y) {
        uint32_t expected = 0;
        for (int x = 0; x < 16; ++x) expected |= (src.At(x, y) != 90 ? 1u : 0u) << x;
        EXPECT_EQ(r.ReadBits(16), expected) << y;
    }
}

struct Hostile {
    const char* what;
    bool leftIsText;
    void (*bits)(rvcCBsWriter&);
    ns_util::rvcResult code;
};

TEST(TextBlock, HostilePlanesFailWithTheirCodes) {
    const Hostile rows[] = {
        {"mask 0", false,
         [](rvcCBsWriter& w) {
             w.PutBits(1, 1);   // rows
             w.PutBits(1, 0);   // not every line
             w.PutBits(16, 0);  // mask 0
         },
         text_error::kMaskZero},
        {"delta 300", false,
         [](rvcCBsWriter& w) {
             w.PutBits(1, 1);
             w.PutBits(1, 0);
             w.PutBits(16, 0x0003);  // lines 0 and 1
             w.PutBits(1, 0);        // ramps
             w.PutBits(8, 50);       // first line's colour
             w.WriteSe(0);           // its gradient
             w.WriteSe(300);         // the second line's delta
             w.WriteSe(0);
         },
         text_error::kDeltaCavlc},
        {"delta -256", false,
         [](rvcCBsWriter& w) {
             w.PutBits(1, 1);
             w.PutBits(1, 0);
             w.PutBits(16, 0x0001);  // one line: a ramp
             w.PutBits(8, 50);
             w.WriteSe(-256);        // gradient
         },
         text_error::kDeltaCavlc},
        {"delta beyond the code's reach", false,
         [](rvcCBsWriter& w) {
             w.PutBits(1, 1);
             w.PutBits(1, 0);
             w.PutBits(16, 0x0001);
             w.PutBits(8, 128);
             w.PutBits(24, 1);       // a gradient code of 23 leading zeros
         },
         text_error::kDeltaCavlc},
        {"source index 3 of 3", true,
         [](rvcCBsWriter& w) {
             w.PutBits(1, 0);  // not rows (left is rows, context 1)
             w.PutBits(1, 0);  // no uniform lines
             w.PutBits(1, 0);  // palette mode
             w.PutBits(1, 1);  // first colour from the source
             w.PutBits(2, 3);  // index 3 of a three-colour source
             for (int i = 0; i < 64; ++i) w.PutBits(16, 0);
         },
         text_error::kSourceIndex},
    };
    for (const Hostile& h : rows) {
        uint32_t len = 0;
        const auto heap = WrittenBits(h.bits, &len);
        rvcCBsReader r(heap.get(), static_cast<int32_t>(len), nullptr);
        rvcCDecTextParseReconCavlc d(&r);
        d.lumaStride = kLumaStride;
        d.leftIsText = h.leftIsText;
        PlaneBuf out(16, kLumaStride);
        rvcTextPlaneRecord rec, prev;
        prev.lineMode = 0;
        prev.paletteSize = 3;
        prev.palette[0] = 1;
        prev.palette[1] = 2;
        prev.palette[2] = 3;
        EXPECT_EQ(d.DecodePlane(&rec, &prev, out.Block(), 0), h.code) << h.what;
    }
}

TEST(TextBlock, TruncatedAndRandomDataStayInsideTheBuffer) {
    std::mt19937 rng(9);
    for (int round = 0; round < 400; ++round) {
        const size_t len = rng() % 40;
        auto heap = std::make_unique<uint8_t[]>(len ? len : 1);
        for (size_t i = 0; i < len; ++i) heap[i] = static_cast<uint8_t>(rng() % 3 == 0 ? 0xff : rng());
        rvcCBsReader r(heap.get(), static_cast<int32_t>(len), nullptr);
        rvcCCabacDecEngine dec;
        dec.SetReader(&r);
        ns_util::rvcResult res = 0;
        rvcCDecTextParseReconCavlc dc(&r);
        rvcCDecTextParseReconCabac db(1, &dec, &res);
        const bool cabac = round & 1;
        if (cabac) dec.InitEngine();
        rvcCDecTextParseRecon& d = cabac ? static_cast<rvcCDecTextParseRecon&>(db) : dc;
        d.lumaStride = kLumaStride;
        d.leftIsText = static_cast<uint8_t>(rng() & 1);
        d.topIsText = static_cast<uint8_t>(rng() & 1);
        rvcTextPlaneRecord prev;
        prev.paletteSize = static_cast<int32_t>(rng() % 257);
        for (auto& v : prev.palette) v = static_cast<uint8_t>(rng());
        prev.lineColourCount = static_cast<uint8_t>(rng() % 17);
        for (int plane = 0; plane < 3; ++plane) {
            PlaneBuf out(plane ? 8 : 16, plane ? kLumaStride / 2 : kLumaStride);
            rvcTextPlaneRecord rec;
            (void)d.DecodePlane(&rec, &prev, out.Block(), plane);
            EXPECT_LE(rec.paletteSize, 256);
        }
    }
}

}  // namespace
