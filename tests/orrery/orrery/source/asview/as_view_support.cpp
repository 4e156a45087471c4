/*
 * Gives the view tests scripted draw contexts in place of real ones. use_scripted_draw installs
 * make_scripted, which remembers the newest context and counts it. restore_draw returns to the
 * default makers and forgets the context, but the count runs on across tests.
 */
#include "tests/orrery/orrery/source/asview/as_view_support.h"

#include "orrery/orrery/source/render/draw_api_choice.h"

namespace asview_test {

namespace {

render_fakes::fake_draw* g_last = nullptr;
int g_made = 0;
DrawApiFacts g_facts;

bool make_scripted(compat::win::hwnd, const OrreryRect*, int32_t, int32_t, IDrawContext** out) {
    auto* d = new render_fakes::fake_draw(11);
    d->AddRef();
    g_last = d;
    ++g_made;
    *out = d;
    return true;
}

}  // namespace

render_fakes::fake_draw* last_draw() { return g_last; }
int draws_made() { return g_made; }

void use_scripted_draw() {
    DirectDrawMakers makers{&make_scripted, nullptr, nullptr};
    SetDirectDrawMakers(&makers);
    SetDrawApiFactsForTest(&g_facts);
}

void restore_draw() {
    RestoreDefaultDirectDrawMakers();
    SetDrawApiFactsForTest(nullptr);
    g_last = nullptr;
}

}  // namespace asview_test
