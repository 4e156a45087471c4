// The video-processing interface: lazy creation by id, remembered unknown
// ids, crop checks before creation, the interface's own controls and the
// rate-limited failure trace.
#include "vpp/vpp_interface.h"

#include "compat/clock/clock.h"
#include "vpp/bgx/background_extraction.h"
#include "vpp/bilinear_scaler.h"
#include "vpp/blending.h"
#include "vpp/block_denoise.h"
#include "vpp/chroma_upsample.h"
#include "vpp/clahe.h"
#include "vpp/color_adaption.h"
#include "vpp/color_space_cvt.h"
#include "vpp/dcc.h"
#include "vpp/deinterlace_nearest.h"
#include "vpp/face/face_detect.h"
#include "vpp/face_beauty.h"
#include "vpp/frame_blur.h"
#include "vpp/gv_downsample.h"
#include "vpp/light_adaption.h"
#include "vpp/matting.h"
#include "vpp/rotate_mirror.h"
#include "vpp/sharpen.h"
#include "vpp/special_method.h"
#include "vpp/temporal_denoise.h"
#include "vpp/upsample_bilinear.h"
#include "vpp/upsample_scaler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

using namespace ns_vpp;

namespace {

struct sink : ns_util::rvcIEventCallBack {
    std::vector<std::string> texts;
    int32_t OnEvent(int32_t type, void* data) override {
        if (type == ns_util::rvcEventTypeText) texts.emplace_back(static_cast<ns_util::rvcVppEventText*>(data)->text);
        return 0;
    }
};

// An I420 source and a BGRA target of 64 x 32.
struct pictures {
    std::vector<uint8_t> y = std::vector<uint8_t>(64 * 32, 100), u = std::vector<uint8_t>(32 * 16, 128),
                         v = std::vector<uint8_t>(32 * 16, 128), bgra = std::vector<uint8_t>(64 * 4 * 32, 0);
    rvcVppPicDesc in, out;
    pictures() {
        in.plane[0] = y.data(), in.plane[1] = u.data(), in.plane[2] = v.data();
        in.stride[0] = 64, in.stride[1] = in.stride[2] = 32;
        in.width = in.cropWidth = 64, in.height = in.cropHeight = 32, in.format = ns_util::VIDEOFMT_I420;
        out.plane[0] = bgra.data();
        out.stride[0] = 256;
        out.width = out.cropWidth = 64, out.height = out.cropHeight = 32, out.format = ns_util::VIDEOFMT_BGRA;
    }
};

uint32_t kind_of(rvcResult r) { return ns_util::rvcKindOf(r); }

}  // namespace

TEST(VppInterface, CreatesAlgorithmsLazilyAndConverts) {
    rvcIVpp* vpp = nullptr;
    EXPECT_EQ(kind_of(rvcCreateVppInterface(nullptr)), 65u);
    ASSERT_EQ(rvcCreateVppInterface(&vpp), 0);
    std::unique_ptr<rvcIVpp> owner(vpp);
    auto* impl = static_cast<rvcCVppWrapper*>(vpp)->impl();
    EXPECT_EQ(impl->factory_calls(), 0);
    pictures p;
    // Bits 24-31 of the id are ignored by Process.
    ASSERT_EQ(vpp->Process(0x01000001, &p.in, &p.out), 0);
    EXPECT_EQ(impl->factory_calls(), 1);
    EXPECT_EQ(p.bgra[0], 100);  // Y 100 grey in full range: B = G = R = 100
    EXPECT_EQ(p.bgra[3], 0);
    ASSERT_EQ(vpp->Process(1, &p.in, &p.out), 0);
    EXPECT_EQ(impl->factory_calls(), 1);
    // Packed parameters reach the same algorithm: parameter 0 (colour mode), then limited range.
    int32_t mode = 0;
    EXPECT_EQ(vpp->SetParam(0x00000001, &mode), 0);
    mode = 7;
    EXPECT_NE(kind_of(vpp->SetParam(1, 0, &mode)), 0u);
    ASSERT_EQ(vpp->Process(1, &p.in, &p.out), 0);
    EXPECT_EQ(p.bgra[0], (149 * (100 - 16) + 64) >> 7);
    EXPECT_EQ(impl->factory_calls(), 1);
}

// The factory's map from algorithm id to class: each id builds its own
// class (which keeps the id), every other id builds nothing.
TEST(VppFactory, EveryIdBuildsItsClassAndNoOtherIdBuildsAnything) {
    struct row {
        int32_t id;
        bool (*is)(rvcIVppAlgoBase*);
    };
    const row classes[] = {
        {1, [](rvcIVppAlgoBase* a) { return dynamic_cast<rvcCColorSpaceCvt*>(a) != nullptr; }},
        {2, [](rvcIVppAlgoBase* a) { return dynamic_cast<rvcCRotate*>(a) != nullptr; }},
        {3, [](rvcIVppAlgoBase* a) { return dynamic_cast<rvcCBilinear*>(a) != nullptr; }},
        {4, [](rvcIVppAlgoBase* a) { return dynamic_cast<rvcCDenoise*>(a) != nullptr; }},
        {5, [](rvcIVppAlgoBase* a) { return dynamic_cast<rvcCUpsample*>(a) != nullptr; }},
        {7, [](rvcIVppAlgoBase* a) { return dynamic_cast<rvcCBlending*>(a) != nullptr; }},
        {9, [](rvcIVppAlgoBase* a) { return dynamic_cast<rvcCCLAHE*>(a) != nullptr; }},
        {10, [](rvcIVppAlgoBase* a) { return dynamic_cast<rvcCSharpen*>(a) != nullptr; }},
        {11, [](rvcIVppAlgoBase* a) { return dynamic_cast<rvcCDeinterlace*>(a) != nullptr; }},
        {12, [](rvcIVppAlgoBase* a) { return dynamic_cast<rvcCChromaUpsample*>(a) != nullptr; }},
        {13, [](rvcIVppAlgoBase* a) { return dynamic_cast<rvcCColorAdaption*>(a) != nullptr; }},
        {14, [](rvcIVppAlgoBase* a) { return dynamic_cast<rvcCBackgroundExtraction*>(a) != nullptr; }},
        {15, [](rvcIVppAlgoBase* a) { return dynamic_cast<rvcCFaceBeautification*>(a) != nullptr; }},
        {16, [](rvcIVppAlgoBase* a) { return dynamic_cast<rvcCDCC*>(a) != nullptr; }},
        {17, [](rvcIVppAlgoBase* a) { return dynamic_cast<rvcCGvdownsample*>(a) != nullptr; }},
        {20, [](rvcIVppAlgoBase* a) { return dynamic_cast<rvcCTemporalDenoise*>(a) != nullptr; }},
        {21, [](rvcIVppAlgoBase* a) { return dynamic_cast<rvcCMirror*>(a) != nullptr; }},
        {23, [](rvcIVppAlgoBase* a) { return dynamic_cast<rvcCFaceDetect*>(a) != nullptr; }},
        {24, [](rvcIVppAlgoBase* a) { return dynamic_cast<rvcCMatting*>(a) != nullptr; }},
        {25, [](rvcIVppAlgoBase* a) { return dynamic_cast<rvcCUpSampleBilinear*>(a) != nullptr; }},
        {26, [](rvcIVppAlgoBase* a) { return dynamic_cast<rvcCSpecialMethod*>(a) != nullptr; }},
        {27, [](rvcIVppAlgoBase* a) { return dynamic_cast<rvcCNearest*>(a) != nullptr; }},
        {28, [](rvcIVppAlgoBase* a) { return dynamic_cast<rvcCLightAdaption*>(a) != nullptr; }},
        {33, [](rvcIVppAlgoBase* a) { return dynamic_cast<rvcCFrameBlur*>(a) != nullptr; }},
    };
    for (int32_t id = -2; id <= 40; ++id) {
        std::unique_ptr<rvcIVppAlgoBase> a(rvcCreateVppAlgorithm(id));
        const row* expected = nullptr;
        for (const row& r : classes)
            if (r.id == id) expected = &r;
        if (expected == nullptr) {
            EXPECT_EQ(a, nullptr) << "id " << id << " has no class";
            continue;
        }
        ASSERT_NE(a, nullptr) << "id " << id;
        EXPECT_TRUE(expected->is(a.get())) << "id " << id << " built another class";
        EXPECT_EQ(a->id(), id);
    }
}

// The special method keeps the base's GetParam: 0 for any parameter, and
// the caller's value untouched.
TEST(VppFactory, SpecialMethodGetParamAnswersZeroAndWritesNothing) {
    std::unique_ptr<rvcIVppAlgoBase> a(rvcCreateVppAlgorithm(26));
    ASSERT_NE(a, nullptr);
    for (int32_t param : {0, 6, 7, 0x7fffffff}) {
        uint8_t out[64];
        std::fill(std::begin(out), std::end(out), uint8_t{0xA5});
        EXPECT_EQ(a->GetParam(param, out), 0);
        EXPECT_TRUE(std::all_of(std::begin(out), std::end(out), [](uint8_t b) { return b == 0xA5; }));
    }
}

TEST(VppInterface, UnknownIdsFailOnceAndAreRemembered) {
    rvcCVppWrapperImpl vpp;
    pictures p;
    for (int32_t id : {6, 8, 18, 0, 34}) {
        const int32_t before = vpp.factory_calls();
        EXPECT_EQ(kind_of(vpp.Process(id, &p.in, &p.out)), 65u) << id;
        EXPECT_EQ(kind_of(vpp.SetParam(id, 1, &p)), 65u);
        EXPECT_EQ(kind_of(vpp.Control(id, nullptr, nullptr)), 65u);
        EXPECT_EQ(kind_of(vpp.GetParam(id, nullptr)), 65u);
        EXPECT_EQ(vpp.factory_calls(), before + 1) << "the factory was asked again for " << id;
    }
}

TEST(VppInterface, OddCropsFailWithoutCreatingAnything) {
    rvcCVppWrapperImpl vpp;
    struct crop {
        bool output;
        int field;
    };
    for (const crop c : {crop{true, 0}, crop{true, 1}, crop{true, 2}, crop{true, 3}, crop{false, 0}, crop{false, 3}}) {
        pictures p;
        rvcVppPicDesc& d = c.output ? p.out : p.in;
        int32_t* fields[] = {&d.cropX, &d.cropY, &d.cropWidth, &d.cropHeight};
        *fields[c.field] += 1;
        EXPECT_EQ(kind_of(vpp.Process(1, &p.in, &p.out)), 67u);
        EXPECT_TRUE(std::all_of(p.bgra.begin(), p.bgra.end(), [](uint8_t b) { return b == 0; }));
    }
    EXPECT_EQ(vpp.factory_calls(), 0);
    // The upsampler (id 5) takes odd crops: the call reaches the factory.
    pictures p;
    p.out.cropX = 1;
    (void)vpp.Process(5, &p.in, &p.out);
    EXPECT_EQ(vpp.factory_calls(), 1);
}

TEST(VppInterface, CropsOutsideThePictureAreRejected) {
    rvcCVppWrapperImpl vpp;
    struct crop {
        int x, y, w, h;
    };
    for (const crop c :
         {crop{-2, 0, 64, 32}, crop{0, -2, 64, 32}, crop{2, 0, 64, 32}, crop{0, 0, 64, 34}, crop{-2, -2, 2, 2}}) {
        pictures p;
        p.in.cropX = c.x, p.in.cropY = c.y, p.in.cropWidth = c.w, p.in.cropHeight = c.h;
        p.out.cropWidth = c.w, p.out.cropHeight = c.h;
        EXPECT_EQ(kind_of(vpp.Process(1, &p.in, &p.out)), 67u) << c.x << "," << c.y;
        EXPECT_TRUE(std::all_of(p.bgra.begin(), p.bgra.end(), [](uint8_t b) { return b == 0; }));
    }
}

TEST(VppInterface, ControlsOfTheInterfaceItself) {
    rvcCVppWrapperImpl vpp;
    EXPECT_EQ(vpp.Control(vppcontrol::share_threads, nullptr, nullptr), 0);
    EXPECT_EQ(kind_of(vpp.Control(vppcontrol::store_value, nullptr, nullptr)), 64u);
    int32_t v = 5;
    EXPECT_EQ(vpp.Control(vppcontrol::store_value, &v, nullptr), 0);
    ns_util::rvcCThreadMgrWrapper other;
    pictures p;
    ASSERT_EQ(vpp.Process(1, &p.in, &p.out), 0);
    EXPECT_EQ(vpp.Control(vppcontrol::share_threads, &other, nullptr), 0);
    ASSERT_EQ(vpp.Process(1, &p.in, &p.out), 0);
    // Init again drops the algorithms: the next call builds a new one.
    ns_vpp::rvcVppInitParam init;
    EXPECT_EQ(vpp.Init(&init, nullptr), 0);
    EXPECT_EQ(vpp.Init(&init, nullptr), 0);
    ASSERT_EQ(vpp.Process(1, &p.in, &p.out), 0);
    EXPECT_EQ(vpp.factory_calls(), 2);
}

TEST(VppInterface, FailuresAreTracedAtMostOncePerFiveSeconds) {
    compat::manual_clock clock(1'000'000);
    compat::scoped_clock_source use(clock);
    sink events;
    rvcCVppWrapperImpl vpp;
    ns_vpp::rvcVppInitParam init;
    init.callback = &events;
    ASSERT_EQ(vpp.Init(&init, nullptr), 0);
    pictures p;
    p.in.cropX = 2;  // the converter refuses: crop outside the input
    const rvcResult r = vpp.Process(1, &p.in, &p.out);
    ASSERT_NE(kind_of(r), 0u);
    for (int i = 0; i < 5; ++i) vpp.Process(1, &p.in, &p.out);
    ASSERT_EQ(events.texts.size(), 1u);
    EXPECT_EQ(events.texts[0], "[P]=" + std::to_string(r));
    clock.advance_ms(5001);
    vpp.Process(1, &p.in, &p.out);
    EXPECT_EQ(events.texts.size(), 2u);
    // Failures of the interface's own checks are not traced.
    clock.advance_ms(5001);
    p.in.cropX = 1;
    vpp.Process(1, &p.in, &p.out);
    vpp.Process(6, &p.in, &p.out);
    EXPECT_EQ(events.texts.size(), 2u);
}

// --- What the interface hands to its algorithms --------------------------------

namespace {

// An algorithm that records every call it receives. The factory below
// builds one for ids 26 and 30 to 32 and remembers every id it was asked for.
struct probe : rvcIVppAlgoBase {
    struct set_call {
        int32_t param;
        void* value;
    };
    explicit probe(int32_t id) : rvcIVppAlgoBase(id) { ++alive; }
    ~probe() override { --alive; }
    rvcResult Process(const rvcVppPicDesc* in, const rvcVppPicDesc* out) override {
        seen_in = *in, seen_out = *out;
        if (out->ext && out->extSize == 16) std::memcpy(out_rect, out->ext, sizeof out_rect);
        return 0;
    }
    rvcResult SetParam(int32_t param, void* value) override {
        sets.push_back({param, value});
        return 0;
    }
    rvcResult GetParam(int32_t param, void* out) override {
        gets.push_back({param, out});
        return 0;
    }
    rvcResult Control(int32_t op, void* a, void* b) override {
        controls.push_back({op, a, b});
        return 0;
    }
    // The values of the calls with parameter `param`, in order.
    std::vector<void*> values_of(int32_t param) const {
        std::vector<void*> v;
        for (const set_call& c : sets)
            if (c.param == param) v.push_back(c.value);
        return v;
    }
    struct control_call {
        int32_t op;
        void *a, *b;
    };
    std::vector<set_call> sets, gets;
    std::vector<control_call> controls;
    rvcVppPicDesc seen_in, seen_out;
    int32_t out_rect[4] = {-1, -1, -1, -1};
    static inline int alive = 0;
};

std::vector<int32_t> asked;
std::vector<probe*> built;

rvcIVppAlgoBase* probe_factory(int32_t id) {
    asked.push_back(id);
    if (id != 26 && (id < 30 || id > 32)) return nullptr;
    auto* p = new probe(id);
    built.push_back(p);
    return p;
}

// A fresh record of the factory's work for each test.
struct probe_log {
    probe_log() { asked.clear(), built.clear(); }
    probe* last() const { return built.empty() ? nullptr : built.back(); }
};

}  // namespace

// A new algorithm receives the pool wrapper (0x70001), the error helper
// (0x70002) once Init made one, and the stored value (0x70003) only while it
// is non-zero; sharing a pool reaches every algorithm already held.
TEST(VppInterface, NewAlgorithmsReceiveThePoolTheHelperAndTheStoredValue) {
    probe_log log;
    {
        rvcCVppWrapperImpl vpp(probe_factory);
        int32_t x = 0;
        // Before Init: the pool only.
        ASSERT_EQ(vpp.SetParam(30, 1, &x), 0);
        probe* first = log.last();
        ASSERT_NE(first, nullptr);
        ASSERT_EQ(first->values_of(vppparam::share_threads).size(), 1u);
        void* pool = first->values_of(vppparam::share_threads)[0];
        EXPECT_NE(pool, nullptr);
        EXPECT_TRUE(first->values_of(vppparam::err_help).empty());
        EXPECT_TRUE(first->values_of(vppparam::stored_value).empty());
        ASSERT_EQ(first->sets.back().param, 1);

        // A stored value reaches algorithms made afterwards, as a pointer to it.
        int32_t seven = 7;
        ASSERT_EQ(vpp.Control(vppcontrol::store_value, &seven, nullptr), 0);
        seven = 0;  // the interface keeps its own copy
        ASSERT_EQ(vpp.SetParam(31, 1, &x), 0);
        probe* second = log.last();
        ASSERT_EQ(second->values_of(vppparam::stored_value).size(), 1u);
        EXPECT_EQ(*static_cast<int32_t*>(second->values_of(vppparam::stored_value)[0]), 7);
        EXPECT_TRUE(first->values_of(vppparam::stored_value).empty());
        EXPECT_EQ(second->values_of(vppparam::share_threads)[0], pool);

        // Sharing another pool pushes the interface's wrapper to every algorithm
        // held; an id the factory could not build is skipped.
        EXPECT_EQ(kind_of(vpp.SetParam(6, 1, &x)), 65u);
        ns_util::rvcCThreadMgrWrapper other;
        ASSERT_EQ(vpp.Control(vppcontrol::share_threads, &other, nullptr), 0);
        for (probe* p : {first, second}) {
            ASSERT_EQ(p->values_of(vppparam::share_threads).size(), 2u);
            EXPECT_EQ(p->values_of(vppparam::share_threads)[1], pool);
        }

        // Init drops every algorithm; the next one also gets the error helper.
        sink events;
        rvcVppInitParam init;
        init.callback = &events;
        ASSERT_EQ(vpp.Init(&init, nullptr), 0);
        EXPECT_EQ(probe::alive, 0);
        ASSERT_EQ(vpp.SetParam(30, 1, &x), 0);
        probe* third = log.last();
        ASSERT_NE(third, nullptr);
        EXPECT_EQ(third->values_of(vppparam::err_help).size(), 1u);
        EXPECT_NE(third->values_of(vppparam::err_help)[0], nullptr);
        // The stored value survives Init and Uninit.
        ASSERT_EQ(third->values_of(vppparam::stored_value).size(), 1u);
        ASSERT_EQ(vpp.Uninit(), 0);
        EXPECT_EQ(probe::alive, 0);
        ASSERT_EQ(vpp.SetParam(31, 1, &x), 0);
        probe* fourth = log.last();
        ASSERT_EQ(fourth->values_of(vppparam::stored_value).size(), 1u);
        EXPECT_EQ(*static_cast<int32_t*>(fourth->values_of(vppparam::stored_value)[0]), 7);
        // After Uninit there is no error helper until the next Init.
        EXPECT_TRUE(fourth->values_of(vppparam::err_help).empty());

        // A stored 0 means none: later algorithms get no 0x70003.
        int32_t zero = 0;
        ASSERT_EQ(vpp.Control(vppcontrol::store_value, &zero, nullptr), 0);
        ASSERT_EQ(vpp.SetParam(32, 1, &x), 0);
        EXPECT_TRUE(log.last()->values_of(vppparam::stored_value).empty());
    }
    EXPECT_EQ(probe::alive, 0);
}

// The packed forms split the word into the algorithm (bits 0-23) and an
// unsigned parameter or sub-operation byte (bits 24-31); the three-argument
// forms key the algorithm by the whole word.
TEST(VppInterface, PackedFormsSplitTheWordAndThreeArgumentFormsDoNot) {
    probe_log log;
    rvcCVppWrapperImpl vpp(probe_factory);
    int32_t value = 0, a = 0, b = 0;
    ASSERT_EQ(vpp.SetParam(0x0200001A, &value), 0);
    probe* p = log.last();
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(vpp.SetParam(26, 2, &value), 0);
    ASSERT_EQ(vpp.GetParam(0x0300001A, &value), 0);
    ASSERT_EQ(vpp.GetParam(26, 4, &value), 0);
    ASSERT_EQ(vpp.Control(0x0E00001A, &a, &b), 0);
    ASSERT_EQ(vpp.Control(static_cast<int32_t>(0xFF00001Au), &a, nullptr), 0);
    EXPECT_EQ(built.size(), 1u) << "every call reached algorithm 26";
    const std::vector<probe::set_call> sets(p->sets.end() - 2, p->sets.end());
    EXPECT_EQ(sets[0].param, 2);
    EXPECT_EQ(sets[1].param, 2);
    EXPECT_EQ(sets[0].value, &value);
    ASSERT_EQ(p->gets.size(), 2u);
    EXPECT_EQ(p->gets[0].param, 3);
    EXPECT_EQ(p->gets[1].param, 4);
    ASSERT_EQ(p->controls.size(), 2u);
    EXPECT_EQ(p->controls[0].op, 14);
    EXPECT_EQ(p->controls[0].a, &a);
    EXPECT_EQ(p->controls[0].b, &b);
    EXPECT_EQ(p->controls[1].op, 255);
    // The three-argument forms do not mask: 0x0200001A is another key, which
    // the factory is asked for as it stands.
    EXPECT_EQ(kind_of(vpp.SetParam(0x0200001A, 2, &value)), 65u);
    EXPECT_EQ(kind_of(vpp.GetParam(0x0200001A, 2, &value)), 65u);
    EXPECT_EQ(asked.back(), 0x0200001A);
    EXPECT_EQ(std::count(asked.begin(), asked.end(), 0x0200001A), 1);
}

// Process masks the id, hands the algorithm copies of the descriptors and
// replaces the output's extension by its 16-byte crop rectangle; the input's
// extension passes unchanged.
TEST(VppInterface, ProcessHandsCopiesWithTheOutputCropAsExtension) {
    probe_log log;
    rvcCVppWrapperImpl vpp(probe_factory);
    pictures pic;
    uint8_t in_ext[48] = {}, out_ext[48] = {};
    pic.in.ext = in_ext, pic.in.extSize = sizeof in_ext;
    pic.out.ext = out_ext, pic.out.extSize = sizeof out_ext;
    pic.out.cropX = 2, pic.out.cropY = 4, pic.out.cropWidth = 32, pic.out.cropHeight = 16;
    const rvcVppPicDesc in_before = pic.in, out_before = pic.out;
    ASSERT_EQ(vpp.Process(0x0100001A, &pic.in, &pic.out), 0);
    probe* p = log.last();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->id(), 26);
    EXPECT_EQ(p->seen_in.ext, in_ext);
    EXPECT_EQ(p->seen_in.extSize, 48);
    EXPECT_NE(p->seen_out.ext, out_ext);
    EXPECT_EQ(p->seen_out.extSize, 16);
    const int32_t rect[4] = {2, 4, 32, 16};
    EXPECT_TRUE(std::equal(std::begin(rect), std::end(rect), p->out_rect));
    EXPECT_EQ(p->seen_out.plane[0], pic.out.plane[0]);
    EXPECT_EQ(p->seen_out.cropWidth, 32);
    // The caller's descriptors are not written.
    for (const auto& [before, now] : {std::pair{&in_before, &pic.in}, std::pair{&out_before, &pic.out}}) {
        EXPECT_EQ(before->ext, now->ext);
        EXPECT_EQ(before->extSize, now->extSize);
        EXPECT_EQ(before->cropX, now->cropX);
        EXPECT_EQ(before->cropWidth, now->cropWidth);
        EXPECT_EQ(before->plane[0], now->plane[0]);
    }
}

// A wrapper that holds no implementation refuses every operation (kind -65)
// with a code of its own per operation.
TEST(VppInterface, WrapperWithoutImplementationRefusesEveryOperation) {
    rvcCVppWrapper empty(nullptr);
    pictures p;
    int32_t v = 0;
    rvcVppInitParam init;
    const rvcResult codes[] = {
        empty.Init(&init, nullptr), empty.Uninit(),           empty.Process(1, &p.in, &p.out), empty.SetParam(1, 0, &v),
        empty.SetParam(1, &v),      empty.GetParam(1, 0, &v), empty.GetParam(1, &v),           empty.Control(1, &v, &v),
    };
    for (const rvcResult r : codes) EXPECT_EQ(kind_of(r), 65u);
    for (size_t i = 0; i < std::size(codes); ++i)
        for (size_t j = i + 1; j < std::size(codes); ++j) EXPECT_NE(codes[i], codes[j]) << i << " " << j;
}
