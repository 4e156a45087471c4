// Background extraction's kernel family in the checker: every form the CPU
// word allows against the plain routines, slot by slot: the block sampler
// (slot 0) on random blocks, on blocks of only 0 and 255 (the extremes of
// every difference and the 65535 cap) and on flat blocks; the macroblock
// copy and blend (2, 3; the vector blend against its own model, which
// differs from the plain form only at mask 0 and 255), the neighbour means
// (4, 5, 6; 6 also in place) and the 4x expansion (9) at random strides
// with masks of random, 0/255 and tie values; the plane products (11) at
// widths 0..70, the vector forms on whole groups of 16 with the rest of each
// row left untouched. Every block ends at the last byte it may read. Slots
// 13 to 30 are checked in checkdsp_vpp_bgx_slots.cpp, 7 and 8 in
// checkdsp_vpp_bgx_masks.cpp.
#include "common/platform/util/h/cpu_features.h"
#include "tests/checkdsp/checkdsp.h"
#include "tests/checkdsp/checkdsp_vpp_bgx.h"
#include "vpp/bgx/bgx_kernels.h"

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

namespace checkdsp {
namespace {

namespace bk = ns_vpp::kernels::bgx;

std::vector<uint32_t> needs() {
    std::vector<uint32_t> out;
    for (const auto& f : bk::forms()) out.push_back(f.needs);
    return out;
}

void check(context& ctx, uint32_t word) {
    if (&bk::active() != &kpl::kernels::choose_form(bk::forms(), word))
        ctx.fail("vpp_bgx", std::string("chose ") + bk::active().name);
    for (const auto& f : bk::forms()) {
        if ((f.needs & word) != f.needs) continue;
        for (int round = 0; round < 3000; ++round) {
            const int64_t stride = 16 + static_cast<int64_t>(ctx.rng() % 48);
            const size_t n = static_cast<size_t>(15 * stride + 16);
            std::vector<uint8_t> planes[3];
            for (auto& p : planes) {
                p.resize(n);
                ctx.fill(p.data(), n);
                if (round % 3 == 1)
                    for (auto& v : p) v = (v & 1) ? 255 : 0;
                if (round % 3 == 2)
                    for (auto& v : p) v = static_cast<uint8_t>(round);
            }
            uint16_t l0 = 0, c0 = 0, l1 = 1, c1 = 1;
            bk::plain().block_sampler(&l0, &c0, planes[0].data(), planes[1].data(), planes[2].data(), stride);
            f.fn->block_sampler(&l1, &c1, planes[0].data(), planes[1].data(), planes[2].data(), stride);
            ++ctx.cases;
            if (l0 != l1 || c0 != c1)
                ctx.fail("vpp_bgx", std::string(f.name) + " block sampler: " + std::to_string(l1) + "/" +
                                        std::to_string(c1) + " against " + std::to_string(l0) + "/" + std::to_string(c0));
        }
    }
}

// A buffer of `rows` rows at `stride` holding a block whose readable area
// starts `border` rows and columns before it and ends at the buffer's end.
struct area {
    std::vector<uint8_t> bytes;
    int64_t stride;
    int border;
    uint8_t* at() { return bytes.data() + border * stride + border; }
};

area make_area(context& ctx, int size, int border, int mode) {
    area a;
    a.border = border;
    a.stride = size + 2 * border + static_cast<int64_t>(ctx.rng() % 40);
    const size_t n = static_cast<size_t>((size + 2 * border - 1) * a.stride + size + 2 * border);
    a.bytes.resize(n);
    ctx.fill(a.bytes.data(), n);
    for (auto& v : a.bytes) {
        if (mode == 1) v = (v & 1) ? 255 : 0;
        if (mode == 2) v = static_cast<uint8_t>(126 + (v % 5));
    }
    return a;
}

void check_blocks(context& ctx, uint32_t word) {
    const auto& ref = bk::plain();
    for (const auto& f : bk::forms()) {
        if ((f.needs & word) != f.needs || f.fn == &ref) continue;
        for (int round = 0; round < 600; ++round) {
            const int mode = round % 3;
            const std::string name = std::string(f.name) + " round " + std::to_string(round);
            // Slot 2 and 3: three I420 macroblocks and a mask.
            area y[3], u[3], v[3];
            for (int k = 0; k < 3; ++k) {
                y[k] = make_area(ctx, 16, 0, 0);
                y[k].stride &= ~int64_t{1};
                u[k] = make_area(ctx, 8, 0, 0);
                v[k] = make_area(ctx, 8, 0, 0);
                u[k].stride = v[k].stride = y[k].stride / 2;
                u[k].bytes.resize(static_cast<size_t>(7 * u[k].stride + 8));
                v[k].bytes.resize(static_cast<size_t>(7 * v[k].stride + 8));
                ctx.fill(u[k].bytes.data(), u[k].bytes.size());
                ctx.fill(v[k].bytes.data(), v[k].bytes.size());
            }
            area mask = make_area(ctx, 16, 0, mode);
            area dst[2][3];
            for (int d = 0; d < 2; ++d)
                for (int k = 0; k < 3; ++k) dst[d][k] = k == 0 ? y[0] : (k == 1 ? u[0] : v[0]);
            ref.copy_mb(dst[0][0].at(), y[1].at(), y[0].stride, y[1].stride, dst[0][1].at(), u[1].at(), dst[0][2].at(), v[1].at());
            f.fn->copy_mb(dst[1][0].at(), y[1].at(), y[0].stride, y[1].stride, dst[1][1].at(), u[1].at(), dst[1][2].at(), v[1].at());
            ++ctx.cases;
            for (int k = 0; k < 3; ++k)
                if (dst[0][k].bytes != dst[1][k].bytes) ctx.fail("vpp_bgx", name + " copy_mb plane " + std::to_string(k));
            for (int d = 0; d < 2; ++d)
                for (int k = 0; k < 3; ++k) dst[d][k] = k == 0 ? y[0] : (k == 1 ? u[0] : v[0]);
            bk::blend_vector_model(dst[0][0].at(), dst[0][1].at(), dst[0][2].at(), y[0].stride, y[1].at(), u[1].at(), v[1].at(),
                                   y[1].stride, y[2].at(), u[2].at(), v[2].at(), y[2].stride, mask.at(), mask.stride);
            f.fn->blend_mb(dst[1][0].at(), dst[1][1].at(), dst[1][2].at(), y[0].stride, y[1].at(), u[1].at(), v[1].at(),
                           y[1].stride, y[2].at(), u[2].at(), v[2].at(), y[2].stride, mask.at(), mask.stride);
            ++ctx.cases;
            for (int k = 0; k < 3; ++k)
                if (dst[0][k].bytes != dst[1][k].bytes) ctx.fail("vpp_bgx", name + " blend_mb plane " + std::to_string(k));

            // Slots 4, 5, 6 and 9: blocks with their readable borders.
            struct slot {
                const char* what;
                bk::block_fn mine, plain;
                int size, out, border;
            } slots[] = {{"mean8_16", f.fn->mean8_16, ref.mean8_16, 16, 16, 1},
                         {"mean8_4", f.fn->mean8_4, ref.mean8_4, 4, 4, 1},
                         {"mean25_4", f.fn->mean25_4, ref.mean25_4, 4, 4, 2},
                         {"expand4", f.fn->expand4, ref.expand4, 4, 16, 1}};
            for (const auto& sl : slots) {
                area src = make_area(ctx, sl.size, sl.border, mode);
                area a = make_area(ctx, sl.out, 0, 0), b = a;
                sl.plain(a.at(), a.stride, src.at(), src.stride);
                sl.mine(b.at(), b.stride, src.at(), src.stride);
                ++ctx.cases;
                if (a.bytes != b.bytes) ctx.fail("vpp_bgx", name + " " + sl.what);
            }
            // Slot 6 in place gives what it gives into another buffer.
            area src = make_area(ctx, 4, 2, mode), in_place = src;
            area other = make_area(ctx, 4, 0, 0);
            f.fn->mean25_4(other.at(), other.stride, src.at(), src.stride);
            f.fn->mean25_4(in_place.at(), in_place.stride, in_place.at(), in_place.stride);
            ++ctx.cases;
            for (int r = 0; r < 4; ++r)
                for (int c = 0; c < 4; ++c)
                    if (in_place.at()[r * in_place.stride + c] != other.at()[r * other.stride + c])
                        ctx.fail("vpp_bgx", name + " mean25_4 in place");
        }
        // Slot 12: nine product tiles of an 8 x 8 area.
        for (int round = 0; round < 300; ++round) {
            area planes[4];
            for (auto& p : planes) p = make_area(ctx, 8, 0, round % 3);
            const int64_t stride = planes[0].stride;
            for (auto& p : planes) {
                p.stride = stride;
                p.bytes.resize(static_cast<size_t>(7 * stride + 8));
                ctx.fill(p.bytes.data(), p.bytes.size());
            }
            std::vector<uint16_t> want(9 * 64), got(9 * 64);
            ref.tiles(want.data(), planes[0].at(), planes[1].at(), planes[2].at(), planes[3].at(), stride);
            f.fn->tiles(got.data(), planes[0].at(), planes[1].at(), planes[2].at(), planes[3].at(), stride);
            ++ctx.cases;
            if (want != got) ctx.fail("vpp_bgx", std::string(f.name) + " tiles");
        }
        // Slot 11 at every width up to 70.
        for (int cols = 0; cols <= 70; ++cols) {
            const int rows = 1 + static_cast<int>(ctx.rng() % 4);
            const int64_t stride = cols + static_cast<int64_t>(ctx.rng() % 20);
            const size_t n = static_cast<size_t>((rows - 1) * stride + cols);
            std::vector<uint8_t> a(n), b(n);
            ctx.fill(a.data(), n);
            ctx.fill(b.data(), n);
            std::vector<uint16_t> want(n + 1, 0x5a5a), got(n + 1, 0x5a5a);
            ref.products(want.data(), a.data(), b.data(), stride, rows, cols);
            f.fn->products(got.data(), a.data(), b.data(), stride, rows, cols);
            ++ctx.cases;
            const int whole = f.fn->products == ref.products ? cols : cols / 16 * 16;
            for (int r = 0; r < rows; ++r)
                for (int c = 0; c < cols; ++c) {
                    const size_t at = static_cast<size_t>(r * stride + c);
                    const uint16_t expect = c < whole ? want[at] : 0x5a5a;
                    if (got[at] != expect) {
                        ctx.fail("vpp_bgx", std::string(f.name) + " products width " + std::to_string(cols));
                        r = rows;
                        break;
                    }
                }
        }
    }
}

// Slot 1: radius rows of random semi-axes (0..1023, the zero root
// included) within one of the plain form at every elevation.
void check_radius_rows(context& ctx, uint32_t word) {
    float cos2[90], sin2[90];
    for (int i = 0; i < 90; ++i) {
        const double r = i * 3.14159265358979323846 / 180.0;
        cos2[i] = static_cast<float>(std::cos(r) * std::cos(r));
        sin2[i] = static_cast<float>(std::sin(r) * std::sin(r));
    }
    for (const auto& f : bk::forms()) {
        if ((f.needs & word) != f.needs) continue;
        for (int round = 0; round < 2000; ++round) {
            int32_t v[4];
            for (auto& x : v) x = round % 50 == 0 ? 0 : static_cast<int32_t>(ctx.rng() % (round % 2 ? 256 : 1024));
            int16_t want[181], got[181];
            bk::plain().radius_row(want, v[0], v[1], v[2], v[3], cos2, sin2);
            f.fn->radius_row(got, v[0], v[1], v[2], v[3], cos2, sin2);
            ++ctx.cases;
            for (int k = 0; k < 181; ++k)
                if (std::abs(want[k] - got[k]) > 1) {
                    ctx.fail("vpp_bgx", std::string(f.name) + " radius row at " + std::to_string(k));
                    break;
                }
        }
    }
}

void check_all(context& ctx, uint32_t word) {
    check(ctx, word);
    check_blocks(ctx, word);
    check_radius_rows(ctx, word);
    check_bgx_guided_slots(ctx, word);
    check_bgx_temporal_slots(ctx, word);
    check_bgx_mask_slots(ctx, word);
}

void bench(context& ctx) {
    bench_bgx_slots(ctx);
    bench_bgx_mask_slots(ctx);
}

}  // namespace

family vpp_bgx_family() { return {"vpp_bgx", needs, bk::reselect, check_all, bench}; }

}  // namespace checkdsp
