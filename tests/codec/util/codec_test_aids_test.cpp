#include "codec/util/codec_test_aids.h"

#include "codec/util/codec_io.h"
#include "codec/util/yuv_picture.h"
#include "tests/support/temp_files.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

using namespace ns_util;

namespace {
// Files go into one private folder, removed when the program ends.
std::string temp_path(const char* name) {
    static const test_support::temp_dir dir;
    return dir.path() + "/" + name;
}
std::vector<uint8_t> file_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}
void write_bytes(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}
// One I420 frame of w x h whose samples are their index modulo 251 plus `base`.
std::vector<uint8_t> frame(int32_t w, int32_t h, int base) {
    std::vector<uint8_t> f(static_cast<size_t>(w * h + 2 * (w / 2) * (h / 2)));
    for (size_t i = 0; i < f.size(); ++i) f[i] = static_cast<uint8_t>((i + base) % 251);
    return f;
}
struct picture_fixture {
    rvcCAllocator alloc;
    std::unique_ptr<rvcCYuvPicBase> pic;
    picture_fixture(int32_t w, int32_t h) {
        alloc.SetMaxBuffers(1);
        alloc.SetBatch(1);
        rvcResult r = 1;
        pic = std::make_unique<rvcCYuvPicBase>(&alloc, w, h, 8, ns_util::VIDEOFMT_I420, 32, &r);
        EXPECT_EQ(r, 0);
    }
    // Copies a raw I420 frame into the picture.
    void fill(const std::vector<uint8_t>& f) {
        const int32_t w = pic->width(), h = pic->height();
        const uint8_t* p = f.data();
        for (int32_t r = 0; r < h; ++r, p += w) std::copy(p, p + w, pic->plane_y() + r * pic->stride_y());
        for (uint8_t* plane : {pic->plane_u(), pic->plane_v()})
            for (int32_t r = 0; r < h / 2; ++r, p += w / 2) std::copy(p, p + w / 2, plane + r * pic->stride_uv());
    }
};
}  // namespace

TEST(CodecTestAids, ReferencePictureIsReadAndPadded) {
    const std::string path = temp_path("ref.yuv");
    const std::vector<uint8_t> f = frame(40, 24, 3);
    write_bytes(path, f);
    picture_fixture p(40, 24);
    ASSERT_EQ(rvcReadReferencePicture(p.pic.get(), path.c_str()), 0);
    // The frame written back equals the file.
    const std::string back = temp_path("back.yuv");
    {
        rvcCIO out(back.c_str(), 1);
        EXPECT_EQ(out.WritePicture(*p.pic), 1);
    }
    EXPECT_EQ(file_bytes(back), f);
    EXPECT_EQ(p.pic->plane_y()[-p.pic->stride_y() - 1], f[0]);  // padded: the corner takes the first sample
    EXPECT_NE(p.pic->flags() & rvcCYuvPicBase::flag_padded, 0u);

    EXPECT_EQ(static_cast<uint32_t>(rvcReadReferencePicture(p.pic.get(), temp_path("missing.yuv").c_str())),
              0xFB16FFF5u);
    write_bytes(path, std::vector<uint8_t>(f.begin(), f.end() - 1));  // one byte short
    EXPECT_EQ(rvcSiteOf(rvcReadReferencePicture(p.pic.get(), path.c_str())), 1257u);
    EXPECT_EQ(rvcKindOf(rvcReadReferencePicture(p.pic.get(), path.c_str())), kind::bad_size);
    rvcCYuvPicBase empty;
    EXPECT_TRUE(rvcFailed(rvcReadReferencePicture(&empty, path.c_str())));
    EXPECT_EQ(std::string(rvcReferencePictureFile), "codec_decoder_ref_[ 640x 368]_2012_09_18_17_25_07.yuv");
}

// A 40 x 24 picture has 3 x 2 blocks, the last column 8 wide and the last row
// 8 tall. Differences: block (0,0) 10 on each of its 256 samples (2560, the
// largest), the partial block (2,1) 20 on each of its 64 (1280 -> 127), block
// (1,0) 5 on one sample (5 x 255 / 2560 rounds down to 0). Then an equal picture:
// every block 0, without dividing by zero.
TEST(CodecTestAids, BlockDiffDumpScalesBlockSumsToTheLargest) {
    const int32_t w = 40, h = 24;
    const std::string ref = temp_path("seq.yuv"), out = temp_path("diff.yuv");
    std::vector<uint8_t> seq = frame(w, h, 0), second = frame(w, h, 77);
    seq.insert(seq.end(), second.begin(), second.end());
    write_bytes(ref, seq);
    std::remove(out.c_str());

    std::vector<uint8_t> changed = frame(w, h, 0);
    auto shift = [&](int r, int x, int by) {
        const uint8_t o = changed[r * w + x];
        changed[r * w + x] = static_cast<uint8_t>(o >= by ? o - by : o + by);
    };
    for (int r = 0; r < 16; ++r)
        for (int x = 0; x < 16; ++x) shift(r, x, 10);
    for (int r = 16; r < 24; ++r)
        for (int x = 32; x < 40; ++x) shift(r, x, 20);
    shift(0, 20, 5);

    picture_fixture p(w, h);
    rvcCBlockDiffDump dump(ref.c_str(), out.c_str());
    ASSERT_EQ(dump.IsOpen(), 1);
    p.fill(changed);
    ASSERT_EQ(dump.Dump(*p.pic), 1);
    p.fill(second);
    ASSERT_EQ(dump.Dump(*p.pic), 1);
    EXPECT_EQ(dump.Dump(*p.pic), 0);  // the reference has no third frame

    const std::vector<uint8_t> got = file_bytes(out);
    const size_t frame_bytes = static_cast<size_t>(w * h * 3 / 2);
    ASSERT_EQ(got.size(), 2 * frame_bytes);
    auto block_value = [&](int bx, int by) -> uint8_t {
        if (bx == 0 && by == 0) return 255;
        if (bx == 2 && by == 1) return 127;
        return 0;
    };
    for (int r = 0; r < h; ++r)
        for (int x = 0; x < w; ++x) {
            ASSERT_EQ(got[r * w + x], block_value(x / 16, r / 16)) << r << "," << x;
            ASSERT_EQ(got[frame_bytes + r * w + x], 0) << r << "," << x;
        }
    for (size_t i = w * h; i < frame_bytes; ++i) {
        ASSERT_EQ(got[i], 128);
        ASSERT_EQ(got[frame_bytes + i], 128);
    }
}
