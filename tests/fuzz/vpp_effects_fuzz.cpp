// libFuzzer target for the video-processing filters and effects: descriptor
// pairs over planes exactly as large as their sizes and strides claim (and
// extension blocks exactly as long as they claim), handed to Process of the
// filters through the interface, and blocks handed to the special method's
// SetParam and Control (background compositing with segmentation and mask
// records in extension blocks), to local blending and to directional cubic
// conversion. Every call must return (any code) without touching memory
// outside what it was given. Light adaption takes a fuzzed face list.
// Built and run by scripts/fuzz; not part of ctest.
#include "vpp/blend_local.h"
#include "vpp/dcc.h"
#include "vpp/face_list.h"
#include "vpp/special_method.h"
#include "vpp/vpp_interface.h"
#include "tests/fuzz/fuzz_input.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace {

using namespace ns_vpp;

struct reader : fuzz::fuzz_input {
    int32_t small() { return static_cast<int8_t>(u8()); }  // -128..127
    int32_t size() {                                         // mostly 0..80, now and then large or odd
        const uint8_t b = u8();
        return b < 240 ? b % 81 : b < 250 ? 640 + 16 * (b - 240) : -static_cast<int32_t>(b - 249);
    }
};

const int32_t kFormats[] = {ns_util::VIDEOFMT_I420,
                            ns_util::VIDEOFMT_I444,
                            ns_util::VIDEOFMT_NV12,
                            ns_util::VIDEOFMT_NV21,
                            ns_util::VIDEOFMT_BGRA,
                            ns_util::VIDEOFMT_RGBA,
                            ns_util::VIDEOFMT_ARGB,
                            ns_util::VIDEOFMT_ABGR,
                            ns_util::VIDEOFMT_PBGRA,
                            ns_util::VIDEOFMT_PRGBA,
                            ns_util::VIDEOFMT_RGB_PLANAR,
                            ns_util::VIDEOFMT_xYUV,
                            0xD00,
                            ns_util::VIDEOFMT_YUY2,
                            0x123};

// Owns the planes of one descriptor.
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
        const bool packed = d.format >= ns_util::VIDEOFMT_BGRA && d.format <= ns_util::VIDEOFMT_PBGRA &&
                            d.format != ns_util::VIDEOFMT_RGB_PLANAR;
        const int32_t bpp = packed ? 4 : 1;
        for (int i = 0; i < 3; ++i) {
            const bool chroma = i > 0 && (d.format == ns_util::VIDEOFMT_I420 || d.format == ns_util::VIDEOFMT_xYUV);
            const int64_t w = chroma ? (d.width + 1) / 2 : int64_t{d.width} * bpp;
            int64_t rows = chroma ? (d.height + 1) / 2 : d.height;
            if (i == 0 && d.format == ns_util::VIDEOFMT_xYUV) rows *= 2;  // alpha then luma
            d.stride[i] = w + r.small() % 5;
            // Planar RGB's three planes are stepped by plane 0's stride (the
            // colour converter ignores the other two): each is as large as that makes it.
            const int64_t step = d.format == ns_util::VIDEOFMT_RGB_PLANAR ? d.stride[0] : d.stride[i];
            const int64_t bytes = step > 0 && rows > 0 ? step * rows : 0;
            if (bytes <= 0 || bytes > (1 << 22) || (r.u8() & 15) == 0) continue;
            planes.emplace_back(new uint8_t[static_cast<size_t>(bytes)]());
            r.bytes(planes.back().get(), static_cast<size_t>(bytes < 64 ? bytes : 64));
            d.plane[i] = planes.back().get();
            d.planeSize[i] = static_cast<int32_t>(bytes);
        }
        const uint8_t ext_len = r.u8() % 48;
        if (ext_len) {
            ext.reset(new uint8_t[ext_len]);
            r.bytes(ext.get(), ext_len);
            d.ext = ext.get();
            d.extSize = ext_len;
        }
    }
};

const int32_t kIds[] = {2, 7, 9, 10, 11, 13, 16, 21, 24, 25, 27, 28, 15};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    reader r{{data, size}};
    const uint8_t what = r.u8();
    picture a(r), b(r);
    switch (what % 4) {
        case 0: {  // a filter through the interface
            rvcIVpp* raw = nullptr;
            if (rvcCreateVppInterface(&raw) != 0) return 0;
            std::unique_ptr<rvcIVpp> vpp(raw);
            const int32_t id = kIds[r.u8() % (sizeof kIds / sizeof kIds[0])];
            int32_t param = r.small();
            // Face beautification's parameter 0 is a double strength.
            double strength = param / 64.0;
            vpp->SetParam(id, 0, id == 15 ? static_cast<void*>(&strength) : static_cast<void*>(&param));
            // Light adaption and face beautification read a face list through
            // the pointer at byte 32 of the input's extension: point it at a
            // fuzzed list, or at none.
            auto faces = std::make_unique<rvcVppFaceList>();
            if ((id == 28 || id == 15) && a.d.extSize >= 40) {
                r.bytes(reinterpret_cast<uint8_t*>(faces.get()), 64);
                faces->count = r.small();
                const void* list = r.u8() & 1 ? faces.get() : nullptr;
                std::memcpy(a.ext.get() + 32, &list, sizeof list);
            }
            vpp->Process(id, &a.d, &b.d);
            break;
        }
        case 1: {  // the special method's blocks
            rvcCSpecialMethod sm(r.u8() & 1 ? 0xFFFFFFFFu : 0);
            // A mask record whose plane is exactly as large as it claims.
            rvcVppMaskRecord rec{};
            r.bytes(reinterpret_cast<uint8_t*>(&rec), sizeof rec);
            rec.mask = nullptr;
            std::vector<uint8_t> mask;
            rec.mask_width = (rec.mask_width & 0x7FFFFFFF) % 97, rec.mask_height = (rec.mask_height & 0x7FFFFFFF) % 97;
            rec.mask_stride = rec.mask_width + static_cast<int32_t>(r.u8() % 3) - 1;
            rec.rect[2] %= 200, rec.rect[3] %= 200;
            if (rec.mask_stride > 0 && rec.mask_height > 0) {
                mask.resize(static_cast<size_t>(rec.mask_stride) * static_cast<size_t>(rec.mask_height));
                rec.mask = mask.data();
            }
            sm.SetParam(6, &rec);
            const uint8_t background = r.u8();
            if (background & 1) sm.SetParam(2, &a.d);
            if (background & 2) sm.SetParam(2, &b.d);
            std::vector<uint8_t> map_bytes(1024);
            const uint32_t pattern = r.u8();
            for (size_t i = 0; i < map_bytes.size(); ++i) map_bytes[i] = static_cast<uint8_t>(((i * pattern) >> 3) % 3);
            rvcVppBlockMap map{r.small(), r.small(), r.small(), r.small(), map_bytes.data()};
            if (int64_t{map.columns} * map.rows > 1024 || map.columns < 0 || map.rows < 0) map.columns = map.rows = 1;
            auto faces = std::make_unique<rvcVppFaceList>();
            r.bytes(reinterpret_cast<uint8_t*>(faces.get()), sizeof *faces);
            int32_t ints[12];
            r.bytes(reinterpret_cast<uint8_t*>(ints), sizeof ints);
            rvcVppPicDesc three[3] = {a.d, b.d, a.d};
            rvcVppPicDesc aux;
            aux.plane[0] = rec.mask, aux.stride[0] = rec.mask_stride, aux.format = 0xD00;
            aux.width = aux.cropWidth = rec.mask_width, aux.height = aux.cropHeight = rec.mask_height;
            // A segmentation record in word 8 of an extension that holds it.
            rvcVppSegmentInfo seg{};
            r.bytes(reinterpret_cast<uint8_t*>(&seg), sizeof seg);
            seg.map = map;
            if (r.u8() & 1) seg.map.block_height = seg.map.block_width;
            // Word 5 holds the mask record (sub-operation 3).
            uint64_t seg_ext[9] = {};
            seg_ext[8] = reinterpret_cast<uintptr_t>(&seg);
            seg_ext[5] = reinterpret_cast<uintptr_t>(&rec);
            rvcVppPicDesc with_seg = a.d;
            with_seg.ext = seg_ext, with_seg.extSize = r.u8() & 1 ? sizeof seg_ext : 48;
            // The output's record: the same map id and reference size, or not.
            rvcVppSegmentInfo seg_out = seg;
            const uint8_t differ = r.u8();
            if (differ & 1) seg_out.mapId = seg.mapId + 1;
            if (differ & 2) seg_out.reference_width = seg.reference_width + 2;
            if (differ & 4) seg.map.block_width = seg.map.block_height = -1;
            if (differ & 8) seg.fill = 1;
            seg.erodeRadius = static_cast<int8_t>(seg.erodeRadius) % 5;
            uint64_t out_ext[9] = {};
            out_ext[8] = reinterpret_cast<uintptr_t>(&seg_out);
            rvcVppPicDesc out_seg = b.d;
            out_seg.ext = out_ext, out_seg.extSize = sizeof out_ext;
            const int32_t op = r.u8() % 32;
            std::vector<uint8_t> layers;
            void* second = &b.d;
            void* first = &a.d;
            switch (op) {
                case 0: first = &rec, second = &map; break;
                case 4: first = ints, second = ints + 4; break;
                case 10: first = &with_seg; break;
                case 1: case 3: case 9: first = &with_seg, second = &out_seg; break;
                case 8:
                    // Plane 0 of the output doubled: two layers exactly.
                    first = &with_seg, second = &out_seg;
                    if (out_seg.plane[0] && out_seg.planeSize[0] > 0) {
                        layers.assign(2 * static_cast<size_t>(out_seg.planeSize[0]), 0);
                        out_seg.plane[0] = layers.data();
                        out_seg.planeSize[0] *= 2;
                    }
                    break;
                case 11:
                    // The rectangle and the auxiliary mask: the record's plane, or a's picture.
                    sm.SetParam(12, ints);
                    sm.SetParam(13, r.u8() & 1 ? &a.d : &aux);
                    break;
                case 15: first = three; break;
                case 18: case 19: first = ints, second = ints + 1; break;
                case 20: first = ints, second = faces.get(); break;
                case 21: case 22: case 23: case 24: {
                    float rect[4];
                    r.bytes(reinterpret_cast<uint8_t*>(rect), sizeof rect);
                    int32_t mode = r.small();
                    sm.SetParam(21, &mode);
                    sm.SetParam(22, &b.d);
                    sm.SetParam(23, rect);
                    break;
                }
                default: break;
            }
            sm.Control(op, first, &second);
            break;
        }
        case 2: {  // local blending on its own
            rvcCBlendLocal bl(0);
            float rect[4];
            r.bytes(reinterpret_cast<uint8_t*>(rect), sizeof rect);
            int32_t mode = r.small();
            bl.SetParam(0, &mode);
            bl.SetParam(1, &b.d);
            bl.SetParam(2, rect);
            bl.Process(&a.d, nullptr);
            bl.Process(&a.d, nullptr);
            break;
        }
        default: {  // directional cubic conversion
            rvcDccHost host;
            rvcCDCC dcc(r.u8() & 1 ? 0xFFFFFFFFu : 0, host);
            dcc.Process(&a.d, &b.d);
            int32_t on = 0;
            dcc.GetParam(0, &on);
            break;
        }
    }
    return 0;
}
