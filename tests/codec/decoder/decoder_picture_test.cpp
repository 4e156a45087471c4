// Decoder pictures, the decoded picture buffer and the slice-header record
// copies.
#include "codec/avc/decoder/decoder_result.h"
#include "codec/avc/decoder/dpb_manager.h"
#include "codec/avc/decoder/slice_records.h"

#include <gtest/gtest.h>

#include <vector>

namespace ns_avc {
namespace {

using ns_util::rvcCAllocator;
using ns_util::rvcIBufferCallBack;
using ns_util::rvcResult;

// A provider that counts its calls and can mark buffers external.
class CountingProvider : public rvcIBufferCallBack {
public:
    // A refused call is counted but returns 0 with a null pointer, so the code under test has to
    // look at the pointer and not just at the result to notice missing memory.
    rvcResult Alloc(void** pointer, int32_t* external, int32_t size, int32_t) override {
        ++allocs;
        if (refuse) {
            *pointer = nullptr;
            return 0;
        }
        // Each buffer is a vector of its own. When the outer vector grows it moves the inner ones,
        // which keeps their heap storage, so pointers handed out earlier stay valid.
        blocks.emplace_back(static_cast<size_t>(size));
        *pointer = blocks.back().data();
        *external = externalFlag;
        lastSize = size;
        return 0;
    }
    rvcResult AddRef(void*) override {
        ++addRefs;
        return 0;
    }
    // Counts the call and frees nothing; the blocks live as long as the provider, and the tests
    // look just at how many calls arrive.
    rvcResult Release(void*) override {
        ++releases;
        return 0;
    }
    std::vector<std::vector<uint8_t>> blocks;
    int32_t allocs = 0, addRefs = 0, releases = 0, lastSize = 0, externalFlag = 0;
    bool refuse = false;
};

// Checks the sizes computed by Create without any sample memory being asked for, so no provider is
// needed here.
TEST(DecoderPicture, SizedPictureGeometry) {
    struct Row {
        int32_t width, height;
        int64_t strideY, rows, strideUv;
    };
    // The expected values fit a border of 32 samples on each side, rounded up to a multiple of 32:
    // 1280 + 64 = 1344 is a multiple already, 720 + 64 = 784 becomes 800, and 16 + 64 = 80 becomes
    // 96. The chroma stride is half the luma stride.
    const Row rows[] = {
        {1280, 720, 1344, 800, 672},
        {16, 16, 96, 96, 48},
        {34, 18, 128, 96, 64},
        {1366, 766, 1440, 832, 720},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << r.width << "x" << r.height);
        rvcCYuvPicture* p = rvcCYuvPicture::Create(r.width, r.height);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->stride_y(), r.strideY);
        EXPECT_EQ(p->luma_area(), r.strideY * r.rows);
        // Two chroma planes of a quarter of the luma area each add half of it: 1344 * 800 * 3 / 2
        // = 1612800 bytes for 1280x720.
        EXPECT_EQ(p->buffer_size(), r.strideY * r.rows * 3 / 2);
        EXPECT_EQ(p->stride_uv(), r.strideUv);
        const ns_util::rvcVppPicDesc d = p->Frame();
        EXPECT_EQ(d.cropX, 0);
        EXPECT_EQ(d.cropY, 0);
        EXPECT_EQ(d.cropWidth, r.width);
        EXPECT_EQ(d.cropHeight, r.height);
        EXPECT_EQ(d.format, 0x500);
        EXPECT_EQ(p->memory(), nullptr);
        EXPECT_EQ(p->plane_y(), nullptr);
        EXPECT_EQ(p->layerValue, 0xFF);
        EXPECT_EQ(p->markingState, 0u);
        delete p;
    }
    EXPECT_EQ(rvcCYuvPicture::Create(0, 16), nullptr);
    EXPECT_EQ(rvcCYuvPicture::Create(16, -1), nullptr);
}

TEST(DecoderPicture, ExternalFrameNeedsThreePlanes) {
    // An 8x8 picture in 4:2:0 layout: 64 luma samples and 4 * 4 = 16 for each chroma plane,
    // matching the strides of 8 and 4 set below.
    uint8_t y[64], u[16], v[16];
    ns_util::rvcVppPicDesc d;
    d.plane[0] = y;
    d.plane[1] = u;
    d.plane[2] = v;
    d.width = d.height = 8;
    d.cropWidth = d.cropHeight = 8;
    d.stride[0] = 8;
    d.stride[1] = d.stride[2] = 4;
    d.format = 0x500;
    rvcCYuvPicture* p = rvcCYuvPicture::Create(d);
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(p->IsExternal());
    EXPECT_EQ(p->plane_v(), v);
    EXPECT_EQ(p->layerValue, 0xFF);
    // External planes are never given to a provider.
    EXPECT_EQ(rvcLowHalf(ReleaseBuffer(p)), deckind::external_planes);
    delete p;
    // One missing plane is enough for Create to refuse the descriptor; the other fields stay as
    // they were when it succeeded.
    d.plane[2] = nullptr;
    EXPECT_EQ(rvcCYuvPicture::Create(d), nullptr);
}

// Reset clears the sequence and reference numbering but leaves the buffer, the picture id, the
// marking state and the layer value. Each field is first given a value other than its cleared one,
// so both keeping and clearing show.
TEST(DecoderPicture, ResetKeepsPlanesIdAndState) {
    CountingProvider provider;
    rvcCAllocator allocator(&provider);
    rvcCYuvPicture* p = rvcCYuvPicture::Create(64, 32);
    ASSERT_NE(p, nullptr);
    // The provider has to be set before AttachBuffer, which otherwise fails with missing_object,
    // as the ProviderFailures test shows.
    p->SetProvider(&allocator);
    ASSERT_EQ(AttachBuffer(p), 0);
    p->pictureId = 7;
    p->markingState = marking::reference;
    p->layerValue = 3;
    p->spsId = 2;
    p->frameNum = 9;
    p->pictureOrder = 4;
    p->picNum = -3;
    p->longTermFrameIdx = p->longTermPicNum = 1;
    p->longTerm = 1;
    uint8_t* y = p->plane_y();
    p->Reset();
    EXPECT_EQ(p->plane_y(), y);
    EXPECT_EQ(p->pictureId, 7);
    EXPECT_EQ(p->markingState, marking::reference);
    EXPECT_EQ(p->layerValue, 3);
    EXPECT_EQ(p->spsId, 0u);
    EXPECT_EQ(p->frameNum, 0);
    EXPECT_EQ(p->pictureOrder, 0);
    EXPECT_EQ(p->picNum, 0);
    EXPECT_EQ(p->longTermFrameIdx, 0);
    EXPECT_EQ(p->longTermPicNum, 0);
    EXPECT_EQ(p->longTerm, 0);
    // Deleted with its buffer still attached, so the destructor calls the provider; allocator and
    // provider must therefore outlive the picture.
    delete p;
    // The destructor gave the memory back.
    EXPECT_EQ(provider.releases, 1);
}

TEST(DecodedPictureBuffer, CreateAttachAndRelease) {
    CountingProvider provider;
    rvcCAllocator allocator(&provider);
    rvcCDpbMgr dpb(&allocator);
    const rvcCropRect crop{0, 0, 1280, 720};
    ASSERT_EQ(dpb.Create({1280, 720}, &crop, 2), 0);
    ASSERT_EQ(dpb.count(), 2);
    EXPECT_TRUE(dpb.ready());
    rvcCYuvPicture* first = dpb.picture(0);
    for (int32_t i = 0; i < 2; ++i) {
        EXPECT_EQ(dpb.picture(i)->width(), 1280);
        EXPECT_EQ(dpb.picture(i)->height(), 720);
        EXPECT_EQ(dpb.picture(i)->memory(), nullptr);
        EXPECT_EQ(dpb.picture(i)->provider(), &allocator);
    }
    // Create builds the picture objects and hands them the allocator, but sample memory is
    // requested later, picture by picture, through AttachBuffer.
    EXPECT_EQ(provider.allocs, 0);

    // Planes placed in the buffer: luma 32 rows and columns in, each chroma
    // plane 16 rows and columns into its quarter.
    rvcCYuvPicture* p = dpb.picture(1);
    ASSERT_EQ(AttachBuffer(p), 0);
    EXPECT_EQ(provider.lastSize, 1344 * 800 * 3 / 2);
    uint8_t* base = p->memory();
    // With a luma stride of 1344 the first visible sample lies 32 * 1344 + 32 = 43040 bytes in.
    // The chroma stride is 672, so the U plane starts 16 * 672 + 16 = 10768 bytes after the
    // 1075200 luma bytes, and V another 268800 bytes further on.
    EXPECT_EQ(p->plane_y(), base + 32 * 1344 + 32);
    EXPECT_EQ(p->plane_u(), base + 1344 * 800 + 16 * 672 + 16);
    EXPECT_EQ(p->plane_v(), base + 1344 * 800 + 1344 * 800 / 4 + 16 * 672 + 16);
    ASSERT_EQ(ReleaseBuffer(p), 0);
    EXPECT_EQ(provider.releases, 1);
    EXPECT_EQ(p->memory(), nullptr);
    EXPECT_EQ(p->plane_y(), nullptr);
    // Without memory: success, nothing given back.
    ASSERT_EQ(ReleaseBuffer(p), 0);
    EXPECT_EQ(provider.releases, 1);

    // A provider that marks its buffers external: all planes at the base.
    provider.externalFlag = 1;
    // A picture can be attached again after its release. The external flag changes where the plane
    // pointers go, not who gets the buffer back.
    ASSERT_EQ(AttachBuffer(p), 0);
    EXPECT_EQ(p->plane_y(), p->memory());
    EXPECT_EQ(p->plane_u(), p->memory());
    EXPECT_EQ(p->plane_v(), p->memory());
    ASSERT_EQ(ReleaseBuffer(p), 0);

    // A provider without memory leaves the picture without it.
    provider.refuse = true;
    // The provider itself reported success here; the null pointer is what turns into no_memory.
    EXPECT_EQ(rvcLowHalf(AttachBuffer(p)), deckind::no_memory);
    EXPECT_EQ(p->memory(), nullptr);

    // A second Create replaces the pictures.
    ASSERT_EQ(dpb.Create({320, 240}, &crop, 3), 0);
    EXPECT_EQ(dpb.count(), 3);
    EXPECT_EQ(dpb.picture(0)->width(), 320);
    (void)first;
    const rvcCropRect small{2, 4, 300, 200};
    // SetCrop changes the pictures that already exist, without a new Create; the last of the three
    // is read to show that it reaches beyond the first.
    ASSERT_EQ(dpb.SetCrop(small), 0);
    const ns_util::rvcVppPicDesc d = dpb.picture(2)->Frame();
    EXPECT_EQ(d.cropX, 2);
    EXPECT_EQ(d.cropY, 4);
    EXPECT_EQ(d.cropWidth, 300);
    EXPECT_EQ(d.cropHeight, 200);
    dpb.Destroy();
    EXPECT_EQ(dpb.count(), 0);
    EXPECT_FALSE(dpb.ready());
}

TEST(DecodedPictureBuffer, ProviderFailures) {
    rvcCYuvPicture* p = rvcCYuvPicture::Create(32, 32);
    ASSERT_NE(p, nullptr);
    // A picture made directly by Create has no provider, and attach, release and add-reference
    // each report that before anything else.
    EXPECT_EQ(rvcLowHalf(AttachBuffer(p)), deckind::missing_object);
    EXPECT_EQ(rvcLowHalf(ReleaseBuffer(p)), deckind::missing_object);
    EXPECT_EQ(rvcLowHalf(AddRefBuffer(p)), deckind::missing_object);
    delete p;

    // The codec's own pool: AddRef does nothing; a caller's provider is asked.
    rvcCAllocator own;
    own.SetMaxBuffers(4);
    own.SetBatch(1);
    CountingProvider provider;
    rvcCAllocator callers(&provider);
    // Declared after both allocators and the provider, so the buffers are destroyed before the
    // objects their pictures point at.
    rvcCDpbMgr ownDpb(&own), callerDpb(&callers);
    const rvcCropRect crop{0, 0, 32, 32};
    ASSERT_EQ(ownDpb.Create({32, 32}, &crop, 1), 0);
    ASSERT_EQ(callerDpb.Create({32, 32}, &crop, 1), 0);
    ASSERT_EQ(AttachBuffer(ownDpb.picture(0)), 0);
    EXPECT_EQ(AddRefBuffer(ownDpb.picture(0)), 0);
    ASSERT_EQ(AttachBuffer(callerDpb.picture(0)), 0);
    EXPECT_EQ(AddRefBuffer(callerDpb.picture(0)), 0);
    // The one call comes from the caller's picture; AddRefBuffer succeeded on the pool's picture
    // without reaching a provider.
    EXPECT_EQ(provider.addRefs, 1);
    EXPECT_EQ(rvcLowHalf(ownDpb.Create({32, 32}, nullptr, 1)), deckind::missing_object);
}

TEST(SliceRecords, CopiesCarryEveryOperation) {
    rvcRefListModification m;
    m.flag = 1;
    // Each index gives its own values, so a copy that stops early or mixes up entries shows. Entry
    // 63 becomes {0, 441, 693}.
    for (int32_t i = 0; i < 64; ++i) m.operations[i] = {i % 3, i * 7, i * 11};
    rvcDecRefPicMarking k;
    k.no_output_of_prior_pics_flag = 1;
    k.long_term_reference_flag = 0;
    k.adaptive_ref_pic_marking_mode_flag = 1;
    // The operation codes cycle through 1 to 6, and the other four fields differ by one so that
    // swapped fields show. Entry 63 becomes {4, 63, 64, 65, 66}.
    for (int32_t i = 0; i < 64; ++i) k.operations[i] = {1 + i % 6, i, i + 1, i + 2, i + 3};

    rvcRefListModification m2;
    rvc_copy_ref_list_modification(&m2, m);
    EXPECT_EQ(m2, m);
    rvcDecRefPicMarking k2;
    rvc_copy_dec_ref_pic_marking(&k2, k);
    EXPECT_EQ(k2, k);

    rvcCSliceNalHeader header;
    // Storing into the header and reading back must give the same records; the checks on entry 63
    // in between catch two conversions that are wrong in the same way.
    rvc_store_records(&header, m, k);
    EXPECT_EQ(header.ref_pic_list_modification_flag_l0, 1);
    EXPECT_EQ(header.listModification[63].long_term_pic_num, 63 * 11);
    EXPECT_EQ(header.markingOperation[63].max_long_term_frame_idx_plus1, 66);
    EXPECT_EQ(rvc_modification_of(header), m);
    EXPECT_EQ(rvc_marking_of(header), k);
}

}  // namespace
}  // namespace ns_avc
