/*
 * Builds, changes and paints a tree of nested rectangles that callers address by opaque keys.
 * Setters only store state in a window; the prepare pass later copies it into render objects, and
 * the draw pass issues those objects, so a change shows only after a new prepare. Render objects
 * sit in two slots: slot 0 serves PrepareScene and DrawScene, slot 1 the one-off RenderTo. Objects
 * of deleted windows and pictures go to the manager's collected list, which PrepareScene empties
 * before it prepares the tree. A parent owns its children, and the manager owns the root and finds
 * windows through its key map.
 */
#include "orrery/orrery/source/render/inner_windows.h"

#include <algorithm>

#include "orrery/orrery/source/core/frame_attributes.h"

namespace Orrery {

namespace {

// Matches exactly 90 and 270; a value such as -90 or 450 counts as no quarter turn.
bool IsQuarterTurn(int32_t degrees) { return degrees == 90 || degrees == 270; }

// Transposes the rectangle, origin included, so applying it twice gives the first rectangle back.
void Swap(OrreryRect& r) {
    std::swap(r.x, r.y);
    std::swap(r.width, r.height);
}

}  // namespace

using innerwnd::ReleaseInto;
using innerwnd::ReleaseNow;

// ---- pictures ----------------------------------------------------------------

CInnerPic::CInnerPic(const RenderPicDesc& d, IContainer* p, IRenderObjCollector* collector)
    : desc(d), picture(p), collector_(collector) {}

// The objects go to the collector instead of being released here, because a picture can be deleted
// outside the drawing pass.
CInnerPic::~CInnerPic() {
    for (auto& o : objects_) ReleaseInto(collector_, o);
}

// Works with inclusive edges: e and b are the window's last column and row. For window {10, 20,
// 100, 50} with anchor 3, left 19, top 0, right 0 and bottom 9, x runs from 109 - 19 = 90 to 109
// and y from 20 to 29, which gives {90, 20, 20, 10}.
OrreryRect CInnerPic::Place(const RenderPicDesc& d, const OrreryRect& w) {
    const int32_t e = w.x + w.width - 1, b = w.y + w.height - 1;
    const int32_t x0 = (d.anchor & 1) ? e - d.left : w.x + d.left;
    const int32_t y0 = (d.anchor & 4) ? b - d.top : w.y + d.top;
    const int32_t x1 = (d.anchor & 2) ? e - d.right : w.x + d.right;
    const int32_t y1 = (d.anchor & 8) ? b - d.bottom : w.y + d.bottom;
    const int32_t dx = x1 - x0, dy = y1 - y0;
    // The extra 1 turns an inclusive distance into a size. Reversed edges give a negative size,
    // and the result is never zero.
    return {x0, y0, dx >= 0 ? dx + 1 : dx - 1, dy >= 0 ? dy + 1 : dy - 1};
}

// Creates the slot's object on first use and updates it on later passes. Without a picture the
// object is cleared but kept for reuse.
void CInnerPic::Prepare(const OrreryRect& window, IRenderContext* ctx, uint32_t index) {
    IRenderPicture*& object = objects_[index];
    if (!object && ctx->CreatePicture(&object) < 0) return;
    if (!picture) {
        object->Clear();
        return;
    }
    const OrrerySize size = GetFrameSize(picture.get());
    const OrreryRect src{0, 0, size.width, size.height};
    const OrreryRect dst = Place(desc, window);
    object->SetPicture(picture.get(), true, desc.alpha, &src, &dst);
}

void CInnerPic::Draw(uint32_t index) {
    if (objects_[index]) objects_[index]->Draw();
}

// Releases at once, unlike the destructor, so call it where the context's objects may be released
// directly.
void CInnerPic::ReleaseContextObjects(uint32_t index) { ReleaseNow(objects_[index]); }

// ---- plain windows -------------------------------------------------------------

CInnerWnd::CInnerWnd(void* k, CInnerWndMgr* m, CInnerWnd* p, const OrreryRect& r, int32_t kd)
    : key(k), mgr(m), parent(p), rect(r), kind(kd) {
    mgr->RegisterWnd(key, this);
}

// Deleting a child does not touch this list, so the loop can walk it while deleting. The manager
// must still be alive here, since the objects and the key are handed back to it. A derived
// destructor has already passed on its own objects by this point.
CInnerWnd::~CInnerWnd() {
    for (CInnerWnd* child : children) delete child;
    children.clear();
    for (auto& place : pictures) place.clear();
    for (auto& c : colors_) ReleaseInto(mgr, c);
    // A second window built under a key already taken never joined the
    // registry: its end must not take the key from the window that holds it.
    if (mgr->Find(key) == this) mgr->UnregisterWnd(key);
}

void CInnerWnd::Collect(IKplUnknown* object) { mgr->Collect(object); }

// Decides whether the fill is needed. Content {0, 0, 640, 480} over an equal window rectangle
// clears the fill, while content {0, 60, 640, 360} leaves bars, so the whole window is filled
// beneath it. kStyleNoBackground is tested first and wins over kStyleBlendAndFill, which only
// turns off the covered shortcut.
bool CInnerWnd::PrepareBackground(const OrreryRect& abs, const OrreryRect& content, IRenderContext* ctx,
                                  uint32_t index) {
    IRenderColor*& color = colors_[index];
    if (!color && ctx->CreateColor(&color) < 0) return false;
    if (style & kStyleNoBackground) {
        color->Clear();
        return true;
    }
    OrreryRect covered;
    if (!(style & kStyleBlendAndFill) && Intersect(content, abs, &covered) && covered.Equals(abs)) {
        color->Clear();
        return true;
    }
    return color->SetColor(&background, false, &abs) >= 0;
}

bool CInnerWnd::Prepare(const OrreryRect& abs, IRenderContext* ctx, uint32_t index) {
    // A plain window has no content, so the empty rectangle keeps the fill on unless the style
    // forbids it.
    return PrepareBackground(abs, OrreryRect{}, ctx, index);
}

void CInnerWnd::DrawBackground(uint32_t index) {
    if (colors_[index]) colors_[index]->Draw();
}

void CInnerWnd::ReleaseContextObjects(uint32_t index) { ReleaseNow(colors_[index]); }

// Turns parent-relative rectangles into absolute ones on the way down. A hidden, zero-sized or
// wholly outside window stops the walk for its entire subtree, whose objects stay as the last pass
// left them.
void CInnerWnd::PrepareTree(const OrreryRect& parent_rect, IRenderContext* ctx, uint32_t index) {
    if (rect.width == 0 || rect.height == 0 || !shown) return;
    OrreryRect abs{rect.x + parent_rect.x, rect.y + parent_rect.y, rect.width, rect.height};
    OrreryRect meet;
    if (!Intersect(abs, parent_rect, &meet)) return;
    // The result is ignored: a window that fails to prepare still gets its pictures and children
    // prepared.
    Prepare(abs, ctx, index);
    for (auto& place : pictures)
        for (auto& [id, pic] : place) pic->Prepare(abs, ctx, index);
    for (CInnerWnd* child : children) child->PrepareTree(abs, ctx, index);
}

// Needs a prepare pass with the same slot first; objects that were never created are skipped.
// Painting goes from background to pictures above the children, so later steps cover earlier ones.
void CInnerWnd::DrawTree(const OrreryRect& parent_rect, IRenderContext* ctx, uint32_t index) {
    if (rect.width == 0 || rect.height == 0 || !shown) return;
    OrreryRect abs{rect.x + parent_rect.x, rect.y + parent_rect.y, rect.width, rect.height};
    OrreryRect visible;
    if (!Intersect(abs, parent_rect, &visible)) return;
    ctx->SetClipRect(&visible);
    DrawBackground(index);
    // The map is ordered by id, so within one place a picture with a higher id covers one with a
    // lower id.
    for (auto& [id, pic] : pictures[kPicBelowContent]) pic->Draw(index);
    DrawContent(index);
    for (auto& [id, pic] : pictures[kPicAboveContent]) pic->Draw(index);
    for (CInnerWnd* child : children) child->DrawTree(visible, ctx, index);
    // Children set clip rectangles of their own, so this window's clip must be put back before its
    // top pictures are drawn.
    ctx->SetClipRect(&visible);
    for (auto& [id, pic] : pictures[kPicAboveChildren]) pic->Draw(index);
}

// Does not look at visibility or size, so windows hidden since their last prepare give up their
// objects too.
void CInnerWnd::ReleaseTreeObjects(uint32_t index) {
    for (auto& place : pictures)
        for (auto& [id, pic] : place) pic->ReleaseContextObjects(index);
    for (CInnerWnd* child : children) child->ReleaseTreeObjects(index);
    ReleaseContextObjects(index);
}

// The point is in the coordinates of this window's parent. The comparison is strict on all sides:
// x 10 with width 100 accepts 11 to 109. A child is asked only when the point is inside this
// window.
CInnerWnd* CInnerWnd::HitTest(int32_t px, int32_t py) {
    if (!shown || !(rect.x < px && px < rect.x + rect.width && rect.y < py && py < rect.y + rect.height))
        return nullptr;
    // Goes from the back of the list because the last child is on top; subtracting the origin
    // moves the point into this window's coordinates.
    for (auto it = children.rbegin(); it != children.rend(); ++it)
        if (CInnerWnd* hit = (*it)->HitTest(px - rect.x, py - rect.y)) return hit;
    return this;
}

// ---- video windows ---------------------------------------------------------------

CInnerWndForVideo::~CInnerWndForVideo() {
    for (auto& f : frames_) ReleaseInto(mgr, f);
}

// Both outputs stay empty without a frame or with an empty one. The explicit rectangles count only
// when both are non-empty; otherwise the aspect mode decides, and an unknown mode stretches.
void CInnerWndForVideo::FrameRects(const OrreryRect& w, bool drawing_form, OrreryRect* src, OrreryRect* dst) const {
    *src = OrreryRect{};
    *dst = OrreryRect{};
    if (!frame) return;
    const int32_t rotation = GetFrameRotationValue(frame.get());
    const OrreryRect v = GetFrameRect(frame.get());
    if (v.width == 0 || v.height == 0) return;
    OrreryRect s{0, 0, v.width, v.height};
    // The explicit source is cut in the frame's own pixels and then transposed for a quarter turn.
    // The explicit destination is compared with `w` directly, so it uses the same absolute
    // coordinates.
    if (!explicit_src.IsEmpty() && !explicit_dst.IsEmpty()) {
        OrreryRect cut;
        if (Intersect(s, explicit_src, &cut)) *src = cut;
        if (IsQuarterTurn(rotation)) Swap(*src);
        OrreryRect shown_part;
        if (Intersect(w, explicit_dst, &shown_part)) *dst = shown_part;
    } else {
        // The aspect must be worked out on the turned picture: a 640x480 frame at 90 degrees is
        // placed as 480x640.
        if (IsQuarterTurn(rotation)) s = {0, 0, v.height, v.width};
        *src = s;
        const OrrerySize size{s.width, s.height};
        *dst = aspect == kAspectFit ? FitAspect(size, w) : aspect == kAspectFill ? FillAspect(size, w) : w;
    }
    // Undoes the transposition for drawing: the 480x640 source above becomes 640x480 again, while
    // the layout form keeps the turned size.
    if (drawing_form && IsQuarterTurn(rotation)) Swap(*src);
}

// The frame is placed before the background because its destination decides whether a fill is
// needed. Without a frame `dst` stays empty, so the background is not treated as covered.
bool CInnerWndForVideo::Prepare(const OrreryRect& abs, IRenderContext* ctx, uint32_t index) {
    IRenderFrame*& object = frames_[index];
    if (!object && ctx->CreateFrame(&object) < 0) return false;
    if (!colors_[index] && ctx->CreateColor(&colors_[index]) < 0) return false;
    OrreryRect src, dst;
    if (frame) {
        FrameRects(abs, true, &src, &dst);
        if (object->SetFrame(frame.get(), (style & kStyleBlendAndFill) != 0, flip_vertical, mirror_horizontal, &src,
                             &dst) < 0)
            return false;
    } else {
        object->Clear();
    }
    return PrepareBackground(abs, dst, ctx, index);
}

void CInnerWndForVideo::DrawContent(uint32_t index) {
    if (frames_[index]) frames_[index]->Draw();
}

void CInnerWndForVideo::ReleaseContextObjects(uint32_t index) {
    CInnerWnd::ReleaseContextObjects(index);
    ReleaseNow(frames_[index]);
}

// ---- manager ------------------------------------------------------------------------

CInnerWndMgr::~CInnerWndMgr() {
    // The tree must go first: its windows still use the key map and add to the collected list,
    // which is then released.
    delete root_;
    root_ = nullptr;
    ReleaseCollected();
}

// An existing key keeps its window; emplace does not overwrite.
bool CInnerWndMgr::RegisterWnd(void* key, CInnerWnd* wnd) { return windows_.emplace(key, wnd).second; }

void CInnerWndMgr::UnregisterWnd(void* key) { windows_.erase(key); }

void CInnerWndMgr::Collect(IKplUnknown* object) {
    if (object) collected_.push_back(object);
}

void CInnerWndMgr::ReleaseCollected() {
    std::vector<IKplUnknown*> objects;
    // The list is swapped out first, so a Collect made during these releases goes to a fresh list
    // instead of changing the one being walked.
    objects.swap(collected_);
    for (IKplUnknown* o : objects) o->Release();
}

CInnerWnd* CInnerWndMgr::Find(void* key) const {
    auto it = windows_.find(key);
    return it == windows_.end() ? nullptr : it->second;
}

// The kind check is what makes the cast valid: CreateWnd builds this class for kInnerWndVideo and
// for no other kind.
CInnerWndForVideo* CInnerWndMgr::FindVideo(void* key) const {
    CInnerWnd* w = Find(key);
    return w && w->kind == kInnerWndVideo ? static_cast<CInnerWndForVideo*>(w) : nullptr;
}

// A null parent key asks for the root, of which there can be one; an unknown parent fails. The
// constructor registers the key itself.
bool CInnerWndMgr::CreateWnd(void* parent_key, void* key, const OrreryRect* rect, int32_t kind) {
    if (!rect) return false;
    CInnerWnd* parent = nullptr;
    if (parent_key) {
        parent = Find(parent_key);
        if (!parent) return false;
    } else if (root_) {
        return false;
    }
    CInnerWnd* w = kind == kInnerWndVideo ? new (std::nothrow) CInnerWndForVideo(key, this, parent, *rect)
                   : kind == kInnerWndAs  ? new (std::nothrow) CInnerWndForAs2(key, this, parent, *rect)
                                          : new (std::nothrow) CInnerWnd(key, this, parent, *rect, kind);
    if (!w) return false;
    if (parent) {
        parent->children.push_back(w);
    } else {
        root_ = w;
    }
    return true;
}

// Deletes the whole subtree. The window is unlinked first, or its parent or the manager would keep
// a dangling pointer and delete it again.
bool CInnerWndMgr::DestroyWnd(void* key) {
    CInnerWnd* w = Find(key);
    if (!w) return false;
    if (w->parent) {
        w->parent->children.remove(w);
    } else if (w == root_) {
        root_ = nullptr;
    }
    delete w;
    return true;
}

bool CInnerWndMgr::MoveWnd(void* key, const OrreryRect* rect) {
    CInnerWnd* w = Find(key);
    if (!w || !rect) return false;
    w->rect = *rect;
    return true;
}

bool CInnerWndMgr::GetWndRect(void* key, OrreryRect* rect) {
    CInnerWnd* w = Find(key);
    if (!w || !rect) return false;
    *rect = w->rect;
    return true;
}

bool CInnerWndMgr::ShowWnd(void* key, bool shown) {
    CInnerWnd* w = Find(key);
    if (!w) return false;
    w->shown = shown;
    return true;
}

bool CInnerWndMgr::IsWndShown(void* key, bool* shown) {
    CInnerWnd* w = Find(key);
    if (!w || !shown) return false;
    *shown = w->shown;
    return true;
}

// Removing from the list only unlinks the pointer. The root has no siblings, so the call succeeds
// without doing anything.
bool CInnerWndMgr::BringWndToTop(void* key) {
    CInnerWnd* w = Find(key);
    if (!w) return false;
    if (w->parent) {
        w->parent->children.remove(w);
        w->parent->children.push_back(w);
    }
    return true;
}

// Puts the first window directly below the second: children a, c, b become c, a, b. Windows with
// different parents are left in place, yet the call returns true.
bool CInnerWndMgr::SetWndZOrder(void* key, void* other_key) {
    CInnerWnd* a = Find(key);
    CInnerWnd* b = Find(other_key);
    if (!a || !b || a == b) return false;
    if (a->parent && a->parent == b->parent) {
        auto& list = a->parent->children;
        list.remove(a);
        list.insert(std::find(list.begin(), list.end(), b), a);
    }
    return true;
}

bool CInnerWndMgr::SetStyle(void* key, uint32_t style) {
    CInnerWnd* w = Find(key);
    if (!w) return false;
    w->style = style;
    return true;
}

bool CInnerWndMgr::GetStyle(void* key, uint32_t* style) {
    CInnerWnd* w = Find(key);
    if (!w || !style) return false;
    *style = w->style;
    return true;
}

// True means the question could be asked; a miss is reported as a null `found`.
bool CInnerWndMgr::HitTest(void* key, const OrreryPoint* point, void** found) {
    CInnerWnd* w = Find(key);
    if (!w || !point || !found) return false;
    CInnerWnd* hit = w->HitTest(point->x, point->y);
    *found = hit ? hit->key : nullptr;
    return true;
}

bool CInnerWndMgr::SetBgClr(void* key, const OrreryColor* color) {
    CInnerWnd* w = Find(key);
    if (!w || !color) return false;
    w->background = *color;
    return true;
}

bool CInnerWndMgr::GetBgClr(void* key, OrreryColor* color) {
    CInnerWnd* w = Find(key);
    if (!w || !color) return false;
    *color = w->background;
    return true;
}

bool CInnerWndMgr::AddPic(void* key, int32_t place, uint32_t id, const RenderPicDesc* desc, IContainer* picture) {
    CInnerWnd* w = Find(key);
    if (!w || !desc || place < 0 || place > 2) return false;
    // Emplace would keep an old entry, so a picture with the same id is erased first; its render
    // objects go to the collector.
    w->pictures[place].erase(id);
    auto pic = std::make_unique<CInnerPic>(*desc, picture, this);
    w->pictures[place].emplace(id, std::move(pic));
    return true;
}

// Changes the description alone; the picture and its render objects stay, and the next prepare
// applies the new placement.
bool CInnerWndMgr::SetPic(void* key, int32_t place, uint32_t id, const RenderPicDesc* desc) {
    CInnerWnd* w = Find(key);
    if (!w || !desc || place < 0 || place > 2) return false;
    auto it = w->pictures[place].find(id);
    if (it == w->pictures[place].end()) return false;
    it->second->desc = *desc;
    return true;
}

bool CInnerWndMgr::GetPic(void* key, int32_t place, uint32_t id, RenderPicDesc* desc, IContainer** picture) {
    CInnerWnd* w = Find(key);
    if (!w || place < 0 || place > 2) return false;
    auto it = w->pictures[place].find(id);
    if (it == w->pictures[place].end()) return false;
    if (desc) *desc = it->second->desc;
    if (picture) it->second->picture.copy_to(picture);
    return true;
}

// Succeeds even when no picture has this id.
bool CInnerWndMgr::DelPic(void* key, int32_t place, uint32_t id) {
    CInnerWnd* w = Find(key);
    if (!w || place < 0 || place > 2) return false;
    w->pictures[place].erase(id);
    return true;
}

bool CInnerWndMgr::SetFrame(void* key, IContainer* frame) {
    CInnerWndForVideo* w = FindVideo(key);
    if (!w) return false;
    w->frame = com_ptr<IContainer>(frame);
    return true;
}

bool CInnerWndMgr::GetFrame(void* key, IContainer** frame) {
    CInnerWndForVideo* w = FindVideo(key);
    if (!w || !frame) return false;
    w->frame.copy_to(frame);
    return true;
}

// Drops the frame but keeps aspect, mirroring and explicit rectangles for the next one.
bool CInnerWndMgr::ClearVideo(void* key) {
    CInnerWndForVideo* w = FindVideo(key);
    if (!w) return false;
    w->frame.reset();
    return true;
}

bool CInnerWndMgr::SetAspectRatio(void* key, int32_t mode) {
    CInnerWndForVideo* w = FindVideo(key);
    if (!w) return false;
    w->aspect = mode;
    return true;
}

bool CInnerWndMgr::GetAspectRatio(void* key, int32_t* mode) {
    CInnerWndForVideo* w = FindVideo(key);
    if (!w || !mode) return false;
    *mode = w->aspect;
    return true;
}

bool CInnerWndMgr::SetMirror(void* key, bool flip_vertical, bool mirror_horizontal) {
    CInnerWndForVideo* w = FindVideo(key);
    if (!w) return false;
    w->flip_vertical = flip_vertical;
    w->mirror_horizontal = mirror_horizontal;
    return true;
}

bool CInnerWndMgr::GetMirror(void* key, bool* flip_vertical, bool* mirror_horizontal) {
    CInnerWndForVideo* w = FindVideo(key);
    if (!w) return false;
    if (flip_vertical) *flip_vertical = w->flip_vertical;
    if (mirror_horizontal) *mirror_horizontal = w->mirror_horizontal;
    return true;
}

// Storing an empty rectangle in either place returns the window to its aspect mode.
bool CInnerWndMgr::SetFrameRects(void* key, const OrreryRect* src, const OrreryRect* dst) {
    CInnerWndForVideo* w = FindVideo(key);
    if (!w || !src || !dst) return false;
    w->explicit_src = *src;
    w->explicit_dst = *dst;
    return true;
}

bool CInnerWndMgr::GetFrameRects(void* key, OrreryRect* src, OrreryRect* dst) {
    CInnerWndForVideo* w = FindVideo(key);
    if (!w) return false;
    if (src) *src = w->explicit_src;
    if (dst) *dst = w->explicit_dst;
    return true;
}

bool CInnerWndMgr::GetFrameLayout(void* key, OrreryRect* src, OrreryRect* dst) {
    CInnerWndForVideo* w = FindVideo(key);
    if (!w || !src || !dst) return false;
    OrreryRect abs = w->rect;
    // Adds up the ancestors' origins: a video at (10, 10) in a parent at (100, 50) under a root at
    // (0, 0) gives (110, 60). The rectangle passed to PrepareScene plays no part.
    for (CInnerWnd* p = w->parent; p; p = p->parent) abs.x += p->rect.x, abs.y += p->rect.y;
    w->FrameRects(abs, false, src, dst);
    return true;
}

// Collected objects are released even when there is nothing to prepare.
void CInnerWndMgr::PrepareScene(const OrreryRect* rect, IRenderContext* ctx) {
    ReleaseCollected();
    if (root_ && rect && ctx) root_->PrepareTree(*rect, ctx, 0);
}

void CInnerWndMgr::DrawScene(const OrreryRect* rect, IRenderContext* ctx) {
    if (root_ && rect && ctx) root_->DrawTree(*rect, ctx, 0);
}

// Uses slot 1 so the live scene's objects in slot 0 are untouched. The huge rectangle imposes no
// practical right or bottom limit, but parts at negative coordinates are still cut. The slot is
// emptied straight after, since its objects were made by this context.
void CInnerWndMgr::RenderTo(IRenderContext* ctx) {
    if (!root_ || !ctx) return;
    const OrreryRect all{0, 0, 0x7fffffff, 0x7fffffff};
    root_->PrepareTree(all, ctx, 1);
    ctx->BeginFrame();
    root_->DrawTree(all, ctx, 1);
    ctx->Present();
    root_->ReleaseTreeObjects(1);
}

void CInnerWndMgr::ReleaseContextObjects(uint32_t index) {
    if (root_) root_->ReleaseTreeObjects(index);
}

// Windows and their settings survive, so the next prepare pass can create the objects again on
// another context.
void CInnerWndMgr::ReleaseAllContextObjects() {
    ReleaseCollected();
    ReleaseContextObjects(0);
    ReleaseContextObjects(1);
}

}  // namespace Orrery
