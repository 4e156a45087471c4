// libFuzzer target for background extraction (algorithm 14): descriptors
// over planes exactly as large as their sizes and strides claim, handed to
// SetParam 0 (background), 2, 3 and 5 (samples with a 16-byte record), 8
// (external mask) and 1 (reference colour), then to Process with an
// optional per-frame mask record whose plane is exactly as large as it
// claims. Every call must return (any code) without touching memory outside
// what it was given. The object is kept from input to input (a new one every
// 64 inputs, or when the first byte's top bit asks for it): making one
// allocates the 1280 x 720 working buffers of the reference colour, which
// would bring the target down to a few inputs a second. Built and run by
// scripts/fuzz; not part of ctest.
#include "vpp/bgx/background_extraction.h"
#include "tests/fuzz/fuzz_input.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace {

using namespace ns_vpp;

struct reader : fuzz::fuzz_input {
    int32_t small() { return static_cast<int8_t>(u8()); }
    int32_t size() {  // mostly 0..96, now and then larger or negative
        const uint8_t b = u8();
        return b < 240 ? b % 97 : b < 250 ? 320 + 16 * (b - 240) : -static_cast<int32_t>(b - 249);
    }
};

const int32_t kFormats[] = {ns_util::VIDEOFMT_I420,
                            ns_util::VIDEOFMT_RGB_PLANAR,
                            ns_util::VIDEOFMT_I444,
                            ns_util::VIDEOFMT_NV12,
                            ns_util::VIDEOFMT_BGRA,
                            ns_util::VIDEOFMT_RGBA,
                            0xD00,
                            ns_util::VIDEOFMT_YUY2,
                            0x77};

struct picture {
    std::vector<std::unique_ptr<uint8_t[]>> planes;
    std::unique_ptr<uint8_t[]> ext;
    rvcVppPicDesc d;

    explicit picture(reader& r) {
        d.format = kFormats[r.u8() % (sizeof kFormats / sizeof kFormats[0])];
        d.width = r.size(), d.height = r.size();
        const uint8_t crop = r.u8();
        d.cropX = crop & 1 ? r.small() : 0;
        d.cropY = crop & 2 ? r.small() : 0;
        d.cropWidth = crop & 4 ? r.size() : d.width;
        d.cropHeight = crop & 8 ? r.size() : d.height;
        const bool packed = d.format == ns_util::VIDEOFMT_BGRA || d.format == ns_util::VIDEOFMT_RGBA;
        for (int i = 0; i < 3; ++i) {
            const bool chroma = i > 0 && d.format == ns_util::VIDEOFMT_I420;
            const int64_t w = chroma ? (d.width + 1) / 2 : int64_t{d.width} * (packed ? 4 : 1);
            const int64_t rows = chroma ? (d.height + 1) / 2 : d.height;
            d.stride[i] = w + r.small() % 5;
            // Planar RGB's three planes are stepped by plane 0's stride (the
            // converter ignores the other two): each is as large as that makes it.
            const int64_t step = d.format == ns_util::VIDEOFMT_RGB_PLANAR ? d.stride[0] : d.stride[i];
            const int64_t bytes = step > 0 && rows > 0 ? step * rows : 0;
            if (bytes <= 0 || bytes > (1 << 22) || (r.u8() & 15) == 0) continue;
            planes.emplace_back(new uint8_t[static_cast<size_t>(bytes)]());
            r.bytes(planes.back().get(), static_cast<size_t>(bytes < 256 ? bytes : 256));
            d.plane[i] = planes.back().get();
            d.planeSize[i] = static_cast<int32_t>(bytes);
        }
    }
    // An extension block of exactly `len` bytes.
    void extension(reader& r, size_t len) {
        ext.reset(new uint8_t[len]);
        r.bytes(ext.get(), len);
        d.ext = ext.get();
        d.extSize = static_cast<int32_t>(len);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    reader r{{data, size}};
    const uint8_t what = r.u8();
    static std::unique_ptr<rvcCBackgroundExtraction> kept;
    static int uses = 0;
    const uint8_t word = r.u8();
    if (!kept || (what & 0x80) || ++uses >= 64) {
        kept.reset(new rvcCBackgroundExtraction(word & 1 ? 0x101u : 0u));
        uses = 0;
    }
    rvcCBackgroundExtraction& bgx = *kept;
    bgx.SetCoresForTest(1 + (r.u8() & 3));

    if (what & 1) {
        picture bg(r);
        bgx.SetParam(0, &bg.d);
    }
    if (what & 2) {
        int32_t rot = r.small();
        bgx.SetParam(4, &rot);
    }
    std::vector<uint8_t> ext_mask;
    picture mask(r);
    if (what & 4) bgx.SetParam(8, &mask.d);
    if (what & 8) {
        uint8_t colour[3];
        r.bytes(colour, 3);
        bgx.SetParam(9, colour);
    }
    // Reference: a colour, or a sample with its 16-byte record (any length).
    if (what & 16) {
        picture sample(r);
        const size_t len = r.u8() & 1 ? 16 : r.u8() % 24;
        if (len) sample.extension(r, len);
        const int32_t ids[3] = {2, 3, 5};
        bgx.SetParam(ids[r.u8() % 3], &sample.d);
    }
    rvcCBackgroundExtraction::ReferenceColour ref{};
    r.bytes(reinterpret_cast<uint8_t*>(&ref), sizeof ref);
    bgx.SetParam(1, &ref);

    for (int frame = 0; frame < 2; ++frame) {
        picture in(r), out(r);
        // A per-frame record in the 48-byte extension, its mask exactly as
        // large as its width, height and stride claim.
        rvcCBackgroundExtraction::FrameMaskRecord rec{};
        std::vector<uint8_t> plane;
        if (r.u8() & 1) {
            in.extension(r, 48);
            r.bytes(reinterpret_cast<uint8_t*>(&rec), sizeof rec);
            rec.mask_width %= 200, rec.mask_height %= 200;
            rec.mask_stride = rec.mask_width + r.small() % 3;
            rec.mask = nullptr;
            if (rec.mask_width > 0 && rec.mask_height > 0 && rec.mask_stride > 0) {
                plane.resize(static_cast<size_t>(rec.mask_stride) * static_cast<size_t>(rec.mask_height - 1) +
                             static_cast<size_t>(rec.mask_width));
                if (r.u8() & 3) rec.mask = plane.data();
            }
            auto* p = &rec;
            std::memcpy(in.ext.get() + 40, &p, sizeof p);
        }
        bgx.Process(&in.d, &out.d);
    }
    return 0;
}
