/*
 * Checks shared memory objects that are found by name, from this process and from Python scripts
 * that open the same object as a file under /dev/shm. The fixture turns a name of its own into the
 * object name and file path, and removes the name afterwards. A mapping is used in two steps:
 * create or open the object, then map a view of it. Failures come back as errno values, with 0 for
 * success.
 */
#include "compat/shm/named_mapping.h"

#include "tests/support/python.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace {

using compat::map_access;
using compat::named_mapping;

// A name no other test run uses; removed again afterwards.
class NamedMapping : public ::testing::Test {
protected:
    // The process id and the test's name keep parallel runs apart. The object name starts with a
    // slash, so it can follow /dev/shm directly.
    void SetUp() override {
        name_ = "Local\\KTXCompatTest-" + std::to_string(getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name();
        object_ = named_mapping::object_name(name_);
        ASSERT_FALSE(object_.empty());
        path_ = "/dev/shm" + object_;
    }
    // The result is ignored: a test may have removed the name already, or never created it.
    void TearDown() override { named_mapping::unlink(name_); }

    std::string python(const std::string& body) {
        const auto run = test_support::run_python("import mmap, os\npath = '" + path_ + "'\n" + body);
        EXPECT_EQ(run.status, 0) << body;
        return run.out;
    }

    std::string name_, object_, path_;
};

// The Local and Global prefixes are dropped and other special bytes become % and two hex digits,
// so a backslash is %5C. An empty result means refusal: nothing left after the prefix, or a name
// too long.
TEST(NamedMappingNames, PrefixAndEscaping) {
    const std::string prefix = "/vantor-" + std::to_string(geteuid()) + "-";
    EXPECT_EQ(named_mapping::object_name("Local\\KTXShareVideo"), prefix + "KTXShareVideo");
    EXPECT_EQ(named_mapping::object_name("Global\\a b/c"), prefix + "a%20b%2Fc");
    EXPECT_EQ(named_mapping::object_name("x\\..\\y"), prefix + "x%5C..%5Cy");
    EXPECT_EQ(named_mapping::object_name(""), "");
    EXPECT_EQ(named_mapping::object_name("Local\\"), "");
    EXPECT_EQ(named_mapping::object_name(std::string(300, 'a')), "");
}

TEST_F(NamedMapping, PythonReadsWhatWeWroteAndWeReadItsReply) {
    named_mapping m;
    ASSERT_EQ(m.create_or_open(name_, 65536), 0);
    EXPECT_TRUE(m.created_new());
    EXPECT_EQ(m.size(), 65536u);
    ASSERT_EQ(m.map(), 0);
    ASSERT_EQ(m.mapped_size(), 65536u);
    auto* bytes = static_cast<unsigned char*>(m.data());
    std::memcpy(bytes, "vantor frame", 12);
    // The last byte shows that the view reaches its full length; Python prints 0x5A as 90.
    bytes[65535] = 0x5A;

    const std::string out = python(
        "with open(path, 'r+b') as f:\n"
        "    m = mmap.mmap(f.fileno(), 0)\n"
        "    print(len(m), m[:12].decode(), m[65535])\n"
        "    m[100:105] = b'reply'\n"
        "    m.close()\n"
        "print(oct(os.stat(path).st_mode & 0o777))\n");
    EXPECT_EQ(out, "65536 vantor frame 90\n0o600\n");
    EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes) + 100, 5), "reply");
}

TEST_F(NamedMapping, ExistingSmallerObjectReportsItsRealSize) {
    python("with open(path, 'wb') as f:\n    f.write(b'\\x07' * 4096)\n");
    named_mapping m;
    ASSERT_EQ(m.create_or_open(name_, 1 << 20), 0);
    EXPECT_FALSE(m.created_new());
    EXPECT_EQ(m.size(), 4096u);  // the real size, not the one asked for
    // 8192 bytes exceed the 4096 there are. The refusal leaves the object open, so the next map
    // succeeds.
    EXPECT_EQ(m.map(8192), EINVAL);
    ASSERT_EQ(m.map(), 0);
    EXPECT_EQ(m.mapped_size(), 4096u);
    EXPECT_EQ(static_cast<unsigned char*>(m.data())[4095], 7);
    EXPECT_EQ(m.map(), EBUSY);  // one view at a time
}

TEST_F(NamedMapping, OpenExistingAndReadOnlyViews) {
    named_mapping missing;
    EXPECT_EQ(missing.open_existing(name_), ENOENT);
    EXPECT_FALSE(missing.is_open());

    named_mapping writer;
    ASSERT_EQ(writer.create_or_open(name_, 4096), 0);
    ASSERT_EQ(writer.map(), 0);
    static_cast<char*>(writer.data())[0] = 'w';
    EXPECT_EQ(writer.create_or_open(name_, 4096), EBUSY);

    named_mapping reader;
    ASSERT_EQ(reader.open_existing(name_, map_access::read_only), 0);
    EXPECT_FALSE(reader.created_new());
    ASSERT_EQ(reader.map(), 0);
    EXPECT_EQ(static_cast<const char*>(reader.data())[0], 'w');
    EXPECT_EQ(reader.access(), map_access::read_only);

    // Unlinking removes the name; open views stay usable.
    EXPECT_EQ(named_mapping::unlink(name_), 0);
    EXPECT_EQ(access(path_.c_str(), F_OK), -1);
    static_cast<char*>(writer.data())[1] = 'x';
    EXPECT_EQ(static_cast<const char*>(reader.data())[1], 'x');
    EXPECT_EQ(named_mapping::unlink(name_), ENOENT);

    // Moving hands over the open object with its view, so the byte written earlier is still there.
    named_mapping moved = std::move(writer);
    EXPECT_FALSE(writer.is_open());
    EXPECT_EQ(static_cast<char*>(moved.data())[0], 'w');
}

TEST_F(NamedMapping, RefusesBadRequests) {
    named_mapping m;
    EXPECT_EQ(m.create_or_open(name_, 0), EINVAL);
    EXPECT_EQ(m.create_or_open("", 4096), EINVAL);
    EXPECT_EQ(m.map(), EBADF);
    // A directory or other non-regular object under the name is refused.
    python("os.mkfifo(path)\n");
    EXPECT_NE(m.create_or_open(name_, 4096), 0);
    EXPECT_FALSE(m.is_open());
    // The refused FIFO is still there and must go first: opening it for writing in the next script
    // would block until a reader came.
    python("os.unlink(path)\n");
    // An object nobody has sized is not mapped.
    python("open(path, 'wb').close()\n");
    EXPECT_EQ(m.create_or_open(name_, 4096), ENODATA);
    EXPECT_FALSE(m.is_open());
}

}  // namespace
