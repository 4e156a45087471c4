// The CABAC encoding decision in the checker: the plain and the branch-free
// forms against a bit-serial encoder written from the standard's
// description (low and range registers, bit-at-a-time renormalisation with
// outstanding bits, the discarded first bit, the two-bit flush), on random
// runs of decisions over a few contexts in every state, bypass bins,
// bypass fields, Exp-Golomb codes and terminating bins; the bytes of the
// three must agree. Then the form the CPU word chooses.
#include "codec/avc/cabac_encoder.h"
#include "codec/avc/cabac_tables.h"
#include "codec/util/cpu_flags.h"
#include "common/platform/util/h/cpu_features.h"
#include "tests/checkdsp/checkdsp.h"

#include <string>
#include <vector>

namespace checkdsp {
namespace {

std::vector<uint32_t> needs() { return {kpl::cpu::sse2}; }
void reselect() {}  // an engine chooses its form when it is made

// The standard's encoder, one bit at a time.
struct BitSerial {
    uint32_t low = 0, range = 510;
    int outstanding = 0;
    bool first = true;
    std::vector<int> bits;
    void PutBit(int b) {
        if (first)
            first = false;
        else
            bits.push_back(b);
        for (; outstanding > 0; --outstanding) bits.push_back(1 - b);
    }
    void Renorm() {
        while (range < 256) {
            if (low < 256) {
                PutBit(0);
            } else if (low >= 512) {
                low -= 512;
                PutBit(1);
            } else {
                low -= 256;
                ++outstanding;
            }
            range <<= 1;
            low <<= 1;
        }
    }
    void Decision(uint32_t bin, uint8_t* ctx) {
        const uint32_t lps = ns_avc::rvc_cabac_range_lps[*ctx >> 1][(range >> 6) & 3];
        range -= lps;
        if (bin != (*ctx & 1u)) {
            low += range;
            range = lps;
        }
        *ctx = ns_avc::rvc_cabac_next_state[2 * *ctx + bin];
        Renorm();
    }
    void Bypass(uint32_t bin) {
        low <<= 1;
        if (bin) low += range;
        if (low >= 1024) {
            PutBit(1);
            low -= 1024;
        } else if (low < 512) {
            PutBit(0);
        } else {
            low -= 512;
            ++outstanding;
        }
    }
    void Terminate(uint32_t bin) {
        range -= 2;
        if (!bin) {
            Renorm();
            return;
        }
        low += range;
        range = 2;
        Renorm();
        PutBit(static_cast<int>((low >> 9) & 1));
        bits.push_back(static_cast<int>((low >> 8) & 1));
        bits.push_back(1);
    }
};

// One random run through an engine form and the bit-serial encoder; the
// bytes after the two lead bytes.
void Run(context& ctx, int form, uint64_t seed, std::vector<uint8_t>* out, std::vector<uint8_t>* want) {
    std::mt19937_64 rng(seed);
    std::vector<uint8_t> buffer(1 << 16);
    ns_util::rvcResult r = 0;
    ns_base::rvcCEncBitstream writer(buffer.data(), static_cast<uint32_t>(buffer.size()), &r);
    writer.PutBits(16, 0xA5FF);
    ns_avc::rvcCCabacEncEngine engine(form ? ns_util::cpuflag::sse2 : 0);
    engine.StartOnWriter(&writer);
    BitSerial ref;
    uint8_t states[4], refStates[4];
    for (int c = 0; c < 4; ++c) states[c] = refStates[c] = static_cast<uint8_t>(rng() % 126);
    const int ops = 1 + static_cast<int>(rng() % 3000);
    // How often the bin is the context's likely value (long runs of MPS too).
    const uint32_t bias = static_cast<uint32_t>(rng() % 100);
    for (int i = 0; i < ops; ++i) {
        const uint32_t kind = static_cast<uint32_t>(rng() % 20);
        if (kind < 14) {
            const int c = static_cast<int>(rng() % 4);
            const uint32_t mps = states[c] & 1u;
            const uint32_t bin = (rng() % 100) < bias ? mps : static_cast<uint32_t>(rng() & 1);
            engine.EncodeDecision(bin, &states[c]);
            ref.Decision(bin, &refStates[c]);
        } else if (kind < 17) {
            const uint32_t bin = static_cast<uint32_t>(rng() & 1);
            engine.EncodeBypass(bin);
            ref.Bypass(bin);
        } else if (kind == 17) {
            const int n = static_cast<int>(rng() % 33);
            const uint32_t v = static_cast<uint32_t>(rng());
            engine.EncodeBypassField(n, v);
            for (int k = n - 1; k >= 0; --k) ref.Bypass(static_cast<uint32_t>((uint64_t{v} >> k) & 1));
        } else if (kind == 18) {
            const int k = static_cast<int>(rng() % 4);
            const uint32_t x = static_cast<uint32_t>(rng() % ((rng() & 1) ? 20 : 70000));
            engine.EncodeExpGolombBypass(x, k);
            // k-th order Exp-Golomb: ones while the value covers 2^k, a zero, then k bits.
            uint32_t value = x;
            int order = k;
            while (value >= (1u << order)) {
                ref.Bypass(1);
                value -= 1u << order;
                ++order;
            }
            ref.Bypass(0);
            while (order-- > 0) ref.Bypass((value >> order) & 1u);
        } else {
            engine.EncodeTerminate(0);
            ref.Terminate(0);
        }
    }
    engine.EncodeTerminate(1);
    ref.Terminate(1);
    ++ctx.cases;
    for (int c = 0; c < 4; ++c)
        if (states[c] != refStates[c]) ctx.fail("codec_cabac_enc", "context states differ");
    const size_t bytes = writer.BytesWritten();
    out->assign(buffer.begin() + 2, buffer.begin() + static_cast<std::ptrdiff_t>(bytes));
    want->assign((ref.bits.size() + 7) / 8, 0);
    for (size_t b = 0; b < ref.bits.size(); ++b)
        if (ref.bits[b]) (*want)[b / 8] = static_cast<uint8_t>((*want)[b / 8] | (0x80 >> (b % 8)));
}

void check(context& ctx, uint32_t) {
    const uint32_t word = ns_util::rvc_detect_cpu_flags();
    for (int n = 0; n < 300; ++n) {
        const uint64_t seed = ctx.rng();
        std::vector<uint8_t> plain, plainWant, fast, fastWant;
        Run(ctx, 0, seed, &plain, &plainWant);
        if (plain != plainWant)
            ctx.fail("codec_cabac_enc", "plain form differs from the bit-serial encoder, run " + std::to_string(n));
        if (!(word & ns_util::cpuflag::sse2)) continue;
        Run(ctx, 1, seed, &fast, &fastWant);
        ++ctx.cases;
        if (fast != plain) ctx.fail("codec_cabac_enc", "branch-free form differs, run " + std::to_string(n));
    }
    ++ctx.cases;
    const int chosen = ns_avc::rvcCCabacEncEngine(word).RoutineIndex();
    if (chosen != ((word & ns_util::cpuflag::sse2) ? 1 : 0))
        ctx.fail("codec_cabac_enc", "the word does not choose its form");
    if (ns_avc::rvcCCabacEncEngine(0).RoutineIndex() != 0)
        ctx.fail("codec_cabac_enc", "plain word does not choose the plain form");
}

void bench(context&) {}

}  // namespace

family codec_cabac_enc_family() { return {"codec_cabac_enc", needs, reselect, check, bench}; }

}  // namespace checkdsp
