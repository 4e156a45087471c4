// The slice data's own refusals, before a macroblock is read: a slice with no
// PPS bound, and a wavefront slice whose configured thread count cannot carry
// its jobs (the parse job and one reconstruction job under CABAC, two under
// CAVLC).
#include "tests/codec/decoder/mb_arrays_support.h"

#include "codec/avc/decoder/dec_slice_data.h"
#include "codec/avc/decoder/decoder_result.h"
#include "codec/util/thread_pool.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

using namespace ns_avc;

using Arrays = dec_test::TwoMbArrays;

TEST(DecSliceData, ASliceBeforeAnyPpsIsRefusedWithoutReadingABit) {
    for (const uint32_t mode : {0x00u, 0x01u, 0x20u, 0x21u}) {
        SCOPED_TRACE(testing::Message() << "mode 0x" << std::hex << mode);
        Arrays a;
        ns_util::rvcResult r = -1;
        std::unique_ptr<rvcCDecSliceData> s(rvcCDecSliceData::Create(3, mode, 0, nullptr, &r));
        ASSERT_NE(s, nullptr);
        ASSERT_EQ(s->SetPictureSize(&a.arrays, 2, 1), 0);
        s->SetRange(0, 2);
        rvcCSliceNalHeader header;
        header.slice_type = 7;
        const uint8_t data[4] = {0x88, 0x88, 0x88, 0x80};
        rvcCBsReader reader;
        reader.Attach(data, int32_t(sizeof data));
        EXPECT_EQ(rvcLowHalf(s->DecodeSlice(header, &reader)), slicekind_fail::no_pps);
        EXPECT_EQ(reader.Position(), 0);
        EXPECT_EQ(a.sliceIds[0], 0u);
        EXPECT_EQ(s->mbCount(), 0u);
    }
}

TEST(DecSliceData, WavefrontNeedsAConfiguredThreadForEachJob) {
    ns_util::rvcResult made = 0;
    ns_util::rvcCThreadMgr manager(4, &made);
    ASSERT_EQ(made, 0);
    struct Case {
        int32_t cabac;
        int32_t configured;
        bool refused;  // the limit kind; otherwise the slice goes on to its next check
    };
    const Case cases[] = {{0, 2, true}, {0, 3, false}, {0, 0, false}, {1, 1, true}, {1, 2, false}, {1, 0, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "cabac " << c.cabac << " configured " << c.configured);
        Arrays a;
        ns_util::rvcResult r = -1;
        std::unique_ptr<rvcCDecSliceData> s(rvcCDecSliceData::Create(3, 0, 0, nullptr, &r));
        ASSERT_NE(s, nullptr);
        ASSERT_EQ(s->SetPictureSize(&a.arrays, 2, 1), 0);
        rvcCPpsNal pps;
        pps.entropy_coding_mode_flag = c.cabac;
        const rvcCSpsNal sps;
        ASSERT_EQ(s->SetPps(pps, sps), 0);
        s->SetRange(0, 2);
        // No parsed-macroblock store: a slice past the limit check fails for
        // want of it, before any job is handed out.
        s->SetRowMode(true, &manager, c.configured);
        rvcCSliceNalHeader header;
        header.slice_type = 7;
        const uint8_t data[4] = {0x88, 0x88, 0x88, 0x80};
        rvcCBsReader reader;
        reader.Attach(data, int32_t(sizeof data));
        const uint32_t kind = rvcLowHalf(s->DecodeSlice(header, &reader));
        if (c.refused) {
            EXPECT_EQ(kind, deckind::limit_exceeded);
        } else {
            EXPECT_EQ(kind, deckind::missing_object);
        }
        EXPECT_EQ(s->jobCount(), 0);
        EXPECT_EQ(manager.StartedWorkers(), 0);
    }
}

// A reference (decoded, or inferred for a frame_num gap) must bring its
// samples, and under screen content its side record (the map of exact
// copies); a list entry in another state is taken as it is (a macroblock that
// uses it fails then).
TEST(DecSliceData, ReferencesWithoutTheirSamplesOrSideRecordAreRefused) {
    struct Case {
        const char* name;
        uint32_t mode;
        uint32_t state;
        bool planes, side;
        uint32_t kind;
    };
    const Case cases[] = {
        {"reference", 0x00, marking::reference, true, false, 0},
        {"reference without samples", 0x00, marking::reference, false, false, deckind::missing_object},
        {"gap frame without samples", 0x00, marking::gap_frame, false, false, deckind::missing_object},
        {"unused entry without samples", 0x00, marking::unused, false, false, 0},
        {"screen content with its side record", 0x01, marking::reference, true, true, 0},
        {"screen content without a side record", 0x01, marking::reference, true, false, deckind::missing_object},
        {"screen-content gap frame without one", 0x01, marking::gap_frame, true, false, deckind::missing_object},
        {"screen content, unused entry", 0x01, marking::unused, true, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Arrays a;
        ns_util::rvcResult r = -1;
        std::unique_ptr<rvcCDecSliceData> s(rvcCDecSliceData::Create(3, c.mode, 0, nullptr, &r));
        ASSERT_NE(s, nullptr);
        ASSERT_EQ(s->SetPictureSize(&a.arrays, 2, 1), 0);
        std::unique_ptr<rvcCYuvPicture> good(rvcCYuvPicture::Create(32, 16));
        std::unique_ptr<rvcCYuvPicture> tested(rvcCYuvPicture::Create(32, 16));
        ASSERT_TRUE(good && tested);
        std::vector<uint8_t> memory(2 * size_t(good->luma_area())), memory2(memory.size());
        uint32_t map[2] = {};
        rvcScPictureSide side;
        side.mbMap = map;
        good->PlaceMemory(memory.data(), 0);
        good->markingState = marking::reference;
        good->side = &side;
        if (c.planes) tested->PlaceMemory(memory2.data(), 0);
        tested->markingState = c.state;
        if (c.side) tested->side = &side;
        rvcCYuvPicture* list[2] = {good.get(), tested.get()};
        EXPECT_EQ(rvcLowHalf(s->SetReferences(list, 2)), c.kind);
        good->PlaceMemory(nullptr, 0);
        tested->PlaceMemory(nullptr, 0);
    }
}

}  // namespace
