// The luma-guided chroma up-sampler's kernel family in the checker: every
// position of every form the CPU word allows against the reference, at
// widths 1 to 40 (every remainder of the 8- and 16-sample steps) and block
// sizes up to 8x8, on random bytes, on blocks whose range is 4 or less or
// that lie inside 96..160 (the activity test's edges), and on planes of 0
// and 255; planes at the end of allocations of exactly their size, outputs
// poisoned.
#include "common/platform/util/h/cpu_features.h"
#include "tests/checkdsp/checkdsp.h"
#include "vpp/chroma_guided_kernels.h"

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace checkdsp {
namespace {

namespace cg = ns_vpp::kernels::chroma_guided;
const char* kName = "vpp_chroma_guided";

struct block {
    std::unique_ptr<uint8_t[]> mem;
    size_t size;
    uint8_t* p;
    block(context& ctx, size_t n, int skew, int kind = 0) : mem(new uint8_t[n + static_cast<size_t>(skew)]), size(n + static_cast<size_t>(skew)), p(mem.get() + skew) {
        ctx.fill(mem.get(), size);
        for (size_t i = 0; i < size; ++i) {
            if (kind == 1) mem[i] = static_cast<uint8_t>(120 + mem[i] % 5);   // range 4
            if (kind == 2) mem[i] = static_cast<uint8_t>(96 + mem[i] % 65);   // inside 96..160
            if (kind == 3) mem[i] = (mem[i] & 1) ? 255 : 0;
        }
    }
    block(const block& o) : mem(new uint8_t[o.size]), size(o.size), p(mem.get() + (o.p - o.mem.get())) {
        std::memcpy(mem.get(), o.mem.get(), size);
    }
    bool operator==(const block& o) const { return size == o.size && std::memcmp(mem.get(), o.mem.get(), size) == 0; }
};

int rnd(context& ctx, int n) { return static_cast<int>(ctx.rng() % static_cast<uint64_t>(n)); }

void check_table(context& ctx, const std::string& form, const cg::table& t, const cg::table& r) {
    for (int w = 1; w <= 40; ++w)
        for (int kind = 0; kind < 4; ++kind) {
            const int h = 1 + rnd(ctx, 4);
            const std::string at = form + " width " + std::to_string(w) + " kind " + std::to_string(kind);
            const int64_t ss = 2 * w + rnd(ctx, 5), ds = w + rnd(ctx, 5);
            const block src(ctx, static_cast<size_t>(ss * (2 * h - 1) + 2 * w), rnd(ctx, 64), kind);
            block a(ctx, static_cast<size_t>(ds * (h - 1) + w), rnd(ctx, 64));
            block b(a);
            t.downsample(a.p, ds, src.p, ss, w, h);
            r.downsample(b.p, ds, src.p, ss, w, h);
            ++ctx.cases;
            if (!(a == b)) ctx.fail(kName, at + " downsample");
            const int64_t bs = w + rnd(ctx, 5);
            const block blk(ctx, static_cast<size_t>(bs * (h - 1) + w), rnd(ctx, 64), kind);
            ++ctx.cases;
            if (t.activity(blk.p, bs, w, h) != r.activity(blk.p, bs, w, h)) ctx.fail(kName, at + " activity");
            const int64_t os = 2 * w + rnd(ctx, 5);
            block ra(ctx, static_cast<size_t>(os * (2 * h - 1) + 2 * w), rnd(ctx, 64));
            block rb(ra);
            t.replicate(ra.p, os, blk.p, bs, w, h);
            r.replicate(rb.p, os, blk.p, bs, w, h);
            ++ctx.cases;
            if (!(ra == rb)) ctx.fail(kName, at + " replicate");
        }
    // Statistics, prediction and merge on blocks up to 8x8 with their border.
    for (int bw = 1; bw <= 8; ++bw)
        for (int bh = 1; bh <= 8; ++bh)
            for (int kind = 0; kind < 4; ++kind) {
                const std::string at = form + " block " + std::to_string(bw) + "x" + std::to_string(bh);
                const int64_t ps = bw + 2;
                const block L(ctx, static_cast<size_t>(ps * (bh + 2)), rnd(ctx, 64), kind), C(ctx, static_cast<size_t>(ps * (bh + 2)), rnd(ctx, 64), kind == 3 ? 0 : kind);
                uint16_t sl[2][64], sc[2][64];
                int32_t vl[2][64], ec[2][64], xlc[2][64];
                const cg::table* tabs[2] = {&t, &r};
                for (int k = 0; k < 2; ++k) {
                    const auto stats = bw == 8 && bh == 8 ? tabs[k]->statistics8 : tabs[k]->statistics;
                    stats(L.p + ps + 1, ps, C.p + ps + 1, ps, sl[k], vl[k], sc[k], ec[k], xlc[k], bw, bh);
                }
                bool same = true;
                for (int y = 0; y < bh; ++y)
                    for (int x = 0; x < bw; ++x) {
                        const int i = y * 8 + x;
                        same = same && sl[0][i] == sl[1][i] && sc[0][i] == sc[1][i] && vl[0][i] == vl[1][i] &&
                               ec[0][i] == ec[1][i] && xlc[0][i] == xlc[1][i];
                    }
                ++ctx.cases;
                if (!same) ctx.fail(kName, at + " statistics");
                const block Y(ctx, static_cast<size_t>(2 * bw * 2 * bh), rnd(ctx, 64), kind);
                block da(ctx, static_cast<size_t>(2 * bw * 2 * bh), rnd(ctx, 64));
                block db(da);
                uint8_t fa[64], fb[64];
                const int32_t ra = t.predict(vl[1], ec[1], xlc[1], sl[1], sc[1], 8, bw, bh, Y.p, 2 * bw, da.p, 2 * bw, fa);
                const int32_t rb = r.predict(vl[1], ec[1], xlc[1], sl[1], sc[1], 8, bw, bh, Y.p, 2 * bw, db.p, 2 * bw, fb);
                ++ctx.cases;
                if ((ra != 0) != (rb != 0) || !(da == db) || std::memcmp(fa, fb, static_cast<size_t>(bw * bh)) != 0)
                    ctx.fail(kName, at + " predict");
                uint8_t tile[256];
                ctx.fill(tile, sizeof tile);
                t.merge(da.p, 2 * bw, tile, 16, fa, bw, bw, bh);
                r.merge(db.p, 2 * bw, tile, 16, fb, bw, bw, bh);
                ++ctx.cases;
                if (!(da == db)) ctx.fail(kName, at + " merge");
            }
}

std::vector<uint32_t> needs() {
    std::vector<uint32_t> out;
    for (const auto& f : cg::forms()) out.push_back(f.needs);
    return out;
}

void check(context& ctx, uint32_t word) {
    if (&cg::active() != &kpl::kernels::choose_form(cg::forms(), word))
        ctx.fail(kName, std::string("chose ") + cg::active().name);
    for (const auto& f : cg::forms())
        if ((f.needs & word) == f.needs) check_table(ctx, f.name, *f.fn, *cg::forms()[0].fn);
}

void bench(context&) {}

}  // namespace

family vpp_chroma_guided_family() { return {"vpp_chroma_guided", needs, cg::reselect, check, bench}; }

}  // namespace checkdsp
