// CABAC engines: the encoder's bytes against a plain bit-by-bit encoder
// written the way the standard describes it, decoding round trips with both
// decision routines, I_PCM restarts, and decoding of hostile data.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <random>
#include <vector>

#include "codec/avc/cabac_decoder.h"
#include "codec/avc/cabac_encoder.h"
#include "codec/avc/cabac_tables.h"
#include "codec/base/dec_bitstream.h"
#include "codec/base/enc_bitstream.h"

namespace {

using ns_avc::rvcCCabacDecEngine;
using ns_avc::rvcCCabacEncEngine;

// transIdxLPS of the standard, typed independently of the library's folded table.
constexpr uint8_t kTransIdxLps[64] = {
    0,  0,  1,  2,  2,  4,  4,  5,  6,  7,  8,  9,  9,  11, 11, 12, 13, 13, 15, 15, 16, 16,
    18, 18, 19, 19, 21, 21, 22, 22, 23, 24, 24, 25, 26, 26, 27, 27, 28, 29, 29, 30, 30, 30,
    31, 32, 32, 33, 33, 33, 34, 34, 35, 35, 35, 36, 36, 36, 37, 37, 37, 38, 38, 63,
};

// The arithmetic encoder as the standard states it: one bit at a time, with
// the first bit suppressed and outstanding bits resolved by the next one.
class PlainEncoder {
public:
    std::vector<int> bits;

    void Init() {
        low_ = 0;
        range_ = 510;
        outstanding_ = 0;
        first_ = true;
    }
    void Decision(int bin, uint8_t* ctx) {
        int p = *ctx >> 1, mps = *ctx & 1;
        const uint32_t lps = ns_avc::rvc_cabac_range_lps[p][(range_ >> 6) & 3];
        range_ -= lps;
        if (bin != mps) {
            low_ += range_;
            range_ = lps;
            if (p == 0) mps = 1 - mps;
            p = kTransIdxLps[p];
        } else {
            p = std::min(p + 1, 62);
        }
        *ctx = static_cast<uint8_t>(2 * p + mps);
        Renorm();
    }
    void Bypass(int bin) {
        low_ <<= 1;
        if (bin) low_ += range_;
        if (low_ >= 1024) {
            Put(1);
            low_ -= 1024;
        } else if (low_ < 512) {
            Put(0);
        } else {
            low_ -= 512;
            ++outstanding_;
        }
    }
    void ExpGolomb(uint32_t x, int k) {
        for (;;) {
            if (x >= (1u << k)) {
                Bypass(1);
                x -= 1u << k;
                ++k;
            } else {
                Bypass(0);
                while (k--) Bypass((x >> k) & 1);
                return;
            }
        }
    }
    void Terminate(int bin) {
        range_ -= 2;
        if (!bin) {
            Renorm();
            return;
        }
        low_ += range_;
        range_ = 2;
        Renorm();
        Put((low_ >> 9) & 1);
        bits.push_back((low_ >> 8) & 1);
        bits.push_back(1);
        while (bits.size() % 8) bits.push_back(0);
    }
    void RawByte(uint8_t b) {
        for (int i = 7; i >= 0; --i) bits.push_back((b >> i) & 1);
    }
    std::vector<uint8_t> Bytes() const {
        std::vector<uint8_t> out(bits.size() / 8, 0);
        for (size_t i = 0; i < out.size() * 8; ++i)
            if (bits[i]) out[i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
        return out;
    }

private:
    void Put(int b) {
        if (first_) {
            first_ = false;
        } else {
            bits.push_back(b);
        }
        for (; outstanding_ > 0; --outstanding_) bits.push_back(1 - b);
    }
    void Renorm() {
        while (range_ < 256) {
            if (low_ < 256) {
                Put(0);
            } else if (low_ >= 512) {
                low_ -= 512;
                Put(1);
            } else {
                low_ -= 256;
                ++outstanding_;
            }
            range_ <<= 1;
            low_ <<= 1;
        }
    }
    uint32_t low_ = 0, range_ = 510;
    int outstanding_ = 0;
    bool first_ = true;
};

enum class Op { Decision, Bypass, Field, ExpGolomb, Terminate0, Pcm };

struct Step {
    Op op;
    uint32_t value;
    int ctxOrN;  // context index, field width or Exp-Golomb order
};

// A random script of operations; skewed bins give long MPS runs (and so long
// chains of held-back FFFF words and late carries).
std::vector<Step> RandomScript(std::mt19937& rng, int count, bool withPcm) {
    std::vector<Step> s;
    std::uniform_int_distribution<int> pick(0, 99);
    for (int i = 0; i < count; ++i) {
        const int p = pick(rng);
        const int ctx = static_cast<int>(rng() % 24);
        if (p < 70) {
            const bool skew = ctx < 12;
            const uint32_t bin = skew ? (pick(rng) < 97 ? 1u : 0u) : static_cast<uint32_t>(rng() & 1);
            s.push_back({Op::Decision, bin, ctx});
        } else if (p < 80) {
            s.push_back({Op::Bypass, static_cast<uint32_t>(rng() & 1), 0});
        } else if (p < 85) {
            const int n = 1 + static_cast<int>(rng() % 32);
            s.push_back({Op::Field, n == 32 ? static_cast<uint32_t>(rng()) : static_cast<uint32_t>(rng()) & ((1u << n) - 1u), n});
        } else if (p < 93) {
            const int k = (rng() & 1) ? 3 : 0;
            const uint32_t x = (rng() % 4 == 0) ? static_cast<uint32_t>(rng() % 70000) : static_cast<uint32_t>(rng() % 20);
            s.push_back({Op::ExpGolomb, x, k});
        } else if (p < 99 || !withPcm) {
            s.push_back({Op::Terminate0, 0, 0});
        } else {
            s.push_back({Op::Pcm, static_cast<uint32_t>(rng()), 0});
        }
    }
    return s;
}

std::vector<uint8_t> InitialContexts(std::mt19937& rng) {
    std::vector<uint8_t> c(24);
    for (auto& v : c) v = static_cast<uint8_t>(rng() % 126);
    return c;
}

constexpr uint8_t kHeader[3] = {0x67, 0x42, 0xff};  // ends in alignment ones
constexpr int kPcmBytes = 5;

std::vector<uint8_t> PlainEncode(const std::vector<Step>& script, std::vector<uint8_t> ctx) {
    PlainEncoder e;
    for (uint8_t b : kHeader) e.RawByte(b);
    e.Init();
    for (const Step& s : script) {
        switch (s.op) {
            case Op::Decision: e.Decision(static_cast<int>(s.value), &ctx[s.ctxOrN]); break;
            case Op::Bypass: e.Bypass(static_cast<int>(s.value)); break;
            case Op::Field:
                for (int i = s.ctxOrN - 1; i >= 0; --i) e.Bypass((s.value >> i) & 1);
                break;
            case Op::ExpGolomb: e.ExpGolomb(s.value, s.ctxOrN); break;
            case Op::Terminate0: e.Terminate(0); break;
            case Op::Pcm:
                e.Terminate(1);
                for (int i = 0; i < kPcmBytes; ++i) e.RawByte(static_cast<uint8_t>(s.value >> (i * 5)));
                e.Init();
                break;
        }
    }
    e.Terminate(1);
    return e.Bytes();
}

std::vector<uint8_t> EngineEncode(const std::vector<Step>& script, std::vector<uint8_t> ctx, int routine) {
    std::vector<uint8_t> buf(1 << 16);
    ns_base::rvcCEncBitstream w;
    w.Attach(buf.data(), static_cast<uint32_t>(buf.size()));
    for (uint8_t b : kHeader) w.PutBits(8, b);
    rvcCCabacEncEngine e;
    e.SelectRoutine(routine);
    e.ResetEngine();
    e.StartOnWriter(&w);
    for (const Step& s : script) {
        switch (s.op) {
            case Op::Decision: e.EncodeDecision(s.value, &ctx[s.ctxOrN]); break;
            case Op::Bypass: e.EncodeBypass(s.value); break;
            case Op::Field: e.EncodeBypassField(s.ctxOrN, s.value); break;
            case Op::ExpGolomb: e.EncodeExpGolombBypass(s.value, s.ctxOrN); break;
            case Op::Terminate0: e.EncodeTerminate(0); break;
            case Op::Pcm:
                e.EncodeTerminate(1);
                for (int i = 0; i < kPcmBytes; ++i) w.PutBits(8, static_cast<uint8_t>(s.value >> (i * 5)));
                e.ResetEngine();
                e.StartOnWriter(&w);
                break;
        }
    }
    e.EncodeTerminate(1);
    EXPECT_FALSE(w.Overflowed());
    buf.resize(w.BytesWritten());
    return buf;
}

// Decodes the script back from data and checks every value; returns false
// on the first difference. The buffer is an exact-size heap block, so a
// read past it would be caught by the address sanitizer.
void DecodeAndCheck(const std::vector<uint8_t>& data, const std::vector<Step>& script, std::vector<uint8_t> ctx,
                    int routine) {
    auto heap = std::make_unique<uint8_t[]>(data.size());
    std::copy(data.begin(), data.end(), heap.get());
    ns_avc::rvcCBsReader r;
    r.Attach(heap.get(), static_cast<int32_t>(data.size()));
    for (uint8_t b : kHeader) ASSERT_EQ(r.ReadBits(8), b);
    rvcCCabacDecEngine d;
    d.SelectRoutine(routine);
    d.SetReader(&r);
    d.InitEngine();
    for (size_t i = 0; i < script.size(); ++i) {
        const Step& s = script[i];
        SCOPED_TRACE(i);
        switch (s.op) {
            case Op::Decision: ASSERT_EQ(d.DecodeDecision(&ctx[s.ctxOrN]), s.value); break;
            case Op::Bypass: ASSERT_EQ(d.DecodeBypass(), s.value); break;
            case Op::Field: ASSERT_EQ(d.DecodeBypassFixed(s.ctxOrN), s.value); break;
            case Op::ExpGolomb: ASSERT_EQ(d.DecodeExpGolombBypass(s.ctxOrN), s.value); break;
            case Op::Terminate0: ASSERT_EQ(d.DecodeTerminate(), 0u); break;
            case Op::Pcm:
                ASSERT_EQ(d.DecodeTerminate(), 1u);
                d.SyncBitReader();
                for (int k = 0; k < kPcmBytes; ++k)
                    ASSERT_EQ(r.ReadBits(8), static_cast<uint8_t>(s.value >> (k * 5)));
                d.InitEngine();
                break;
        }
        ASSERT_FALSE(d.Overrun());
    }
    ASSERT_EQ(d.DecodeTerminate(), 1u);
    EXPECT_FALSE(d.Overrun());
    EXPECT_FALSE(r.SyntaxError());
    // The decoder stands right behind the stop bit: the last one bit of the data.
    int64_t stop = static_cast<int64_t>(data.size()) * 8;
    while (stop > 0 && !((data[(stop - 1) / 8] >> (7 - (stop - 1) % 8)) & 1)) --stop;
    EXPECT_EQ(d.Position(), stop);
}

TEST(CabacEngine, BytesEqualThePlainEncoderAndDecodeBackWithEitherRoutine) {
    std::mt19937 rng(20261213);
    for (int round = 0; round < 300; ++round) {
        SCOPED_TRACE(round);
        const int count = round < 20 ? round : 1 + static_cast<int>(rng() % 3000);
        const auto script = RandomScript(rng, count, round % 3 == 0);
        const auto ctx = InitialContexts(rng);
        const auto plain = PlainEncode(script, ctx);
        const auto e0 = EngineEncode(script, ctx, 0);
        const auto e1 = EngineEncode(script, ctx, 1);
        ASSERT_EQ(e0, plain);
        ASSERT_EQ(e1, plain);
        // The header bytes before the arithmetic code are unchanged.
        ASSERT_TRUE(std::equal(std::begin(kHeader), std::end(kHeader), e0.begin()));
        DecodeAndCheck(e0, script, ctx, 0);
        DecodeAndCheck(e0, script, ctx, 1);
        if (HasFatalFailure()) return;
    }
}

TEST(CabacEngine, LongMpsRunsResolveHeldBackWordsEitherWay) {
    // One context driven to its most probable state and kept there produces
    // words of all ones that a later LPS turns into zeros by the carry.
    for (int lpsAt : {0, 500, 4000, 9000}) {
        std::vector<Step> script;
        for (int i = 0; i < 10000; ++i) script.push_back({Op::Decision, i == lpsAt ? 0u : 1u, 0});
        std::vector<uint8_t> ctx(24, 125);
        const auto plain = PlainEncode(script, ctx);
        EXPECT_EQ(EngineEncode(script, ctx, 0), plain);
        DecodeAndCheck(plain, script, ctx, 0);
    }
}

TEST(CabacEngine, ExpGolombBypassCodesAreTheirBins) {
    struct Row {
        uint32_t x;
        int k;
        std::vector<uint32_t> bins;
    };
    const Row rows[] = {
        {0, 0, {0}},
        {1, 0, {1, 0, 0}},
        {0, 3, {0, 0, 0, 0}},
        {8, 3, {1, 0, 0, 0, 0, 0}},
        {5, 0, {1, 1, 0, 1, 0}},
    };
    for (const Row& row : rows) {
        std::vector<Step> a{{Op::ExpGolomb, row.x, row.k}};
        std::vector<Step> b;
        for (uint32_t bin : row.bins) b.push_back({Op::Bypass, bin, 0});
        std::vector<uint8_t> ctx(24, 0);
        EXPECT_EQ(EngineEncode(a, ctx, 0), EngineEncode(b, ctx, 0)) << row.x << " k=" << row.k;
    }
}

TEST(CabacEngine, StateTransitionsFollowTheStandard) {
    // pStateIdx 0 with an LPS flips valMPS; state 62 stays under MPS; the
    // decoder and encoder move a context identically.
    EXPECT_EQ(ns_avc::rvc_cabac_next_state[2 * 0 + 1], 1);
    EXPECT_EQ(ns_avc::rvc_cabac_next_state[2 * 1 + 0], 0);
    EXPECT_EQ(ns_avc::rvc_cabac_next_state[2 * 124 + 0], 124);
    EXPECT_EQ(ns_avc::rvc_cabac_next_state[2 * 125 + 1], 125);
    EXPECT_EQ(ns_avc::rvc_cabac_next_state[2 * 126 + 0], 126);
    for (int s = 0; s < 126; ++s) {
        for (int bin = 0; bin < 2; ++bin) {
            int p = s >> 1, mps = s & 1;
            if (bin == mps) {
                p = std::min(p + 1, 62);
            } else {
                if (p == 0) mps = 1 - mps;
                p = kTransIdxLps[p];
            }
            EXPECT_EQ(ns_avc::rvc_cabac_next_state[2 * s + bin], 2 * p + mps) << s << " " << bin;
        }
    }
    // Every renormalisation shift brings a decision's range to 256..510.
    for (uint32_t r = 6; r < 512; ++r) {
        const int s = ns_avc::rvc_cabac_renorm_shift[r >> 3];
        EXPECT_GE(r << s, 256u) << r;
        EXPECT_LT(r << s, 1024u) << r;
        if (s) {
            EXPECT_LT(r << (s - 1), 256u) << r;
        }
    }
}

TEST(CabacEngine, InitialStatesFromPairs) {
    // preCtxState = Clip3(1, 126, ((m * qp) >> 4) + n) with an arithmetic shift.
    EXPECT_EQ(ns_avc::rvcCabacInitState(0, 64, 26), 1);    // pre 64: pStateIdx 0, MPS 1
    EXPECT_EQ(ns_avc::rvcCabacInitState(0, 63, 26), 0);    // pre 63: pStateIdx 0, MPS 0
    EXPECT_EQ(ns_avc::rvcCabacInitState(0, 0, 0), 124);    // clipped to 1: pStateIdx 62
    EXPECT_EQ(ns_avc::rvcCabacInitState(0, 127, 0), 125);  // clipped to 126
    EXPECT_EQ(ns_avc::rvcCabacInitState(-28, 127, 51), 2 * (63 - 37));  // (-1428 >> 4) = -90
    EXPECT_EQ(ns_avc::rvcCabacInitState(-1, 0, 1), 124);  // (-1 >> 4) = -1, clipped
}

TEST(CabacEngine, AllOnesDataStopsExpGolombPrefixesAndReadsStayInside) {
    for (size_t len : {size_t{1}, size_t{3}, size_t{8}, size_t{64}}) {
        auto heap = std::make_unique<uint8_t[]>(len);
        std::fill_n(heap.get(), len, 0xff);
        ns_avc::rvcCBsReader r;
        r.Attach(heap.get(), static_cast<int32_t>(len));
        rvcCCabacDecEngine d;
        d.SetReader(&r);
        d.InitEngine();
        // Bypass bins of an all-ones code word are ones until the data ends:
        // the prefix stops at the reach of the value (a syntax error) or at
        // the zeros fed past the end (an overrun), never later.
        const uint32_t v = d.DecodeExpGolombBypass(0);
        if (len >= 8) {
            EXPECT_TRUE(r.SyntaxError()) << len;
            EXPECT_EQ(v, 0u);
        }
        EXPECT_TRUE(r.SyntaxError() || d.Overrun()) << len;
        EXPECT_LE(d.Position(), int64_t{8} * (static_cast<int64_t>(len) + 8));
    }
}

TEST(CabacEngine, DecodingPastTheEndFeedsZerosAndShowsTheOverrun) {
    const uint8_t data[2] = {0x12, 0x34};
    auto heap = std::make_unique<uint8_t[]>(2);
    std::copy(data, data + 2, heap.get());
    ns_avc::rvcCBsReader r;
    r.Attach(heap.get(), 2);
    rvcCCabacDecEngine d;
    d.SetReader(&r);
    d.InitEngine();
    uint8_t ctx = 60;
    bool sawOverrun = false;
    for (int i = 0; i < 2000; ++i) {
        d.DecodeDecision(&ctx);
        d.DecodeBypass();
        if (d.Overrun()) {
            sawOverrun = true;
            // Position counts on past the end, never back.
            EXPECT_GT(d.Position(), 16);
        }
    }
    EXPECT_TRUE(sawOverrun);
}

TEST(CabacEngine, SavedEngineRestoresTheOutput) {
    std::mt19937 rng(7);
    const auto script = RandomScript(rng, 400, false);
    std::vector<uint8_t> ctx(24, 40);
    const auto plain = EngineEncode(script, ctx, 0);

    std::vector<uint8_t> buf(1 << 14);
    ns_base::rvcCEncBitstream w;
    w.Attach(buf.data(), static_cast<uint32_t>(buf.size()));
    for (uint8_t b : kHeader) w.PutBits(8, b);
    rvcCCabacEncEngine e;
    e.StartOnWriter(&w);
    std::vector<uint8_t> c = ctx;
    for (const Step& s : script) {
        if (s.op == Op::Decision) e.EncodeDecision(s.value, &c[s.ctxOrN]);
        if (s.op == Op::Bypass) e.EncodeBypass(s.value);
        if (s.op == Op::Field) e.EncodeBypassField(s.ctxOrN, s.value);
        if (s.op == Op::ExpGolomb) e.EncodeExpGolombBypass(s.value, s.ctxOrN);
        if (s.op == Op::Terminate0) e.EncodeTerminate(0);
    }
    e.EncodeTerminate(1);
    buf.resize(w.BytesWritten());
    EXPECT_EQ(buf, plain);

    // A trial that is taken back leaves the engine state as saved.
    rvcCCabacEncEngine t;
    std::vector<uint8_t> tb(64);
    ns_base::rvcCEncBitstream tw;
    tw.Attach(tb.data(), 64);
    tw.PutBits(16, 0xffff);
    t.StartOnWriter(&tw);
    t.SaveEngine();
    const auto before = t.State();
    uint8_t cc = 10;
    t.EncodeDecision(1, &cc);
    t.RestoreEngine();
    EXPECT_EQ(t.State().range, before.range);
    EXPECT_EQ(t.State().low, before.low);
    EXPECT_EQ(t.State().bitCount, before.bitCount);
}

TEST(CabacEngine, WriterCapacityBoundsTheEngine) {
    std::mt19937 rng(3);
    const auto script = RandomScript(rng, 3000, false);
    std::vector<uint8_t> ctx(24, 20);
    for (uint32_t cap : {4u, 16u, 100u}) {
        std::vector<uint8_t> buf(cap + 16, 0xaa);
        ns_base::rvcCEncBitstream w;
        w.Attach(buf.data(), cap);
        for (uint8_t b : kHeader) w.PutBits(8, b);
        rvcCCabacEncEngine e;
        e.StartOnWriter(&w);
        for (const Step& s : script)
            if (s.op == Op::Decision) e.EncodeDecision(s.value, &ctx[s.ctxOrN]);
        e.EncodeTerminate(1);
        EXPECT_TRUE(w.Overflowed());
        for (size_t i = cap; i < buf.size(); ++i) ASSERT_EQ(buf[i], 0xaa) << cap;
    }
}

// An encoder engine on a fresh writer (two bytes written first, which the
// engine takes back as its last word), set to `st` and the routine, then
// `run`: the bytes written, and the engine's record afterwards.
std::vector<uint8_t> BytesFromState(const ns_avc::CabacEncEngine& st, int routine,
                                    const std::function<void(rvcCCabacEncEngine&)>& run,
                                    ns_avc::CabacEncEngine* after) {
    std::vector<uint8_t> buf(32, 0xEE);
    ns_base::rvcCEncBitstream w;
    w.Attach(buf.data(), static_cast<uint32_t>(buf.size()));
    w.PutBits(16, 0);
    rvcCCabacEncEngine e;
    e.SelectRoutine(routine);
    e.StartOnWriter(&w);
    e.SetState(st);
    run(e);
    w.FlushToByte();  // stores the words the writer still holds
    buf.resize(w.BytesWritten());
    *after = e.State();
    return buf;
}

TEST(CabacEngine, FlushWithCarryEndsTheCodeAtTheCurrentLow) {
    // low's bit bitCount is the carry; the bitCount - 7 bits above its
    // lowest seven follow the words, the last forced to one, zero-filled.
    const struct {
        uint32_t low;
        int32_t bitCount;
        uint32_t pendingWords;
        uint16_t lastWord;
        uint32_t extra;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {0x4A80, 15, 1, 0xABCD, 0, {0xAB, 0xCD, 0xFF, 0xFF, 0x95}},
        {0x4A80, 15, 1, 0xABCD, 1, {0xAB, 0xCE, 0x00, 0x00, 0x95}},
        {0xCA80, 15, 1, 0xABCD, 0, {0xAB, 0xCE, 0x00, 0x00, 0x95}},
        {0xCA80, 15, 1, 0xABCD, 1, {0xAB, 0xCE, 0x00, 0x00, 0x95}},
        {0x4A00, 15, 0, 0x0102, 0, {0x01, 0x02, 0x95}},
        {0x0A80, 12, 2, 0x00FF, 0, {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xA8}},
        {0x1A80, 12, 2, 0x00FF, 0, {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0xA8}},
        {0x0000, 9, 0, 0x1234, 0, {0x12, 0x34, 0x40}},
    };
    for (const auto& c : cases) {
        ns_avc::CabacEncEngine st;
        st.low = c.low;
        st.bitCount = c.bitCount;
        st.pendingWords = c.pendingWords;
        st.lastWord = c.lastWord;
        ns_avc::CabacEncEngine after;
        const std::vector<uint8_t> bytes = BytesFromState(
            st, 0, [&](rvcCCabacEncEngine& e) { e.FlushWithCarry(c.extra); }, &after);
        EXPECT_EQ(bytes, c.bytes) << std::hex << c.low << " " << c.bitCount << " " << c.extra;
        EXPECT_EQ(after.bitCount, 9);
        EXPECT_EQ(after.pendingWords, 0u);
    }
}

}  // namespace

namespace {

// A new encoder engine record holds what a slice starts with.
TEST(CabacEngineRecords, EncoderRecordStartsAsASliceDoes) {
    const ns_avc::CabacEncEngine e;
    EXPECT_EQ(e.range, 510u);
    EXPECT_EQ(e.low, 0u);
    EXPECT_EQ(e.bitCount, 9);
    EXPECT_EQ(e.pendingWords, 0u);
    EXPECT_EQ(e.lastWord, 0);
}

// One most-probable bin at pStateIdx 62 from range 256 shifts once and so
// takes a word out of low (bitCount 25 + 1 > 25): 0xffff is held back,
// a carry writes lastWord + 1 and the held-back words as 0x0000, no carry
// writes lastWord and the held-back words as 0xffff; with either routine.
TEST(CabacEngineRecords, EmittedWordsHoldBackAndResolveCarries) {
    struct Case {
        uint32_t low, pendingWords;
        uint16_t lastWord;
        std::vector<uint8_t> bytes;
        uint32_t pendingAfter;
        uint16_t lastAfter;
    };
    const Case cases[] = {
        {0xffffu << 9, 2, 0xABCD, {}, 3, 0xABCD},
        {0x10000u << 9, 2, 0xABCD, {0xAB, 0xCE, 0x00, 0x00, 0x00, 0x00}, 0, 0x0000},
        {0x1234u << 9, 2, 0xABCD, {0xAB, 0xCD, 0xFF, 0xFF, 0xFF, 0xFF}, 0, 0x1234},
        {0x10001u << 9, 1, 0xFFFF, {0x00, 0x00, 0x00, 0x00}, 0, 0x0001},
        {0x0000u << 9, 0, 0x0102, {0x01, 0x02}, 0, 0x0000},
    };
    for (int routine = 0; routine < 2; ++routine) {
        for (const Case& c : cases) {
            ns_avc::CabacEncEngine st;
            st.range = 256;
            st.low = c.low;
            st.bitCount = 25;
            st.pendingWords = c.pendingWords;
            st.lastWord = c.lastWord;
            uint8_t ctx = 124;  // pStateIdx 62, valMPS 0
            ns_avc::CabacEncEngine after;
            const std::vector<uint8_t> bytes = BytesFromState(
                st, routine, [&](rvcCCabacEncEngine& e) { e.EncodeDecision(0, &ctx); }, &after);
            EXPECT_EQ(bytes, c.bytes) << std::hex << c.low << " routine " << routine;
            EXPECT_EQ(after.pendingWords, c.pendingAfter) << std::hex << c.low;
            EXPECT_EQ(after.lastWord, c.lastAfter) << std::hex << c.low;
            EXPECT_EQ(after.bitCount, 10);
            EXPECT_EQ(after.low, 0u);
            EXPECT_EQ(after.range, 500u);  // 256 - 6, doubled
            EXPECT_EQ(ctx, 124);           // state 62 stays under its MPS
        }
    }
}

// The decoder's decision at the boundary: value equal to the MPS range
// scaled by bitsLeft decodes the LPS (and pStateIdx 0 flips valMPS), one
// less decodes the MPS; with either routine.
TEST(CabacEngineRecords, DecisionAtTheScaledRangeDecodesTheLps) {
    struct Case {
        uint8_t ctx;
        uint32_t value;
        uint32_t bin;
        uint8_t ctxAfter;
        uint32_t valueAfter;
    };
    // range 256, pStateIdx 0: rLPS 128, the MPS range 128; bitsLeft 8.
    const Case cases[] = {
        {0, 128u << 8, 1, 1, 0},                      // LPS, valMPS 0 -> 1
        {0, (128u << 8) - 1, 0, 2, (128u << 8) - 1},  // MPS, pStateIdx 0 -> 1
        {1, 128u << 8, 0, 0, 0},                      // LPS of valMPS 1 is 0, flips to 0
        {1, 5, 1, 3, 5},                              // MPS 1
    };
    const uint8_t data[8] = {0x55, 0xAA, 0x55, 0xAA, 0x55, 0xAA, 0x55, 0xAA};
    for (int routine = 0; routine < 2; ++routine) {
        for (const Case& c : cases) {
            ns_avc::rvcCBsReader r;
            r.Attach(data, 8);
            rvcCCabacDecEngine d(routine ? 1u : 0u);
            d.SetReader(&r);
            d.SetState({256, c.value, 8});
            uint8_t ctx = c.ctx;
            EXPECT_EQ(d.DecodeDecision(&ctx), c.bin) << int(c.ctx) << " " << c.value << " routine " << routine;
            EXPECT_EQ(ctx, c.ctxAfter) << int(c.ctx) << " " << c.value;
            // Either result range is 128, renormalised by one doubling.
            EXPECT_EQ(d.State().range, 256u);
            EXPECT_EQ(d.State().bitsLeft, 7);
            EXPECT_EQ(d.State().value, c.valueAfter);
        }
    }
}

// Each engine keeps the kernel of its level: the plain decision at word 0,
// the branch-free one when the word has SSE2, and again after a change of
// routine.
TEST(CabacEngineRecords, EnginesKeepTheKernelOfTheirLevel) {
    for (uint32_t word : {0u, 1u, 0x1000001u}) {
        const int level = (word & 1u) ? 1 : 0;
        rvcCCabacDecEngine d(word);
        rvcCCabacEncEngine e(word);
        EXPECT_EQ(d.RoutineIndex(), level) << word;
        EXPECT_EQ(e.RoutineIndex(), level) << word;
        EXPECT_EQ(d.DecisionKernel(), ns_avc::rvc_cabac_dec_level_table[level]) << word;
        EXPECT_EQ(e.DecisionKernel(), ns_avc::rvc_cabac_enc_level_table[level]) << word;
        d.SelectRoutine(1 - level);
        e.SelectRoutine(1 - level);
        EXPECT_EQ(d.DecisionKernel(), ns_avc::rvc_cabac_dec_level_table[1 - level]) << word;
        EXPECT_EQ(e.DecisionKernel(), ns_avc::rvc_cabac_enc_level_table[1 - level]) << word;
    }
    EXPECT_EQ(ns_avc::rvc_cabac_dec_level_table[0], &ns_avc::rvcCabacDecodeDecisionC);
    EXPECT_EQ(ns_avc::rvc_cabac_enc_level_table[0], &ns_avc::rvcCabacEncodeDecisionC);
}

}  // namespace
