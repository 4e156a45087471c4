#include "as/vantor/app/kqr_registry.h"
#include "tests/as/vantor/app/host_test_support.h"

#include <gtest/gtest.h>

namespace {

namespace reg = compat::registry;

class kqr_registry_test : public host_test::temp_home {};

TEST_F(kqr_registry_test, string_values_are_checked_before_they_are_used) {
    reg::key k;
    ASSERT_EQ(k.create(kqr_current_user, "Software\\KTX\\Tarnweb"), 0);
    ASSERT_EQ(k.set_string("Install", u"/opt/ktx"), 0);
    ASSERT_EQ(k.set("Odd", reg::type_sz, std::vector<uint8_t>{'a', 0, 'b'}), 0);
    ASSERT_EQ(k.set("NoEnd", reg::type_sz, std::vector<uint8_t>{'a', 0, 'b', 0}), 0);
    ASSERT_EQ(k.set("Empty", reg::type_sz, std::vector<uint8_t>{}), 0);
    ASSERT_EQ(k.set_dword("Number", 5), 0);

    char16_t buffer[64];
    uint32_t length = 64;
    EXPECT_TRUE(kqr_read_string(kqr_current_user, "Software\\KTX\\Tarnweb", "install", buffer, length));
    EXPECT_EQ(length, 9u);  // with the terminator
    EXPECT_EQ(std::u16string(buffer), u"/opt/ktx");

    struct row {
        const char* name;
        uint32_t capacity;
        int32_t result;
        uint32_t length;
    } rows[] = {
        {"Odd", 64, 13, 0},    {"NoEnd", 64, 13, 0},  {"Number", 64, 13, 0},
        {"Missing", 64, 2, 0}, {"Install", 4, 234, 0}, {"Empty", 64, 0, 0},
    };
    for (const auto& r : rows) {
        length = r.capacity;
        EXPECT_EQ(kqr_query_string(k, r.name, buffer, length), r.result) << r.name;
        EXPECT_EQ(length, r.length) << r.name;
    }
    length = 0;
    EXPECT_EQ(kqr_query_string(k, "Install", nullptr, length), 0);  // size only
    EXPECT_EQ(length, 9u);
    length = 64;
    EXPECT_FALSE(kqr_read_string(kqr_current_user, "Software\\Nope", "Install", buffer, length));
    EXPECT_EQ(length, 0u);
}

TEST_F(kqr_registry_test, dwords_of_the_user_and_the_machine) {
    uint32_t v = 0;
    EXPECT_FALSE(kqr_write_user_dword("Software\\KTX", "Seed", 1));  // the key is not created
    reg::key k;
    ASSERT_EQ(k.create(kqr_current_user, "Software\\KTX"), 0);
    EXPECT_TRUE(kqr_write_user_dword("Software\\KTX", "Seed", 0xDEADBEEF));
    EXPECT_TRUE(kqr_read_user_dword("software\\ktx", "seed", v));
    EXPECT_EQ(v, 0xDEADBEEFu);
    ASSERT_EQ(k.set_string("Text", u"12"), 0);
    EXPECT_FALSE(kqr_read_user_dword("Software\\KTX", "Text", v));  // not a DWORD
    ASSERT_EQ(k.set("Short", reg::type_dword, std::vector<uint8_t>{1, 2}), 0);
    EXPECT_FALSE(kqr_read_user_dword("Software\\KTX", "Short", v));
    EXPECT_FALSE(kqr_read_machine_dword("Software\\KTX", "Seed", v));  // another hive
    ASSERT_EQ(k.create(kqr_local_machine, "SOFTWARE\\KTX"), 0);
    EXPECT_TRUE(kqr_write_machine_dword("SOFTWARE\\KTX", "Machine", 7));
    EXPECT_TRUE(kqr_read_machine_dword("SOFTWARE\\KTX", "Machine", v));
    EXPECT_EQ(v, 7u);
    bool started = true;
    EXPECT_FALSE(kqr_impersonate_logged_on_user(started));
    EXPECT_FALSE(started);
    EXPECT_FALSE(kqr_revert_impersonation(started));
}

TEST(kqr_call_dll_function_test, calls_an_export_by_name) {
    uintptr_t out = 0;
    EXPECT_TRUE(kqr_call_dll_function("libc.so.6", "getpid", out));
    EXPECT_EQ(out, static_cast<uintptr_t>(::getpid()));
    EXPECT_FALSE(kqr_call_dll_function("libc.so.6", "no_such_export_here", out));
    EXPECT_FALSE(kqr_call_dll_function("libno-such-library.so", "f", out));
    EXPECT_FALSE(kqr_call_dll_function("../libc.so.6", "getpid", out));
}

}  // namespace
