// Background extraction's soft-mask slots (7: key shape table, 8: colour
// band) in the checker. Every block of R, G, B samples ends its allocation at
// the last sample the kernels read, starts at a random offset and has a
// random stride; the alphas are written into copies of one randomly filled
// buffer that are compared whole, so a write outside the 4 x 4 block shows.
// Samples are random, 0/255, or within a few levels of the key or
// background colour (where the ramps and the small-difference angles are).
//   Slot 7: every vector form gives key_mask_vector_model's bytes and word
//   for any table (radii of 32768 and above too); the model differs from the
//   plain form only at samples whose two angle computations pick another
//   table entry, and the hue only where C is odd and 60 n + C / 2 a
//   negative multiple of C (one higher), as the vector forms are allowed.
//   Slot 8: every form gives the plain form's bytes and word, with the
//   owner's windows and with any 16-bit windows (empty ramps included).
#include "common/platform/util/h/cpu_features.h"
#include "tests/checkdsp/checkdsp.h"
#include "tests/checkdsp/checkdsp_vpp_bgx.h"
#include "vpp/bgx/bgx_colour.h"
#include "vpp/bgx/bgx_kernels.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace checkdsp {
namespace {

namespace bk = ns_vpp::kernels::bgx;

// Three 4 x 4 blocks sharing a stride, the last read sample at the end of
// each allocation.
struct rgb_blocks {
    std::vector<uint8_t> p[3];
    size_t off = 0;
    int64_t stride = 0;
    const uint8_t* at(int k) const { return p[k].data() + off; }
};

uint8_t near(context& ctx, int32_t centre, int32_t spread) {
    const int32_t d = static_cast<int32_t>(ctx.rng() % static_cast<uint64_t>(2 * spread + 1)) - spread;
    return static_cast<uint8_t>(std::clamp(centre + d, 0, 255));
}

rgb_blocks make_blocks(context& ctx, int mode, const uint8_t* centre) {
    rgb_blocks b;
    b.stride = 4 + static_cast<int64_t>(ctx.rng() % 40);
    b.off = ctx.rng() % 16;
    const int32_t spread = mode == 2 ? 3 : (mode == 3 ? 40 : 0);
    const bool grey = ctx.rng() % 8 == 0;
    for (int k = 0; k < 3; ++k) {
        b.p[k].resize(b.off + static_cast<size_t>(3 * b.stride + 4));
        ctx.fill(b.p[k].data(), b.p[k].size());
    }
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x) {
            const size_t at = b.off + static_cast<size_t>(y * b.stride + x);
            const int32_t shift = static_cast<int32_t>(ctx.rng() % 81) - 40;
            for (int k = 0; k < 3; ++k) {
                uint8_t& v = b.p[k][at];
                if (mode == 1) v = (v & 1) ? 255 : 0;
                if (mode == 2 || mode == 3) v = near(ctx, centre[k], spread);
                if (mode == 4) v = static_cast<uint8_t>(std::clamp(centre[k] + (grey ? shift : shift / (k + 1)), 0, 255));
            }
        }
    return b;
}

// An alpha area of random stride, prefilled at random.
struct alpha_area {
    std::vector<uint8_t> v;
    int64_t stride = 0;
    size_t off = 0;
    uint8_t* at() { return v.data() + off; }
};
alpha_area make_alpha(context& ctx) {
    alpha_area a;
    a.stride = 4 + static_cast<int64_t>(ctx.rng() % 30);
    a.off = ctx.rng() % 16;
    a.v.resize(a.off + static_cast<size_t>(3 * a.stride + 4));
    ctx.fill(a.v.data(), a.v.size());
    return a;
}

// 361 x 181 entries: radii below 32768 (inner 0..299, outer around it, an
// empty ramp now and then), or any 32-bit values.
std::vector<uint32_t> make_shape(context& ctx, bool any) {
    std::vector<uint32_t> t(361 * 181);
    for (auto& e : t) {
        if (any) {
            e = ctx.next32();
            continue;
        }
        const uint32_t lo = ctx.rng() % 300;
        const uint32_t hi = ctx.rng() % 16 == 0 ? lo - std::min<uint32_t>(lo, ctx.rng() % 3) : lo + ctx.rng() % 200;
        e = lo | (hi << 16);
    }
    return t;
}

std::string word_text(uint32_t w) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%#x", w);
    return buf;
}

// The hue difference the vector forms are allowed: one higher where C is
// odd and 60 n + (C >> 1) is a negative multiple of C.
bool hue_difference_allowed(int32_t dr, int32_t dg, int32_t db, int32_t plain, int32_t vector) {
    if (plain == vector) return true;
    const int32_t mx = std::max({dr, dg, db}), mn = std::min({dr, dg, db}), c = mx - mn;
    const int32_t n = dr == mx ? dg - db : (dg == mx ? db - dr : dr - dg);
    const int32_t t = 60 * n + (c >> 1);
    return vector == plain + 1 && (c & 1) && t < 0 && t % c == 0;
}

void check_key_mask(context& ctx, uint32_t word) {
    const auto& ref = bk::plain();
    // The angles themselves over a cube of small and large differences.
    for (int32_t dr = -255; dr <= 255; dr += 1)
        for (int32_t dg = -255; dg <= 255; dg += 17)
            for (int32_t db = -255; db <= 255; db += (dr >= -6 && dr <= 6) ? 1 : 23) {
                const bk::key_angles p = bk::key_angles_plain(dr, dg, db), v = bk::key_angles_vector(dr, dg, db);
                ++ctx.cases;
                if (p.hue < 0 || p.hue > 360 || v.hue < 0 || v.hue > 360 || p.elevation < 0 || p.elevation > 180 ||
                    v.elevation < 0 || v.elevation > 180 || !hue_difference_allowed(dr, dg, db, p.hue, v.hue)) {
                    ctx.fail("vpp_bgx", "key angles of (" + std::to_string(dr) + ", " + std::to_string(dg) + ", " +
                                            std::to_string(db) + "): plain " + std::to_string(p.hue) + "/" +
                                            std::to_string(p.elevation) + ", vector " + std::to_string(v.hue) + "/" +
                                            std::to_string(v.elevation));
                    return;
                }
            }
    // The named hue case: C = 1, n = -1.
    if (bk::key_angles_plain(0, -1, 0).hue != 0 || bk::key_angles_vector(0, -1, 0).hue != 1)
        ctx.fail("vpp_bgx", "key hue of (0, -1, 0)");

    const std::vector<uint32_t> shapes[2] = {make_shape(ctx, false), make_shape(ctx, true)};
    for (int round = 0; round < 4000; ++round) {
        const int mode = round % 5;
        const bool any = round % 7 == 6;
        const std::vector<uint32_t>& shape = shapes[any ? 1 : 0];
        uint8_t key[3];
        ctx.fill(key, 3);
        const rgb_blocks b = make_blocks(ctx, mode, key);
        const alpha_area start = make_alpha(ctx);
        alpha_area plain = start, model = start;
        const uint32_t w_plain = ref.key_mask(b.at(0), b.at(1), b.at(2), b.stride, key, shape.data(), plain.at(), plain.stride);
        const uint32_t w_model =
            bk::key_mask_vector_model(b.at(0), b.at(1), b.at(2), b.stride, key, shape.data(), model.at(), model.stride);
        const std::string name = "round " + std::to_string(round);
        // The model against the plain form: only where the angles pick
        // another entry (radii below 32768).
        if (!any) {
            bool differs = false;
            for (int y = 0; y < 4; ++y)
                for (int x = 0; x < 4; ++x) {
                    const int64_t at = y * b.stride + x;
                    const int32_t dr = b.at(0)[at] - key[0], dg = b.at(1)[at] - key[1], db = b.at(2)[at] - key[2];
                    const bk::key_angles p = bk::key_angles_plain(dr, dg, db), v = bk::key_angles_vector(dr, dg, db);
                    const size_t o = static_cast<size_t>(y * plain.stride + x);
                    const bool same_entry = shape[p.hue * 181 + p.elevation] == shape[v.hue * 181 + v.elevation];
                    if (plain.at()[o] != model.at()[o]) {
                        differs = true;
                        if (same_entry) ctx.fail("vpp_bgx", name + " key mask model: alpha differs on the same entry");
                    }
                }
            ++ctx.cases;
            if (!differs && (plain.v != model.v || w_plain != w_model))
                ctx.fail("vpp_bgx", name + " key mask model against the plain form");
        }
        for (const auto& f : bk::forms()) {
            if ((f.needs & word) != f.needs || f.fn == &ref) continue;
            alpha_area got = start;
            const uint32_t w = f.fn->key_mask(b.at(0), b.at(1), b.at(2), b.stride, key, shape.data(), got.at(), got.stride);
            ++ctx.cases;
            if (got.v != model.v || w != w_model)
                ctx.fail("vpp_bgx", std::string(f.name) + " " + name + " key mask: word " + word_text(w) + " against " +
                                        word_text(w_model));
        }
    }
}

void check_band_mask(context& ctx, uint32_t word) {
    const auto& ref = bk::plain();
    std::vector<uint8_t> sqrt8(ns_vpp::bgx::kSqrt8Entries);
    ns_vpp::bgx::BuildSqrt8(sqrt8.data());
    auto i16 = [&](int32_t lo, int32_t hi) {
        return static_cast<int16_t>(lo + static_cast<int32_t>(ctx.rng() % static_cast<uint64_t>(hi - lo + 1)));
    };
    for (int round = 0; round < 6000; ++round) {
        const int mode = round % 5;
        uint8_t bg[3];
        ctx.fill(bg, 3);
        // Windows: the owner's (inner band, colour low, 8..12 wider, 24
        // outside), any 16-bit values, or an empty ramp.
        int16_t l1, h1, c0, c1, l0, h0;
        const int kind = round % 4;
        if (kind <= 1) {
            l1 = i16(-80, 60);
            h1 = static_cast<int16_t>(l1 + i16(0, 80));
            c0 = i16(0, 50);
            c1 = static_cast<int16_t>(c0 + i16(8, 12));
            l0 = static_cast<int16_t>(l1 - 24);
            h0 = static_cast<int16_t>(h1 + 24);
        } else if (kind == 2) {
            l1 = i16(-32768, 32767), h1 = i16(-32768, 32767), c0 = i16(-32768, 32767), c1 = i16(-32768, 32767);
            l0 = i16(-32768, 32767), h0 = i16(-32768, 32767);
            if (round % 8 == 2) {
                l1 = i16(-300, 300), h1 = i16(-300, 300), c0 = i16(-300, 300), c1 = i16(-300, 300);
                l0 = i16(-300, 300), h0 = i16(-300, 300);
            }
        } else {
            l1 = i16(-40, 40);
            h1 = static_cast<int16_t>(l1 + i16(0, 20));
            c0 = i16(-10, 40);
            c1 = round % 8 == 3 ? c0 : static_cast<int16_t>(c0 + 256);
            l0 = round % 16 == 7 ? l1 : static_cast<int16_t>(l1 - i16(1, 30));
            h0 = static_cast<int16_t>(h1 + i16(0, 30));
        }
        const rgb_blocks b = make_blocks(ctx, mode, bg);
        const alpha_area start = make_alpha(ctx);
        alpha_area want = start;
        const uint32_t w_want = ref.band_mask(b.at(0), b.at(1), b.at(2), b.stride, want.at(), want.stride, bg[0], bg[1],
                                              bg[2], sqrt8.data(), l1, h1, c0, c1, l0, h0);
        for (const auto& f : bk::forms()) {
            if ((f.needs & word) != f.needs || f.fn == &ref) continue;
            alpha_area got = start;
            const uint32_t w = f.fn->band_mask(b.at(0), b.at(1), b.at(2), b.stride, got.at(), got.stride, bg[0], bg[1],
                                               bg[2], sqrt8.data(), l1, h1, c0, c1, l0, h0);
            ++ctx.cases;
            if (got.v != want.v || w != w_want)
                ctx.fail("vpp_bgx", std::string(f.name) + " round " + std::to_string(round) + " band mask (" +
                                        std::to_string(l1) + ".." + std::to_string(h1) + ", " + std::to_string(c0) + ".." +
                                        std::to_string(c1) + ", " + std::to_string(l0) + ".." + std::to_string(h0) +
                                        "): word " + word_text(w) + " against " + word_text(w_want));
        }
    }
}

struct mask_job {
    const bk::table* t = nullptr;
    int slot = 7;
    uint8_t planes[3][64 * 4];
    uint8_t alpha[64 * 4];
    std::vector<uint32_t> shape;
    std::vector<uint8_t> sqrt8;
    uint8_t key[3] = {30, 190, 60};
};

void run_mask(void* p) {
    auto& j = *static_cast<mask_job*>(p);
    uint32_t acc = 0;
    for (int x = 0; x < 64; x += 4) {
        if (j.slot == 7)
            acc += j.t->key_mask(j.planes[0] + x, j.planes[1] + x, j.planes[2] + x, 64, j.key, j.shape.data(), j.alpha + x, 64);
        else
            acc += j.t->band_mask(j.planes[0] + x, j.planes[1] + x, j.planes[2] + x, 64, j.alpha + x, 64, j.key[0],
                                  j.key[1], j.key[2], j.sqrt8.data(), -10, 20, 6, 16, -34, 44);
    }
    j.alpha[0] = static_cast<uint8_t>(j.alpha[0] + acc);
}

}  // namespace

void check_bgx_mask_slots(context& ctx, uint32_t word) {
    check_key_mask(ctx, word);
    check_band_mask(ctx, word);
}

void bench_bgx_mask_slots(context& ctx) {
    static mask_job j;
    for (auto& pl : j.planes)
        for (auto& v : pl) v = static_cast<uint8_t>(std::clamp<int>(j.key[&pl - j.planes] + static_cast<int>(ctx.rng() % 61) - 30, 0, 255));
    j.shape = make_shape(ctx, false);
    j.sqrt8.resize(ns_vpp::bgx::kSqrt8Entries);
    ns_vpp::bgx::BuildSqrt8(j.sqrt8.data());
    const char* what[] = {"key shape mask, 16 blocks", "colour band mask, 16 blocks"};
    for (int s = 0; s < 2; ++s) {
        j.slot = 7 + s;
        double plain_ns = 0;
        std::string line = "vpp_bgx slot " + std::to_string(j.slot) + " (" + what[s] + "):";
        for (const auto& f : bk::forms()) {
            if ((f.needs & kpl::cpu_features()) != f.needs) continue;
            j.t = f.fn;
            const double ns = 1e9 * time_per_call(run_mask, &j, 0.05);
            if (f.fn == &bk::plain()) plain_ns = ns;
            char buf[96];
            std::snprintf(buf, sizeof buf, " %s %.1f ns (x%.2f)", f.name, ns, plain_ns > 0 ? plain_ns / ns : 1.0);
            line += buf;
        }
        std::printf("%s\n", line.c_str());
    }
}

}  // namespace checkdsp
