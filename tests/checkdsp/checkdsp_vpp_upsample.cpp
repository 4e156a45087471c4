// The row kernels of the cubic resampler in the checker: every slot of every
// form the CPU word allows against the reference, with random taps (tap
// sets summing to 16384 and wilder ones whose horizontal sums leave 16 bits),
// intermediate samples that ring below 0 and above 255 x 64, rows with gaps
// between them, and planes that end at their last sample. Magnitudes stay
// where the reference's 32-bit sums cannot overflow. The one-channel row
// kernel is held to its reference and that to the horizontal reference run
// position by position, with window starts that move right as the
// resampler's do and starts in any order, on rows that end right after the
// last window (the next page faults).
#include "common/platform/util/h/cpu_features.h"
#include "tests/checkdsp/checkdsp.h"
#include "tests/checkdsp/guarded_array.h"
#include "vpp/upsample_kernels.h"

#include <string>
#include <vector>

namespace checkdsp {
namespace {

namespace up = ns_vpp::kernels::upsample;

std::vector<int16_t> random_taps(context& ctx, int n) {
    std::vector<int16_t> t(static_cast<size_t>(n));
    int sum = 0;
    for (int k = 0; k + 1 < n; ++k) {
        t[k] = static_cast<int16_t>(static_cast<int>(ctx.rng() % 8001) - 2000);
        sum += t[k];
    }
    // Most sets sum to 16384 as the resampler's do; some do not.
    const int last = (ctx.rng() % 4 != 0) ? 16384 - sum : static_cast<int>(ctx.rng() % 8001) - 2000;
    t[n - 1] = static_cast<int16_t>(last < -32768 ? -32768 : last > 32767 ? 32767 : last);
    return t;
}

void check_form(context& ctx, const char* name, const up::table& t) {
    const int tap_counts[3] = {4, 8, 12};
    for (int s = 0; s < 3; ++s) {
        const int n = tap_counts[s];
        // Around the 8-, 16- and 32-output steps of the forms and their overlapping last steps.
        for (int count : {1, 7, 8, 9, 15, 16, 17, 31, 32, 33, 47, 48, 49, 63, 64, 65, 100, 257}) {
            const auto taps = random_taps(ctx, n);
            const int64_t stride = count + static_cast<int64_t>(ctx.rng() % 9);
            std::vector<int16_t> src(static_cast<size_t>(stride * (n - 1) + count));
            for (auto& v : src) v = static_cast<int16_t>(static_cast<int>(ctx.rng() % 22001) - 2000);
            std::vector<uint8_t> a(static_cast<size_t>(count)), b;
            ctx.fill(a.data(), a.size());
            b = a;
            t.vertical[s](src.data(), taps.data(), a.data(), count, stride, n);
            up::rvcCUpsample_kernel0_c(src.data(), taps.data(), b.data(), count, stride, n);
            ++ctx.cases;
            if (a != b) ctx.fail("vpp_upsample", std::string(name) + " vertical " + std::to_string(n) + " taps count " + std::to_string(count));
        }
        for (int channels : {1, 3, 4}) {
            const int slot = up::horizontal_slot(n, channels);
            for (int rows : {1, 2, 3, 4, 5, 7, 8, 9, 16, 17, 24}) {
                const auto taps = random_taps(ctx, n);
                const int64_t ss = n * channels + static_cast<int64_t>(ctx.rng() % 9);
                const int64_t ds = channels + static_cast<int64_t>(ctx.rng() % 5);
                std::vector<uint8_t> src(static_cast<size_t>(ss * (rows - 1) + n * channels));
                ctx.fill(src.data(), src.size());
                std::vector<int16_t> a(static_cast<size_t>(ds * (rows - 1) + channels)), b;
                for (auto& v : a) v = static_cast<int16_t>(ctx.rng());
                b = a;
                t.horizontal[slot](src.data(), taps.data(), a.data(), rows, ss, ds, channels, n);
                up::rvcCUpsample_kernel3_c(src.data(), taps.data(), b.data(), rows, ss, ds, channels, n);
                ++ctx.cases;
                if (a != b)
                    ctx.fail("vpp_upsample", std::string(name) + " horizontal " + std::to_string(n) + " taps " +
                                                 std::to_string(channels) + " channels " + std::to_string(rows) + " rows");
            }
        }
    }
}

void check_row4(context& ctx, const char* name, up::row4_fn fn) {
    for (int count : {1, 15, 16, 17, 31, 32, 33, 100, 1920}) {
        for (bool in_order : {true, false}) {
            std::vector<int32_t> first(static_cast<size_t>(count));
            int32_t at = static_cast<int32_t>(ctx.rng() % 3);
            for (int32_t& f : first) {
                f = in_order ? at : static_cast<int32_t>(ctx.rng() % 200);
                at += static_cast<int32_t>(ctx.rng() % 6);  // groups within 12 bytes and beyond
            }
            int32_t last = 0;
            for (int32_t f : first) last = f > last ? f : last;
            guarded_array<uint8_t> src(static_cast<size_t>(last) + 4);
            ctx.fill(src.get(), static_cast<size_t>(last) + 4);
            std::vector<int16_t> taps;
            for (int i = 0; i < count; ++i) {
                const auto t = random_taps(ctx, 4);
                taps.insert(taps.end(), t.begin(), t.end());
            }
            std::vector<int16_t> a(static_cast<size_t>(count)), b(a.size()), c(a.size());
            const int32_t len = last + 4;
            fn(src.get(), len, first.data(), taps.data(), a.data(), count);
            up::horizontal_row4_ref(src.get(), len, first.data(), taps.data(), b.data(), count);
            for (int i = 0; i < count; ++i)
                up::rvcCUpsample_kernel3_c(src.get() + first[i], taps.data() + 4 * i, c.data() + i, 1, 4, 1, 1, 4);
            ++ctx.cases;
            if (a != b || b != c)
                ctx.fail("vpp_upsample", std::string(name) + " row of 4 taps, " + std::to_string(count) + " positions" +
                                             (in_order ? "" : ", starts in any order"));
        }
    }
}

// The block row kernel over blocks prepared from resampler-like windows
// (starts moving right by 0-2 bytes, some blocks reaching past 12 bytes or
// the row's end, so that the blocks stop early), several rows with gaps
// between them, the last row ending at the last byte any window reads:
// against the block reference and both against the row reference row by row
// over the positions the blocks cover.
void check_row4_blocks(context& ctx, const char* name, up::row4_blocks_fn fn) {
    for (int count : {15, 16, 17, 32, 47, 100, 1920}) {
        for (int rows : {1, 2, 3, 5}) {
            std::vector<int32_t> first(static_cast<size_t>(count));
            int32_t at = static_cast<int32_t>(ctx.rng() % 3);
            for (int32_t& f : first) {
                f = at;
                at += static_cast<int32_t>(ctx.rng() % (ctx.rng() % 8 == 0 ? 4 : 3));
            }
            // Rows end just past the last window or a little further.
            const int32_t len = first.back() + 4 + static_cast<int32_t>(ctx.rng() % 20);
            const int64_t stride = len + static_cast<int64_t>(ctx.rng() % 9);
            guarded_array<uint8_t> src(static_cast<size_t>(stride * (rows - 1) + len));
            ctx.fill(src.get(), static_cast<size_t>(stride * (rows - 1) + len));
            std::vector<int16_t> taps;
            for (int i = 0; i < count; ++i) {
                const auto t = random_taps(ctx, 4);
                taps.insert(taps.end(), t.begin(), t.end());
            }
            std::vector<up::row_block> blocks(static_cast<size_t>(count / 16));
            const int32_t made = up::prepare_row_blocks(len, first.data(), taps.data(), count, blocks.data());
            const int64_t ds = 16 * made + static_cast<int64_t>(ctx.rng() % 5);
            std::vector<int16_t> a(static_cast<size_t>(ds * rows)), b(a.size()), c(a.size());
            for (auto& v : a) v = static_cast<int16_t>(ctx.rng());
            b = a, c = a;
            fn(src.get(), stride, rows, blocks.data(), made, a.data(), ds);
            up::horizontal_row4_blocks_ref(src.get(), stride, rows, blocks.data(), made, b.data(), ds);
            for (int r = 0; r < rows; ++r)
                up::horizontal_row4_ref(src.get() + r * stride, len, first.data(), taps.data(), c.data() + r * ds,
                                        16 * made);
            ++ctx.cases;
            if (a != b || b != c)
                ctx.fail("vpp_upsample", std::string(name) + " blocks of 4 taps, " + std::to_string(count) +
                                             " positions, " + std::to_string(rows) + " rows, " + std::to_string(made) +
                                             " blocks");
        }
    }
}

std::vector<uint32_t> needs() {
    std::vector<uint32_t> out;
    for (const auto& f : up::forms()) out.push_back(f.needs);
    return out;
}

void check(context& ctx, uint32_t word) {
    check_row4_blocks(ctx, "ref", up::horizontal_row4_blocks_ref);
    const auto& chosen = up::active();
    const auto& expected = kpl::kernels::choose_form(up::forms(), word);
    if (&chosen != &expected) ctx.fail("vpp_upsample", std::string("chose ") + chosen.name);
    for (const auto& f : up::forms())
        if ((f.needs & word) == f.needs) {
            check_form(ctx, f.name, *f.fn);
            if (f.fn->horizontal_row4) check_row4(ctx, f.name, f.fn->horizontal_row4);
            if (f.fn->horizontal_row4_blocks) check_row4_blocks(ctx, f.name, f.fn->horizontal_row4_blocks);
        }
}

void bench(context&) {}

}  // namespace

family vpp_upsample_family() { return {"vpp_upsample", needs, up::reselect, check, bench}; }

}  // namespace checkdsp
