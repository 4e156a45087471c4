// Render objects over a recording draw context: what each setter call
// re-creates, uploads and re-positions.
#include <gtest/gtest.h>

#include "orrery/orrery/source/render/render_context.h"
#include "orrery/orrery/source/render/render_objects.h"
#include "tests/orrery/orrery/source/render/render_fakes.h"

using namespace Orrery;
using namespace render_fakes;

namespace {

// A render context that is handed its draw context ready-made, so a test can read from the fake
// what the render objects asked of it.
class test_context final : public CRenderContextWin {
public:
    explicit test_context(fake_draw* draw) {
        // The fixture's com_ptr keeps its own reference, and the one added here is the one given
        // to the context.
        draw->AddRef();
        AdoptDrawContext(draw);
    }
};

class RenderObjects : public ::testing::Test {
protected:
    // Members are initialised in declaration order: draw_ stands before ctx_, so its pointer is
    // valid when the context is built from it.
    RenderObjects() : draw_(new fake_draw(0)), ctx_(new test_context(draw_.get())) {}
    com_ptr<IRenderFrame> frame_object() {
        com_ptr<IRenderFrame> f;
        EXPECT_EQ(ctx_->CreateFrame(f.put()), err::ok);
        return f;
    }
    com_ptr<fake_draw> draw_;
    com_ptr<test_context> ctx_;
};

TEST_F(RenderObjects, RepeatedFrameTouchesNothingAndNewBufferOnlyUploads) {
    auto f = frame_object();
    EXPECT_EQ(ctx_->ObjectCount(objlist::frames), 1u);
    // I420 is a full-size luma plane plus two quarter-size chroma planes: 64 * 36 * 3 / 2 = 3456
    // bytes.
    auto buffer = make_buffer(64 * 36 * 3 / 2);
    auto frame = make_frame(kFormatI420, 64, 36, buffer.get());
    const OrreryRect src{0, 0, 64, 36}, dst{0, 0, 128, 72};
    ASSERT_EQ(f->SetFrame(frame.get(), false, false, true, &src, &dst), err::ok);
    // A plain pointer to the picture the first call made. The later checks through it rely on no
    // second picture being made, which the picture count confirms.
    fake_picture* p = draw_->last_picture;
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->format, 6);  // I420
    EXPECT_EQ(p->color, 2);   // range flag 0: limited range
    EXPECT_EQ(p->variant, 1);
    EXPECT_EQ(p->kind, 1);  // the context's kind for video frames
    EXPECT_EQ(p->uploads, 1);
    EXPECT_EQ(p->last_length, 64u * 36 * 3 / 2) << "the frame's byte length goes with its data";
    EXPECT_EQ(p->dests, 1);
    // Of the three flags in the call only the third is set, and the picture must come out with its
    // columns flipped.
    EXPECT_TRUE(p->flip_columns);
    ASSERT_EQ(f->SetFrame(frame.get(), false, false, true, &src, &dst), err::ok);
    // Frame, flags and rectangles are the same as before, so every counter has to stay at one.
    EXPECT_EQ(draw_->pictures, 1);
    EXPECT_EQ(p->uploads, 1);
    EXPECT_EQ(p->dests, 1);
    EXPECT_EQ(p->blends, 1);

    auto other = make_buffer(64 * 36 * 3 / 2);
    auto next = make_frame(kFormatI420, 64, 36, other.get());
    ASSERT_EQ(f->SetFrame(next.get(), false, false, true, &src, &dst), err::ok);
    EXPECT_EQ(draw_->pictures, 1);
    EXPECT_EQ(p->uploads, 2);
    EXPECT_EQ(p->dests, 1);

    // A rotated frame of the same shape is only re-positioned.
    auto turned = make_frame(kFormatI420, 64, 36, other.get(), nullptr, 90);
    // The frame carries 90 and the picture receives 1, a count of quarter turns. It shares its
    // buffer with the frame before, so uploads stay at 2.
    ASSERT_EQ(f->SetFrame(turned.get(), false, false, true, &src, &dst), err::ok);
    EXPECT_EQ(p->dests, 2);
    EXPECT_EQ(p->rotation, 1);
    EXPECT_EQ(p->uploads, 2);
}

TEST_F(RenderObjects, ChangedValidRectangleRecreatesAndUnknownFormatsFail) {
    auto f = frame_object();
    auto buffer = make_buffer(64 * 36 * 3 / 2);
    // The left half of the frame. Both frames share buffer and size, so this rectangle is the only
    // difference that can cause the second picture.
    const OrreryRect part{0, 0, 32, 36};
    auto a = make_frame(kFormatI420, 64, 36, buffer.get());
    auto b = make_frame(kFormatI420, 64, 36, buffer.get(), &part);
    const OrreryRect r{0, 0, 8, 8};
    ASSERT_EQ(f->SetFrame(a.get(), false, false, false, &r, &r), err::ok);
    ASSERT_EQ(f->SetFrame(b.get(), false, false, false, &r, &r), err::ok);
    EXPECT_EQ(draw_->pictures, 2);

    auto nv21 = make_frame(kFormatNV21, 64, 36, buffer.get());
    EXPECT_EQ(f->SetFrame(nv21.get(), false, false, false, &r, &r), static_cast<ErrorCode>(0x80000001));
    // After a refused format the picture of the earlier frame must not be drawn any more.
    EXPECT_EQ(static_cast<CRenderFrame*>(f.get())->DrawPicture(), nullptr);
    EXPECT_EQ(f->SetFrame(nullptr, false, false, false, &r, &r), static_cast<ErrorCode>(0x80000003));
}

TEST_F(RenderObjects, FrameFormatsMapToDrawFormats) {
    // Pairs of frame format and expected draw format, where -1 means that there is none. The two
    // numberings are independent: frame format 5 becomes draw format 2.
    const std::pair<int32_t, int32_t> map[] = {{1, 6}, {2, 7}, {3, 8}, {4, 9}, {5, 2}, {6, 3}, {10, 1}, {11, 10},
                                               {13, 12}, {7, -1}, {8, -1}, {9, -1}, {12, -1}};
    for (auto [frame, draw] : map) EXPECT_EQ(DrawFormatOfFrame(frame), draw) << frame;
    // Ranges 0 and 1 each have their own value; 5 is neither of them and gives 0.
    EXPECT_EQ(ColorParamOfRange(0), 2);
    EXPECT_EQ(ColorParamOfRange(1), 1);
    EXPECT_EQ(ColorParamOfRange(5), 0);
    // Pictures have a mapping of their own: 10 gives 5 here but 1 for frames.
    EXPECT_EQ(DrawFormatOfPicture(10), 5);
    EXPECT_EQ(DrawFormatOfPicture(7), -1);
    EXPECT_EQ(DrawFormatOfPicture(9), -1);
}

TEST_F(RenderObjects, ColourIsOneOpaquePixelStretched) {
    com_ptr<IRenderColor> c;
    ASSERT_EQ(ctx_->CreateColor(c.put()), err::ok);
    // Alpha is 0 so that the 255 expected in the uploaded pixel can only come from the render
    // object.
    const OrreryColor see_through{10, 20, 30, 0};
    const OrreryRect dst{5, 6, 70, 80};
    ASSERT_EQ(c->SetColor(&see_through, false, &dst), err::ok);
    fake_picture* p = draw_->last_picture;
    EXPECT_EQ(p->format, 1);
    EXPECT_EQ(p->kind, 0);
    const uint8_t want[4] = {30, 20, 10, 255};  // B, G, R and always opaque
    EXPECT_EQ(std::memcmp(p->first_bytes, want, 4), 0);
    EXPECT_TRUE(p->src.Equals({0, 0, 1, 1}));
    EXPECT_TRUE(p->dst.Equals(dst));
    ASSERT_EQ(c->SetColor(&see_through, false, &dst), err::ok);
    EXPECT_EQ(p->uploads, 1);
    EXPECT_EQ(p->dests, 1);
    // Only blue changes, from 30 to 31: the pixel is uploaded again, but the rectangle is the same
    // and is not set again.
    const OrreryColor other{10, 20, 31, 0};
    ASSERT_EQ(c->SetColor(&other, false, &dst), err::ok);
    EXPECT_EQ(p->uploads, 2);
    EXPECT_EQ(p->dests, 1);
    EXPECT_EQ(ctx_->ObjectCount(objlist::colors), 1u);
    // Releasing the last reference also takes the object off the context's list.
    c.reset();
    EXPECT_EQ(ctx_->ObjectCount(objlist::colors), 0u);
}

TEST_F(RenderObjects, MaskedFrameWithoutMaskSupportBlendsWithoutMask) {
    com_ptr<IRenderFrame2> f;
    ASSERT_EQ(ctx_->CreateFrame2(f.put()), err::ok);
    auto buffer = make_buffer(64 * 36 * 3 / 2);
    auto frame = make_frame(kFormatI420, 64, 36, buffer.get());
    auto mask = make_buffer(80 + 64 * 36);
    const OrreryRect r{0, 0, 64, 36};
    // mask_pictures is not switched on here, unlike in the offset test below, and the call must
    // still succeed with plain blending.
    ASSERT_EQ(f->SetFrameWithMask(frame.get(), mask.get(), 80, false, false, &r, &r), err::ok);
    EXPECT_TRUE(draw_->last_picture->blend);
    EXPECT_EQ(f->SetFrameWithMask(frame.get(), nullptr, 80, false, false, &r, &r),
              static_cast<ErrorCode>(0x80000003));
}

// The mask offset comes from upstream with the mask: the picture gets the
// bytes after it and their count, and nothing when the offset lies past the end.
TEST_F(RenderObjects, MaskOffsetIsCheckedAgainstTheMaskLength) {
    // masks is how often a mask should reach the picture, and length how many bytes should come
    // with it.
    struct Case {
        const char* name;
        uint32_t mask_bytes, offset;
        int masks;
        size_t length;
    };
    const Case cases[] = {
        {"header and one byte a pixel", 80 + 64 * 36, 80, 1, 64 * 36},
        {"offset at the end", 80, 80, 0, 0},
        {"offset past the end", 80, 4096, 0, 0},
        {"no offset", 64 * 36, 0, 1, 64 * 36},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        draw_->mask_pictures = true;
        // The contexts are shared by all cases, but each case makes its own frame object, so the
        // mask count starts afresh on a new picture.
        com_ptr<IRenderFrame2> f;
        ASSERT_EQ(ctx_->CreateFrame2(f.put()), err::ok);
        auto buffer = make_buffer(64 * 36 * 3 / 2);
        auto frame = make_frame(kFormatI420, 64, 36, buffer.get());
        auto mask = make_buffer(c.mask_bytes);
        const OrreryRect r{0, 0, 64, 36};
        ASSERT_EQ(f->SetFrameWithMask(frame.get(), mask.get(), c.offset, false, false, &r, &r), err::ok);
        fake_picture* p = draw_->last_picture;
        // With 80 bytes and offset 4096 an unsigned subtraction would wrap to a huge length, so no
        // mask may be applied. With 2384 bytes and offset 80, 2304 are left.
        EXPECT_EQ(p->masks, c.masks);
        if (c.masks) {
            uint8_t* data = nullptr;
            mask->GetData(&data);
            // Compares addresses: the picture is given a pointer into the mask's own buffer.
            EXPECT_EQ(p->last_mask, data + c.offset);
            EXPECT_EQ(p->last_mask_length, c.length);
        }
        // The same mask again is not applied again.
        ASSERT_EQ(f->SetFrameWithMask(frame.get(), mask.get(), c.offset, false, false, &r, &r), err::ok);
        EXPECT_EQ(p->masks, c.masks);
    }
}

TEST_F(RenderObjects, DeviceResetDropsPicturesUntilTheNextSetter) {
    auto f = frame_object();
    auto buffer = make_buffer(64 * 36 * 3 / 2);
    auto frame = make_frame(kFormatI420, 64, 36, buffer.get());
    const OrreryRect r{0, 0, 64, 36};
    ASSERT_EQ(f->SetFrame(frame.get(), false, false, false, &r, &r), err::ok);
    ctx_->ReleaseAllDeviceObjects();
    EXPECT_EQ(static_cast<CRenderFrame*>(f.get())->DrawPicture(), nullptr);
    EXPECT_TRUE(ctx_->RestoreAllDeviceObjects());
    // These are the arguments of the first call, which would normally change nothing. After the
    // reset the call has to make a second picture.
    ASSERT_EQ(f->SetFrame(frame.get(), false, false, false, &r, &r), err::ok);
    EXPECT_EQ(draw_->pictures, 2);
}

}  // namespace
