/*
 * Does set arithmetic on pixel areas by handing it to pixman, and keeps the one pixman object
 * behind a pointer that the members shown keep filled. Rectangles with no area are handled before
 * their sizes are cast to unsigned, so pixman does not receive a negative extent as a huge one.
 * The in-place operations write straight into the held region, while combine builds its result
 * aside first. Queries read the same object and turn pixman's boxes into rect values.
 */
#include "compat/window/region.h"

#include <pixman.h>

#include <algorithm>

namespace compat::win {

// Ties pixman's init and fini to object lifetime. The pixman struct can point to heap data, so a
// member-wise copy would free it twice; copying is deleted and goes through pixman_region32_copy
// instead.
struct region::impl {
    pixman_region32_t r;
    impl() { pixman_region32_init(&r); }
    ~impl() { pixman_region32_fini(&r); }
    impl(const impl&) = delete;
    impl& operator=(const impl&) = delete;
};

namespace {
// Expects dst to be initialised already, since it releases the old contents before setting up the
// new ones.
void set_rect(pixman_region32_t* dst, const rect& r) {
    pixman_region32_fini(dst);
    if (r.empty()) {
        pixman_region32_init(dst);
    } else {
        pixman_region32_init_rect(dst, r.left, r.top, static_cast<unsigned>(r.width()),
                                  static_cast<unsigned>(r.height()));
    }
}
}  // namespace

rect intersect(const rect& a, const rect& b) {
    rect r{std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right),
           std::min(a.bottom, b.bottom)};
    // An empty overlap is normalised to all zeros. For x ranges 0..10 and 20..30 the raw result
    // would run from 20 to 10.
    return r.empty() ? rect{} : r;
}

rect unite(const rect& a, const rect& b) {
    // An empty operand is skipped because its coordinates would still stretch the bounds: a
    // zero-size rect at 0,0 would pull a box at 50,50 out to the origin.
    if (a.empty()) return b.empty() ? rect{} : b;
    if (b.empty()) return a;
    return {std::min(a.left, b.left), std::min(a.top, b.top), std::max(a.right, b.right),
            std::max(a.bottom, b.bottom)};
}

region::region() : impl_(std::make_unique<impl>()) {}
region::region(const rect& r) : impl_(std::make_unique<impl>()) { set_rect(&impl_->r, r); }
region::~region() = default;
region::region(const region& other) : impl_(std::make_unique<impl>()) {
    pixman_region32_copy(&impl_->r, &other.impl_->r);
}
region& region::operator=(const region& other) {
    if (this != &other) pixman_region32_copy(&impl_->r, &other.impl_->r);
    return *this;
}
// Swapping with a fresh impl leaves the source a valid empty region rather than one with a null
// pointer.
region::region(region&& other) noexcept : impl_(std::make_unique<impl>()) {
    std::swap(impl_, other.impl_);
}
region& region::operator=(region&& other) noexcept {
    // The source receives this region's old contents; it is not emptied.
    std::swap(impl_, other.impl_);
    return *this;
}

int region::combine(const region& a, const region& b, int mode) {
    // The result is built in a local region, so a or b may be the region being assigned to.
    pixman_region32_t out;
    pixman_region32_init(&out);
    switch (mode) {
    case RGN_AND: pixman_region32_intersect(&out, &a.impl_->r, &b.impl_->r); break;
    case RGN_OR: pixman_region32_union(&out, &a.impl_->r, &b.impl_->r); break;
    case RGN_DIFF: pixman_region32_subtract(&out, &a.impl_->r, &b.impl_->r); break;
    case RGN_COPY: pixman_region32_copy(&out, &a.impl_->r); break;
    // Built as (a minus b) joined with (b minus a). Spans 0..10 and 5..15 leave 0..5 and 10..15.
    case RGN_XOR: {
        pixman_region32_t ab, ba;
        pixman_region32_init(&ab);
        pixman_region32_init(&ba);
        pixman_region32_subtract(&ab, &a.impl_->r, &b.impl_->r);
        pixman_region32_subtract(&ba, &b.impl_->r, &a.impl_->r);
        pixman_region32_union(&out, &ab, &ba);
        pixman_region32_fini(&ab);
        pixman_region32_fini(&ba);
        break;
    }
    default:
        // An unknown mode leaves this region unchanged.
        pixman_region32_fini(&out);
        return 0;  // ERROR
    }
    pixman_region32_copy(&impl_->r, &out);
    pixman_region32_fini(&out);
    return complexity();
}

region& region::unite(const region& other) {
    pixman_region32_union(&impl_->r, &impl_->r, &other.impl_->r);
    return *this;
}
region& region::unite(const rect& r) {
    if (!r.empty())
        pixman_region32_union_rect(&impl_->r, &impl_->r, r.left, r.top, static_cast<unsigned>(r.width()),
                                   static_cast<unsigned>(r.height()));
    return *this;
}
region& region::intersect(const region& other) {
    pixman_region32_intersect(&impl_->r, &impl_->r, &other.impl_->r);
    return *this;
}
region& region::intersect(const rect& r) {
    if (r.empty()) {
        // Nothing can overlap an empty rectangle, so the whole region goes.
        clear();
    } else {
        pixman_region32_intersect_rect(&impl_->r, &impl_->r, r.left, r.top, static_cast<unsigned>(r.width()),
                                       static_cast<unsigned>(r.height()));
    }
    return *this;
}
region& region::subtract(const region& other) {
    pixman_region32_subtract(&impl_->r, &impl_->r, &other.impl_->r);
    return *this;
}
region& region::subtract(const rect& r) { return subtract(region(r)); }
void region::offset(int32_t dx, int32_t dy) { pixman_region32_translate(&impl_->r, dx, dy); }
void region::clear() { pixman_region32_clear(&impl_->r); }
region& region::assign(const rect& r) {
    set_rect(&impl_->r, r);
    return *this;
}

bool region::empty() const { return !pixman_region32_not_empty(&impl_->r); }
bool region::contains(point p) const {
    return pixman_region32_contains_point(&impl_->r, p.x, p.y, nullptr) != 0;
}
bool region::overlaps(const rect& r) const {
    if (r.empty()) return false;
    pixman_box32_t b{r.left, r.top, r.right, r.bottom};
    // Pixman answers in, part or out; both in and part mean that at least one pixel is shared.
    return pixman_region32_contains_rectangle(&impl_->r, &b) != PIXMAN_REGION_OUT;
}
rect region::box() const {
    if (empty()) return {};
    const pixman_box32_t* b = pixman_region32_extents(&impl_->r);
    return {b->x1, b->y1, b->x2, b->y2};
}
// Depends on the number of boxes pixman stores: an L shape needs two and is therefore complex.
int region::complexity() const {
    int n = pixman_region32_n_rects(&impl_->r);
    return n == 0 ? NULLREGION : (n == 1 ? SIMPLEREGION : COMPLEXREGION);
}
std::vector<rect> region::rects() const {
    std::vector<rect> out;
    rects(out);
    return out;
}

void region::rects(std::vector<rect>& out) const {
    int n = 0;
    // The boxes belong to the region and are only borrowed here, so they are copied out.
    const pixman_box32_t* boxes = pixman_region32_rectangles(&impl_->r, &n);
    out.clear();
    out.reserve(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) out.push_back({boxes[i].x1, boxes[i].y1, boxes[i].x2, boxes[i].y2});
}

bool operator==(const region& a, const region& b) {
    return pixman_region32_equal(&a.impl_->r, &b.impl_->r) != 0;
}

}  // namespace compat::win
