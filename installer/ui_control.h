// The installer window's windowless controls: plain objects that the UI
// manager hit-tests, feeds with mouse events and paints into the window's
// device context. This file has the base control, the container and the
// interfaces between them and the manager.
//
// UI thread only; nothing is locked.
#pragma once

#include "compat/window/dc.h"
#include "compat/window/surface.h"
#include "compat/window/types.h"
#include "installer/std_ptr_array.h"
#include "installer/std_string.h"

#include <cstdint>
#include <memory>
#include <string_view>

class CGLUIControl;

// Event types the manager produces (22 is a tick it never sends).
namespace gl_event {
inline constexpr int mouse_move = 1;
inline constexpr int mouse_leave = 2;
inline constexpr int mouse_enter = 3;
inline constexpr int button_down = 11;
inline constexpr int button_up = 12;
inline constexpr int double_click = 13;
inline constexpr int tick = 22;
}  // namespace gl_event

struct GLUIEvent {
    int type = 0;
    CGLUIControl* sender = nullptr;
    uint32_t timestamp = 0;
    compat::win::point ptMouse;
    uint64_t keyState = 0;
    uint64_t wParam = 0;
    int64_t lParam = 0;
};

// FindControl flags.
namespace gl_find {
inline constexpr uint32_t visible = 0x1;
inline constexpr uint32_t enabled = 0x2;
inline constexpr uint32_t hit_test = 0x4;
inline constexpr uint32_t by_name = 0x10;
inline constexpr uint32_t me = 0x20;
inline constexpr uint32_t me_first = 0x80000000u;
}  // namespace gl_find

// What FindControl looks for: a point, a name or a control.
struct GLFindData {
    compat::win::point point;
    std::u16string_view name;
    const CGLUIControl* control = nullptr;
};

// Implemented by the manager: controls ask for repainting and report clicks.
class IGLUIManagerSink {
public:
    virtual ~IGLUIManagerSink() = default;
    virtual bool Invalidate(const compat::win::rect& rect) = 0;
    virtual void Notify(CGLUIControl* sender, std::u16string_view eventName, uint64_t wParam, int64_t lParam) = 0;
};

class IGLContainerUI;

// The base control. Colours are GDI values (0x00BBGGRR); -1 is "no colour".
class CGLUIControl {
public:
    CGLUIControl() = default;
    virtual ~CGLUIControl() = default;
    CGLUIControl(const CGLUIControl&) = delete;
    CGLUIControl& operator=(const CGLUIControl&) = delete;

    virtual CStdString GetName() const { return name_; }
    virtual void SetName(std::u16string_view name) { name_.Assign(name); }
    // "Control" answers the control (containers also answer "Container").
    virtual void* GetInterface(std::u16string_view name);
    virtual bool Activate();
    virtual CGLUIControl* GetParent() const { return parent_; }
    virtual void GetText(CStdString& out) const { out = text_; }
    virtual const char16_t* GetTextBuffer() const { return text_.Data(); }
    virtual void SetText(std::u16string_view text);
    virtual CStdString GetToolTip() const { return toolTip_; }
    virtual void SetToolTip(std::u16string_view text) { toolTip_.Assign(text); }
    virtual char16_t GetShortcut() const { return shortcut_; }
    virtual void SetShortcut(char16_t ch) { shortcut_ = ch; }
    virtual void SetFocus() {}
    virtual bool IsVisible() const { return visible_; }
    virtual bool IsEnabled() const { return enabled_; }
    virtual bool IsFocused() const { return focused_; }
    virtual bool HasNoBackground() const { return backColour1_ == 0 && backColour2_ == -1; }
    // Stores the flag only: the caller repaints.
    virtual void SetVisible(bool visible) { visible_ = visible; }
    virtual void SetEnabled(bool enabled);
    virtual void SetTransparent(bool transparent);
    virtual int GetCount() const { return 0; }
    virtual int GetItemIndex(const CGLUIControl*) const { return -1; }
    virtual CGLUIControl* FindControl(const GLFindData& data, uint32_t flags);
    virtual compat::win::rect GetPos() const { return pos_; }
    virtual compat::win::rect GetFixedPos() const { return fixedPos_; }
    virtual void SetPos(const compat::win::rect& rect);
    virtual bool IsActivatable() const { return false; }
    virtual void SetMinSize(compat::win::size size) { minSize_ = size; }
    virtual compat::win::size GetMinSize() const { return minSize_; }
    virtual compat::win::hwnd GetNativeWindow() const { return nullptr; }
    virtual void SetInternVisible(bool) {}
    virtual void NeedUpdate() {}
    virtual void Reset() {}
    virtual void DoEvent(GLUIEvent& event);
    virtual int64_t NotifyParent(CGLUIControl* sender, int what, int64_t data);
    virtual void SetAttribute(std::u16string_view name, std::u16string_view value);
    virtual void SetFixedPos(const compat::win::rect& rect) { fixedPos_ = rect; }
    virtual std::u16string_view GetClass() const = 0;
    virtual compat::win::size EstimateSize(compat::win::size available) = 0;
    virtual void DoPaint(compat::win::dc& dc, const compat::win::rect& paintRect);
    virtual void DoPostPaint(compat::win::dc&, const compat::win::rect&) {}
    virtual void SetBorder(bool border);
    virtual bool IsDeletable() const { return true; }
    virtual void SetDC(compat::win::dc* dc) { dc_ = dc; }
    virtual compat::win::dc* GetDC() const { return dc_; }
    virtual void SetManager(IGLUIManagerSink* sink) { manager_ = sink; }
    virtual void PaintBkColor(compat::win::dc& dc);
    virtual void PaintContent(compat::win::dc&, const compat::win::rect&) {}

    int32_t BackColour1() const { return backColour1_; }
    int32_t BackColour2() const { return backColour2_; }
    bool VerticalGradient() const { return gradientVertical_; }
    int GradientSteps() const { return gradientSteps_; }
    bool IsTransparent() const { return transparent_; }
    bool HasBorder() const { return border_; }
    void SetBitmap(std::shared_ptr<compat::win::surface> bitmap) { bitmap_ = std::move(bitmap); }
    const std::shared_ptr<compat::win::surface>& Bitmap() const { return bitmap_; }

protected:
    // Asks the manager to repaint the control's position.
    void Invalidate();
    // The shortcut is the character after the first "&".
    void TakeShortcutFromText();

    CGLUIControl* parent_ = nullptr;
    char16_t shortcut_ = 0;
    CStdString name_;
    CStdString text_;
    CStdString toolTip_;
    compat::win::rect pos_;
    compat::win::size minSize_;
    bool visible_ = true;
    bool enabled_ = true;
    bool focused_ = false;
    bool transparent_ = false;
    compat::win::rect fixedPos_;
    int32_t backColour1_ = 0;
    int32_t backColour2_ = -1;
    bool gradientVertical_ = false;
    int gradientSteps_ = 32;
    bool border_ = false;
    int childPadding_ = 1;
    compat::win::dc* dc_ = nullptr;
    IGLUIManagerSink* manager_ = nullptr;
    std::shared_ptr<compat::win::surface> bitmap_;
};

class IGLContainerUI {
public:
    virtual ~IGLContainerUI() = default;
    virtual CGLUIControl* GetItem(int index) const = 0;
    virtual int GetCount() const = 0;
    virtual bool Add(CGLUIControl* control) = 0;
    virtual bool AddAt(int index, CGLUIControl* control) = 0;
    virtual bool Remove(CGLUIControl* control) = 0;
    virtual void RemoveAll() = 0;
};

// A control holding others in insertion order; it owns them while
// auto-delete is on (the default).
class CGLContainerUI : public CGLUIControl, public IGLContainerUI {
public:
    CGLContainerUI() = default;
    ~CGLContainerUI() override;

    void* GetInterface(std::u16string_view name) override;
    CGLUIControl* GetItem(int index) const override;
    int GetCount() const override { return items_.GetSize(); }
    bool Add(CGLUIControl* control) override;
    bool AddAt(int index, CGLUIControl* control) override;
    bool Remove(CGLUIControl* control) override;
    void RemoveAll() override;

    int GetItemIndex(const CGLUIControl* child) const override { return items_.Find(child); }
    void SetVisible(bool visible) override;
    void SetInternVisible(bool visible) override;
    void SetTransparent(bool transparent) override;
    CGLUIControl* FindControl(const GLFindData& data, uint32_t flags) override;
    void SetPos(const compat::win::rect& rect) override;
    void SetAttribute(std::u16string_view name, std::u16string_view value) override;
    std::u16string_view GetClass() const override { return u"ContainerUI"; }
    compat::win::size EstimateSize(compat::win::size) override { return {width_, height_}; }
    void DoPostPaint(compat::win::dc& dc, const compat::win::rect& paintRect) override;
    void PaintContent(compat::win::dc& dc, const compat::win::rect& paintRect) override;

    void SetInset(const compat::win::rect& inset) { inset_ = inset; }
    void SetInset(int cx, int cy) { inset_ = {cx, cy, cx, cy}; }
    compat::win::rect GetInset() const { return inset_; }
    void SetPadding(int padding) { padding_ = padding; }
    void SetWidth(int width) { width_ = width; }
    void SetHeight(int height) { height_ = height; }
    void SetAutoDelete(bool on) { autoDelete_ = on; }
    bool IsAutoDelete() const { return autoDelete_; }
    int GetChildPadding() const { return childPadding_; }
    void SetChildPadding(int padding) { childPadding_ = padding < 1 ? 1 : padding; }
    // SetPos with its own position, then invalidate.
    void Relayout();
    // The index of the nearest visible and enabled list item from `index`
    // on (forward, else backward), or -1. The kit has no list items.
    int FindSelectable(int index, bool forward) const;
    compat::win::rect GetInnerRect() const { return inner_; }

    // Splitter hooks, called by the layout before and after it places a
    // child. They act only around a child whose class name contains
    // "SplitterUI" and answer whether they acted; no control class of this
    // kit has such a name, so in the installer they never act.
    virtual bool SplitterBeforeLayout(CGLUIControl* child);
    virtual bool SplitterAfterLayout(CGLUIControl* child);
    // The size a splitter takes: none.
    virtual compat::win::size GetSplitterSize() const { return {0, 0}; }
    static bool IsSplitter(const CGLUIControl* child);
    // Second entries of GetChildPadding and SetPos that forward to them.
    virtual int ForwardGetChildPadding() const { return GetChildPadding(); }
    virtual void ForwardSetPos(const compat::win::rect& rect) { SetPos(rect); }

private:
    CStdPtrArray items_;
    bool autoDelete_ = true;
    compat::win::rect inset_;
    int padding_ = 0;
    int width_ = 0;
    int height_ = 0;
    compat::win::rect inner_;
};

// Reads "l,t,r,b" (each number followed by one separator character); missing
// numbers stay 0 and the text is never read past its end.
compat::win::rect ParseRectAttribute(std::u16string_view value);
// "#RRGGBB" as a GDI colour, or -1.
int32_t ParseHashColour(std::u16string_view value, size_t& at);
