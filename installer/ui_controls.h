// The concrete windowless controls of the installer window: button, label
// and progress bar, and the factory that makes them by class name.
//
// UI thread only.
#pragma once

#include "installer/ui_control.h"

#include <cstdint>
#include <memory>

namespace gl_button_state {
inline constexpr uint32_t focused = 0x01;
inline constexpr uint32_t disabled = 0x04;
inline constexpr uint32_t hot = 0x08;
inline constexpr uint32_t pushed = 0x10;
inline constexpr uint32_t captured = 0x80;
}  // namespace gl_button_state

namespace gl_button_style {
inline constexpr uint32_t flat = 0x1;
inline constexpr uint32_t no_border = 0x2;
inline constexpr uint32_t image_region = 0x4;
inline constexpr uint32_t image_right = 0x8;
inline constexpr uint32_t image_upon = 0x10;
inline constexpr uint32_t toolbutton = 0x20;
inline constexpr uint32_t drop_only = 0x40;
inline constexpr uint32_t dynamic = 0x80;
inline constexpr uint32_t check = 0x100;
inline constexpr uint32_t blue = 0x200;
}  // namespace gl_button_style

class CGLUIButton final : public CGLUIControl {
public:
    CGLUIButton();
    ~CGLUIButton() override;

    bool Activate() override;
    void SetText(std::u16string_view text) override;
    void SetPos(const compat::win::rect& rect) override;
    bool IsActivatable() const override { return true; }
    void Reset() override;
    void DoEvent(GLUIEvent& event) override;
    void SetAttribute(std::u16string_view name, std::u16string_view value) override;
    std::u16string_view GetClass() const override { return u"ButtonUI"; }
    compat::win::size EstimateSize(compat::win::size available) override;
    void DoPaint(compat::win::dc& dc, const compat::win::rect& paintRect) override;

    void SetCheck(bool check);
    bool GetCheck() const { return check_; }
    void SetFixedWidth(int width);
    uint32_t State() const { return state_; }
    uint32_t Style() const { return style_; }
    uint32_t Align() const { return align_; }
    const CStdString& LargeImage() const { return largeImage_; }

private:
    bool check_ = false;
    int fixedWidth_ = 0;
    int paddingX_ = 4;
    int paddingY_ = 2;
    uint32_t align_ = 0x25;
    uint32_t state_ = 0;
    uint32_t style_ = 0;
    CStdString largeImage_;
    // Cleared when the button is destroyed: a click's handler may destroy
    // the button it was called from.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

class CGLUILabel final : public CGLUIControl {
public:
    CGLUILabel() = default;

    void SetText(std::u16string_view text) override;
    void SetAttribute(std::u16string_view name, std::u16string_view value) override;
    std::u16string_view GetClass() const override { return u"LabelPanelUI"; }
    compat::win::size EstimateSize(compat::win::size available) override;
    void DoPaint(compat::win::dc& dc, const compat::win::rect& paintRect) override;

    void SetFixedWidth(int width) { fixedWidth_ = width; }
    void SetAlign(uint32_t flags);
    uint32_t Align() const { return align_; }
    void SetFont(int index) { font_ = index; }
    int Font() const { return font_; }
    // Replaces the bitmap by the program's logo (178 x 40).
    void LoadLogo();

private:
    int fixedWidth_ = 0;
    uint32_t align_ = 0x24;
    int font_ = 1;
};

class CGLUIProgressBar final : public CGLUIControl {
public:
    static constexpr compat::win::colorref kFillColour = 0x00ED720E;
    static constexpr compat::win::colorref kTrackColour = 0x00F3EFEF;

    CGLUIProgressBar() = default;

    void SetText(std::u16string_view text) override;
    void SetPos(const compat::win::rect& rect) override;
    void DoEvent(GLUIEvent& event) override;
    std::u16string_view GetClass() const override { return u"ProgressBar"; }
    compat::win::size EstimateSize(compat::win::size) override { return {pos_.width(), pos_.height()}; }
    void DoPaint(compat::win::dc& dc, const compat::win::rect& paintRect) override;

    // A negative maximum gives the range max..0.
    void SetRange(int32_t min, int32_t max);
    void GetRange(int32_t& min, int32_t& max) const {
        min = min_;
        max = max_;
    }
    // Clamps to the range; answers the previous value.
    int32_t SetValue(int32_t value);
    int32_t GetValue() const { return value_; }
    void StepIt();
    // Where the filled part ends (client x).
    int32_t Boundary() const;
    compat::win::rect InnerRect() const { return inner_; }

private:
    int32_t min_ = 0;
    int32_t max_ = 100;
    int32_t value_ = 0;
    int32_t step_ = 1;
    CStdString textCopy_;
    compat::win::rect inner_;
};

// "Button", "Label" or "ProgressBar" (any case); null for any other name.
std::unique_ptr<CGLUIControl> CreateControl(std::u16string_view className);
