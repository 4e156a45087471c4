// Opaque fills of a software target that wait: a draw context that clears its
// whole target at the start of a frame, fills the backgrounds of its windows
// and then draws opaque pictures over most of them writes most pixels two or
// three times. Instead the fills are noted in order, together with the
// rectangles that opaque drawing then writes (drawn at once), and carried out
// only when something is about to read or blend with the target, or at the end
// of the frame: each fill paints only what later fills and drawing leave
// uncovered. The pixels are the same as with every fill done when asked.
//
// Threads: used by the thread that draws the target.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "compat/window/types.h"

namespace Orrery {

class CPendingFills {
public:
    using rect = compat::win::rect;
    // Paints `area` with `value`.
    using paint_fn = void (*)(void* context, const rect& area, uint32_t value);

    static constexpr size_t kMaxEntries = 32;

    // True while a fill waits.
    bool Pending() const { return fills_ > 0; }
    // Forgets everything noted without painting (the target is gone).
    void Drop();

    // Notes a fill of `area` with `value`; fills it covers wholly are
    // forgotten. False when there is no room: the caller settles first.
    bool Fill(const rect& area, uint32_t value);
    // Opaque drawing is about to write every pixel of `covered`. True when it
    // was noted (or no fill waits); false when there is no room: the caller
    // settles first.
    bool Cover(const rect& covered);

    // Paints what each waiting fill still shows, then forgets them.
    void Settle(paint_fn paint, void* context);
    template <class F>
    void Settle(F&& paint) {
        using P = std::remove_reference_t<F>;
        Settle([](void* c, const rect& r, uint32_t v) { (*static_cast<P*>(c))(r, v); }, &paint);
    }

private:
    struct entry {
        rect area;
        uint32_t value = 0;
        bool fill = false;
    };
    entry entries_[kMaxEntries];
    size_t count_ = 0;
    size_t fills_ = 0;
};

}  // namespace Orrery
