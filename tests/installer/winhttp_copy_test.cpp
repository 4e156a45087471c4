// "copy_winhttp": the program folder's winhttp.dll reaches the program
// folder of the product only when the build trusts its digest (sha256sum is
// the oracle), never through a link, and the journal can take the copy back.
#include "installer/client_launch.h"
#include "installer/install_journal.h"
#include "installer/package_thread.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_files.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using test_support::read_text_file;
using test_support::write_text_file;

// Sets up a new winhttp.dll in /setup and an older one in /bin with different text, so reading the
// target shows whether a copy took place. The list of trusted digests is shared by the whole
// process, so it is saved here and restored in TearDown for the tests that follow.
class WinHttpCopy : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/installer_winhttp_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        base = tmpl;
        for (const char* sub : {"/setup", "/bin", "/state"}) mkdir((base + sub).c_str(), 0700);
        write_text_file(base + "/setup/winhttp.dll", "the product's winhttp");
        write_text_file(base + "/bin/winhttp.dll", "an older winhttp");
        // sha256sum prints 64 hex digits followed by the file name; the first 64 characters are
        // the digest.
        digest = test_support::run_program({"sha256sum", base + "/setup/winhttp.dll"}).out.substr(0, 64);
        ASSERT_EQ(digest.size(), 64u);
        previous = TrustedPackageDigests();
    }
    void TearDown() override {
        SetTrustedPackageDigests(previous);
        test_support::run_program({"rm", "-rf", base});
    }
    std::string base;
    std::string digest;
    std::vector<std::string> previous;
};

}  // namespace

TEST_F(WinHttpCopy, OnlyATrustedFileIsCopied) {
    struct Row {
        const char* what;
        bool trusted;
        bool link;
        bool copied;
    };
    // In the second row the digest is trusted and the content is right, so the link is the one
    // reason for the refusal.
    const Row rows[] = {{"untrusted", false, false, false},
                        {"trusted but a link", true, true, false},
                        {"trusted", true, false, true}};
    for (const Row& row : rows) {
        SetTrustedPackageDigests(row.trusted ? std::vector<std::string>{digest} : std::vector<std::string>{});
        std::string folder = base + "/setup";
        if (row.link) {
            mkdir((base + "/linked").c_str(), 0700);
            unlink((base + "/linked/winhttp.dll").c_str());
            ASSERT_EQ(symlink((base + "/setup/winhttp.dll").c_str(), (base + "/linked/winhttp.dll").c_str()), 0);
            folder = base + "/linked";
        }
        InstallJournal journal;
        // Removes the journal of the previous row, so each row begins with a new one.
        unlink((base + "/state/install.journal").c_str());
        ASSERT_TRUE(journal.Begin(base + "/state/install.journal"));
        // The target has a trailing slash here and none in the last call below.
        EXPECT_EQ(CopyWinHttpToBin(journal, folder, base + "/bin/"), row.copied) << row.what;
        EXPECT_EQ(read_text_file(base + "/bin/winhttp.dll"), row.copied ? "the product's winhttp" : "an older winhttp")
            << row.what;
        // Rolled back after refused copies too, where it must succeed and leave the older file
        // alone. After the trusted row it has to bring that file back.
        ASSERT_TRUE(journal.Rollback());
        EXPECT_EQ(read_text_file(base + "/bin/winhttp.dll"), "an older winhttp") << row.what;
    }
    // Nothing beside the installer: nothing happens.
    SetTrustedPackageDigests({digest});
    InstallJournal journal;
    ASSERT_TRUE(journal.Begin(base + "/state/install.journal"));
    // The source folder does not exist, so the result is false even with the digest trusted, and
    // the journal can still be committed.
    EXPECT_FALSE(CopyWinHttpToBin(journal, base + "/bin/missing", base + "/bin"));
    ASSERT_TRUE(journal.Commit());
}
