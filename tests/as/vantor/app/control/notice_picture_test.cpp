// The notification picture: the host gives the player its "JPG" resource 200,
// which a notification packet (type 4097) shows on the video targets like a
// JPEG decoded by ffmpeg; without the resource the packet is refused. The
// program's build ships the resource beside it.
#include "as/vantor/app/ui_images.h"
#include "as/vantor/app/vn_receivers.h"
#include "as/vantor/server/liveplay/liveplay_pipeline.h"
#include "orrery/orrery/source/core/factory.h"
#include "orrery/orrery/source/core/frame_attributes.h"
#include "tests/as/vantor/server/liveplay_graph/media_fixture_support.h"
#include "tests/orrery/elements/recording_input_support.h"
#include "tests/support/skip_or_fail.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

using namespace Orrery;
using namespace liveplay_test;

// Hashes only the valid width and height, so padding beyond them does not count, while plane
// offsets and strides follow the full frame size. The planes must be packed Y, U, V with even
// dimensions: for 80x48, luma is 3840 bytes, U starts at 3840 and V at 4800. The rectangle's left
// and top are not applied, so the picture must start at the origin.
std::string valid_md5(IContainer* frame) {
    const OrrerySize size = GetFrameSize(frame);
    const OrreryRect rect = GetFrameRect(frame);
    uint8_t* data = GetFrameData(frame);
    const size_t luma = size_t(size.width) * size_t(size.height);
    const uint8_t* planes[3] = {data, data + luma, data + luma + luma / 4};
    const int strides[3] = {size.width, size.width / 2, size.width / 2};
    return i420_md5(planes, strides, rect.width, rect.height);
}

class notice_picture : public ::testing::Test {
protected:
    void SetUp() override {
        if (!have_ffmpeg()) VANTOR_SKIP_OR_FAIL() << "ffmpeg is needed (scripts/setup)";
        ASSERT_EQ(CContent::Instance(0)->Init(), err::ok);
        // The folder is still empty here, so no resource exists until a test writes 200.jpg into
        // it.
        set_jpg_resource_folder(folder.path());
        vn_install_notice_picture();
    }
    // The loader and the resource folder are set outside the fixture and would outlive it, so both
    // are cleared for later tests, after the pipeline that may use them is closed.
    void TearDown() override {
        pipeline.close();
        ns_liveplay::set_notice_picture_loader({});
        set_jpg_resource_folder("");
        CContent::Instance(0)->Uninit();
    }
    void open() {
        liveplay_open_params params;
        params.mode = 2;
        params.targets.count = 1;
        params.targets.targets[0] = target.get();
        ASSERT_EQ(pipeline.open(params), 0);
    }
    // The packet carries a type and no payload, so the picture can only come from the installed
    // loader. The result of the push is passed on for the tests to compare.
    int32_t push_notice() {
        liveplay_packet p;
        p.type = liveplay_notice_picture;
        return pipeline.push(p);
    }

    temp_folder folder;
    com_ptr<element_test::recording_input> target = element_test::recording_input::make();
    // Declared last, so destroyed first: the target, passed as a raw pointer, and the folder
    // outlive the pipeline.
    ns_liveplay::liveplay_t pipeline;
};

TEST_F(notice_picture, the_resource_is_shown_on_the_targets) {
    const std::string jpg = folder.path() + "/200.jpg";
    ASSERT_TRUE(ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=80x48,format=rgb24", "-frames:v", "1", "-pix_fmt",
                        "yuvj420p", "-c:v", "mjpeg", jpg}));
    // The expected hash is ffmpeg's decoding of the same JPEG, not of the test pattern, so
    // compression loss cannot cause a mismatch.
    const std::string md5 = framemd5(jpg, "yuvj420p").at(0);
    open();
    EXPECT_EQ(push_notice(), 0);
    ASSERT_TRUE(target->wait_for(1));
    EXPECT_EQ(valid_md5(target->frames()[0].get()), md5);
}

TEST_F(notice_picture, a_missing_resource_refuses_the_packet) {
    open();
    EXPECT_EQ(push_notice(), -31);
    // Found once it exists: nothing was remembered from the failed load.
    ASSERT_TRUE(ffmpeg({"-f", "lavfi", "-i", "color=c=red:s=32x32", "-frames:v", "1", "-pix_fmt", "yuvj420p",
                        "-c:v", "mjpeg", folder.path() + "/200.jpg"}));
    EXPECT_EQ(push_notice(), 0);
    EXPECT_TRUE(target->wait_for(1));
}

// The program's build drew the resource into resources/JPG beside it.
TEST_F(notice_picture, the_program_ships_a_jpeg_for_it) {
    const char* program = std::getenv("VANTOR_BIN");
    if (!program) VANTOR_SKIP_OR_FAIL() << "the program is not part of this build";
    const std::string shipped =
        (std::filesystem::path(program).parent_path() / "resources/JPG/200.jpg").string();
    ASSERT_TRUE(std::filesystem::exists(shipped)) << shipped;
    // One hash per decoded frame: a size of 1 shows that the file decodes to a single picture,
    // whatever it depicts.
    EXPECT_EQ(framemd5(shipped, "yuvj420p").size(), 1u);
}

}  // namespace
