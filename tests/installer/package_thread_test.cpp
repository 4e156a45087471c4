// Product folders, the package digest and the package thread.
#include "installer/file_system.h"
#include "installer/install_error.h"
#include "installer/installer_messages.h"
#include "installer/package_thread.h"
#include "installer/product_path_helper.h"

#include "tests/support/child_process.h"
#include "tests/support/temp_files.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using test_support::read_text_file;
using test_support::write_text_file;

// Gives back the program's standard output. A nonzero exit is recorded through EXPECT_EQ with the
// captured error text, and the caller carries on with whatever was printed. The list must hold at
// least the program name, because argv[0] is read for the failure message.
std::string Tool(const std::vector<std::string>& argv) {
    test_support::run_options options;
    options.capture_err = true;
    const auto r = test_support::run_program(argv, options);
    EXPECT_EQ(r.status, 0) << argv[0] << ": " << r.err;
    return r.out;
}

// Gives each test a fresh folder and points the data, state, cache, program-files and temporary
// settings into it, so that lookups land there. Both suites in this file are aliases of this
// fixture. The decoy folder lies outside the product roots and shows whether an operation strayed.
class TempTree : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/installer_pkg_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        base = tmpl;
        for (const char* sub : {"/data", "/state", "/cache", "/pf", "/tmp", "/decoy"}) mkdir((base + sub).c_str(), 0755);
        setenv("XDG_DATA_HOME", (base + "/data").c_str(), 1);
        setenv("XDG_STATE_HOME", (base + "/state").c_str(), 1);
        setenv("XDG_CACHE_HOME", (base + "/cache").c_str(), 1);
        setenv("VANTOR_PROGRAM_FILES", (base + "/pf").c_str(), 1);
        setenv("TMPDIR", (base + "/tmp").c_str(), 1);
        ResetInstallErrors();
    }
    // The settings are not removed here. The next SetUp overwrites all five, which is why a test
    // may unset one of them, as the roots test does.
    void TearDown() override { test_support::run_program({"rm", "-rf", base}); }

    // A copy counts as installed by its file names: one client program and three libraries. The
    // contents are a single letter, so no test can depend on real binaries.
    void MakeCopy(const std::string& folder, const char* client) {
        Tool({"mkdir", "-p", folder});
        for (const char* name : {client, "tnChatApp.dll", "tnVideoApp.dll", "Wexlib.dll"})
            write_text_file(folder + "/" + name, "x");
    }

    std::string base;
};

using ProductFolders = TempTree;

TEST_F(ProductFolders, RootsComeFromTheSettingsInIndexOrder) {
    CTarnProductPathHelper helper;
    std::string root;
    // The position in this array is the root index, and each path ends in a slash. The empty entry
    // at 3 is handled apart from the loop; the one at 5 means that only the return code is
    // checked.
    const std::string expected[] = {base + "/data/KTXMeetings/", base + "/state/KTXMeetings/",
                                    base + "/pf/Kestrel Meet(64bit)/", "", base + "/cache/KTXMeetings/", "",
                                    base + "/pf/KTXMeetings/"};
    // The shared temporary root is made only by a lookup that creates.
    EXPECT_EQ(helper.GetRoot(3, root, false), 3);
    for (int i = 0; i < 7; ++i) {
        if (i == 3) continue;
        ASSERT_EQ(helper.GetRoot(i, root, false), 0) << i;
        if (!expected[i].empty()) {
            EXPECT_EQ(root, expected[i]);
        }
    }
    // Index 7 is one past the last root and gives 1, unlike the 3 given for a known index whose
    // root is not available.
    EXPECT_EQ(helper.GetRoot(7, root, false), 1);
    ASSERT_EQ(helper.GetRoot(3, root, true), 0);
    // lstat looks at the entry itself and would not follow a link. The mask 077 covers all group
    // and other bits: mode 0700 leaves 0, while 0755 would leave 055.
    struct stat st {};
    ASSERT_EQ(lstat(root.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 077, 0u) << "the temporary root is closed to others";
    unsetenv("VANTOR_PROGRAM_FILES");
    // A second helper is built after the variable is gone. Roots 2 and 6 both lie under program
    // files, so both now report 3.
    CTarnProductPathHelper without;
    EXPECT_EQ(without.GetRoot(2, root, false), 3);
    EXPECT_EQ(without.GetRoot(6, root, false), 3);
}

TEST_F(ProductFolders, ProbeRemovesWhatItTested) {
    CTarnProductPathHelper helper;
    const std::string root = base + "/data/KTXMeetings/";
    // The first candidate already holds a full copy, so the probe has to clear a folder with files
    // in it. Afterwards the folder is gone and the result names the root, not the probed
    // subfolder.
    MakeCopy(root + "install_src", "KestrelMeet.exe");
    std::string out;
    ASSERT_TRUE(helper.GetWritableRoot(out, {"install_src", "uninstall"}));
    EXPECT_EQ(out, root);
    EXPECT_FALSE(IsRealFolder(root + "install_src"));
    // Here the result is the subfolder itself, without a trailing slash. The first candidate that
    // works is taken, so bin_00 is not chosen.
    ASSERT_TRUE(helper.GetWritableSubfolder(out, {"bin", "bin_00"}));
    EXPECT_EQ(out, root + "bin");
    // A probe name that is no single component is never tried.
    EXPECT_FALSE(helper.MakeClearSubfolder(root, "../decoy"));
    EXPECT_TRUE(IsRealFolder(base + "/decoy"));
}

TEST_F(ProductFolders, InstalledCopiesAreFoundInRootOrder) {
    MakeCopy(base + "/data/KTXMeetings/bin", "KestrelMeet.exe");
    MakeCopy(base + "/pf/KTXMeetings/bin_01", "Tarn.exe");
    MakeCopy(base + "/pf/Kestrel Meet(64bit)/bin", "KestrelMeet.exe");
    // Missing a library: no copy.
    MakeCopy(base + "/cache/KTXMeetings/bin", "KestrelMeet.exe");
    unlink((base + "/cache/KTXMeetings/bin/Wexlib.dll").c_str());
    CTarnProductPathHelper helper;
    std::vector<FoundProduct> list;
    EXPECT_TRUE(helper.FindInstalledBins(list));
    // Four folders were made and the cache copy lost a library, which leaves three. The order is
    // by root index 6, then 2, then 0, not ascending: both program-files roots come before the
    // user's data folder.
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].binFolder, base + "/pf/KTXMeetings/bin_01");
    EXPECT_EQ(list[1].binFolder, base + "/pf/Kestrel Meet(64bit)/bin");
    EXPECT_EQ(list[2].binFolder, base + "/data/KTXMeetings/bin");
    list.clear();
    // With true as the second argument the two copies under program files are left out, and only
    // the one in the data folder remains.
    helper.FindInstalledBinsAll(list, true);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].binFolder, base + "/data/KTXMeetings/bin");
    EXPECT_TRUE(helper.IsUnderProgramFiles(base + "/pf/KTXMeetings/bin_01"));
    // The path shares the leading characters "/pf" with the program-files root but is a different
    // folder. A plain prefix comparison without a check for the separator would accept it.
    EXPECT_FALSE(helper.IsUnderProgramFiles(base + "/pfx/KTXMeetings/bin_01"));
}

TEST_F(ProductFolders, TreeRemovalNeverFollowsLinks) {
    write_text_file(base + "/decoy/keep", "keep");
    Tool({"mkdir", "-p", base + "/data/tree/a/b"});
    write_text_file(base + "/data/tree/a/b/f", "f");
    // One link leads to a folder and one to a file, both in the decoy. Removal has to delete the
    // links themselves; descending through the first would destroy the kept file.
    ASSERT_EQ(symlink((base + "/decoy").c_str(), (base + "/data/tree/a/link").c_str()), 0);
    ASSERT_EQ(symlink((base + "/decoy/keep").c_str(), (base + "/data/tree/filelink").c_str()), 0);
    EXPECT_TRUE(RemoveDirTree(base + "/data/tree/"));
    EXPECT_FALSE(IsRealFolder(base + "/data/tree"));
    EXPECT_EQ(read_text_file(base + "/decoy/keep"), "keep");
    // A tree that does not exist counts as removed.
    EXPECT_TRUE(RemoveDirTree(base + "/data/missing"));
    ASSERT_EQ(symlink((base + "/decoy").c_str(), (base + "/data/dirlink").c_str()), 0);
    // When the path given is itself a link to a folder, the call refuses.
    EXPECT_FALSE(RemoveDirTree(base + "/data/dirlink"));
    EXPECT_EQ(read_text_file(base + "/decoy/keep"), "keep");
}

// The target already has entries, so a plain rename onto it would fail and the two trees must be
// merged. The source wins where names clash (A2 replaces A1), files found only in the target stay,
// and the source is gone at the end.
TEST_F(ProductFolders, MoveOntoAFullFolderCopiesAndRemovesTheSource) {
    Tool({"mkdir", "-p", base + "/data/src/sub", base + "/data/dst"});
    write_text_file(base + "/data/src/sub/new", "new");
    write_text_file(base + "/data/src/a", "A2");
    write_text_file(base + "/data/dst/a", "A1");
    write_text_file(base + "/data/dst/old", "old");
    EXPECT_TRUE(MoveDirectory(base + "/data/src", base + "/data/dst"));
    EXPECT_FALSE(IsRealFolder(base + "/data/src"));
    EXPECT_EQ(read_text_file(base + "/data/dst/a"), "A2");
    EXPECT_EQ(read_text_file(base + "/data/dst/old"), "old");
    EXPECT_EQ(read_text_file(base + "/data/dst/sub/new"), "new");
}

// Collects what the package thread posts. The callback runs on that thread, so the mutex guards
// the list. The callback keeps a pointer to this object, which must therefore outlive the thread;
// the test below declares the poster first, so it is destroyed last.
struct Poster {
    std::mutex lock;
    std::condition_variable cv;
    std::vector<std::pair<uint32_t, uint64_t>> messages;
    PostMessageFn Fn() {
        return [this](uint32_t m, uint64_t w, int64_t) {
            std::lock_guard<std::mutex> guard(lock);
            messages.emplace_back(m, w);
            cv.notify_all();
        };
    }
    std::pair<uint32_t, uint64_t> WaitOne() {
        std::unique_lock<std::mutex> guard(lock);
        // The predicate is tested before sleeping, so a message posted before the wait began is
        // not missed. After 60 seconds the result is a pair of zeros, and the test fails instead
        // of hanging.
        cv.wait_for(guard, std::chrono::seconds(60), [this] { return !messages.empty(); });
        return messages.empty() ? std::pair<uint32_t, uint64_t>{0, 0} : messages.front();
    }
};

using PackageThread = TempTree;

TEST_F(PackageThread, DigestIsSha256OfTheOpenFile) {
    const std::string package = base + "/pkg.7z";
    write_text_file(package, "abc");
    PackageDigest digest;
    ASSERT_TRUE(digest.Create(package));
    // sha256sum prints the digest and then the file name. The first 64 characters are the 32
    // digest bytes in hex.
    const std::string oracle = Tool({"sha256sum", package}).substr(0, 64);
    EXPECT_EQ(digest.GetDigest(), oracle);
    SetTrustedPackageDigests({});
    EXPECT_FALSE(digest.IsTrustedPackage());
    // The digest is reported in lower case, so an upper-case entry in the trusted list shows that
    // the comparison ignores case. The cast to unsigned char is needed because toupper is
    // undefined for negative values.
    std::string upper = oracle;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    SetTrustedPackageDigests({upper});
    EXPECT_TRUE(digest.IsTrustedPackage());
    PackageDigest empty;
    write_text_file(base + "/empty", "");
    // An empty file opens successfully but yields an empty digest, and it is not trusted.
    ASSERT_TRUE(empty.Create(base + "/empty"));
    EXPECT_EQ(empty.GetDigest(), "");
    EXPECT_FALSE(empty.IsTrustedPackage());
    ASSERT_EQ(symlink(package.c_str(), (base + "/link.7z").c_str()), 0);
    PackageDigest linked;
    // The link is refused even though its target is the package that was accepted above.
    EXPECT_FALSE(linked.Create(base + "/link.7z"));
}

TEST_F(PackageThread, SevenZipFirstThenCabinet) {
    Tool({"mkdir", "-p", base + "/tree/sub"});
    write_text_file(base + "/tree/Install.xml", "<Install/>");
    write_text_file(base + "/tree/sub/f.bin", std::string(1000, 'q'));
    test_support::run_options options;
    options.capture_err = true;
    // Each row holds a shell command that builds the package and the result code the thread must
    // post for it. The commands change into the tree first, so the archives store relative names
    // such as sub/f.bin. Random bytes are neither archive format and must end in 10082.
    struct Row {
        const char* name;
        std::vector<std::string> make;
        uint32_t expected;
    } rows[] = {
        {"pkg.7z", {"sh", "-c", "cd '" + base + "/tree' && 7zz a -bd -y '" + base + "/pkg.7z' Install.xml sub >/dev/null"}, 0},
        {"pkg.cab", {"sh", "-c", "cd '" + base + "/tree' && gcab -c -z '" + base + "/pkg.cab' Install.xml sub/f.bin"}, 0},
        {"junk.bin", {"sh", "-c", "head -c 4096 /dev/urandom > '" + base + "/junk.bin'"}, 10082},
    };
    for (const Row& row : rows) {
        ASSERT_EQ(test_support::run_program(row.make, options).status, 0) << row.name;
        const std::string destination = base + "/out_" + row.name;
        mkdir(destination.c_str(), 0755);
        PackageDigest digest;
        ASSERT_TRUE(digest.Create(base + "/" + row.name));
        ASSERT_FALSE(digest.GetDigest().empty());
        Poster poster;
        CPackageHelperThread thread;
        // The digest is checked before TakeFile, which passes the already opened file on to the
        // thread. The parameters have to be in place before Start.
        ASSERT_TRUE(thread.SetParams(poster.Fn(), digest.TakeFile(), base + "/" + row.name, destination));
        ASSERT_TRUE(thread.Start());
        // Waiting comes before Stop, so that stopping cannot cut the extraction short.
        const auto message = poster.WaitOne();
        EXPECT_TRUE(thread.Stop());
        EXPECT_EQ(message.first, installer_message::prepare_package_complete) << row.name;
        EXPECT_EQ(message.second, row.expected) << row.name;
        if (row.expected == 0) {
            EXPECT_EQ(read_text_file(destination + "/Install.xml"), "<Install/>") << row.name;
            EXPECT_EQ(read_text_file(destination + "/sub/f.bin"), std::string(1000, 'q')) << row.name;
        }
    }
}

TEST_F(PackageThread, RefusesToStartWithoutAPackage) {
    CPackageHelperThread thread;
    // There is neither a callback nor an open file here, so the parameters are refused. Start must
    // then refuse too and leave no thread running.
    EXPECT_FALSE(thread.SetParams(nullptr, compat::unique_fd(), base + "/x", base));
    EXPECT_FALSE(thread.Start());
    EXPECT_FALSE(thread.IsRunning());
}

}  // namespace
