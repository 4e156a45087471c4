// The background effects' free creation functions: each answers the
// interface of its element's row in the family table, refuses a null out
// pointer with 0x80000003 before building anything, and a released element
// leaves no live object behind. (The media-AI replacer, the AS handler and
// the virtual-background gamer are created beside their fixtures' fakes in
// their own tests.)
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "compat/window/gdi/gdi.h"
#include "orrery/orrery/source/bgfx/as_background_handler.h"
#include "orrery/orrery/source/bgfx/background_extractor.h"
#include "orrery/orrery/source/bgfx/background_ids.h"
#include "orrery/orrery/source/bgfx/background_replacer.h"
#include "orrery/orrery/source/bgfx/background_slots.h"
#include "orrery/orrery/source/bgfx/bg_alpha_composites.h"
#include "orrery/orrery/source/bgfx/bg_alpha_recover.h"
#include "orrery/orrery/source/bgfx/bg_blur.h"
#include "orrery/orrery/source/bgfx/bg_fixed_mixers.h"
#include "orrery/orrery/source/bgfx/bg_gamer.h"
#include "orrery/orrery/source/bgfx/vb_extract_calculator.h"
#include "orrery/orrery/source/bgfx/vb_gamer.h"
#include "orrery/orrery/source/com_ptr.h"
#include "tests/orrery/bgfx/bg_test_support.h"

namespace {

using namespace Orrery;
namespace gdi = compat::win::gdi;

// A 32-bit DIB section, opaque on the left half.
gdi::hbitmap MaskBitmap(int w, int h) {
    gdi::bitmap_info info;
    info.header.width = w;
    info.header.height = -h;
    info.header.bit_count = 32;
    void* pixels = nullptr;
    gdi::hbitmap bitmap = gdi::create_dib_section(nullptr, &info, 0, &pixels);
    if (bitmap == nullptr || pixels == nullptr) return bitmap;
    auto* p = static_cast<uint8_t*>(pixels);
    for (int i = 0; i < w * h; ++i) p[4 * i + 3] = (i % w) < w / 2 ? 255 : 0;
    return bitmap;
}

TEST(BackgroundCreationFunctions, AnswerTheirFamilyInterface) {
    bg_test::Runtime runtime;
    gdi::hbitmap mask = MaskBitmap(16, 8);
    ASSERT_NE(mask, nullptr);
    VideoBackgroundEraserSetting fixed_mask;
    fixed_mask.kind = VideoBackgroundEraserSetting::kFixedMask;
    fixed_mask.bitmap = mask;

    struct Row {
        const char* name;
        std::function<ErrorCode(IKplUnknown**)> create;
        const IID* own;  // null: IKplUnknown only
    };
    const Row rows[] = {
        {"extractor", [](IKplUnknown** o) { return CreateVideoBackgroundExtractor(nullptr, o); },
         &IID_IVideoBackgroundExtractor},
        {"replacer", [](IKplUnknown** o) { return CreateVideoBackgroundReplacer(true, o); },
         &IID_IVideoBackgroundReplacer},
        {"video gamer", [&](IKplUnknown** o) { return CreateVideoBackgroundGamer(&fixed_mask, o); },
         &IID_IVideoBackgroundGamer},
        {"extract calculator", [](IKplUnknown** o) { return CreateVirtualBackgroundExtractCalculator(o); },
         &IID_IVirtualBackgroundExtractCalculator},
        {"alpha recovery", [](IKplUnknown** o) { return CreateVideoAlphaRecover(o); }, &IID_IVideoAlphaRecover},
        {"fixed mixer", [](IKplUnknown** o) { return CreateVideoBackgroundFixedMixer(o); },
         &IID_IVideoBackgroundFixedMixer},
        {"fixed mixer 2", [](IKplUnknown** o) { return CreateVideoBackgroundFixedMixer2(o); },
         &IID_IVideoBackgroundFixedMixer},
        {"blur", [](IKplUnknown** o) { return CreateVideoBackgroundBlur(o); }, nullptr},
        {"blur 2", [](IKplUnknown** o) { return CreateVideoBackgroundBlur2(o); }, nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A first element may leave the runtime's shared frame allocator
        // made; count from after it.
        {
            com_ptr<IKplUnknown> first;
            ASSERT_EQ(row.create(first.put()), err::ok);
        }
        const int32_t live = CKplUnknown::GetLiveObjectCount();
        EXPECT_EQ(static_cast<uint32_t>(row.create(nullptr)), 0x80000003u);
        EXPECT_EQ(CKplUnknown::GetLiveObjectCount(), live);
        {
            com_ptr<IKplUnknown> made;
            ASSERT_EQ(row.create(made.put()), err::ok);
            ASSERT_TRUE(made);
            com_ptr<IKplUnknown> own;
            EXPECT_EQ(made->QueryInterface(row.own ? *row.own : IID_IKplUnknown, own.put_void()), err::ok);
            // The creation reference is gone: the caller's and this query's.
            EXPECT_EQ(made->AddRef(), 3u);
            made->Release();
        }
        EXPECT_EQ(CKplUnknown::GetLiveObjectCount(), live);
    }

    // A gamer whose eraser setting cannot be used is not made.
    VideoBackgroundEraserSetting unknown_kind;
    unknown_kind.kind = -1;
    IKplUnknown* none = reinterpret_cast<IKplUnknown*>(0x1);
    EXPECT_EQ(static_cast<uint32_t>(CreateVideoBackgroundGamer(&unknown_kind, &none)), 0x80000001u);
    gdi::delete_object(mask);
}

TEST(BackgroundCreationFunctions, RefuseANullOutPointerFirst) {
    const int32_t live = CKplUnknown::GetLiveObjectCount();
    const VirtualBackgroundGamerSetting vb_setting;
    EXPECT_EQ(static_cast<uint32_t>(CreateVideoBackgroundReplacer_LUM(0, nullptr, 0, 30.0f, false, nullptr)),
              0x80000003u);
    EXPECT_EQ(static_cast<uint32_t>(CreateVirtualASBackgroundHandler(0, 0, nullptr, 0, nullptr)), 0x80000003u);
    EXPECT_EQ(static_cast<uint32_t>(CreateVirtualBackgroundGamer(&vb_setting, nullptr)), 0x80000003u);
    EXPECT_EQ(CKplUnknown::GetLiveObjectCount(), live);
}

}  // namespace
