// The run-time OS entry table: no touch input on this platform, and a table
// that a test installs is answered while it is installed (nested too).
#include <gtest/gtest.h>

#include "orrery/orrery/source/core/os_api_table.h"

namespace {

bool FakeRegister(void*, uint32_t) { return true; }

TEST(OsApiTable, TouchEntriesAreAbsentUnlessATestInstallsThem) {
    const Orrery::OsApiTable& real = Orrery::GetOsApiTable();
    EXPECT_EQ(real.register_touch_window, nullptr);
    EXPECT_EQ(real.unregister_touch_window, nullptr);
    EXPECT_EQ(real.is_touch_window, nullptr);
    EXPECT_EQ(real.get_touch_input_info, nullptr);
    EXPECT_EQ(real.close_touch_input_handle, nullptr);
    EXPECT_NE(real.get_version, nullptr);

    Orrery::OsApiTable fake = real;
    fake.register_touch_window = &FakeRegister;
    {
        Orrery::ScopedOsApiTableForTest use(&fake);
        EXPECT_EQ(&Orrery::GetOsApiTable(), &fake);
        Orrery::OsApiTable inner;
        {
            Orrery::ScopedOsApiTableForTest nested(&inner);
            EXPECT_EQ(&Orrery::GetOsApiTable(), &inner);
        }
        EXPECT_EQ(&Orrery::GetOsApiTable(), &fake);
    }
    EXPECT_EQ(&Orrery::GetOsApiTable(), &real);
}

}  // namespace
