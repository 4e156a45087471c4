// The application-share render object over a recording draw context: what a
// new screen re-creates, uploads and re-positions, the cursor picture's
// conversion (1-bit masks against hand-made pixels) and its rules.
#include <gtest/gtest.h>

#include "orrery/orrery/source/render/render_as_frame.h"
#include "orrery/orrery/source/render/render_context.h"
#include "tests/orrery/orrery/source/render/as_test_frames.h"
#include "tests/orrery/orrery/source/render/render_fakes.h"

using namespace Orrery;
using namespace render_fakes;

namespace {

class test_context final : public CRenderContextWin {
public:
    explicit test_context(fake_draw* draw) {
        draw->AddRef();
        AdoptDrawContext(draw);
    }
};

class RenderAsFrame : public ::testing::Test {
protected:
    RenderAsFrame() : draw_(new fake_draw(0)), ctx_(new test_context(draw_.get())) {
        EXPECT_EQ(ctx_->CreateAsFrame(object_.put()), err::ok);
    }
    com_ptr<fake_draw> draw_;
    com_ptr<test_context> ctx_;
    com_ptr<IRenderAsFrame> object_;
};

TEST_F(RenderAsFrame, ScreenChangesUploadOrMoveAndNewShapesRecreate) {
    EXPECT_EQ(ctx_->ObjectCount(objlist::frames), 1u);
    const auto pixels = as_test::solid_bgra(64, 36, 1, 2, 3);
    auto screen = as_test::make_screen(64, 36, pixels, 1);
    const OrreryRect src{0, 0, 64, 36}, dst{10, 10, 128, 72}, moved{0, 0, 64, 36};
    ASSERT_EQ(object_->SetFrame(screen.get(), false, 0, &src, &dst), err::ok);
    fake_picture* p = draw_->last_picture;
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->format, 1);   // BGRA screens draw as BGRX
    EXPECT_EQ(p->kind, 4);     // hint 0: the context's kind for usage 1
    EXPECT_EQ(p->uploads, 1);
    ASSERT_EQ(object_->SetFrame(screen.get(), false, 0, &src, &dst), err::ok);
    EXPECT_EQ(p->uploads, 1);
    EXPECT_EQ(p->dests, 1);
    // The same buffer with a new sequence number uploads; a new place moves.
    auto again = as_test::make_screen(64, 36, pixels, 2);
    ASSERT_EQ(object_->SetFrame(again.get(), false, 0, &src, &moved), err::ok);
    EXPECT_EQ(p->uploads, 2);
    EXPECT_EQ(p->dests, 2);
    EXPECT_EQ(draw_->pictures, 1);
    // Another hint, size or format makes a new picture; unknown formats fail.
    ASSERT_EQ(object_->SetFrame(again.get(), false, 1, &src, &moved), err::ok);
    EXPECT_EQ(draw_->pictures, 2);
    EXPECT_EQ(draw_->last_picture->kind, 2);
    auto odd = as_test::make_screen(64, 36, pixels, 3, 0, 0, OrreryRect{}, 3);
    EXPECT_EQ(object_->SetFrame(odd.get(), false, 0, &src, &dst), err::failed);
    EXPECT_EQ(object_->SetFrame(nullptr, false, 0, &src, &dst), err::invalid_argument);
}

TEST_F(RenderAsFrame, CursorDrawsOnlyOverAFrameAndConvertsMonochromeMasks) {
    // A 1-bit cursor 33 pixels wide: rows of 8 bytes. AND 0 XOR 1 is white,
    // AND 1 XOR 0 transparent, AND 0 XOR 0 black.
    as_test::cursor_spec c;
    c.depth = 1, c.width = 33, c.height = 2, c.stride = 128;  // the stride counts only for colour rows
    c.mask_bytes = c.color_bytes = 16;
    c.color.assign(16, 0);
    c.color[0] = 0x80;   // row 0, pixel 0: XOR 1
    c.color[12] = 0x80;  // row 1, pixel 32 (the last, first bit of the second word): XOR 1
    auto cursor = as_test::make_cursor(c);
    std::vector<uint8_t> and_mask(16, 0);
    and_mask[8] = 0x80;  // row 1, pixel 0: transparent
    cursor->SetUnknown(key::cursor_mask, as_test::bytes_buffer(and_mask).get());

    const OrreryRect csrc{0, 0, 33, 2}, cdst{5, 5, 33, 2};
    ASSERT_EQ(object_->SetCursor(cursor.get(), &csrc, &cdst), err::ok);
    fake_picture* cp = draw_->last_picture;
    ASSERT_NE(cp, nullptr);
    EXPECT_EQ(cp->format, 4);  // straight-alpha BGRA
    EXPECT_TRUE(cp->blend);
    ASSERT_EQ(cp->last_length, 33u * 2 * 4);
    const uint8_t* px = cp->last_data;
    const auto pixel = [&](int x, int y) {
        const uint8_t* q = px + (static_cast<size_t>(y) * 33 + x) * 4;
        return std::vector<uint8_t>(q, q + 4);
    };
    EXPECT_EQ(pixel(0, 0), (std::vector<uint8_t>{255, 255, 255, 255}));
    EXPECT_EQ(pixel(1, 0), (std::vector<uint8_t>{0, 0, 0, 255}));
    EXPECT_EQ(pixel(0, 1)[3], 0);
    EXPECT_EQ(pixel(32, 1), (std::vector<uint8_t>{255, 255, 255, 255}));

    // Without a frame picture nothing is drawn, not even the cursor.
    object_->Draw();
    EXPECT_EQ(cp->draws, 0);
    auto screen = as_test::make_screen(64, 36, as_test::solid_bgra(64, 36, 0, 0, 0));
    const OrreryRect src{0, 0, 64, 36};
    ASSERT_EQ(object_->SetFrame(screen.get(), false, 0, &src, &src), err::ok);
    object_->Draw();
    EXPECT_EQ(cp->draws, 1);
    // The same cursor again changes nothing; ClearCursor drops it.
    ASSERT_EQ(object_->SetCursor(cursor.get(), &csrc, &cdst), err::ok);
    EXPECT_EQ(cp->uploads, 1);
    EXPECT_EQ(cp->dests, 1);
    com_ptr<fake_picture> kept(cp);
    ASSERT_EQ(object_->ClearCursor(), err::ok);
    object_->Draw();
    EXPECT_EQ(cp->draws, 1);
}

}  // namespace
