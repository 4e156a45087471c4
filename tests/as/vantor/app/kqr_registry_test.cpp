/*
 * Exercises registry reads and writes, the lookup of a session's login user, and calls to a
 * library export by name. The registry tests first create keys and values through reg::key and
 * then read them back with the kqr_ functions, so each successful read depends on an earlier
 * create. The login tests run the parser on fixed text, then compare the live answer with what a
 * child process reads from /proc.
 */
#include "as/vantor/app/kqr_registry.h"
#include "tests/as/vantor/app/host_test_support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>

namespace {

namespace reg = compat::registry;

class kqr_registry_test : public host_test::temp_home {};

TEST_F(kqr_registry_test, string_values_are_checked_before_they_are_used) {
    reg::key k;
    ASSERT_EQ(k.create(kqr_current_user, "Software\\KTX\\Tarnweb"), 0);
    ASSERT_EQ(k.set_string("Install", u"/opt/ktx"), 0);
    // Three bytes cannot be a whole number of 16-bit characters, so reading this value must fail
    // with 13.
    ASSERT_EQ(k.set("Odd", reg::type_sz, std::vector<uint8_t>{'a', 0, 'b'}), 0);
    // Four bytes make two whole characters, but the second is 'b' and not a terminator, so this
    // fails too.
    ASSERT_EQ(k.set("NoEnd", reg::type_sz, std::vector<uint8_t>{'a', 0, 'b', 0}), 0);
    ASSERT_EQ(k.set("Empty", reg::type_sz, std::vector<uint8_t>{}), 0);
    ASSERT_EQ(k.set_dword("Number", 5), 0);

    char16_t buffer[64];
    uint32_t length = 64;
    // The value was stored as "Install"; asking for "install" shows that value names match without
    // regard to case.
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
        // length goes in as the buffer's capacity and comes out as the characters read, so it is
        // reset for each row. "Install" needs 9 characters and gets 4: the result is 234 and
        // length drops to 0, not to the needed size.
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
    // Two bytes with the DWORD type are still refused, because a DWORD takes four: the size is
    // checked as well as the type.
    ASSERT_EQ(k.set("Short", reg::type_dword, std::vector<uint8_t>{1, 2}), 0);
    EXPECT_FALSE(kqr_read_user_dword("Software\\KTX", "Short", v));
    EXPECT_FALSE(kqr_read_machine_dword("Software\\KTX", "Seed", v));  // another hive
    ASSERT_EQ(k.create(kqr_local_machine, "SOFTWARE\\KTX"), 0);
    EXPECT_TRUE(kqr_write_machine_dword("SOFTWARE\\KTX", "Machine", 7));
    EXPECT_TRUE(kqr_read_machine_dword("SOFTWARE\\KTX", "Machine", v));
    EXPECT_EQ(v, 7u);
    // Starts as true so that the check below proves the call itself cleared it.
    bool started = true;
    EXPECT_FALSE(kqr_impersonate_logged_on_user(started));
    EXPECT_FALSE(started);
    EXPECT_FALSE(kqr_revert_impersonation(started));
}

TEST(kqr_logged_on_user_test, the_login_user_of_a_set_session) {
    struct row {
        const char* what;
        uint32_t session;
        const char* loginuid;
        std::optional<uint32_t> uid;
    } rows[] = {
        {"user of a login", 3, "1000", 1000u},
        {"as the kernel writes it", 3, "1000\n", 1000u},
        {"root's login", 7, "0", 0u},
        {"no login session", 4294967295u, "1000", std::nullopt},
        {"login set no user", 3, "4294967295", std::nullopt},
        {"empty file", 3, "", std::nullopt},
        {"not a number", 3, "10a0", std::nullopt},
        {"negative", 3, "-1", std::nullopt},
        {"beyond 32 bits", 3, "4294967296", std::nullopt},
    };
    for (const auto& r : rows) {
        const auto token = kqr_user_token_of_session(r.session, r.loginuid);
        // Stops the test on a mismatch, so r.uid is known to hold a value when it is dereferenced
        // below.
        ASSERT_EQ(token.has_value(), r.uid.has_value()) << r.what;
        if (token) {
            EXPECT_EQ(token->uid, *r.uid) << r.what;
        }
    }
}

TEST(kqr_logged_on_user_test, agrees_with_what_a_child_of_the_same_login_reads) {
    // The login user id is inherited: a child process reads the same one.
    std::string text;
    if (std::FILE* child = ::popen("cat /proc/self/loginuid 2>/dev/null", "r")) {
        char line[64] = {};
        if (std::fgets(line, sizeof line, child)) text = line;
        ::pclose(child);
    }
    const auto token = kqr_logged_on_user_token();
    // 4294967295 is the unset login user id, so that text, like an unreadable or empty file, must
    // give no token.
    if (text.empty() || text.rfind("4294967295", 0) == 0) {
        EXPECT_FALSE(token.has_value()) << "no login user, yet " << token->uid;
        return;
    }
    ASSERT_TRUE(token.has_value()) << text;
    // Only the leading digits are compared, since the line may end in a newline: "1000\n" becomes
    // "1000".
    EXPECT_EQ(std::to_string(token->uid), text.substr(0, text.find_first_not_of("0123456789")));
}

TEST(kqr_call_dll_function_test, calls_an_export_by_name) {
    uintptr_t out = 0;
    EXPECT_TRUE(kqr_call_dll_function("libc.so.6", "getpid", out));
    EXPECT_EQ(out, static_cast<uintptr_t>(::getpid()));
    EXPECT_FALSE(kqr_call_dll_function("libc.so.6", "no_such_export_here", out));
    EXPECT_FALSE(kqr_call_dll_function("libno-such-library.so", "f", out));
    // The library exists under its plain name, yet a name holding a path is refused.
    EXPECT_FALSE(kqr_call_dll_function("../libc.so.6", "getpid", out));
}

}  // namespace
