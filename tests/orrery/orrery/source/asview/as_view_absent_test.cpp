// Without the screen-share module beside the program (the normal case: the
// module is not shipped), no view can be made.
#include <gtest/gtest.h>

#include "compat/window/backend.h"
#include "compat/window/messages.h"
#include "compat/window/window_registry.h"
#include "orrery/orrery/source/core/factory.h"
#include "orrery/orrery/source/core/runtime.h"
#include "tests/compat/window/window_test_util.h"
#include "tests/orrery/orrery/source/asview/as_view_support.h"

using namespace Orrery;
using namespace asview_test;
namespace win = compat::win;

// Checks that a missing screen-share module is reported as a clean failure on both routes to a
// view: the direct CreateASView call and the element factory. Each must return err::failed, and
// afterwards the host window may have no child and the module loader no remaining user. The window
// class and the element are registered first, so that neither can be the cause of the failure.
TEST(ASViewWithoutModule, CreationFails) {
    win::select_backend(win::backend_choice::headless);
    window_test::ensure_class(kHostClass, &win::def_window_proc);
    RegisterASViewElement();
    ASSERT_EQ(CContent::Instance(0)->Init(), err::ok);
    const win::hwnd host = win::create_window(0, kHostClass, u"host", win::WS_POPUP, 0, 0, 64, 64, nullptr, nullptr);
    ASSERT_NE(host, nullptr);
    IASView* view = nullptr;
    EXPECT_EQ(CreateASView(host, 0, nullptr, &view), err::failed);
    EXPECT_EQ(view, nullptr);
    CreateArgs args;
    args.window = host;
    EXPECT_EQ(CContent::Instance(0)->CreateElement(FactorySlot::ASViewDefaultType, args, IID_IASView,
                                                   reinterpret_cast<void**>(&view)),
              err::failed);
    EXPECT_TRUE(win::get_children(host).empty());
    EXPECT_EQ(COrreryRuntime::Instance().UseCount(RuntimeSlot::screen_capture_loader), 0);
    // The host window is destroyed while CContent is still initialised, the reverse of the order
    // in which they were set up.
    win::destroy_window(host);
    CContent::Instance(0)->Uninit();
}
