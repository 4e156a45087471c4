// Differential libFuzzer target for the decoder's post filters: the post
// deblock's kernels (cross smoothing, row and column flattening), deringing's
// (direction search, primary and secondary block filters, block copy), and the
// two filter objects on whole pictures. Every form the processor has (SSE2, and
// AVX2 when it has that) runs against the plain form on fuzzed planes, strides
// and thresholds; any difference traps. The kernels' inputs end their
// allocations and their targets are compared whole, so AddressSanitizer reports
// a read past a plane and the comparison a write outside it.
// Built and run by scripts/fuzz; not part of ctest.
//
// Input: byte 0 picks the part, then sizes, strides and thresholds as bytes and
// little-endian int16 fields, then the samples (repeated when the input runs out).
// Each plane's samples pass through a fuzzed mask around a fuzzed base, so that
// nearly flat planes, where the flattening and smoothing tests go both ways, are
// as common as noisy ones.
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "codec/avc/wrapper/post_filter_forms.h"
#include "codec/avc/wrapper/post_filters.h"
#include "codec/util/cpu_flags.h"
#include "codec/util/picture_desc.h"
#include "tests/fuzz/fuzz_input.h"

namespace {

namespace postk = ns_codec::postk;

struct reader : fuzz::fuzz_input {
    // Samples: the input's bytes (repeated; zeros when it is empty), each
    // `base + (byte & mask)` clipped, or the extremes 0 and 255 only.
    void samples(uint8_t* out, size_t bytes) {
        static const uint32_t kMasks[] = {255, 0, 1, 3, 7, 15, 31, 63};
        const uint32_t shape = u8(), base = u8();
        const uint32_t mask = kMasks[shape % 8];
        const bool extremes = (shape & 0x80) != 0;
        for (size_t i = 0; i < bytes; ++i) {
            const uint32_t b = n ? p[i % n] : 0;
            if (extremes) {
                out[i] = (b & 1) ? 255 : 0;
            } else {
                const uint32_t v = (mask == 255 ? 0 : base) + (b & mask);
                out[i] = static_cast<uint8_t>(v > 255 ? 255 : v);
            }
        }
        if (n) {
            const size_t used = bytes < n ? bytes : n;
            p += used, n -= used;
        }
    }
    // A threshold: the owner's range most of the time, else any 16-bit value or
    // one beyond 16 bits.
    int32_t threshold(const int32_t* usual, uint32_t count) {
        const uint32_t pick = u8();
        if (pick % 4 == 0) return i16();
        if (pick % 4 == 1) return i16() * 7;
        return usual[(pick >> 2) % count];
    }
};

void Same(bool equal) {
    if (!equal) __builtin_trap();
}

// A w x h plane at a fuzzed stride, its last row ending the allocation.
struct Plane {
    Plane(reader& r, int32_t w, int32_t h) : stride(w + int64_t(r.u8() % 9)) {
        bytes = w > 0 && h > 0 ? size_t((h - 1) * stride + w) : 1;
        data.reset(new uint8_t[bytes]);
        r.samples(data.get(), bytes);
    }
    int64_t stride;
    size_t bytes = 0;
    std::unique_ptr<uint8_t[]> data;
};

// The vector forms this processor has: SSE2's, then AVX2's.
std::vector<postk::Kernels> VectorForms() {
    std::vector<postk::Kernels> forms;
    const uint32_t word = ns_util::rvc_detect_cpu_flags();
    if (word & ns_util::cpuflag::sse2) {
        forms.push_back(postk::SelectKernels(ns_util::cpuflag::present | ns_util::cpuflag::sse2));
        if (word & ns_util::cpuflag::avx2) forms.push_back(postk::SelectKernels(word));
    }
    return forms;
}

// The post deblock's three kernels on one plane: the smoothing into a
// pre-filled target of its own stride, the flattening stages in place.
void Planes(reader& r, const std::vector<postk::Kernels>& forms) {
    static const int32_t kCross[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 29, 30, 31, 255};
    static const int32_t kFlat[] = {0, 1, 2, 52, 62, 224, 657, 1450, 5000};
    const uint32_t shape = r.u8();
    // Whole 16-sample blocks and at least 16 rows (the row form's strips) or any size.
    const int32_t w = (shape & 1) ? 16 * int32_t(1 + r.u8() % 20) : int32_t(r.u8() | ((r.u8() & 1) << 8));
    const int32_t h = (shape & 2) ? int32_t(16 + r.u8() % 48) : int32_t(r.u8() % 64);
    const int32_t t1 = r.threshold(kCross, 13), t2 = r.threshold(kFlat, 9);
    const int64_t ds = w + int64_t(r.u8() % 5);
    const size_t dbytes = w > 0 && h > 0 ? size_t((h - 1) * ds + w) : 1;
    Plane src(r, w, h);
    std::vector<uint8_t> want(dbytes, 0x5A), rows_want(src.data.get(), src.data.get() + src.bytes), cols_want = rows_want;
    postk::SmoothCrossC(src.data.get(), src.stride, want.data(), ds, w, h, t1);
    postk::FlattenRowsC(rows_want.data(), src.stride, h, w, t2);
    postk::FilterColumnsC(cols_want.data(), src.stride, h, w, t2);
    for (const postk::Kernels& k : forms) {
        std::unique_ptr<uint8_t[]> got(new uint8_t[dbytes]);
        std::memset(got.get(), 0x5A, dbytes);
        k.SmoothCross(src.data.get(), src.stride, got.get(), ds, w, h, t1);
        Same(std::memcmp(got.get(), want.data(), dbytes) == 0);
        std::unique_ptr<uint8_t[]> work(new uint8_t[src.bytes]);
        std::memcpy(work.get(), src.data.get(), src.bytes);
        k.FlattenRows(work.get(), src.stride, h, w, t2);
        Same(std::memcmp(work.get(), rows_want.data(), src.bytes) == 0);
        std::memcpy(work.get(), src.data.get(), src.bytes);
        k.FilterColumns(work.get(), src.stride, h, w, t2);
        Same(std::memcmp(work.get(), cols_want.data(), src.bytes) == 0);
    }
}

// An 8x8 block with its three samples of margin, the margin's last byte the
// allocation's last byte, at an unaligned place.
struct Block {
    explicit Block(reader& r) : lead(int32_t(r.u8() % 16)), stride(14 + int64_t(r.u8() % 40)) {
        bytes = size_t(lead + 13 * stride + 14);
        data.reset(new uint8_t[bytes]);
        r.samples(data.get(), bytes);
    }
    const uint8_t* block() const { return data.get() + lead + 3 * stride + 3; }
    int32_t lead;
    int64_t stride;
    size_t bytes = 0;
    std::unique_ptr<uint8_t[]> data;
};

// Deringing's kernels on one block: the direction search, the primary filter
// into a pre-filled target, the secondary filter from a second block, and the
// block copy between unaligned places.
void Dering(reader& r, const std::vector<postk::Kernels>& forms) {
    static const int32_t kStrength[] = {0, 1, 7, 8, 9, 11, 13, 16, 20, 26, 255, 256};
    const int32_t d = int32_t(r.u8() % 5) - 1, t = r.threshold(kStrength, 12);
    const int64_t os = 8 + int64_t(r.u8() % 9);
    const size_t out_bytes = size_t(7 * os + 8);
    Block b(r), copy(r);
    int32_t dir = 0, contrast = 0;
    postk::FindDirectionC(b.block(), b.stride, &dir, &contrast);
    std::vector<uint8_t> primary(out_bytes, 0x5A), secondary(out_bytes, 0xA5);
    postk::FilterDirectionalC(primary.data(), os, b.block(), b.stride, t, d);
    postk::FilterCrossC(secondary.data(), os, copy.block(), copy.stride, b.block(), b.stride, t, d);
    for (const postk::Kernels& k : forms) {
        int32_t got_dir = 9, got_contrast = 9;
        k.FindDirection(b.block(), b.stride, &got_dir, &got_contrast);
        Same(got_dir == dir && got_contrast == contrast);
        std::unique_ptr<uint8_t[]> got(new uint8_t[out_bytes]);
        std::memset(got.get(), 0x5A, out_bytes);
        k.FilterDirectional(got.get(), os, b.block(), b.stride, t, d);
        Same(std::memcmp(got.get(), primary.data(), out_bytes) == 0);
        std::memset(got.get(), 0xA5, out_bytes);
        k.FilterCross(got.get(), os, copy.block(), copy.stride, b.block(), b.stride, t, d);
        Same(std::memcmp(got.get(), secondary.data(), out_bytes) == 0);
    }
#if defined(__x86_64__)
    if (!forms.empty()) {
        // The 8x8 block of `copy` into a target ending with the block's last row.
        const size_t at = r.u8() % 16;
        const int64_t ts = 8 + int64_t(r.u8() % 40);
        const size_t tbytes = at + size_t(7 * ts + 8);
        std::unique_ptr<uint8_t[]> got(new uint8_t[tbytes]), want(new uint8_t[tbytes]);
        for (size_t i = 0; i < tbytes; ++i) got[i] = want[i] = uint8_t(i * 37);
        ns_codec::postk_forms::rvc_copy_block8x8_sse2(copy.block(), copy.stride, got.get() + at, ts);
        postk::CopyBlock8x8C(copy.block(), copy.stride, want.get() + at, ts);
        Same(std::memcmp(got.get(), want.get(), tbytes) == 0);
    }
#endif
}

// An I420 picture; the luma stride a multiple of 32 plus a fuzzed number of
// 32-sample steps, as the post deblock's strips take (other strides it copies).
struct Picture {
    Picture(int32_t w, int32_t h, int32_t extra) : stride(((w + 31) & ~31) + 32 * extra) {
        const int32_t ch = (h + 1) / 2;
        y.assign(size_t(stride) * size_t(h), 0);
        u.assign(size_t(stride / 2) * size_t(ch), 0);
        v.assign(u.size(), 0);
        d.plane[0] = y.data();
        d.plane[1] = u.data();
        d.plane[2] = v.data();
        d.stride[0] = stride;
        d.stride[1] = d.stride[2] = stride / 2;
        d.width = d.cropWidth = w;
        d.height = d.cropHeight = h;
        d.format = ns_util::VIDEOFMT_I420;
    }
    int32_t stride;
    std::vector<uint8_t> y, u, v;
    ns_util::rvcVppPicDesc d;
};

// The two filter objects with the plain word and with each vector word: their
// strips and block rows must give the bytes of the plain object.
void Filters(reader& r) {
    const uint32_t detected = ns_util::rvc_detect_cpu_flags();
    std::vector<uint32_t> words;
    if (detected & ns_util::cpuflag::sse2) {
        words.push_back(ns_util::cpuflag::present | ns_util::cpuflag::sse2);
        if (detected & ns_util::cpuflag::avx2) words.push_back(detected);
    }
    const bool deblock = (r.u8() & 1) != 0;
    // The post deblock filters widths of whole 32-sample blocks and more than 32 rows.
    const int32_t w = deblock ? 32 * int32_t(1 + r.u8() % 8) : int32_t(1 + r.u8() % 160);
    const int32_t h = deblock ? int32_t(33 + r.u8() % 96) : int32_t(1 + r.u8() % 100);
    Picture src(w, h, int32_t(r.u8() % 2));
    r.samples(src.y.data(), src.y.size());
    r.samples(src.u.data(), src.u.size());
    r.samples(src.v.data(), src.v.size());
    const int32_t mbs = ((w + 15) / 16) * ((h + 15) / 16);
    std::vector<uint8_t> kinds(static_cast<size_t>(mbs)), qps(static_cast<size_t>(mbs));
    for (int32_t i = 0; i < mbs; ++i) {
        kinds[size_t(i)] = uint8_t(r.u8() % 8);
        qps[size_t(i)] = uint8_t(r.u8() % 56);
    }
    const ns_codec::rvcMbQpInfo info{uint8_t(r.u8() % 4), uint8_t(r.u8() % 56), kinds.data(), qps.data()};
    const uint32_t qp = r.u8() % 64;
    const bool with_info = (r.u8() & 1) != 0;
    auto run = [&](uint32_t word, Picture& out) {
        if (deblock) {
            ns_codec::rvcCPostDeblockASM f(word);
            Same(f.SetParam(0, &qp) == 0);
            return f.Process(&src.d, &out.d);
        }
        ns_codec::rvcCDering f(word);
        f.SetCoresForTest(1);
        if (with_info) Same(f.SetParam(0, &info) == 0);
        return f.Process(&src.d, &out.d);
    };
    Picture want(w, h, 0);
    const ns_util::rvcResult want_result = run(0, want);
    for (uint32_t word : words) {
        Picture got(w, h, 0);
        Same(run(word, got) == want_result);
        Same(got.y == want.y && got.u == want.u && got.v == want.v);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    static const std::vector<postk::Kernels> forms = VectorForms();
    reader r{{data + 1, size - 1}};
    switch (data[0] % 3) {
        case 0: Planes(r, forms); break;
        case 1: Dering(r, forms); break;
        default: Filters(r); break;
    }
    return 0;
}
