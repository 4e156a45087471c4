// The media player's shared-texture reader on the software device: the two
// adapter words, one helper per adapter (a picture from another adapter
// makes a new one), the staging texture kept while the size stays, NV12 read
// back byte-equal to ffmpeg's picture (also from a larger decoder surface),
// hardware frames holding the picture, and the textures it refuses.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "compat/gpu/machine_model.h"
#include "orrery/orrery/source/media/player_texture_reader.h"
#include "tests/orrery/media/player_texture_support.h"

namespace {

using namespace Orrery;
using player_test::TextureMaker;
namespace gpu = compat::gpu;

TEST(PlayerTextureReader, AdapterWordsAndTheConsumersAnswer) {
    const gpu::LUID luid{0x0000C0DE, 0x12};
    // The module word carries the signed high part in its upper 32 bits and the low part below.
    // The consumers' word swaps the halves, so the low part 0xC0DE moves to the top and 0x12 to
    // the bottom.
    EXPECT_TRUE(AdapterFromModuleWord(0x000000120000C0DEull) == luid);
    EXPECT_EQ(AccelWordOfAdapter(luid), 0x0000C0DE00000012ull);
    // A negative high part catches sign extension. -2 is 0xFFFFFFFE in 32 bits, and widened to 64
    // bits with its sign it would fill the upper half with ones and destroy the low part
    // 0x80000001 stored there.
    const gpu::LUID negative{0x80000001u, -2};
    EXPECT_TRUE(AdapterFromModuleWord(0xFFFFFFFE80000001ull) == negative);
    EXPECT_EQ(AccelWordOfAdapter(negative), 0x80000001FFFFFFFEull);

    CPlayerTextureReader reader;
    EXPECT_FALSE(reader.ConsumerTakesFrames(3, 0)) << "no helper yet";
    const gpu::LUID adapter = player_test::DefaultAdapter();
    ASSERT_TRUE(reader.UseAdapter(adapter));
    // Only kind 3 together with the word of the adapter in use is accepted. The right word under
    // kind 1 or 0 is turned down, and so is kind 3 with another adapter's word.
    struct Case {
        int32_t kind;
        uint64_t param;
        bool takes;
    } cases[] = {
        {3, AccelWordOfAdapter(adapter), true},
        {3, AccelWordOfAdapter(player_test::kSecondAdapter), false},
        // The module's own order of the halves is not the consumers'.
        {3, 0x0000C0DEull, false},
        {1, AccelWordOfAdapter(adapter), false},
        {0, AccelWordOfAdapter(adapter), false},
    };
    for (const Case& c : cases) EXPECT_EQ(reader.ConsumerTakesFrames(c.kind, c.param), c.takes) << c.kind;
}

TEST(PlayerTextureReader, OneHelperPerAdapterAndNoneForAnUnknownOne) {
    // The second adapter exists only in this model, so it has to be in place before a reader or
    // maker opens a device. Being declared first, it is also destroyed last, after the objects
    // that use it.
    gpu::scoped_machine_model model(player_test::TwoAdapters());
    const gpu::LUID first = player_test::DefaultAdapter();
    CPlayerTextureReader reader;
    ASSERT_TRUE(reader.UseAdapter(first));
    // Naming the adapter already in use succeeds and keeps its helper, so the count below stays at
    // 1.
    ASSERT_TRUE(reader.UseAdapter(first));
    EXPECT_EQ(reader.HelpersMade(), 1);

    // A picture of the second adapter is read there; the staging texture of
    // the first device goes with its helper.
    const std::vector<uint8_t> nv12 = player_test::FfmpegNV12(64, 48);
    // Each maker has a device of its own on its adapter and plays the decoder, so the reader meets
    // textures that its own device did not create.
    TextureMaker first_maker(first), second_maker(player_test::kSecondAdapter);
    ASSERT_TRUE(first_maker.ok() && second_maker.ok());
    auto a = first_maker.Make(gpu::DXGI_FORMAT_NV12, 64, 48, &nv12);
    auto b = second_maker.Make(gpu::DXGI_FORMAT_NV12, 64, 48, &nv12);
    ASSERT_TRUE(a && b);
    std::vector<uint8_t> out(nv12.size());
    // This read makes the first staging texture, on the first device. The count of 2 further down
    // depends on it.
    ASSERT_TRUE(reader.ReadNV12(TextureMaker::SharedHandle(a.get()), 0, 64, 48, out.data()));
    ASSERT_TRUE(reader.UseAdapter(player_test::kSecondAdapter));
    EXPECT_EQ(reader.HelpersMade(), 2);
    EXPECT_FALSE(reader.ConsumerTakesFrames(3, AccelWordOfAdapter(first)));
    EXPECT_TRUE(reader.ConsumerTakesFrames(3, AccelWordOfAdapter(player_test::kSecondAdapter)));
    // Both textures hold the same picture, so without clearing, the comparison could pass on bytes
    // left over from the first read.
    std::fill(out.begin(), out.end(), 0);
    ASSERT_TRUE(reader.ReadNV12(TextureMaker::SharedHandle(b.get()), 0, 64, 48, out.data()));
    EXPECT_EQ(out, nv12);
    EXPECT_EQ(reader.StagingTexturesMade(), 2) << "the staging texture belongs to a device";
    // The reader keeps one helper at a time. Going back to the first adapter therefore makes a
    // third one instead of finding the first again.
    ASSERT_TRUE(reader.UseAdapter(first));
    EXPECT_EQ(reader.HelpersMade(), 3);

    // A failed switch does not fall back to the previous helper. The two calls after it fail
    // although the first adapter was in use just before and its texture is still alive.
    EXPECT_FALSE(reader.UseAdapter(gpu::LUID{0x1234, 0})) << "no adapter has it";
    EXPECT_FALSE(reader.ReadNV12(TextureMaker::SharedHandle(a.get()), 0, 64, 48, out.data()));
    EXPECT_FALSE(reader.CopyToHardwareFrame(TextureMaker::SharedHandle(a.get()), 0, 64, 48));
}

TEST(PlayerTextureReader, ReadsBackNV12AndFillsHardwareFrames) {
    const gpu::LUID adapter = player_test::DefaultAdapter();
    TextureMaker maker(adapter);
    ASSERT_TRUE(maker.ok());
    const int w = 320, h = 240;
    const std::vector<uint8_t> nv12 = player_test::FfmpegNV12(w, h);
    ASSERT_EQ(nv12.size(), static_cast<size_t>(w * h * 3 / 2));
    // A decoder surface of 320 x 256 holding the picture in its top rows.
    const int sh = 256;
    // The surface takes 320 * 256 * 3 / 2 = 122880 bytes against 115200 for the picture. The
    // filler 0x55 marks the rows that do not belong to the picture.
    std::vector<uint8_t> surface(static_cast<size_t>(w) * sh * 3 / 2, 0x55);
    std::copy(nv12.begin(), nv12.begin() + w * h, surface.begin());
    // Chroma starts after all 256 surface rows, at byte 81920, not after the 240 picture rows at
    // 76800. A reader that derived the offset from the picture height would return filler as
    // chroma.
    std::copy(nv12.begin() + w * h, nv12.end(), surface.begin() + w * sh);
    auto exact = maker.Make(gpu::DXGI_FORMAT_NV12, w, h, &nv12);
    auto padded = maker.Make(gpu::DXGI_FORMAT_NV12, w, sh, &surface);
    ASSERT_TRUE(exact && padded);

    CPlayerTextureReader reader;
    ASSERT_TRUE(reader.UseAdapter(adapter));
    // The textures alternate between heights 240 and 256 while the requested size stays 320 x 240.
    // One staging texture serves all three reads, so its reuse follows the requested size and not
    // the surface's.
    for (gpu::ID3D11Texture2D* t : {exact.get(), padded.get(), exact.get()}) {
        std::vector<uint8_t> out(nv12.size(), 0);
        ASSERT_TRUE(reader.ReadNV12(TextureMaker::SharedHandle(t), 0, w, h, out.data()));
        EXPECT_EQ(out, nv12);
    }
    EXPECT_EQ(reader.StagingTexturesMade(), 1) << "kept while the size stays";
    std::vector<uint8_t> small(static_cast<size_t>(160) * 120 * 3 / 2);
    // A request smaller than the texture cuts and does not scale, which the first luma row shows.
    // The new size costs a second staging texture.
    ASSERT_TRUE(reader.ReadNV12(TextureMaker::SharedHandle(exact.get()), 0, 160, 120, small.data()));
    EXPECT_EQ(reader.StagingTexturesMade(), 2);
    EXPECT_TRUE(std::equal(small.begin(), small.begin() + 160, nv12.begin())) << "the top-left corner";

    // A hardware frame of the reader's device holds the whole surface.
    com_ptr<IVideoAccelFrame> frame = reader.CopyToHardwareFrame(TextureMaker::SharedHandle(exact.get()), 0, w, h);
    ASSERT_TRUE(frame);
    void* handle = nullptr;
    ASSERT_EQ(frame->GetSharedHandle(&handle), err::ok);
    // The maker reads the frame through its own device, so the copy has to be reachable by handle
    // from outside the reader's device.
    EXPECT_EQ(maker.ReadNV12(handle, w, h), nv12);
    com_ptr<IVideoAccelFrame> second = reader.CopyToHardwareFrame(TextureMaker::SharedHandle(padded.get()), 0, w, h);
    ASSERT_TRUE(second);
    void* second_handle = nullptr;
    ASSERT_EQ(second->GetSharedHandle(&second_handle), err::ok);
    // Although 320 x 240 was requested, the frame carries all 256 rows with their filler. The size
    // does not crop here as it does in ReadNV12.
    EXPECT_EQ(maker.ReadNV12(second_handle, w, sh), surface);
}

// Refused: what cannot be opened, other formats, textures smaller than the
// picture, odd or empty sizes; nothing is written then.
TEST(PlayerTextureReader, RefusesWhatItCannotRead) {
    const gpu::LUID adapter = player_test::DefaultAdapter();
    TextureMaker maker(adapter);
    ASSERT_TRUE(maker.ok());
    const std::vector<uint8_t> nv12 = player_test::FfmpegNV12(64, 48);
    auto good = maker.Make(gpu::DXGI_FORMAT_NV12, 64, 48, &nv12);
    auto bgra = maker.Make(gpu::DXGI_FORMAT_B8G8R8A8_UNORM, 64, 48, nullptr);
    ASSERT_TRUE(good && bgra);
    CPlayerTextureReader reader;
    ASSERT_TRUE(reader.UseAdapter(adapter));
    // The address of a local gives a non-null pointer that no device ever handed out as a shared
    // handle.
    int not_a_texture = 0;
    struct Case {
        const char* what;
        void* handle;
        int w, h;
    } cases[] = {
        {"null handle", nullptr, 64, 48},
        {"not a handle", &not_a_texture, 64, 48},
        {"B8G8R8A8", TextureMaker::SharedHandle(bgra.get()), 64, 48},
        {"wider than the texture", TextureMaker::SharedHandle(good.get()), 80, 48},
        {"higher than the texture", TextureMaker::SharedHandle(good.get()), 64, 50},
        {"odd width", TextureMaker::SharedHandle(good.get()), 63, 48},
        {"odd height", TextureMaker::SharedHandle(good.get()), 64, 47},
        {"empty", TextureMaker::SharedHandle(good.get()), 0, 48},
        {"negative", TextureMaker::SharedHandle(good.get()), 64, -48},
    };
    // The buffer holds 8000 bytes, more than the largest request needs (80 x 48 x 3 / 2 = 5760).
    // The 0xA5 pattern reveals any write made by a refused read.
    std::vector<uint8_t> out(static_cast<size_t>(80) * 50 * 2, 0xA5);
    for (const Case& c : cases) {
        EXPECT_FALSE(reader.ReadNV12(c.handle, 0, c.w, c.h, out.data())) << c.what;
        // Only 63 x 48 and 64 x 47 count as odd, for example 63 | 48 = 63 has its low bit set. The
        // hardware copy is not tried with them, so this test settles nothing about odd sizes
        // there.
        const bool odd = ((c.w | c.h) & 1) != 0 && c.w > 0 && c.h > 0;
        if (!odd) {
            EXPECT_FALSE(reader.CopyToHardwareFrame(c.handle, 0, c.w, c.h)) << c.what;
        }
    }
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](uint8_t b) { return b == 0xA5; }));
    // Handle and size are good here, so the missing destination alone causes the refusal.
    EXPECT_FALSE(reader.ReadNV12(TextureMaker::SharedHandle(good.get()), 0, 64, 48, nullptr));
}

}  // namespace
