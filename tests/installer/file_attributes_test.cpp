// The DOS attributes of installed files: read-only in the mode, hidden,
// system and archive in the attribute store (read back with Python's
// os.getxattr), kept through a copy, and put back when the journal undoes a
// replacement.
#include "installer/file_attributes.h"
#include "installer/install_journal.h"
#include "tests/support/child_process.h"
#include "tests/support/python.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char* kReadStore = R"(
import os, sys
try:
    print(os.getxattr(sys.argv[1], 'user.vantor.attributes').decode())
except OSError:
    print('none')
)";

std::string StoreText(const std::string& path) {
    const auto r = test_support::run_python(kReadStore, {path});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out.substr(0, r.out.find('\n'));
}

class FileAttributes : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/installer_attributes_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        base = tmpl;
    }
    void TearDown() override {
        test_support::run_program({"chmod", "-R", "u+w", base});
        test_support::run_program({"rm", "-rf", base});
    }
    int Make(const std::string& name, mode_t mode) {
        const std::string path = base + "/" + name;
        const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
        EXPECT_GE(fd, 0);
        fchmod(fd, mode);
        return fd;
    }
    std::string base;
};

}  // namespace

TEST_F(FileAttributes, ModeAndStoreFollowTheAttributes) {
    struct Row {
        uint32_t set;
        mode_t before;
        mode_t after;
        const char* store;
        uint32_t read;
    };
    const Row rows[] = {
        {0x00, 0644, 0644, "none", 0x80},
        {0x80, 0644, 0644, "none", 0x80},
        {0x01, 0644, 0444, "none", 0x01},
        {0x01, 0755, 0555, "none", 0x01},  // execute bits stay
        {0x20, 0444, 0644, "0x20", 0x20},  // no longer read-only: the owner may write
        {0x27, 0755, 0555, "0x26", 0x27},
        {0x02, 0600, 0600, "0x2", 0x02},
        {0x04 | 0x10, 0640, 0640, "0x4", 0x04},  // only the stored bits are kept
    };
    int i = 0;
    for (const Row& row : rows) {
        const std::string name = "f" + std::to_string(i++);
        const int fd = Make(name, row.before);
        ASSERT_TRUE(SetFileAttributesFd(fd, row.set));
        struct stat st {};
        ASSERT_EQ(fstat(fd, &st), 0);
        EXPECT_EQ(st.st_mode & 07777, row.after) << name;
        EXPECT_EQ(GetFileAttributesFd(fd), row.read) << name;
        close(fd);
        EXPECT_EQ(StoreText(base + "/" + name), row.store) << name;
    }
    // Clearing takes the store away again.
    const int fd = Make("cleared", 0644);
    ASSERT_TRUE(SetFileAttributesFd(fd, 0x22));
    ASSERT_TRUE(SetFileAttributesFd(fd, 0));
    close(fd);
    EXPECT_EQ(StoreText(base + "/cleared"), "none");
}

TEST_F(FileAttributes, CopiesKeepThemAndTheJournalPutsThemBack) {
    const int from = Make("from", 0644);
    ASSERT_TRUE(SetFileAttributesFd(from, 0x06));
    const int to = Make("to", 0644);
    ASSERT_TRUE(CopyStoredAttributes(from, to));
    EXPECT_EQ(GetFileAttributesFd(to), 0x06u);
    close(from);
    close(to);

    // A hidden read-only file replaced by the journal, then undone.
    mkdir((base + "/root").c_str(), 0755);
    mkdir((base + "/state").c_str(), 0700);
    const int old = open((base + "/root/app.dll").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(old, 0);
    ASSERT_EQ(write(old, "old", 3), 3);
    ASSERT_TRUE(SetFileAttributesFd(old, 0x03));
    close(old);
    InstallJournal journal;
    ASSERT_TRUE(journal.Begin(base + "/state/install.journal"));
    auto write = [](int fd) {
        if (::write(fd, "new", 3) != 3) return false;
        return SetFileAttributesFd(fd, 0x20);
    };
    ASSERT_EQ(journal.PutFile(base + "/root", u"app.dll", write, 0644), journal_result::ok);
    EXPECT_EQ(StoreText(base + "/root/app.dll"), "0x20");
    ASSERT_TRUE(journal.Rollback());
    EXPECT_EQ(StoreText(base + "/root/app.dll"), "0x2");
    struct stat st {};
    ASSERT_EQ(stat((base + "/root/app.dll").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0444u);
}
