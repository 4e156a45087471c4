#include "as/vantor/app/kqr_file_mapping.h"
#include "as/vantor/app/kqr_system_utils.h"
#include "compat/shm/named_mapping.h"
#include "compat/text/utf16.h"
#include "tests/support/python.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

std::u16string unique_name(const char* what) {
    return u"Local\\" + compat::utf8_to_utf16(std::string(what) + std::to_string(::getpid()));
}

// Python sees the same bytes through its own mmap of the object.
TEST(kqr_file_mapping_test, python_reads_what_we_wrote_and_we_read_what_it_wrote) {
    const std::u16string name = unique_name("KTXShareVideoTest");
    kqr_file_mapping m;
    ASSERT_TRUE(m.create(name, 1 << 20, true));
    EXPECT_EQ(m.max_size(), 1u << 20);
    EXPECT_EQ(m.view(), nullptr);  // the trial view is gone again
    ASSERT_TRUE(m.map(1 << 20));
    const char record[] = "record 201: pixels follow";
    ASSERT_TRUE(m.write(record, sizeof record));
    const std::string object = "/dev/shm/" + m.object_name().substr(1);
    const auto run = test_support::run_python(
        "import mmap, os\n"
        "fd = os.open('" + object + "', os.O_RDWR)\n"
        "m = mmap.mmap(fd, 0)\n"
        "print(len(m), m[:25].decode())\n"
        "m[100:104] = b'PYTH'\n");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "1048576 record 201: pixels follow\n");
    char back[104];
    ASSERT_TRUE(m.read(back, sizeof back));
    EXPECT_EQ(std::string(back + 100, 4), "PYTH");
    m.close();
    compat::named_mapping::unlink(compat::utf16_to_utf8(name));
}

TEST(kqr_file_mapping_test, state_rules_and_bounds) {
    const std::u16string name = unique_name("KTXShareAudioTest");
    kqr_file_mapping m;
    EXPECT_FALSE(m.map(16));  // nothing created
    EXPECT_FALSE(m.open(name));  // does not exist
    ASSERT_TRUE(m.create(name, 4096, false));
    EXPECT_FALSE(m.create(name, 4096, false));  // a handle is held
    EXPECT_FALSE(m.open(name));
    EXPECT_FALSE(m.map(8192));  // larger than the real mapping
    ASSERT_TRUE(m.map(4096));
    void* first = m.view();
    EXPECT_FALSE(m.map(4096));  // a view exists: kept
    EXPECT_EQ(m.view(), first);
    std::vector<uint8_t> big(4097);
    EXPECT_FALSE(m.read(big.data(), 4097));  // more than mapped: nothing copied
    EXPECT_FALSE(m.write(big.data(), 4097));
    EXPECT_EQ(m.duplicate_for(1), -1);

    // Another object taking the same name works on the same memory; its
    // stored maximum is what it asked for.
    kqr_file_mapping other;
    ASSERT_TRUE(other.create(name, 2048, false));
    EXPECT_EQ(other.max_size(), 2048u);
    ASSERT_TRUE(other.map(2048));
    const uint32_t word = 0xC0FFEE;
    ASSERT_TRUE(other.write(&word, 4));
    uint32_t seen = 0;
    ASSERT_TRUE(m.read(&seen, 4));
    EXPECT_EQ(seen, word);
    EXPECT_TRUE(m.unmap());
    EXPECT_EQ(m.view(), nullptr);
    EXPECT_TRUE(m.unmap());  // nothing left: still true
    EXPECT_TRUE(m.close());
    ASSERT_TRUE(m.open(name));
    ASSERT_TRUE(m.map(0));  // the whole mapping
    EXPECT_EQ(m.mapped_size(), 4096u);
    compat::named_mapping::unlink(compat::utf16_to_utf8(name));
}

// The rights go to our own user only: nobody else on the machine may open a
// restricted mapping, whatever rights were asked for.
TEST(kqr_file_mapping_test, security_attributes_grant_the_rights_to_our_user_only) {
    struct row {
        uint32_t rights;
        uint32_t mode;
    };
    for (const row& r : {row{6, 0600}, row{4, 0400}, row{2, 0200}, row{0, 0}, row{0xF0000006u, 0600}}) {
        const kqr_security_attributes_t a = kqr_security_attributes(r.rights);
        EXPECT_EQ(a.length, 24u);
        EXPECT_FALSE(a.inherit_handle);
        EXPECT_EQ(a.owner_uid, ::geteuid());
        EXPECT_EQ(a.mode, r.mode) << "rights " << r.rights;
    }

    const std::u16string name = unique_name("KTXRestrictedTest");
    kqr_file_mapping m;
    ASSERT_TRUE(m.create(name, 4096, true));
    struct stat st {};
    ASSERT_EQ(::stat(("/dev/shm/" + m.object_name().substr(1)).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_uid, ::geteuid());
    m.close();
    compat::named_mapping::unlink(compat::utf16_to_utf8(name));
}

}  // namespace
