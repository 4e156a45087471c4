// The CABAC decoder's decision kernel in the checker: the branch-free form
// (chosen on the SSE2 bit) against the plain form and both against a
// bit-serial decoder written the way the standard states the engine (a
// 9-bit offset fed one bit at a time), on random slice data with random
// context states, through long programs of decisions mixed with bypass
// bins, Exp-Golomb values and terminating bins, compared after every step
// (bin, range, offset, the bits consumed, the context). The slice data is
// an exact-size allocation, so a fetch past it would be an address report.
#include "codec/avc/cabac_decoder.h"
#include "codec/avc/cabac_tables.h"
#include "codec/base/dec_bitstream.h"
#include "codec/util/cpu_flags.h"
#include "common/platform/util/h/cpu_features.h"
#include "tests/checkdsp/checkdsp.h"

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace checkdsp {
namespace {

std::vector<uint32_t> needs() { return {kpl::cpu::sse2}; }
void reselect() {}  // engines read the word when they are built

// The standard's decoder: codIRange, a 9-bit codIOffset, one bit per
// renormalisation step; bits past the data read as zeros.
class BitSerial {
public:
    BitSerial(const uint8_t* data, size_t size) : data_(data), size_(size) {
        range_ = 510;
        offset_ = 0;
        for (int i = 0; i < 9; ++i) offset_ = (offset_ << 1) | Bit();
    }
    uint32_t Decision(uint8_t* ctx) {
        const uint32_t lps = ns_avc::rvc_cabac_range_lps[*ctx >> 1][(range_ >> 6) & 3];
        range_ -= lps;
        uint32_t bin = *ctx & 1u;
        if (offset_ >= range_) {
            bin ^= 1u;
            offset_ -= range_;
            range_ = lps;
        }
        *ctx = ns_avc::rvc_cabac_next_state[2 * *ctx + bin];
        while (range_ < 256) {
            range_ <<= 1;
            offset_ = (offset_ << 1) | Bit();
        }
        return bin;
    }
    uint32_t Bypass() {
        offset_ = (offset_ << 1) | Bit();
        if (offset_ >= range_) {
            offset_ -= range_;
            return 1;
        }
        return 0;
    }
    uint32_t Terminate() {
        range_ -= 2;
        if (offset_ >= range_) return 1;
        while (range_ < 256) {
            range_ <<= 1;
            offset_ = (offset_ << 1) | Bit();
        }
        return 0;
    }
    uint32_t range() const { return range_; }
    uint32_t offset() const { return offset_; }
    // Bits taken into the offset so far.
    int64_t position() const { return int64_t(pos_); }

private:
    uint32_t Bit() {
        const size_t byte = pos_ >> 3;
        const uint32_t b = byte < size_ ? (data_[byte] >> (7 - (pos_ & 7))) & 1u : 0u;
        ++pos_;
        return b;
    }
    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
    uint32_t range_, offset_;
};

struct Run {
    ns_base::rvcCDecBitstream reader;
    ns_avc::rvcCCabacDecEngine engine;
    std::vector<uint8_t> ctx;
    Run(const uint8_t* data, size_t size, int routine, const std::vector<uint8_t>& contexts) : ctx(contexts) {
        reader.Attach(data, static_cast<int32_t>(size));
        engine.SelectRoutine(routine);
        engine.SetReader(&reader);
        engine.InitEngine();
    }
    uint32_t offset() const { return engine.State().value >> engine.State().bitsLeft; }
};

void check(context& ctx, uint32_t) {
    const uint32_t word = ns_util::rvc_detect_cpu_flags();
    // The run-time choice follows the word.
    const ns_avc::rvcCCabacDecEngine chosen(word);
    ++ctx.cases;
    if (chosen.RoutineIndex() != ((word & ns_util::cpuflag::sse2) ? 1 : 0))
        ctx.fail("codec_cabac_decode", "routine " + std::to_string(chosen.RoutineIndex()) + " for word " +
                                           std::to_string(word));
    const int forms = (word & ns_util::cpuflag::sse2) ? 2 : 1;
    for (int program = 0; program < 300; ++program) {
        const size_t size = 3 + ctx.rng() % 600;
        std::unique_ptr<uint8_t[]> data(new uint8_t[size]);
        ctx.fill(data.get(), size);
        // Skewed data now and then: long runs of MPS or of LPS.
        if (program % 5 == 1)
            for (size_t i = 0; i < size; ++i) data[i] = (ctx.rng() % 8) ? 0 : data[i];
        if (program % 5 == 2)
            for (size_t i = 0; i < size; ++i) data[i] = (ctx.rng() % 8) ? 0xff : data[i];
        std::vector<uint8_t> contexts(32);
        for (auto& c : contexts) c = static_cast<uint8_t>(ctx.rng() % 126);
        BitSerial ref(data.get(), size);
        std::vector<uint8_t> refCtx = contexts;
        std::vector<std::unique_ptr<Run>> runs;
        for (int f = 0; f < forms; ++f) runs.push_back(std::make_unique<Run>(data.get(), size, f, contexts));
        const std::string where = "program " + std::to_string(program);
        // Data whose first nine bits are 510 or 511 is no arithmetic code (the
        // offset would stay at or above the range): there the forms are only
        // compared with each other.
        const bool coded = ref.offset() < ref.range();
        // Steps until the data (and a little beyond it) is used up.
        for (int step = 0; step < 20000 && ref.position() < int64_t(size) * 8 + 64; ++step) {
            const uint32_t op = ctx.rng() % 100;
            const int c = static_cast<int>(ctx.rng() % contexts.size());
            uint32_t want;
            if (op < 85) {
                want = ref.Decision(&refCtx[size_t(c)]);
            } else if (op < 97) {
                want = ref.Bypass();
            } else {
                want = ref.Terminate();
            }
            uint32_t lastPlainBin = 0;
            for (int f = 0; f < forms; ++f) {
                Run& r = *runs[size_t(f)];
                uint32_t got;
                if (op < 85) {
                    got = r.engine.DecodeDecision(&r.ctx[size_t(c)]);
                } else if (op < 97) {
                    got = r.engine.DecodeBypass();
                } else {
                    got = r.engine.DecodeTerminate();
                }
                ++ctx.cases;
                const std::string at = where + " step " + std::to_string(step) + " form " + std::to_string(f);
                if (!coded && f > 0) {
                    const Run& plain = *runs[0];
                    const bool same = got == lastPlainBin && r.ctx == plain.ctx &&
                                      r.engine.State().range == plain.engine.State().range &&
                                      r.engine.State().value == plain.engine.State().value &&
                                      r.engine.State().bitsLeft == plain.engine.State().bitsLeft;
                    if (!same) ctx.fail("codec_cabac_decode", at + ": differs from the plain form");
                    continue;
                }
                if (f == 0) lastPlainBin = got;
                if (!coded) continue;
                if (got != want) ctx.fail("codec_cabac_decode", at + ": bin");
                // A terminating 1 ends the data; the range after it is nobody's.
                if (op >= 97 && want) continue;
                if (r.engine.State().range != ref.range() || r.offset() != ref.offset())
                    ctx.fail("codec_cabac_decode", at + ": range or offset");
                if (r.engine.Position() != ref.position()) ctx.fail("codec_cabac_decode", at + ": position");
                if (r.ctx != refCtx) ctx.fail("codec_cabac_decode", at + ": contexts");
            }
            // A terminating 1 ends the slice data.
            if (op >= 97 && want) break;
        }
    }
}

struct BenchArg {
    const uint8_t* data;
    size_t size;
    int routine;
};

void DecodeAll(void* p) {
    auto* a = static_cast<BenchArg*>(p);
    ns_base::rvcCDecBitstream reader;
    reader.Attach(a->data, static_cast<int32_t>(a->size));
    ns_avc::rvcCCabacDecEngine engine;
    engine.SelectRoutine(a->routine);
    engine.SetReader(&reader);
    engine.InitEngine();
    uint8_t contexts[16] = {20, 40, 60, 80, 100, 120, 3, 9, 30, 50, 70, 90, 110, 1, 2, 124};
    uint32_t sink = 0;
    for (size_t i = 0; i < a->size * 6; ++i) sink += engine.DecodeDecision(&contexts[i & 15]);
    volatile uint32_t keep = sink;
    (void)keep;
}

void bench(context& ctx) {
    std::vector<uint8_t> data(1 << 16);
    ctx.fill(data.data(), data.size());
    const uint32_t word = ns_util::rvc_detect_cpu_flags();
    for (int routine = 0; routine < ((word & ns_util::cpuflag::sse2) ? 2 : 1); ++routine) {
        BenchArg a{data.data(), data.size(), routine};
        const double t = time_per_call(DecodeAll, &a);
        std::printf("codec_cabac_decode %-10s %.2f ns/decision\n", routine ? "branchless" : "plain",
                    1e9 * t / double(data.size() * 6));
    }
}

}  // namespace

family codec_cabac_decode_family() { return {"codec_cabac_decode", needs, reselect, check, bench}; }

}  // namespace checkdsp
