// The media-AI sub-host classes against the fake module: creation once per
// Reset, each class's creation row, the blocks handed to the module (packed
// independently with Python's struct), and the answers that fail.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>

#include "codec/util/picture_desc.h"
#include "orrery/orrery/source/elements/lum_process_avatar.h"
#include "orrery/orrery/source/elements/lum_process_bgr.h"
#include "orrery/orrery/source/elements/lum_process_detectors.h"
#include "orrery/orrery/source/elements/lum_process_filter.h"
#include "orrery/orrery/source/elements/lum_process_ndi.h"
#include "tests/orrery/elements/lum/lum_test_support.h"

namespace {

using namespace Orrery;
using namespace lum_test;

// Image block: reserved, kind, planes, strides, width, height, pair,
// sample rate, channels, samples, format, time stamp, scale.
const char* const kImageBlock = "<8xi4xQQQ8xiii4xiiii8xiiiiqi28x";
// One entry of the module's input list, 24 bytes: a kind, the address of the data and its size in
// bytes.
const char* const kInputItem = "<i4xQi4x";

// Packs the 144-byte block expected for a picture. The pair value is written twice and the three
// audio fields stay zero; the audio test packs its block directly.
Bytes ImageBlock(int kind, const void* p0, const void* p1, const void* p2, int s0, int s1, int s2, int w, int h,
                 int format, int pair = 0, long long stamp = 0, int scale = 0) {
    return Pack(kImageBlock, {kind, Address(p0), Address(p1), Address(p2), s0, s1, s2, w, h, pair, pair, 0, 0, 0,
                              format, stamp, scale});
}

using LumSubHosts = LumRuntime;

// One sub-host class with what its creation must send. An empty resource means that no resource
// parameter is expected, and a rotation id of 0 means that the class has no rotation parameter.
struct Row {
    const char* name;
    std::function<std::unique_ptr<CLumProcess>()> make;
    uint32_t kind;
    Bytes config;  // empty: null
    Bytes resource;
    uint32_t rotation;
};

// The factories for the background and Tessel rows store their data before any processor exists,
// so the test also shows that stored data is sent once the processor has been created.
TEST_F(LumSubHosts, EachClassCreatesItsProcessorAndSendsItsRotation) {
    const Bytes model{1, 2, 3, 4, 5};
    const std::vector<Row> rows = {
        {"filter", [] { return std::make_unique<CLumProcess_Filter>(); }, 5, {}, {}, 0xB0001},
        {"background",
         [&] {
             // Mode 2 set here comes back as the second value of the creation block, {1, 2}. The
             // row without a resource expects {1, 0}.
             auto p = std::make_unique<CLumProcess_BGR>();
             EXPECT_TRUE(p->SetBackground(2, model.data(), static_cast<uint32_t>(model.size())));
             return p;
         },
         1, Pack("<ii", {1, 2}), model, 0x30002},
        {"background without resource", [] { return std::make_unique<CLumProcess_BGR>(); }, 1, Pack("<ii", {1, 0}),
         {}, 0x30002},
        {"avatar", [] { return std::make_unique<CLumProcess_ThreeDAvatar>(); }, 7, {}, {}, 0xD0001},
        {"tessel",
         [&] {
             auto p = std::make_unique<CLumProcess_TesselDetector>();
             EXPECT_TRUE(p->SetModelData(model.data(), static_cast<uint32_t>(model.size())));
             return p;
         },
         8, {}, model, 0},
        {"face detection", [] { return std::make_unique<CLumProcess_FD>(); }, 2, {}, {}, 0x40001},
        {"gesture", [] { return std::make_unique<CLumProcess_GestureRecognition>(); }, 9, {}, {}, 0xF0001},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Cleared for each row, so the call counts below belong to one class only.
        Fake().Clear();
        std::unique_ptr<CLumProcess> process = row.make();
        ASSERT_TRUE(process->EnsureProcessor());
        // The second call must find the processor already made; exactly one CreateProcessor call
        // is expected after both.
        ASSERT_TRUE(process->EnsureProcessor()) << "kept";
        const auto creates = Fake().Calls("CreateProcessor");
        ASSERT_EQ(creates.size(), 1u);
        EXPECT_EQ(creates[0].id, row.kind);
        const auto inits = Fake().Calls("Init");
        ASSERT_EQ(inits.size(), 1u);
        // A class without a creation block passes a null pointer to Init.
        EXPECT_EQ(inits[0].null_data, row.config.empty());
        EXPECT_EQ(inits[0].bytes, row.config);
        const auto sets = Fake().Calls("SetParam");
        if (row.resource.empty()) {
            EXPECT_TRUE(sets.empty());
        } else {
            ASSERT_EQ(sets.size(), 1u);
            // The background and Tessel classes send their resource through the same parameter id.
            EXPECT_EQ(sets[0].id, 0x10008u);
            EXPECT_EQ(sets[0].bytes, row.resource);
        }
        // Drops the creation calls, so the SetParam calls read below are the rotations alone.
        Fake().Clear();
        const int32_t degrees[] = {0, 90, 180, 270, 45};
        // 45 is no quarter turn but is still accepted and sent as code 1, the same as 0 degrees. A
        // class without a rotation parameter answers false for every angle.
        for (int32_t d : degrees) EXPECT_EQ(process->SetRotation(d), row.rotation != 0);
        const auto rotations = Fake().Calls("SetParam");
        if (row.rotation == 0) {
            EXPECT_TRUE(rotations.empty()) << "no rotation parameter";
            continue;
        }
        ASSERT_EQ(rotations.size(), 5u);
        const int32_t codes[] = {1, 2, 3, 4, 1};
        for (int i = 0; i < 5; ++i) {
            EXPECT_EQ(rotations[i].id, row.rotation);
            EXPECT_EQ(rotations[i].bytes, Pack("<i", {codes[i]}));
        }
    }
}

TEST_F(LumSubHosts, FailedCreationIsNotRetriedUntilReset) {
    // Init fails after the processor has been made, so the class has something to give back before
    // it reports the failure.
    Fake().Answer("Init", {9});
    CLumProcess_Filter filter;
    EXPECT_FALSE(filter.EnsureProcessor());
    EXPECT_EQ(Fake().Names(), (std::vector<std::string>{"CreateSubHost", "SubHost.SetUp", "CreateProcessor", "Init",
                                                        "Uninit", "DestroyProcessor"}))
        << "the half-made processor is given back";
    Fake().Clear();
    // False comes from the remembered attempt, not from the module: the record stays empty, even
    // for RemoveFilter, which needs a processor too.
    EXPECT_FALSE(filter.EnsureProcessor());
    EXPECT_FALSE(filter.RemoveFilter(0, 1));
    EXPECT_TRUE(Fake().Calls().empty()) << "no second attempt";
    filter.Reset();
    EXPECT_TRUE(filter.EnsureProcessor()) << "a fresh attempt after Reset";
    EXPECT_EQ(Fake().Calls("CreateProcessor").size(), 1u);
    // Releasing gives the processor back but keeps the note that creation was tried, so
    // EnsureProcessor does not make a new one. Reset, used above, is what clears that note.
    filter.ReleaseProcessor();
    EXPECT_FALSE(filter.EnsureProcessor()) << "released, but still tried";
}

TEST_F(LumSubHosts, OnlyTheLowSixteenBitsOfAnAnswerCount) {
    CLumProcess_BGR bgr;
    // 0x10000 has zero in its low sixteen bits and so counts as success, while 0x10001 below
    // leaves 1 and counts as a failure.
    Fake().Answer("SetParam:0x30006", {0x10000});
    EXPECT_TRUE(bgr.Enable()) << "high bits alone are success";
    Fake().Answer("SetParam:0x30002", {0x10001});
    uint8_t y[64] = {}, u[16] = {}, v[16] = {};
    Fake().Clear();
    Fake().Answer("SetParam:0x30002", {0x10001});
    // The rotation is sent first, so its failure ends the call before the inputs are set and
    // before Process runs.
    EXPECT_FALSE(bgr.Replace(0, LumPicture_I420(y, u, v, 8, 4, 8, 8), {y, u, v, 8, 4, 8, 8}));
    EXPECT_EQ(Fake().Names(), (std::vector<std::string>{"SetParam:0x30002"})) << "the sequence stops there";
}

TEST_F(LumSubHosts, SourcePicturesAreDescribedPerFormat) {
    alignas(16) uint8_t a[4096] = {}, b[1024] = {}, c[1024] = {};
    uint8_t* bottom = a + 30 * 9;  // the last row of a bottom-up picture, stride -30
    struct Case {
        const char* name;
        LumImageBlock block;
        Bytes expected;
    };
    // Formats with fewer than three planes repeat the last plane and its stride in the unused
    // slots: NV12 gives a, b, b, and the packed formats give a three times. The bottom-up case
    // keeps its negative stride of -30, which is 10 pixels of 3 bytes.
    const std::vector<Case> cases = {
        {"I420", LumPicture_I420(a, b, c, 32, 16, 30, 10), ImageBlock(1, a, b, c, 32, 16, 16, 30, 10, 1)},
        {"NV12", LumPicture_NV12(a, b, 32, 30, 10), ImageBlock(1, a, b, b, 32, 32, 32, 30, 10, 2)},
        {"NV21", LumPicture_NV21(a, b, 32, 30, 10), ImageBlock(1, a, b, b, 32, 32, 32, 30, 10, 3)},
        {"UYVY", LumPicture_UYVY(a, 64, 30, 10), ImageBlock(1, a, a, a, 64, 64, 64, 30, 10, 4)},
        {"YUY2", LumPicture_YUY2(a, 64, 30, 10), ImageBlock(1, a, a, a, 64, 64, 64, 30, 10, 5)},
        {"RGB24", LumPicture_RGB24(a, 96, 30, 10), ImageBlock(1, a, a, a, 96, 96, 96, 30, 10, 6)},
        {"BGR24 bottom-up", LumPicture_BGR24(bottom, -30, 10, 10),
         ImageBlock(1, bottom, bottom, bottom, -30, -30, -30, 10, 10, 7)},
        {"BGRA", LumPicture_BGRA(a, 128, 30, 10), ImageBlock(1, a, a, a, 128, 128, 128, 30, 10, 9)},
    };
    // One object serves all the cases, so only the first pass creates a processor.
    CLumProcess_BGR bgr;
    uint8_t oy[64], ou[16], ov[16];
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        Fake().Clear();
        // The output is 8 by 8 whatever the source size, so the source's 30 by 10 must not show up
        // in the output block.
        ASSERT_TRUE(bgr.Replace(90, item.block, {oy, ou, ov, 8, 4, 8, 8}));
        const auto inputs = Fake().Calls("SetInputs");
        ASSERT_EQ(inputs.size(), 1u);
        ASSERT_EQ(inputs[0].id, 1u);
        // The record holds two elements for one input: the list entry itself, then a copy of the
        // data it points to.
        ASSERT_EQ(inputs[0].items.size(), 2u);
        EXPECT_EQ(inputs[0].items[1], item.expected);
        // The entry holds the address of the caller's own block, so the block must stay alive for
        // the whole call.
        EXPECT_EQ(inputs[0].items[0], Pack(kInputItem, {2, Address(&item.block), 144}));
        const auto reads = Fake().Calls("GetParam");
        ASSERT_EQ(reads.size(), 1u);
        EXPECT_EQ(reads[0].id, 0x10002u);
        EXPECT_EQ(reads[0].bytes, ImageBlock(1, oy, ou, ov, 8, 4, 4, 8, 8, 1)) << "the caller's output planes";
    }
    // Clear runs in each pass, so this is the last case alone. Its processor existed already,
    // which leaves the four calls of a plain replace.
    EXPECT_EQ(Fake().Names(), (std::vector<std::string>{"SetParam:0x30002", "SetInputs", "Process",
                                                        "GetParam:0x10002"}));
}

TEST_F(LumSubHosts, SegmentationFillsTheRecordFromTheModulesMask) {
    // Four rows of 8 mask bytes with a stride of 12. The values i * 5 reach 235 at most, so no two
    // bytes are equal and a row copied from the wrong place shows.
    uint8_t mask[4 * 12];
    for (int i = 0; i < 48; ++i) mask[i] = static_cast<uint8_t>(i * 5);
    const LumImageBlock mask_block = LumPicture_Mask(mask, 12, 8, 4);
    uint8_t y[32] = {}, u[8] = {}, v[8] = {}, oy[32], ou[8], ov[8];
    const int32_t size[2] = {8, 4}, region[4] = {1, 2, 3, 4}, pair[2] = {-5, 6};
    // 80 bytes of header and 8 * 4 = 32 bytes of mask, filled with 0xEE so that any write can be
    // seen.
    std::vector<uint8_t> record(80 + 32, 0xEE);
    CLumProcess_BGR bgr;

    // The first value is 2 here and 3 in the second half. They differ in the lowest bit, which
    // says whether a mask is present.
    Fake().Read(0x30003, Pack("<i4xQi4x", {2, Address(&mask_block), 41}));
    EXPECT_FALSE(bgr.Segment(0, LumPicture_I420(y, u, v, 8, 4, 8, 4), size, region, 9, pair,
                             {oy, ou, ov, 8, 4, 99, 99}, record.data()));
    EXPECT_EQ(record, std::vector<uint8_t>(112, 0xEE)) << "no mask flag: nothing written";
    const auto reads = Fake().Calls("GetParam");
    // The output picture is read first and the mask answer second, so the first read describes the
    // output. Its block has 8 by 4, and the 99 by 99 given with the output planes is not used.
    ASSERT_EQ(reads.size(), 2u);
    EXPECT_EQ(reads[0].bytes, ImageBlock(1, oy, ou, ov, 8, 4, 4, 8, 4, 1)) << "output of the source's size";
    const auto inputs = Fake().Calls("SetInputs");
    ASSERT_EQ(inputs.size(), 1u);
    ASSERT_EQ(inputs[0].items.size(), 4u);
    // The region is a second input of its own: kind 4, with 16 bytes for its four integers.
    EXPECT_EQ(inputs[0].items[2], Pack(kInputItem, {4, Address(region), 16}));
    EXPECT_EQ(inputs[0].items[3], Pack("<iiii", {1, 2, 3, 4}));

    Fake().Clear();
    Fake().Read(0x30003, Pack("<i4xQi4x", {3, Address(&mask_block), 41}));
    ASSERT_TRUE(bgr.Segment(0, LumPicture_I420(y, u, v, 8, 4, 8, 4), size, region, 9, pair,
                            {oy, ou, ov, 8, 4, 99, 99}, record.data()));
    // The 80-byte header begins with the region and the size. It also holds the value 41 from the
    // module's answer, the address of the record itself, and the caller's 9, -5 and 6.
    const Bytes header = Pack("<iiiiiiiiQ8x4xiii16x", {1, 2, 3, 4, 8, 4, 8, 41, Address(record.data()), 9, -5, 6});
    EXPECT_EQ(Bytes(record.begin(), record.begin() + 80), header);
    for (int r = 0; r < 4; ++r) {
        // The rows are packed on the way in: row 1 goes from mask byte 12 to record byte 88, and
        // the four padding bytes of each source row are left out.
        EXPECT_EQ(0, std::memcmp(record.data() + 80 + r * 8, mask + r * 12, 8)) << "row " << r;
    }
}

TEST_F(LumSubHosts, BackgroundSettings) {
    CLumProcess_BGR bgr;
    const uint8_t data[3] = {7, 8, 9};
    // Modes 3 and -1 are refused before anything is stored, so neither the mode nor the data
    // changes.
    EXPECT_FALSE(bgr.SetBackground(3, data, 3));
    EXPECT_FALSE(bgr.SetBackground(-1, data, 3));
    EXPECT_EQ(bgr.Mode(), 0) << "unchanged";
    // Creating the processor would send a stored resource, so the absence of a SetParam call shows
    // that the refused data was dropped.
    ASSERT_TRUE(bgr.EnsureProcessor());
    EXPECT_TRUE(Fake().Calls("SetParam").empty()) << "no resource was kept";

    uint8_t px[16] = {};
    Fake().Clear();
    // The processor exists by now, so each picture goes to the module at once, as one SetParam
    // call.
    EXPECT_TRUE(bgr.SetBackgroundPicture_RGBA(px, 8, 2, 2));
    EXPECT_TRUE(bgr.SetBackgroundPicture_BGRA(px, 8, 2, 2));
    EXPECT_TRUE(bgr.SetBackgroundPicture_RGB24(px, 6, 2, 2));
    // For a 2 by 2 picture the luma takes 4 bytes and each chroma plane takes one, hence the
    // offsets 4 and 5.
    EXPECT_TRUE(bgr.SetBackgroundPicture_I420(px, px + 4, px + 5, 2, 1, 2, 2));
    const auto sets = Fake().Calls("SetParam");
    ASSERT_EQ(sets.size(), 4u);
    EXPECT_EQ(sets[0].bytes, ImageBlock(1, px, px, px, 8, 8, 8, 2, 2, 8));
    EXPECT_EQ(sets[1].bytes, ImageBlock(1, px, px, px, 8, 8, 8, 2, 2, 9));
    EXPECT_EQ(sets[2].bytes, ImageBlock(1, px, px, px, 6, 6, 6, 2, 2, 6));
    EXPECT_EQ(sets[3].bytes, ImageBlock(1, px, px + 4, px + 5, 2, 1, 1, 2, 2, 1));
    for (const auto& set : sets) EXPECT_EQ(set.id, 0x30001u);

    uint8_t faces[1004], out[1004];
    std::memset(faces, 3, sizeof(faces));
    std::memset(out, 0, sizeof(out));
    Fake().Clear();
    Fake().Read(0x30007, Bytes(1004, 0x42));
    // The face list is copied to the output buffer first, and the module then updates that buffer
    // in place. The call therefore records the 3s from the input, although the buffer was zeroed,
    // and the buffer ends up holding the answer, 0x42.
    ASSERT_TRUE(bgr.UpdateFaceList(faces, out));
    EXPECT_EQ(Fake().Calls("GetParam")[0].bytes, Bytes(1004, 3)) << "the module reads the caller's copy";
    EXPECT_EQ(Bytes(out, out + 1004), Bytes(1004, 0x42));
}

TEST_F(LumSubHosts, ReplaceWithMaskSendsTheMaskBlock) {
    CLumProcess_BGR bgr;
    uint8_t y[64] = {}, u[16] = {}, v[16] = {}, mask[64] = {}, oy[64], ou[16], ov[16];
    const int32_t size[2] = {6, 4};
    // The source block says 99 by 99, but the size argument of 6 by 4 replaces it in the source,
    // mask and output blocks alike.
    ASSERT_TRUE(bgr.ReplaceWithMask(180, LumPicture_I420(y, u, v, 8, 4, 99, 99), oy, ou, ov, mask, 8, 4, size));
    // The mask goes out after the inputs and before Process. The rotation is the first SetParam
    // call, so the mask is the second.
    EXPECT_EQ(Fake().Names(), (std::vector<std::string>{"CreateSubHost", "SubHost.SetUp", "CreateProcessor", "Init",
                                                        "SetParam:0x30002", "SetInputs", "SetParam:0x30004",
                                                        "Process", "GetParam:0x10002"}));
    EXPECT_EQ(Fake().Calls("SetInputs")[0].items[1], ImageBlock(1, y, u, v, 8, 4, 4, 6, 4, 1));
    // The mask has a single plane, so its address and its stride of 8 fill all three slots.
    EXPECT_EQ(Fake().Calls("SetParam")[1].bytes, ImageBlock(1, mask, mask, mask, 8, 8, 8, 6, 4, 15));
    EXPECT_EQ(Fake().Calls("GetParam")[0].bytes, ImageBlock(1, oy, ou, ov, 8, 4, 4, 6, 4, 1));
}

TEST_F(LumSubHosts, FaceDetectionStatus) {
    uint8_t px[64] = {};
    struct Case {
        const char* name;
        bool uyvy;
        const char* failing;  // the call that answers `code`, or null
        int32_t code;
        bool ok;
        int32_t status;  // 99: untouched
        int32_t detail;  // 99: untouched
    };
    // Code 8 gives status 1 and other failures give 2. The detail is read only for code 13, which
    // is compared as a whole: 0x1000D has 13 in its low sixteen bits and so fails, but its detail
    // stays untouched. A UYVY success does not write the status, whereas an I420 success writes 0.
    const Case cases[] = {
        {"I420 success", false, nullptr, 0, true, 0, 99},
        {"UYVY success leaves the status", true, nullptr, 0, true, 99, 99},
        {"module code 8", false, "Process", 8, false, 1, 99},
        {"UYVY failure", true, "Process", 8, false, 1, 99},
        {"other code", false, "SetInputs", 5, false, 2, 99},
        {"code 13 reads its detail", false, "GetParam:0x40002", 13, false, 2, 1234},
        {"high bits of 13 are not 13", false, "Process", 0x1000D, false, 2, 99},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        // A new object for each case, so a failure in one case is not remembered in the next.
        CLumProcess_FD fd;
        Fake().Clear();
        if (item.failing != nullptr) Fake().Answer(item.failing, {item.code});
        // Both answers are ready in every case, so a detail that stays at 99 shows that the class
        // chose not to fetch it.
        Fake().Read(0x10004, Pack("<i", {1234}));
        Fake().Read(0x40002, Pack("<i", {6}));
        int32_t result = 0, status = 99, detail = 99;
        const LumImageBlock source = item.uyvy ? LumPicture_UYVY(px, 16, 8, 4) : LumPicture_I420(px, px, px, 8, 4, 8, 4);
        EXPECT_EQ(fd.Detect(0, source, &result, &status, &detail), item.ok);
        EXPECT_EQ(status, item.status);
        EXPECT_EQ(detail, item.detail);
        if (item.ok) {
            EXPECT_EQ(result, 6);
        }
    }
    int32_t value = 0;
    Fake().Clear();
    Fake().Read(0x40003, Pack("<i", {77}));
    Fake().Answer("LUMGetParam", {5});
    // This is a static call that needs no processor: the record shows the one module call and no
    // creation.
    EXPECT_TRUE(CLumProcess_FD::QueryModuleValue(&value)) << "the module's answer is not examined";
    EXPECT_EQ(value, 77);
    EXPECT_EQ(Fake().Names(), (std::vector<std::string>{"LUMGetParam:0x40003"}));
}

TEST_F(LumSubHosts, GestureAnswers) {
    uint8_t px[64] = {}, faces[1004] = {};
    const int32_t region[2] = {8, 4};
    CLumProcess_GestureRecognition gesture;
    int32_t value = -1;
    // The earlier tests use gestures 1 and 2; an answer of 3 makes the call fail, and the caller's
    // value stays at -1.
    Fake().Read(0xF0003, {3});
    EXPECT_FALSE(gesture.Recognize(nullptr, 0, LumPicture_BGRA(px, 32, 8, 2), region, &value));
    EXPECT_EQ(value, -1) << "an answer of 3 is a failure and changes nothing";
    const auto faces_param = Fake().Calls("SetParam");
    // The face list parameter is sent even when there is no list, with null data, after the
    // rotation.
    ASSERT_EQ(faces_param.size(), 2u);
    EXPECT_EQ(faces_param[1].id, 0xF0002u);
    EXPECT_TRUE(faces_param[1].null_data);

    Fake().Clear();
    Fake().Read(0xF0003, {2});
    EXPECT_TRUE(gesture.Recognize(faces, 270, LumPicture_BGRA(px, 32, 8, 2), region, &value));
    EXPECT_EQ(value, 2);
    const auto sets = Fake().Calls("SetParam");
    ASSERT_EQ(sets.size(), 2u);
    // 270 degrees is sent as code 4.
    EXPECT_EQ(sets[0].bytes, Pack("<i", {4}));
    EXPECT_EQ(sets[1].bytes.size(), 1004u);
}

TEST_F(LumSubHosts, FilterRecords) {
    CLumProcess_Filter filter;
    const uint8_t data[5] = {1, 2, 3, 4, 5};
    ASSERT_TRUE(filter.SetFilter(1, 7, data, 5));
    ASSERT_TRUE(filter.RemoveFilter(2, 7));
    ASSERT_TRUE(filter.SetEffectData(0, 3, nullptr, 0));
    ASSERT_TRUE(filter.SetCustomizedFlag(11, 1));
    EXPECT_FALSE(filter.SetFilter(3, 7, data, 5)) << "not a filter type";
    EXPECT_FALSE(filter.SetEffectData(3, 7, data, 5));
    const auto sets = Fake().Calls("SetParam");
    // SetFilter makes two calls, one with the data and one that switches the filter on; the other
    // three successful calls make one each. The refused types 3 add nothing, so the total is five.
    ASSERT_EQ(sets.size(), 5u);
    EXPECT_EQ(sets[0].id, 0xB0003u);
    // Each setting has its own record number: filter type 1 is sent as 2 and type 2 as 4, effect
    // type 0 as 6 and type 2 as 8, and the customized flag as 3.
    EXPECT_EQ(sets[0].bytes, Pack("<iiQi4x", {2, 7, Address(data), 5}));
    EXPECT_EQ(sets[1].id, 0xB0004u);
    // The last value is the switch: 1 here turns the filter on, while the removal below sends 0.
    EXPECT_EQ(sets[1].bytes, Pack("<iiii12x", {2, 7, 0, 1}));
    EXPECT_EQ(sets[2].bytes, Pack("<iiii12x", {4, 7, 0, 0}));
    EXPECT_EQ(sets[3].bytes, Pack("<iiii12x", {6, 3, 0, 0})) << "no data: switched off";
    EXPECT_EQ(sets[4].bytes, Pack("<iiii12x", {3, 11, 0, 1}));

    const uint8_t colour[3] = {0x12, 0x34, 0x56};
    // The level is scaled from 0-255 to 0-100 as a whole number: 128 * 100 / 255 is 50.2 and is
    // sent as 50, and 1 gives 0.4 and is sent as 0.
    const int32_t levels[][2] = {{255, 100}, {128, 50}, {1, 0}};
    for (const auto& level : levels) {
        Fake().Clear();
        ASSERT_TRUE(filter.SetEffectLevelColor(2, 5, level[0], colour));
        const auto switches = Fake().Calls("SetParam");
        ASSERT_EQ(switches.size(), 2u);
        // The third value tells the two calls apart: 2 carries the level and 1 carries the colour.
        // The three colour bytes are joined with the first one highest, giving 0x123456.
        EXPECT_EQ(switches[0].bytes, Pack("<iiii12x", {8, 5, 2, level[1]}));
        EXPECT_EQ(switches[1].bytes, Pack("<iiii12x", {8, 5, 1, 0x123456}));
    }

    Fake().Clear();
    uint8_t picture[64] = {};
    ASSERT_TRUE(filter.SetCustomizedPicture_RGBA(9, picture, -16, 4, 4));
    const auto custom = Fake().Calls("SetParam");
    ASSERT_EQ(custom.size(), 1u);
    EXPECT_EQ(custom[0].id, 0xB0005u);
    ns_util::rvcVppPicDesc desc;
    // The size is checked before the copy, so a record of another length stops the test and is not
    // read as a descriptor.
    ASSERT_EQ(custom[0].bytes.size(), sizeof(desc));
    std::memcpy(&desc, custom[0].bytes.data(), sizeof(desc));
    EXPECT_EQ(desc.format, ns_util::VIDEOFMT_RGBA);
    EXPECT_EQ(desc.plane[2], picture);
    // The plane size is positive although the stride is negative: 16 bytes times 4 rows is 64.
    EXPECT_EQ(desc.planeSize[1], 64);
    EXPECT_EQ(desc.stride[0], -16);
    EXPECT_EQ(desc.cropWidth, 4);
    EXPECT_EQ(desc.extSize, 8);
}

TEST_F(LumSubHosts, FilterAlphaRowsAreCopiedAtTheirStrides) {
    CLumProcess_Filter filter;
    // Input and output strides differ, and both are wider than the 6 visible bytes, so a copy that
    // uses the wrong stride or copies whole rows is noticed.
    constexpr int w = 6, h = 4, in_stride = 8, out_stride = 10;
    uint8_t y[in_stride * h], u[16], v[16], faces[1004] = {};
    uint8_t alpha_in[in_stride * h], alpha_out[out_stride * h];
    for (int i = 0; i < in_stride * h; ++i) alpha_in[i] = static_cast<uint8_t>(i * 7 + 1);
    std::memset(alpha_out, 0xEE, sizeof(alpha_out));
    uint8_t oy[out_stride * h], ou[20], ov[20];
    // Makes the fake write 0x33 into the output luma, so the loop can check the picture and the
    // alpha at the caller's output stride.
    Fake().fill_output = true;
    Fake().output_y = 0x33;
    ASSERT_TRUE(filter.Apply_I420Alpha(faces, 90, LumPicture_I420(y, u, v, in_stride, 4, w, h),
                                       {oy, ou, ov, out_stride, 5, w, h}, alpha_in, alpha_out));
    for (int r = 0; r < h; ++r) {
        EXPECT_EQ(0, std::memcmp(alpha_out + r * out_stride, alpha_in + r * in_stride, w)) << r;
        EXPECT_EQ(alpha_out[r * out_stride + w], 0xEE) << "nothing past the width";
        EXPECT_EQ(oy[r * out_stride], 0x33);
    }
    // The alpha plane appears in none of these calls: the class copies it itself. Here the face
    // list is sent before the rotation, the other way round from the avatar and gesture classes.
    EXPECT_EQ(Fake().Names(), (std::vector<std::string>{"CreateSubHost", "SubHost.SetUp", "CreateProcessor", "Init",
                                                        "SetParam:0xB0002", "SetParam:0xB0001", "SetInputs",
                                                        "Process", "GetParam:0x10002"}));
}

TEST_F(LumSubHosts, AvatarModelAndRender) {
    CLumProcess_ThreeDAvatar avatar;
    ASSERT_TRUE(avatar.SetModel("cat", 5));
    const auto sets = Fake().Calls("SetParam");
    ASSERT_EQ(sets.size(), 2u);
    // The model name is sent with its closing zero, so "cat" takes four bytes. The number follows
    // in a second call.
    EXPECT_EQ(sets[0].bytes, (Bytes{'c', 'a', 't', 0}));
    EXPECT_EQ(sets[1].bytes, Pack("<i", {5}));
    uint8_t y[64] = {}, oy[64], ou[16], ov[16], mask[64], faces[1004] = {};
    const int32_t size[2] = {8, 8};
    // A render without a face list fails. The record is cleared afterwards, so the list below
    // covers only the render that succeeds.
    EXPECT_FALSE(avatar.Render(nullptr, 0, y, y, y, 8, 4, size, {oy, ou, ov, 8, 4, 8, 8}, mask));
    Fake().Clear();
    ASSERT_TRUE(avatar.Render(faces, 0, y, y, y, 8, 4, size, {oy, ou, ov, 8, 4, 8, 8}, mask));
    EXPECT_EQ(Fake().Names(), (std::vector<std::string>{"SetParam:0xD0001", "SetParam:0xD0002", "SetInputs",
                                                        "Process", "GetParam:0x10002", "GetParam:0xD0005"}));
    // The mask is fetched after the output picture, in a call of its own, with the picture's size
    // of 8 by 8.
    EXPECT_EQ(Fake().Calls("GetParam")[1].bytes, ImageBlock(1, mask, mask, mask, 8, 8, 8, 8, 8, 15));
}

TEST_F(LumSubHosts, TesselResultIsCopiedWhole) {
    CLumProcess_TesselDetector tessel;
    EXPECT_EQ(CLumProcess_TesselDetector::ResultSize(), 4804u);
    Bytes answer(4804);
    // The values run from 0 to 255 and start over, so a shifted or shortened copy would not match.
    for (size_t i = 0; i < answer.size(); ++i) answer[i] = static_cast<uint8_t>(i);
    Fake().Read(0xE0002, answer);
    Fake().Read(0xE0003, Pack("<i", {15}));
    uint8_t px[64] = {};
    const int32_t region[2] = {8, 2};
    Bytes out(4804);
    ASSERT_TRUE(tessel.Detect(LumPicture_BGRA(px, 32, 8, 2), region, out.data()));
    EXPECT_EQ(out, answer);
    int32_t rate = 0;
    ASSERT_TRUE(tessel.GetDetectionRate(&rate));
    EXPECT_EQ(rate, 15);
    // This class has no rotation parameter and no model was set, so a detection sends no
    // parameters at all.
    EXPECT_TRUE(Fake().Calls("SetParam").empty()) << "no rotation, no model";
}

TEST_F(LumSubHosts, NdiSenderLifecycleAndBlocks) {
    {
        CLumProcess_NDI ndi;
        uint8_t y[64] = {}, u[16] = {}, v[16] = {};
        EXPECT_FALSE(ndi.SendVideo(y, u, v, 8, 4, 8, 8, 1)) << "not open";
        // Open creates the sub-host and the sender before opening it. The handle it receives, 7,
        // is the one that Send and Close must pass later.
        ASSERT_TRUE(ndi.Open(3, 4));
        EXPECT_EQ(Fake().Names(), (std::vector<std::string>{"CreateSubHost", "SubHost.SetUp", "CreateSender",
                                                            "Sender.Init", "Open"}));
        EXPECT_EQ(Fake().Calls("CreateSubHost")[0].id, 4u);
        EXPECT_EQ(Fake().Calls("Open")[0].bytes, Pack("<ii", {3, 4}));
        Fake().Clear();
        // The stamp has its top bit set. Widened as a signed number it would become -16; the block
        // must hold 0xFFFFFFF0.
        ASSERT_TRUE(ndi.SendVideo(y, u, v, 8, 4, 8, 8, 0xFFFFFFF0u));
        const auto sends = Fake().Calls("Send");
        ASSERT_EQ(sends.size(), 1u);
        EXPECT_EQ(sends[0].id, 7u) << "the handle Open gave";
        EXPECT_EQ(sends[0].bytes, ImageBlock(1, y, u, v, 8, 4, 4, 8, 8, 1, 1, 0xFFFFFFF0ll, 1000))
            << "time stamp zero-extended";
        uint8_t samples[4096] = {};
        ASSERT_TRUE(ndi.SendAudio(samples, 1024, 2, 48000, 16, true, 5));
        EXPECT_EQ(Fake().Calls("Send")[1].bytes,
                  Pack(kImageBlock, {2, Address(samples), 0, 0, 0, 0, 0, 0, 0, 0, 0, 48000, 2, 1024, 2, 5, 1000}));
        // 8 and 16 bits per sample are accepted and 32 is not. With the flag false, 16 bits is
        // refused as well.
        ASSERT_TRUE(ndi.SendAudio(samples, 1024, 2, 48000, 8, true, 5));
        EXPECT_FALSE(ndi.SendAudio(samples, 1024, 2, 48000, 32, true, 5));
        EXPECT_FALSE(ndi.SendAudio(samples, 1024, 2, 48000, 32, false, 5));
        EXPECT_FALSE(ndi.SendAudio(samples, 1024, 2, 48000, 16, false, 5));
        // One video and two audio blocks; the refused calls did not reach the module.
        EXPECT_EQ(Fake().Calls("Send").size(), 3u);
        // Cleared just before the scope ends, so what follows is the work of the destructor alone:
        // close the handle, then uninitialise the sender, then destroy it.
        Fake().Clear();
    }
    EXPECT_EQ(Fake().Names(), (std::vector<std::string>{"Close", "Sender.Uninit", "DestroySender"}));
    EXPECT_EQ(Fake().Calls("Close")[0].id, 7u);

    Fake().Clear();
    Fake().Answer("Open", {3});
    {
        CLumProcess_NDI ndi;
        EXPECT_FALSE(ndi.Open(0, 0));
        EXPECT_FALSE(ndi.IsOpen());
        // Open failed, so there is no handle to close. The explicit Close call and the destructor
        // must both leave the module's Close out and still give the sender back.
        ndi.Close();
    }
    const auto names = Fake().Names();
    // Guards the step back by two from the end. Only the last two names are compared, because the
    // creation calls come before them.
    ASSERT_GE(names.size(), 2u);
    EXPECT_EQ(std::vector<std::string>(names.end() - 2, names.end()),
              (std::vector<std::string>{"Sender.Uninit", "DestroySender"}))
        << "not open: no Close call";
}

}  // namespace
