// The extractor on the OpenCL path: the runtime's binding on PoCL's
// processor device ("VmkDevicePolicy" = "any") hands the library its
// platform, and a 640 x 360 green screen (the size from which the extraction
// may use OpenCL) comes out as on the plain path. The test waits until the
// platform is ready, so the extraction converts, classifies and composes an
// I420 or NV12 camera on the device (a BGR24 camera, which the device's
// conversion does not take, switches OpenCL off: those frames equal the
// plain path byte for byte). The OpenCL picture is within 35 dB of the plain
// one on the visible rectangle and meets the same goals (the person within
// 35 dB of the camera, the background within 30 dB of ffmpeg's scaled one).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "orrery/orrery/source/bgfx/background_extractor.h"
#include "orrery/orrery/source/bgfx/background_ids.h"
#include "orrery/orrery/source/bgfx/background_slots.h"
#include "orrery/orrery/source/core/factory.h"
#include "orrery/orrery/source/core/frame_attributes.h"
#include "orrery/orrery/source/core/module_wrappers.h"
#include "orrery/orrery/source/core/runtime.h"
#include "orrery/orrery/source/vproc/video_vmk_process.h"
#include "tests/orrery/bgfx/bg_frames_support.h"
#include "tests/orrery/bgfx/green_screen_support.h"
#include "tests/orrery/elements/recording_input_support.h"
#include "tests/vpp/opencl/opencl_support.h"

namespace {

using namespace Orrery;
using bg_test::GreenScreen;

constexpr int32_t kW = 640, kH = 360;

// The result frame's rectangle is kW x kH; its planes are padded to whole
// 16-row blocks (640 x 368) and the rows below the rectangle hold whatever
// the buffer held, so only the rectangle's rows are compared.
bool SameVisiblePicture(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    constexpr size_t kLuma = size_t{640} * 368, kChroma = size_t{320} * 184;
    if (a.size() != b.size() || a.size() < kLuma + 2 * kChroma) return false;
    auto same_rows = [&](size_t offset, size_t stride, size_t rows) {
        return std::equal(a.begin() + offset, a.begin() + offset + stride * rows, b.begin() + offset);
    };
    constexpr size_t kRows = kH;
    return same_rows(0, 640, kRows) && same_rows(kLuma, 320, kRows / 2) && same_rows(kLuma + kChroma, 320, kRows / 2);
}

// Luma PSNR of two results over the visible rectangle.
double VisibleLumaPsnr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    double sum = 0;
    for (int32_t y = 0; y < kH; ++y)
        for (int32_t x = 0; x < kW; ++x) {
            const double d = double(a[size_t(y) * 640 + x]) - double(b[size_t(y) * 640 + x]);
            sum += d * d;
        }
    const double mse = sum / (double(kW) * kH);
    return mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

// Holds the runtime's OpenCL binding and waits (up to a minute) until its
// platform has set up PoCL's device, so the extraction finds it ready.
class ReadyBinding {
public:
    ReadyBinding() : binding_(COrreryRuntime::Instance().AcquireRvcVmkWrapper()) {
        auto* platform = binding_ ? static_cast<ns_vmk::vmkPlatform*>(binding_->Platform()) : nullptr;
        for (int i = 0; i < 600 && platform != nullptr && !(ready_ = platform->IsReady() == 1); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ~ReadyBinding() {
        if (binding_ != nullptr) COrreryRuntime::Instance().ReleaseRvcVmkWrapper(binding_);
    }
    bool ready() const { return ready_; }

private:
    CRvcVmkWrapper* binding_;
    bool ready_ = false;
};

CRvcVmkWrapper* NoBinding() { return nullptr; }
void NoRelease(CRvcVmkWrapper*) {}
void* NoPlatform(CRvcVmkWrapper*) { return nullptr; }
const CVideoVmkProcess::VmkBindingSource kNoBinding{&NoBinding, &NoRelease, &NoPlatform};

int32_t OpenClUsers() { return COrreryRuntime::Instance().UseCount(RuntimeSlot::opencl_binding); }

class ExtractionOnPoCL : public testing::Test {
protected:
    void SetUp() override {
        env_.set_text("VmkDevicePolicy", u"any");
        ASSERT_EQ(CContent::Instance(0)->Init(), err::ok);
        RegisterBackgroundElements();
    }
    void TearDown() override {
        CVideoVmkProcess::SetVmkBindingSourceForTest(nullptr);
        CContent::Instance(0)->Uninit();
    }

    struct Run {
        std::vector<uint8_t> picture;  // the last result's I420 bytes
        int32_t opencl_users = -1;     // while the extractor lived
    };
    // Six frames of `format` through a new extractor with OpenCL asked for.
    Run Extract(const GreenScreen& f, int32_t format) {
        Run run;
        com_ptr<IVideoBackgroundExtractor> extractor;
        EXPECT_EQ(CContent::Instance(0)->CreateElement(FactorySlot::VideoBackgroundExtractor, {},
                                                       IID_IVideoBackgroundExtractor, extractor.put_void()),
                  err::ok);
        if (!extractor) return run;
        com_ptr<IVideoInput> input, background;
        com_ptr<IVideoOutput> output;
        auto sink = element_test::recording_input::make();
        EXPECT_EQ(extractor.query(IID_IVideoInput, input), err::ok);
        EXPECT_EQ(extractor.query(IID_IVideoOutput, output), err::ok);
        EXPECT_EQ(output->Connect(sink.get()), err::ok);
        EXPECT_EQ(extractor->SetOpenCL(true), err::ok);
        EXPECT_EQ(extractor->SetKeyColor(nullptr), err::ok);
        EXPECT_EQ(extractor->GetBackgroundInput(background.put()), err::ok);
        EXPECT_EQ(background->Receive(f.Background().get()), err::ok);
        com_ptr<IContainer> camera;
        for (int i = 0; i < 6; ++i) {
            camera = f.Camera(format);
            EXPECT_EQ(input->Receive(camera.get()), err::ok);
        }
        run.opencl_users = OpenClUsers();
        output->Disconnect();
        IContainer* out = sink->count() ? sink->frames().back().get() : nullptr;
        EXPECT_NE(out, camera.get()) << "the camera frame passed through";
        if (out != nullptr && out != camera.get()) {
            const OrrerySize size = GetFrameSize(out);
            EXPECT_EQ(size.width, 640);
            EXPECT_EQ(size.height, 368);
            const uint8_t* data = GetFrameData(out);
            run.picture.assign(data, data + size_t(size.width) * size.height * 3 / 2);
        }
        return run;
    }

    vmk_test::scoped_environment env_;
};

TEST_F(ExtractionOnPoCL, ComposesLikeThePlainPath) {
    const GreenScreen& f = GreenScreen::Get(kW, kH);
    ASSERT_FALSE(f.folder.empty());
    const auto inner = f.Read("inner.gray"), outer = f.Read("outer.gray");
    const auto background = f.Read("background_tv.yuv");
    for (const auto& [format, reference] : {std::pair{1, "camera_tv.yuv"}, std::pair{11, "camera_tv.yuv"},
                                            std::pair{5, "camera_pc.yuv"}}) {
        SCOPED_TRACE("format " + std::to_string(format));
        CVideoVmkProcess::SetVmkBindingSourceForTest(&kNoBinding);
        const Run plain = Extract(f, format);
        CVideoVmkProcess::SetVmkBindingSourceForTest(nullptr);
        Run pocl;
        {
            ReadyBinding binding;
            ASSERT_TRUE(binding.ready()) << "PoCL's platform did not get ready";
            pocl = Extract(f, format);
        }
        EXPECT_EQ(plain.opencl_users, 0);
        EXPECT_EQ(pocl.opencl_users, 2) << "the library holds the PoCL platform (beside the test)";
        ASSERT_FALSE(pocl.picture.empty());
        ASSERT_FALSE(plain.picture.empty());
        const bool same = SameVisiblePicture(pocl.picture, plain.picture);
        const double psnr = VisibleLumaPsnr(pocl.picture, plain.picture);
        std::printf("format %d on PoCL: %s the plain path, luma PSNR %.1f dB\n", format,
                    same ? "identical to" : "composed on the device, beside", psnr);
        if (format == 5) {
            EXPECT_TRUE(same) << "a BGR24 camera stays on the CPU";
        }
        EXPECT_GE(psnr, 35.0);
        const auto camera = f.Read(reference);
        EXPECT_GE(bg_test::RegionPsnr(pocl.picture.data(), 640, 368, camera, inner, kW, kH), 35.0);
        EXPECT_GE(bg_test::RegionPsnr(pocl.picture.data(), 640, 368, background, outer, kW, kH), 30.0);
    }
}

}  // namespace
