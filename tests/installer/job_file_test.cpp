/*
 * Feeds job documents in XML to InstallJobFile and checks the lists it fills, one set for install
 * and one for uninstall, together with the parse result and the last recorded error code. The
 * fixture's doc() wraps the section bodies, ParseText or ParseFile reads them, and last_code()
 * looks at an error record that is shared outside the parser object. That record has to be reset
 * before a new case, or a code from the previous case would satisfy the check. Folder variable
 * expansion is tested apart, without any document.
 */
#include "installer/install_error.h"
#include "installer/install_job_file.h"

#include <cstdio>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

namespace {

// Keeps the log of the parse out of the test output and starts with no errors.
class JobFile : public ::testing::Test {
protected:
    void SetUp() override { ResetInstallErrors(); }
    // Gives 0 when nothing is recorded, so a comparison with 0 checks that a parse left no error
    // behind.
    uint32_t last_code() {
        InstallErrorRecord r;
        return GetLastInstallError(r) ? r.code : 0;
    }
    InstallJobFile jobs;
};

// An empty section body leaves out the whole element instead of writing an empty one: doc("")
// gives a jobs root with neither install nor uninstall in it.
std::string doc(const std::string& install, const std::string& uninstall = "") {
    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<jobs>";
    if (!install.empty()) out += "<install>" + install + "</install>";
    if (!uninstall.empty()) out += "<uninstall>" + uninstall + "</uninstall>";
    return out + "</jobs>";
}

}  // namespace

TEST_F(JobFile, ReadsEveryKindOfJob) {
    // The text mixes valid jobs with values at the edge of what the reader takes: numbers that are
    // not numbers, an unknown element, a second fileop group and a killprocess group in the wrong
    // section. In the shortcut description the bytes C3 A4 are the UTF-8 form of U+00E4, and the
    // escape ends there because the following s is no hex digit.
    const std::string xml = doc(
        "<fileop>"
        "<file name=\"a.dll\" op=\"add\" src=\"$src$\" dest=\"$bin$\" destname=\"b.dll\" optional=\"2\"/>"
        "<file name=\"old.dll\" op=\"remove\" dest=\"$bin$\"/>"
        "<file op=\"addDir\" dest=\"$data$\\logs\"/>"
        "<file name=\"m\" op=\"move\" src=\"$src$\" dest=\"$bin$\" destname=\"n\" optional=\"word\"/>"
        "<file name=\"p.7z\" op=\"unzip\" src=\"$src$\" dest=\"$bin$\">ignored text</file>"
        "<other/>"
        "</fileop>"
        "<fileop><file name=\"second\" op=\"add\" src=\"s\" dest=\"d\"/></fileop>"
        "<regop>"
        "<reg op=\"addkey\" root=\"hkcu\" path=\"Software\\Tarn\" tarnDir=\"x\" key=\"k\" value=\"abc\" type=\"dword\"/>"
        "<reg op=\"adddir\" root=\"hkcr\" path=\"tarnktx\" tarnDir=\"y\" type=\"DWORD\"/>"
        "<reg op=\"removedir\" root=\"hklm\" path=\"p\" tarnDir=\"z\" type=\"stringlist\"/>"
        "</regop>"
        "<shortcutop>"
        "<shortcut op=\"add\" target=\"$bin$\\KestrelMeet.exe\" linkFile=\"$desktop$\\Kestrel Meet.lnk\" "
        "showMode=\"3\" iconIdx=\"12abc\" needAppID=\"1\" description=\"K\xC3\xA4se\"/>"
        "<shortcut op=\"remove\" linkFile=\"l\" showMode=\"2\" needAppID=\"true\"/>"
        "</shortcutop>"
        "<killprocess><process name=\"ignored.exe\"/></killprocess>",
        "<fileop><file op=\"removeDir\" dest=\"$bin$\"/></fileop>"
        "<killprocess><process name=\"KestrelMeet.exe\"/></killprocess>");
    ASSERT_TRUE(jobs.ParseText(xml));
    EXPECT_EQ(last_code(), 0u);

    const auto& f = jobs.install.fileJobs;
    // The unknown element between the files adds no job and does not fail the group either;
    // otherwise the count or the parse result would differ.
    ASSERT_EQ(f.size(), 5u) << "only the first fileop group is read";
    EXPECT_EQ(f[0].op, FileOp::add);
    EXPECT_EQ(f[0].name, u"a.dll");
    EXPECT_EQ(f[0].destname, u"b.dll");
    EXPECT_EQ(f[0].optional, 2);
    EXPECT_EQ(f[1].op, FileOp::remove);
    EXPECT_TRUE(f[1].src.IsEmpty()) << "remove needs no src";
    EXPECT_EQ(f[2].op, FileOp::addDir);
    EXPECT_EQ(f[3].op, FileOp::move);
    // Text without leading digits reads as 0, while optional="2" on the first job reads as 2.
    EXPECT_EQ(f[3].optional, 0);
    EXPECT_EQ(f[4].op, FileOp::unzip);

    const auto& r = jobs.install.regJobs;
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0].op, RegOp::addkey);
    EXPECT_EQ(r[0].root, RegRoot::hkcu);
    EXPECT_EQ(r[0].type, RegValueType::dword);
    // The value stays the text of the attribute even though the type is dword; parsing does not
    // turn it into a number or refuse it.
    EXPECT_EQ(r[0].value, u"abc");
    EXPECT_EQ(r[1].root, RegRoot::hkcr);
    EXPECT_EQ(r[1].type, RegValueType::string) << "DWORD in capitals is a string";
    EXPECT_EQ(r[2].root, RegRoot::hklm);
    EXPECT_EQ(r[2].type, RegValueType::stringlist);

    const auto& s = jobs.install.shortcutJobs;
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(s[0].showMode, 3);
    // Reading stops at the first character that is no digit, so "12abc" gives 12 and is not an
    // error.
    EXPECT_EQ(s[0].iconIdx, 12);
    EXPECT_TRUE(s[0].needAppID);
    EXPECT_EQ(s[0].description, u"K\u00e4se");
    EXPECT_EQ(s[1].op, ShortCutOp::remove);
    // The document says showMode="2", yet the job holds 1, while the 3 of the first shortcut is
    // kept.
    EXPECT_EQ(s[1].showMode, 1);
    // The word "true" does not count as set; the first shortcut gets its flag from "1".
    EXPECT_FALSE(s[1].needAppID);

    EXPECT_TRUE(jobs.install.processJobs.empty()) << "killprocess under install is ignored";
    ASSERT_EQ(jobs.uninstall.processJobs.size(), 1u);
    EXPECT_EQ(jobs.uninstall.processJobs[0].name, u"KestrelMeet.exe");
    ASSERT_EQ(jobs.uninstall.fileJobs.size(), 1u);
}

// Each row gives a document, the expected parse result and the number of install file jobs left
// afterwards. The result and the count are independent: a parse can succeed with a job dropped, or
// fail with jobs kept.
TEST_F(JobFile, FailedJobsAreLeftOutAndTheLastGroupDecides) {
    struct Row {
        const char* name;
        std::string xml;
        bool ok;
        std::size_t fileJobs;
    };
    // In the second row job x is dropped for its capital Add, y is kept, and the regop group after
    // it succeeds, so the parse returns true with one file job. The third row has the same bad job
    // in the only group and returns false. In the last row the install section is fine and its job
    // stays in the list, but the process without a name in the uninstall section fails the parse.
    const Row rows[] = {
        {"no install, no uninstall", doc(""), true, 0},
        {"capital Add, regop succeeds",
         doc("<fileop><file name=\"x\" op=\"Add\" src=\"s\" dest=\"d\"/><file name=\"y\" op=\"add\" src=\"s\" "
             "dest=\"d\"/></fileop><regop><reg op=\"adddir\" root=\"hkcu\" path=\"p\" tarnDir=\"t\"/></regop>"),
         true, 1},
        {"capital Add, last group", doc("<fileop><file name=\"x\" op=\"Add\" src=\"s\" dest=\"d\"/></fileop>"), false,
         0},
        {"add without src", doc("<fileop><file name=\"x\" op=\"add\" dest=\"d\"/></fileop>"), false, 0},
        {"move without destname", doc("<fileop><file name=\"x\" op=\"move\" src=\"s\" dest=\"d\"/></fileop>"), false,
         0},
        {"no op", doc("<fileop><file name=\"x\" src=\"s\" dest=\"d\"/></fileop>"), false, 0},
        {"reg without tarnDir", doc("<regop><reg op=\"adddir\" root=\"hkcu\" path=\"p\"/></regop>"), false, 0},
        {"reg root unknown", doc("<regop><reg op=\"adddir\" root=\"HKCU\" path=\"p\" tarnDir=\"t\"/></regop>"), false,
         0},
        {"shortcut without target and link", doc("<shortcutop><shortcut op=\"add\"/></shortcutop>"), false, 0},
        {"broken uninstall", doc("<fileop><file op=\"addDir\" dest=\"d\"/></fileop>",
                                 "<killprocess><process/></killprocess>"),
         false, 1},
    };
    // All rows share one jobs object, so the counts also depend on each parse clearing the lists:
    // the third row expects 0 right after the second left 1.
    for (const auto& row : rows) {
        ResetInstallErrors();
        EXPECT_EQ(jobs.ParseText(row.xml), row.ok) << row.name;
        EXPECT_EQ(jobs.install.fileJobs.size(), row.fileJobs) << row.name;
        // The code is compared for failing rows only. A true result does not mean that every job
        // was kept, as the second row shows.
        if (!row.ok) {
            EXPECT_EQ(last_code(), 10003u) << row.name;
        }
    }
}

// A null path has its own code, 10002; a file that cannot be opened and text that cannot be parsed
// both give 10003.
TEST_F(JobFile, DocumentsThatCannotBeRead) {
    EXPECT_FALSE(jobs.ParseFile(nullptr));
    EXPECT_EQ(last_code(), 10002u);
    ResetInstallErrors();
    EXPECT_FALSE(jobs.ParseFile("/nonexistent/Install.xml"));
    EXPECT_EQ(last_code(), 10003u);
    // In order: no text at all, tags closed in the wrong order, a declaration without a root
    // element, and a long run of opening brackets with no names.
    for (const std::string& bad : {std::string(""), std::string("<a><b></a>"), std::string("<?xml version=\"1.0\"?>"),
                                  std::string(2000, '<')}) {
        ResetInstallErrors();
        EXPECT_FALSE(jobs.ParseText(bad));
        EXPECT_EQ(last_code(), 10003u);
    }
    // Deep nesting is refused before the reader walks it.
    std::string deep;
    // The opening and closing tags balance, so a mismatch cannot be the reason for the refusal as
    // it is for the short text above.
    for (int i = 0; i < 100000; ++i) deep += "<a>";
    for (int i = 0; i < 100000; ++i) deep += "</a>";
    EXPECT_FALSE(jobs.ParseText(deep));
    // A parse empties what the previous one left.
    ASSERT_TRUE(jobs.ParseText(doc("<fileop><file op=\"addDir\" dest=\"d\"/></fileop>")));
    EXPECT_EQ(jobs.install.fileJobs.size(), 1u);
    EXPECT_FALSE(jobs.ParseText("junk"));
    // The failed parse clears the list too, so a caller never finds the jobs of an earlier
    // document after a failure.
    EXPECT_TRUE(jobs.install.fileJobs.empty());
}

TEST_F(JobFile, ParseFileReadsFromDisk) {
    // A writable array and not a pointer to a literal, because mkstemp puts the real name in place
    // of the six X characters.
    char path[] = "/tmp/installer_jobs_XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    const std::string xml = doc("<fileop><file name=\"n\" op=\"remove\" dest=\"$bin$\"/></fileop>");
    ASSERT_EQ(write(fd, xml.data(), xml.size()), static_cast<ssize_t>(xml.size()));
    close(fd);
    EXPECT_TRUE(jobs.ParseFile(path));
    EXPECT_EQ(jobs.install.fileJobs.size(), 1u);
    unlink(path);
}

// Every occurrence is replaced, the text between variables stays as it is, and names match by
// exact case, so $BIN$ is left alone.
TEST(FolderVariables, ReplacedInOrderBehindTheInsertedText) {
    const std::vector<FolderVariable> vars = {{u"$bin$", u"/opt/k/bin"}, {u"$uninstall$", u"/opt/k/un"},
                                              {u"$data$", u"/d"}};
    EXPECT_EQ(ExpandFolderVariables(u"$bin$", vars), u"/opt/k/bin");
    EXPECT_EQ(ExpandFolderVariables(u"$bin$\\x\\$data$", vars), u"/opt/k/bin\\x\\/d");
    EXPECT_EQ(ExpandFolderVariables(u"$BIN$", vars), u"$BIN$");
    // The value contains its own variable. The search goes on behind the inserted text, so one
    // $bin$ becomes two and stops there; searching the inserted text again would never end.
    const std::vector<FolderVariable> loop = {{u"$bin$", u"$bin$$bin$"}};
    EXPECT_EQ(ExpandFolderVariables(u"$bin$", loop), u"$bin$$bin$");
}

// A process name that is no UTF-8 text is a conversion failure (10001), not
// a name: the job is left out, the group fails, and so does the parse.
TEST_F(JobFile, ProcessNameThatIsNotUtf8) {
    // The bytes FF and FE occur nowhere in valid UTF-8. The good name stands first, so its
    // survival shows that the later failure does not take back jobs already read.
    const std::string broken =
        doc("<fileop><file op=\"addDir\" dest=\"d\"/></fileop>",
            "<killprocess><process name=\"ok.exe\"/><process name=\"\xff\xfe.exe\"/></killprocess>");
    EXPECT_FALSE(jobs.ParseText(broken));
    ASSERT_EQ(jobs.uninstall.processJobs.size(), 1u);
    EXPECT_EQ(ToUtf8(jobs.uninstall.processJobs[0].name.View()), "ok.exe");
    // Recorded: 10001, then 10003 for the job, the group and the element
    // (a code equal to the last one recorded is not recorded again).
    EXPECT_EQ(InstallErrorCount(), 2u);
    EXPECT_EQ(last_code(), 10003u);
    ResetInstallErrors();
    // The same document with a missing name records 10003 only.
    EXPECT_FALSE(jobs.ParseText(doc("<fileop><file op=\"addDir\" dest=\"d\"/></fileop>",
                                    "<killprocess><process name=\"ok.exe\"/><process/></killprocess>")));
    EXPECT_EQ(InstallErrorCount(), 1u);
}
