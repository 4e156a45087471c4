/*
 * Checks how a picture lays out its planes in one padded buffer, which parameters and descriptors
 * it accepts, and how samples and buffer references move. A picture either takes its buffer from
 * an allocator or attaches to planes the caller owns. The constructors report through the
 * rvcResult pointer, while the factories hand back a pointer that is null for refused sizes.
 * Samples have to be copied in before PadBorders spreads the edges outward. With an outside pool,
 * count minus free_count is the number of buffers still held, which is how the last test follows
 * the references.
 */
#include "codec/util/yuv_picture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

using namespace ns_util;

// The expected numbers follow from rounding each dimension up to a multiple of 32 and adding a
// 32-sample border on both sides. For 17 x 9 both become 32 + 64 = 96; for 640 x 360 the rows are
// 384 + 64 = 448. The first luma sample lies 32 rows and 32 columns into the buffer.
TEST(CodecYuvPicture, GeometryKnownAnswers) {
    const struct {
        int32_t w, h;
        int64_t stride_y;
        int32_t rows, buffer_size;
        int64_t luma_offset;
    } cases[] = {
        {1920, 1080, 1984, 1152, 3428352, 63520},
        {17, 9, 96, 96, 96 * 96 * 3 / 2, 32 * 96 + 32},
        {640, 360, 704, 448, 704 * 448 * 3 / 2, 32 * 704 + 32},
    };
    for (const auto& c : cases) {
        rvcCAllocator alloc;
        alloc.SetMaxBuffers(1);
        alloc.SetBatch(1);
        // Starts nonzero, so the constructor has to write the 0 that is checked below.
        rvcResult r = 1;
        rvcCYuvPicBase pic(&alloc, c.w, c.h, 8, ns_util::VIDEOFMT_I420, 32, &r);
        ASSERT_EQ(r, 0);
        EXPECT_EQ(pic.stride_y(), c.stride_y);
        EXPECT_EQ(pic.stride_uv(), c.stride_y / 2);
        EXPECT_EQ(pic.luma_area(), c.stride_y * c.rows);
        EXPECT_EQ(pic.buffer_size(), c.buffer_size);
        EXPECT_EQ(pic.plane_y() - pic.buffer(), c.luma_offset);
        // Chroma borders are half as wide, 16 samples. For 17 x 9 the luma area is 9216 and the
        // chroma stride 48, so U starts at 9216 + 768 + 16 = 10000 and V follows 2304 bytes later.
        EXPECT_EQ(pic.plane_u() - pic.buffer(), pic.luma_area() + 16 * pic.stride_uv() + 16);
        EXPECT_EQ(pic.plane_v() - pic.plane_u(), pic.luma_area() / 4);
    }
}

TEST(CodecYuvPicture, BadParametersAndEnormousSizesAreRefused) {
    rvcCAllocator alloc;
    rvcResult r = 0;
    rvcCYuvPicBase a(&alloc, 64, 64, 10, ns_util::VIDEOFMT_I420, 32, &r);
    EXPECT_EQ(static_cast<uint32_t>(r), 0xFF93FFC0u);
    rvcCYuvPicBase b(&alloc, 64, 64, 8, ns_util::VIDEOFMT_NV12, 32, &r);
    EXPECT_EQ(static_cast<uint32_t>(r), 0xFF93FFC0u);
    // 40000 x 40000 x 1.5 does not fit 32 bits.
    rvcCYuvPicBase c(&alloc, 40000, 40000, 8, ns_util::VIDEOFMT_I420, 32, &r);
    EXPECT_TRUE(rvcFailed(r));
    // After a refused size the object still exists, but its plane pointer is null, so check the
    // result before touching samples.
    EXPECT_EQ(c.plane_y(), nullptr);
    rvcCYuvPicBase d(&alloc, -16, 16, 8, ns_util::VIDEOFMT_I420, 32, &r);
    EXPECT_TRUE(rvcFailed(r));
}

TEST(CodecYuvPicture, AttachChecksTheCropAndCopyChecksTheFormat) {
    std::vector<uint8_t> y(64 * 32), u(32 * 16), v(32 * 16);
    rvcVppPicDesc d;
    d.plane[0] = y.data();
    d.plane[1] = u.data();
    d.plane[2] = v.data();
    d.width = 64;
    d.height = 32;
    d.cropWidth = 64;
    d.cropHeight = 32;
    d.stride[0] = 64;
    d.stride[1] = d.stride[2] = 32;
    d.format = ns_util::VIDEOFMT_I420;
    rvcResult r = 1;
    rvcCYuvPicBase attached(d, &r);
    EXPECT_EQ(r, 0);
    EXPECT_TRUE(attached.IsExternal());
    EXPECT_EQ(static_cast<uint32_t>(attached.AddRefBuffer()), 0xFD0BFFF4u);
    rvcVppPicDesc narrow = d;
    // Attaching requires the crop to span the full width; 32 of 64 columns is refused although the
    // planes themselves are unchanged.
    narrow.cropWidth = 32;
    rvcCYuvPicBase refused(narrow, &r);
    EXPECT_EQ(static_cast<uint32_t>(r), 0xFFA3FFC0u);

    rvcCAllocator alloc;
    alloc.SetMaxBuffers(1);
    alloc.SetBatch(1);
    rvcCYuvPicBase pic(&alloc, 64, 32, 8, ns_util::VIDEOFMT_I420, 32, &r);
    ASSERT_EQ(r, 0);
    EXPECT_EQ(pic.AddRefBuffer(), 0);  // own pool: no reference added
    rvcVppPicDesc nv12 = d;
    nv12.format = ns_util::VIDEOFMT_NV12;
    // The descriptor differs from the accepted one just in its format, so this code comes from the
    // format check.
    EXPECT_EQ(static_cast<uint32_t>(pic.CopyTo(&nv12)), 0xFEC0FFBBu);
}

TEST(CodecYuvPicture, PadBordersReplicatesEdgesAndCornersAndRoundTripsACopy) {
    rvcCAllocator alloc;
    alloc.SetMaxBuffers(1);
    alloc.SetBatch(1);
    rvcResult r = 1;
    rvcCYuvPicBase pic(&alloc, 16, 8, 8, ns_util::VIDEOFMT_I420, 32, &r);
    ASSERT_EQ(r, 0);
    std::vector<uint8_t> y(16 * 8), u(8 * 4), v(8 * 4);
    // Samples differ within each plane (luma 0 to 127, U 200 to 231, V 100 to 131), so a border
    // filled from the wrong sample shows up.
    for (size_t i = 0; i < y.size(); ++i) y[i] = static_cast<uint8_t>(i);
    for (size_t i = 0; i < u.size(); ++i) u[i] = static_cast<uint8_t>(200 + i), v[i] = static_cast<uint8_t>(100 + i);
    rvcVppPicDesc d;
    d.plane[0] = y.data();
    d.plane[1] = u.data();
    d.plane[2] = v.data();
    d.width = 16;
    d.height = 8;
    d.cropWidth = 16;
    d.cropHeight = 8;
    d.stride[0] = 16;
    d.stride[1] = d.stride[2] = 8;
    d.format = ns_util::VIDEOFMT_I420;
    ASSERT_EQ(pic.CopyFromFrame(d), 0);
    ASSERT_EQ(pic.PadBorders(), 0);
    const int64_t s = pic.stride_y();
    uint8_t* p = pic.plane_y();
    EXPECT_EQ(p[-s - 1], y[0]);
    EXPECT_EQ(p[-32 * s - 32], y[0]);                 // top-left corner
    EXPECT_EQ(p[7 * s + 16 + 31], y[7 * 16 + 15]);    // right border of the last row
    EXPECT_EQ(p[(8 + 31) * s + 16 + 31], y[127]);     // bottom-right corner
    EXPECT_EQ(pic.plane_u()[-16 * pic.stride_uv() - 16], u[0]);
    // Row 4 + 15 and column 8 + 15 is the last sample of the 16-wide border around the 8 x 4
    // chroma plane.
    EXPECT_EQ(pic.plane_v()[(4 + 15) * pic.stride_uv() + 8 + 15], v[31]);

    std::vector<uint8_t> y2(y.size()), u2(u.size()), v2(v.size());
    rvcVppPicDesc out = d;
    out.plane[0] = y2.data();
    out.plane[1] = u2.data();
    out.plane[2] = v2.data();
    ASSERT_EQ(pic.CopyTo(&out), 0);
    // The target has no room for borders, 128 luma bytes for 16 x 8, so equality also shows that
    // the padding stayed out of the copy.
    EXPECT_EQ(y2, y);
    EXPECT_EQ(u2, u);
    EXPECT_EQ(v2, v);
}

TEST(CodecYuvPicture, FramesFromTheProviderAndMarginsAndFactories) {
    rvcCNativeCallBack pool;
    pool.SetMaxBuffers(4);
    pool.SetBatch(1);
    rvcCAllocator alloc(&pool);
    std::unique_ptr<rvcCYuvPicBase> pic(rvcCreateYuvPicAlloc(&alloc, 64, 32));
    ASSERT_NE(pic, nullptr);
    EXPECT_EQ(rvcCreateYuvPicAlloc(&alloc, 0, 32), nullptr);
    rvcVppPicDesc frame;
    ASSERT_EQ(pic->AllocFrame(&frame), 0);
    // One buffer belongs to the picture, the other to the frame.
    EXPECT_EQ(pool.count() - pool.free_count(), 2);
    EXPECT_EQ(frame.stride[0], pic->stride_y());
    EXPECT_EQ(frame.planeSize[0], pic->buffer_size() / 3 * 2);
    // Attaches through a copy of the descriptor whose crop is the full size, as attaching demands.
    std::unique_ptr<rvcCYuvPicBase> attached(rvcCreateYuvPicAttach([&] {
        rvcVppPicDesc d = frame;
        d.cropWidth = d.width;
        d.cropHeight = d.height;
        return d;
    }()));
    ASSERT_NE(attached, nullptr);
    // Written after attaching, row by row because the stride is wider than 64. The 50 read back
    // below shows that the attached picture looks at the frame's own memory.
    for (int r = 0; r < 32; ++r) std::memset(frame.plane[0] + r * frame.stride[0], 50, 64);
    ASSERT_EQ(pic->CopyFrom(*attached), 0);
    EXPECT_EQ(pic->plane_y()[31 * pic->stride_y() + 63], 50);
    // The attached picture still points into this buffer, so it must not be read from here on.
    EXPECT_EQ(pic->ReleaseFrame(frame), 0);
    EXPECT_EQ(pool.count() - pool.free_count(), 1);

    ASSERT_EQ(pic->FillMargins(4, 2), 0);
    // Columns 64 to 67 are the right margin and rows 32 and 33 the lower one. In chroma the two
    // rows become one, row 16, filled with 128.
    EXPECT_EQ(pic->plane_y()[0 * pic->stride_y() + 64 + 3], 0);
    EXPECT_EQ(pic->plane_y()[33 * pic->stride_y() + 10], 0);
    EXPECT_EQ(pic->plane_u()[16 * pic->stride_uv() + 5], 128);
    EXPECT_TRUE(pic->flags() & rvcCYuvPicBase::flag_margins);

    EXPECT_EQ(pic->AddRefBuffer(), 0);  // an outside provider: one more reference
    // Drops the original reference and the one just added, so the pool has every buffer back; a
    // further AddRefBuffer then fails.
    EXPECT_EQ(pic->ReleaseBufferTwice(), 0);
    EXPECT_EQ(pool.count(), pool.free_count());
    EXPECT_EQ(static_cast<uint32_t>(pic->AddRefBuffer()), 0xFD08FFBFu);
    std::unique_ptr<rvcCYuvPicBase> empty(rvcCreateYuvPic());
    EXPECT_EQ(static_cast<uint32_t>(empty->AllocBuffer()), 0xFD4CFFBFu);
}
