// Shared pieces of the application-sharing view tests: a host window class,
// the scripted Direct3D 11 draw context the view's render context gets, a
// recording view sink, and interface queries.
#pragma once

#include <cstdint>
#include <vector>

#include "compat/window/types.h"
#include "orrery/orrery/source/asview/as_view.h"
#include "orrery/orrery/source/com_ptr.h"
#include "tests/orrery/orrery/source/render/render_fakes.h"

namespace asview_test {

using namespace Orrery;

inline constexpr const char* kHostClass = "VantorASViewHost";

// The last scripted draw context made for a view (null before any).
render_fakes::fake_draw* last_draw();
// How many scripted draw contexts have been made.
int draws_made();
// Installs the maker of scripted Direct3D 11 draw contexts (and facts that
// allow flip mode); `restore` puts the defaults back.
void use_scripted_draw();
void restore_draw();

struct size_change {
    uint32_t old_w, old_h, new_w, new_h;
};

class recording_sink final : public IASViewSink {
public:
    void OnASSizeChanged(const uint32_t old_size[2], const uint32_t new_size[2]) override {
        changes.push_back({old_size[0], old_size[1], new_size[0], new_size[1]});
    }
    void OnSharingEvent(intptr_t a, intptr_t b, intptr_t c) override { events.push_back({a, b, c}); }
    std::vector<size_change> changes;
    std::vector<std::vector<intptr_t>> events;
};

template <class I>
com_ptr<I> query(IKplUnknown* from, const IID& iid) {
    void* raw = nullptr;
    com_ptr<I> out;
    if (from->QueryInterface(iid, &raw) == err::ok) out.attach(static_cast<I*>(raw));
    return out;
}

inline CASView* impl(IASView* view) { return static_cast<CASView*>(view); }

}  // namespace asview_test
