// libFuzzer target for face detection (algorithm 23): face lists handed to
// the auto framing (SetParam 2: any count, any floats), framing requests
// (Control 3: any nine integers), rotations, tracking and budget switches,
// and frames of any geometry over planes allocated exactly as large as
// their descriptors claim (stride x rows), so that any read or write past a
// plane is an AddressSanitizer report. A model that passes every window
// (or the bright-square model, or the all-zero stand-in) drives candidates
// through every stage and starts trackers. Built and run by scripts/fuzz;
// not part of ctest.
//
// Input: byte 0 picks the CPU word and the model, then operations: one
// byte of kind, then its record of little-endian fields.
#include <cstdint>
#include <cstring>
#include <vector>

#include "tests/vpp/face/face_models_support.h"
#include "vpp/face/face_detect.h"
#include "tests/fuzz/fuzz_input.h"

namespace {

using ns_util::rvcVppPicDesc;

struct reader : fuzz::fuzz_input {
    int32_t around(int32_t base) {
        const int32_t v = i16();
        return (v & 0x4000) ? v % 3000 : base - 8 + (v & 255);
    }
};

struct picture {
    std::vector<uint8_t> planes[3];
    rvcVppPicDesc d;
    explicit picture(reader& r) {
        d.width = r.around(176), d.height = r.around(100);
        d.cropX = r.i16() % 17, d.cropY = r.i16() % 17;
        d.cropWidth = r.around(168), d.cropHeight = r.around(96);
        const int32_t f = r.i16();
        d.format = (f & 3) == 0           ? ns_util::VIDEOFMT_RGB_PLANAR
                   : (f & 3) == 1         ? ns_util::VIDEOFMT_NV12
                   : (f & 0x300) == 0x300 ? 0x100000
                                          : ns_util::VIDEOFMT_I420;
        const bool half = d.format == ns_util::VIDEOFMT_I420 || d.format == ns_util::VIDEOFMT_NV12;
        const int32_t planes_used = d.format == ns_util::VIDEOFMT_NV12 ? 2 : 3;
        for (int k = 0; k < planes_used; ++k) {
            const int32_t row =
                k && half ? (d.format == ns_util::VIDEOFMT_NV12 ? d.width : (d.width + 1) / 2) : d.width;
            d.stride[k] = row + (r.i16() % 12);
            const int64_t rows = k && half ? (d.height + 1) / 2 : d.height;
            const int64_t bytes = d.stride[k] * rows;
            if (d.width <= 0 || rows <= 0 || bytes <= 0 || bytes > (4 << 20) || ((f >> (4 + k)) & 63) == 63) continue;
            planes[k].resize(static_cast<size_t>(bytes));
            // Bright squares on a darker ground, so that the square model finds faces.
            const int64_t s = d.stride[k];
            for (size_t i = 0; i < planes[k].size(); ++i) {
                const int64_t y = static_cast<int64_t>(i) / s, x = static_cast<int64_t>(i) % s;
                planes[k][i] = static_cast<uint8_t>(k ? 128 : (((x / 40) + (y / 40)) % 3 == 0 ? 250 : 30));
            }
            d.plane[k] = planes[k].data();
            d.planeSize[k] = static_cast<int32_t>(bytes);
        }
    }
};

face_test::model_builder& model(int which) {
    static face_test::model_builder open, square;
    static bool made = false;
    if (!made) {
        face_test::square_params p;
        p.a1 = p.a2 = p.a3 = 0;
        p.b1 = p.b2 = p.b3 = 4;
        p.box1 = {-0.25f, 0.25f, 0.25f, -0.25f};
        face_test::bright_square(open, p);
        face_test::square_params q;
        q.b3 = -6;
        face_test::bright_square(square, q);
        made = true;
    }
    return which ? square : open;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t pick = data[0];
    const uint32_t word = (pick & 1) ? 0xFFFFFFFFu : 0;
    const int which = (pick >> 1) % 3;
    std::unique_ptr<face_test::scoped_model> use;
    if (which < 2) use = std::make_unique<face_test::scoped_model>(model(which));
    ns_vpp::rvcFdHost host;
    host.brand_read = true;
    host.brand = "Fuzz";
    host.processors = 8;
    ns_vpp::rvcCFaceDetect d(word, &host);
    reader r{{data + 1, size - 1}};
    // The pass-everything model sends every window through all three networks,
    // seconds per frame in this build, so it gets one frame per input (the
    // square model starts and follows trackers); inputs stay well inside the
    // run's time limit.
    int32_t frames_left = which == 0 ? 1 : 8;
    for (int op = 0; op < 24 && r.n > 0; ++op) {
        switch (r.u8() % 7) {
            case 0: {
                ns_vpp::rvcFaceDetectResult list{};
                const int32_t n = r.u8() % 4;
                for (int32_t i = 0; i < n; ++i)
                    list.face[i] = {r.f32(0.5f), r.f32(0.5f), r.f32(0.5f), r.f32(0.5f), static_cast<uint32_t>(r.i16())};
                list.count = r.i32();
                d.SetParam(ns_vpp::rvcCFaceDetect::kParamFramingFaces, &list);
                break;
            }
            case 1: {
                ns_vpp::rvcFramingRequest req;
                int32_t* f = &req.sx;
                for (int32_t i = 0; i < 9; ++i) f[i] = r.i32();
                int32_t out[8];
                int32_t* outp = out;
                d.Control(ns_vpp::rvcCFaceDetect::kOpFraming, &req, &outp);
                break;
            }
            case 2: {
                int32_t v = r.i32();
                d.SetParam(ns_vpp::rvcCFaceDetect::kParamRotation, &v);
                break;
            }
            case 3: {
                int32_t v = r.u8() & 1;
                d.SetParam(ns_vpp::rvcCFaceDetect::kParamTracking, &v);
                break;
            }
            case 4: {
                int32_t v = r.u8() % 4;
                d.SetParam(ns_vpp::rvcCFaceDetect::kParamBudget, &v);
                break;
            }
            default: {
                picture p(r);
                if (frames_left-- <= 0) break;
                d.Process(&p.d, &p.d);
                ns_vpp::rvcFaceDetectResult out;
                d.GetParam(ns_vpp::rvcCFaceDetect::kParamFaceList, &out);
                break;
            }
        }
    }
    return 0;
}
