/*
 * Exercises the registry store through its key calls and by inspecting the hive files it leaves on
 * disk. Each test points XDG_CONFIG_HOME at a fresh temporary folder, so it starts without keys,
 * and removes that folder afterwards. Handles opened separately see each other's saves, and
 * several tests rely on this by writing through one handle and reading through another. The last
 * test does the same between processes, with child_writer as the body of both children.
 */
#include "compat/registry/registry.h"
#include "compat/paths/paths.h"
#include "compat/registry/atomic_file.h"
#include "tests/support/child_role.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

namespace reg = compat::registry;

const reg::root hkcu{reg::hive::current_user, reg::view::native};
const reg::root hklm{reg::hive::local_machine, reg::view::native};
const reg::root hklm32{reg::hive::local_machine, reg::view::view_32};

// Sets 50 values "<prefix>N" under the same key, each in its own save.
int child_writer(const std::string& prefix) {
    reg::key k;
    if (k.create(hkcu, "Software\\Shared") != 0) return 2;
    for (uint32_t i = 0; i < 50; ++i) {
        // The exit code tells the failures apart: 2 for creating the key, 3 for a save.
        if (k.set_dword(prefix + std::to_string(i), i) != 0) return 3;
    }
    return 0;
}

// Initialised before main, and after the roots above because variables in one file are initialised
// in order of definition. Keep it below them, since child_writer uses hkcu.
const int roles = test_support::dispatch_child_roles({{"writer", child_writer}});

class registry_test : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X characters in place, so this must be a writable array and not a
        // pointer to a literal.
        char folder[] = "/tmp/vantor-reg-XXXXXX";
        ASSERT_NE(::mkdtemp(folder), nullptr);
        folder_ = folder;
        ::setenv("XDG_CONFIG_HOME", folder_.c_str(), 1);
    }
    void TearDown() override {
        // rmdir takes only empty directories, so the hive files go first and then the folders from
        // the innermost outwards. The variable is unset last, after hive_file has been asked for
        // the paths. A hive that a test never wrote just makes unlink fail, which is ignored.
        for (auto which : {reg::hive::current_user, reg::hive::local_machine}) ::unlink(reg::hive_file(which).c_str());
        ::rmdir((folder_ + "/vantor/registry").c_str());
        ::rmdir((folder_ + "/vantor").c_str());
        ::rmdir(folder_.c_str());
        ::unsetenv("XDG_CONFIG_HOME");
    }
    std::string folder_;
};

TEST_F(registry_test, typed_values_round_trip_with_the_system_byte_layout) {
    reg::key k;
    bool created = false;
    ASSERT_EQ(k.create(hkcu, "Software\\KTXMeetings\\Vantor", &created), 0);
    EXPECT_TRUE(created);
    ASSERT_EQ(k.set_dword("Width", 0x11223344u), 0);
    ASSERT_EQ(k.set_qword("Big", 0x0102030405060708ull), 0);
    ASSERT_EQ(k.set_string("Name", u"Ab\u20ac"), 0);
    ASSERT_EQ(k.set_string("Path", u"%APPDATA%", reg::type_expand_sz), 0);
    ASSERT_EQ(k.set_multi_string("List", {u"one", u"two"}), 0);
    // Zero, 255, line feed, carriage return, percent and backslash: bytes that a text file with
    // line ends and escapes could easily mangle.
    const std::vector<uint8_t> blob = {0, 255, 10, 13, 37, 92};
    ASSERT_EQ(k.set("Blob", reg::type_binary, blob), 0);

    reg::key again;
    ASSERT_EQ(again.open(hkcu, "software\\ktxmeetings\\VANTOR"), 0);  // names ignore case
    reg::value v;
    // Expected raw bytes, lowest byte first: 0x11223344 is stored as 44 33 22 11. Strings are
    // UTF-16 with their terminator counted, so the euro sign U+20AC becomes ac 20, followed by 0
    // 0. The list ends each string with a zero unit and the whole with one more: 4 + 4 + 1 units,
    // 18 bytes. Names are looked up in another case than they were set in for the first two rows.
    struct row {
        const char* name;
        uint32_t type;
        std::vector<uint8_t> bytes;
    } rows[] = {
        {"width", reg::type_dword, {0x44, 0x33, 0x22, 0x11}},
        {"BIG", reg::type_qword, {8, 7, 6, 5, 4, 3, 2, 1}},
        {"Name", reg::type_sz, {0x41, 0, 0x62, 0, 0xac, 0x20, 0, 0}},
        {"Path", reg::type_expand_sz, {'%', 0, 'A', 0, 'P', 0, 'P', 0, 'D', 0, 'A', 0, 'T', 0, 'A', 0, '%', 0, 0, 0}},
        {"List", reg::type_multi_sz, {'o', 0, 'n', 0, 'e', 0, 0, 0, 't', 0, 'w', 0, 'o', 0, 0, 0, 0, 0}},
        {"Blob", reg::type_binary, blob},
    };
    for (const auto& r : rows) {
        ASSERT_EQ(again.query(r.name, v), 0) << r.name;
        EXPECT_EQ(v.type, r.type) << r.name;
        EXPECT_EQ(v.data, r.bytes) << r.name;
    }
    uint32_t d = 0;
    uint64_t q = 0;
    std::u16string s;
    std::vector<std::u16string> list;
    EXPECT_EQ(again.get_dword("Width", d), 0);
    EXPECT_EQ(d, 0x11223344u);
    EXPECT_EQ(again.get_qword("Big", q), 0);
    EXPECT_EQ(q, 0x0102030405060708ull);
    EXPECT_EQ(again.get_string("Name", s), 0);
    EXPECT_EQ(s, u"Ab\u20ac");
    EXPECT_EQ(again.get_multi_string("List", list), 0);
    EXPECT_EQ(list, (std::vector<std::u16string>{u"one", u"two"}));
    // Another type than asked.
    EXPECT_EQ(again.get_dword("Name", d), reg::error_invalid_data);
    EXPECT_EQ(again.get_string("Width", s), reg::error_invalid_data);
    EXPECT_EQ(again.get_dword("Missing", d), reg::error_file_not_found);

    std::vector<std::string> names;
    ASSERT_EQ(again.value_names(names), 0);
    EXPECT_EQ(names.size(), 6u);
    EXPECT_NE(std::find(names.begin(), names.end(), "Width"), names.end());  // case kept
}

TEST_F(registry_test, store_is_private_and_saved_whole) {
    reg::key k;
    ASSERT_EQ(k.create(hkcu, "Software\\A"), 0);
    ASSERT_EQ(k.set_dword("x", 1), 0);
    struct stat st{};
    ASSERT_EQ(::stat(reg::hive_file(reg::hive::current_user).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat((folder_ + "/vantor/registry").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // No temporary file stays behind.
    DIR* dir = ::opendir((folder_ + "/vantor/registry").c_str());
    ASSERT_NE(dir, nullptr);
    int files = 0;
    while (dirent* e = ::readdir(dir)) files += e->d_name[0] != '.';
    ::closedir(dir);
    // Only the current user's hive was written, so one file is expected.
    EXPECT_EQ(files, 1);
}

TEST_F(registry_test, keys_must_exist_and_deletion_follows_the_system_rules) {
    reg::key k;
    EXPECT_EQ(k.open(hkcu, "Software\\Nope"), reg::error_file_not_found);
    // As path text these are a doubled, a leading and a trailing backslash, each of which leaves
    // an empty key name.
    for (const char* bad : {"a\\\\b", "\\a", "a\\"}) EXPECT_EQ(k.create(hkcu, bad), reg::error_invalid_parameter) << bad;
    EXPECT_EQ(k.create(hkcu, std::string(256, 'k')), reg::error_invalid_parameter);

    reg::key parent, child;
    ASSERT_EQ(parent.create(hkcu, "Software\\P"), 0);
    ASSERT_EQ(child.create(hkcu, "Software\\P\\C\\D"), 0);
    reg::key c;
    ASSERT_EQ(c.open(hkcu, "Software\\P\\C"), 0);
    EXPECT_EQ(parent.remove_subkey("C"), reg::error_access_denied);  // has a subkey
    EXPECT_EQ(parent.remove_subkey("C\\D"), 0);
    // The handle outlives its key: a write through it must report the deletion and not bring the
    // key back.
    EXPECT_EQ(child.set_dword("v", 1), reg::error_key_deleted);
    EXPECT_EQ(parent.remove_subkey("C"), 0);
    EXPECT_EQ(c.set_dword("v", 1), reg::error_key_deleted);
    ASSERT_EQ(child.create(hkcu, "Software\\P\\X\\Y\\Z"), 0);
    // Unlike remove_subkey, this takes the key together with Y and Z below it, and it finds X by
    // its lower-case name.
    EXPECT_EQ(parent.remove_tree("x"), 0);
    std::vector<std::string> subkeys;
    ASSERT_EQ(parent.subkey_names(subkeys), 0);
    EXPECT_TRUE(subkeys.empty());
    EXPECT_EQ(parent.remove_value("none"), reg::error_file_not_found);
}

TEST_F(registry_test, the_32_bit_view_of_the_machine_hive_is_redirected) {
    reg::key k;
    ASSERT_EQ(k.create(hklm32, "SOFTWARE\\Vendor"), 0);
    ASSERT_EQ(k.set_dword("Seen", 32), 0);
    reg::key native;
    uint32_t v = 0;
    // The key made as SOFTWARE\Vendor in the 32-bit view is found here under WOW6432Node in the
    // native view. The failed open further down shows that it was not also created at the plain
    // path.
    ASSERT_EQ(native.open(hklm, "Software\\WOW6432Node\\Vendor"), 0);
    EXPECT_EQ(native.get_dword("Seen", v), 0);
    EXPECT_EQ(v, 32u);
    EXPECT_EQ(native.open(hklm, "SOFTWARE\\Vendor"), reg::error_file_not_found);
    // Paths outside SOFTWARE, and the user's hive, are the same in every view.
    ASSERT_EQ(k.create(hklm32, "SYSTEM\\Thing"), 0);
    EXPECT_EQ(native.open(hklm, "SYSTEM\\Thing"), 0);
    ASSERT_EQ(k.create({reg::hive::current_user, reg::view::view_32}, "Software\\U"), 0);
    EXPECT_EQ(native.open(hkcu, "Software\\U"), 0);
    EXPECT_EQ(native.open(hklm, "Software\\U"), reg::error_file_not_found);  // hives are apart
}

TEST_F(registry_test, a_damaged_hive_is_refused_and_left_alone) {
    reg::key k;
    ASSERT_EQ(k.create(hkcu, "Software\\A"), 0);
    const std::string path = reg::hive_file(reg::hive::current_user);
    // In turn: a value with seven hex digits, so half a byte is missing; a wrong first line; a
    // value before any key; an escape that is not hex; and a last line without its line feed.
    for (const std::string& damaged :
         {std::string("vantor-registry 1\nkey =A\nvalue =x 4 0102030\n"), std::string("not a hive\n"),
          std::string("vantor-registry 1\nvalue =x 4 01020304\n"), std::string("vantor-registry 1\nkey =A%zz\n"),
          std::string("vantor-registry 1\nkey =A")}) {
        ASSERT_EQ(compat::save_file_atomically(path, damaged), 0);
        // The handle was opened while the hive was still good, so this passes only if the write
        // looks at the file again before saving.
        EXPECT_EQ(k.set_dword("x", 1), reg::error_baddb) << damaged;
        std::string now;
        ASSERT_EQ(compat::read_whole_file(path, 1 << 20, now), 0);
        // A refused write must leave the file byte for byte as it was, not replace it with an
        // empty or repaired hive.
        EXPECT_EQ(now, damaged);
    }
}

TEST_F(registry_test, writers_in_two_processes_lose_nothing) {
    auto a = test_support::spawn_role("writer", "a");
    // Both children are started before either is waited for, so that their saves can overlap. The
    // names a0 to a49 and b0 to b49 never collide; a save that overwrote the other's newer hive
    // would leave fewer than 100.
    auto b = test_support::spawn_role("writer", "b");
    EXPECT_EQ(a.wait(), 0);
    EXPECT_EQ(b.wait(), 0);
    reg::key k;
    ASSERT_EQ(k.open(hkcu, "Software\\Shared"), 0);
    std::vector<std::string> names;
    ASSERT_EQ(k.value_names(names), 0);
    EXPECT_EQ(names.size(), 100u);
}

}  // namespace
