// Checked starts by launch kind: the target test of every kind, what is
// started (the opener with the target, or the program with its parameters),
// in which folder, and with or without the elevation marker. The opener is a
// script of the test that writes its arguments, folder and marker to a file.
#include "installer/shell_execute.h"

#include "tests/support/child_process.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

class ShellExecute : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/installer_shell_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        base = tmpl;
        report = base + "/report";
        // Writes "<folder>|<marker>|<arguments...>" of its start.
        const std::string script = "#!/bin/sh\nprintf '%s|%s|%s\\n' \"$(pwd)\" \"${VANTOR_INSTALL_ELEVATED:-none}\" \"$*\" > '" +
                                   report + "'\n";
        for (const char* name : {"/opener", "/program"}) {
            std::ofstream(base + name) << script;
            chmod((base + name).c_str(), 0755);
        }
        mkdir((base + "/folder").c_str(), 0755);
        std::ofstream(base + "/document.txt") << "text";
        context.opener = base + "/opener";
        context.startedPid = &pid;
    }
    void TearDown() override {
        unsetenv("VANTOR_INSTALL_ELEVATED");
        unsetenv("VANTOR_INSTALL_DENY_ELEVATION");
        test_support::run_program({"rm", "-rf", base});
    }
    // What the started opener or program reported ("" when nothing started).
    std::string Started() {
        if (pid == 0) return "";
        int status = 0;
        waitpid(static_cast<pid_t>(pid), &status, 0);
        pid = 0;
        std::ifstream in(report);
        std::string line;
        std::getline(in, line);
        unlink(report.c_str());
        return line;
    }
    std::string base;
    std::string report;
    uint32_t pid = 0;
    ShellStartContext context;
};

}  // namespace

TEST_F(ShellExecute, EachKindTestsItsTargetBeforeStartingAnything) {
    const std::string cwd = [] {
        char buffer[4096];
        return std::string(getcwd(buffer, sizeof buffer) != nullptr ? buffer : "");
    }();
    struct Row {
        uint32_t kind;
        std::string verb, file, parameters, folder;
        int32_t result;
        std::string started;  // folder|marker|arguments
    } rows[] = {
        {9, "open", "ftp://example.com/", "", "", 11, ""},
        {9, "open", "HTTPS://example.com/a?b=c d", "", "", 33, cwd + "|none|HTTPS://example.com/a?b=c d"},
        {1, "open", "http://example.com/", "", "", 33, cwd + "|none|http://example.com/"},
        {1, "open", "mailto:a@example.com", "", "", 11, ""},
        {5, "open", "MAILTO:a@example.com", "", "", 33, cwd + "|none|MAILTO:a@example.com"},
        {5, "open", "http://example.com/", "", "", 11, ""},
        {2, "open", base + "/folder", "", "", 33, cwd + "|none|" + base + "/folder"},
        {2, "open", base + "/document.txt", "", "", 11, ""},
        {2, "open", base + "/missing", "", "", 11, ""},
        {3, "open", base + "/document.txt", "", "", 33, cwd + "|none|" + base + "/document.txt"},
        {3, "open", base + "/folder", "", "", 11, ""},
        {3, "open", "document.txt", "", base, 33, base + "|none|" + base + "/document.txt"},
        {3, "open", "missing.txt", "", base, 2, ""},
        {4, "open", base + "/program", base + "/document.txt", "", 33, cwd + "|none|" + base + "/document.txt"},
        {4, "open", base + "/program", base + "/missing", "", 11, ""},
        {4, "open", base + "/program", "\"with blank\" two", base + "/folder", 33,
         base + "/folder|none|with blank two"},
        {8, "", base + "/program", "--url=x", "", 33, cwd + "|none|--url=x"},
        {7, "", base + "/program", "", "", 33, cwd + "|none|"},
        {6, "runas", base + "/program", "/addfwexception", "", 33, cwd + "|1|/addfwexception"},
        {0, "open", "http://example.com/", "", "", 11, ""},
        {10, "open", "http://example.com/", "", "", 11, ""},
    };
    for (const Row& row : rows) {
        const int32_t r = ShellExecuteSafe(row.kind, row.verb, row.file, row.parameters, row.folder, 5, context);
        EXPECT_EQ(r, row.result) << row.kind << " " << row.file;
        EXPECT_EQ(Started(), row.started) << row.kind << " " << row.file;
    }
}

TEST_F(ShellExecute, AnElevatedInstallerStartsForTheDesktopUser) {
    setenv("VANTOR_INSTALL_ELEVATED", "1", 1);
    // The desktop shell (the opener) and "as the desktop user" drop the marker;
    // a plain start keeps it.
    EXPECT_EQ(ShellExecuteSafe(9, "open", "http://example.com/", "", "", 5, context), 33);
    EXPECT_NE(Started().find("|none|http://example.com/"), std::string::npos);
    EXPECT_EQ(ShellExecuteSafe(7, "", base + "/program", "--url=x", "", 1, context), 33);
    EXPECT_NE(Started().find("|none|--url=x"), std::string::npos);
    EXPECT_EQ(ShellExecuteSafe(8, "", base + "/program", "--url=x", "", 1, context), 33);
    EXPECT_NE(Started().find("|1|--url=x"), std::string::npos);
    // Without a desktop shell: kind 9 fails without another try, kind 1 falls
    // back to the plain start (which cannot open a URL without the opener either).
    context.opener = base + "/no-opener";
    EXPECT_EQ(ShellExecuteSafe(9, "open", "http://example.com/", "", "", 5, context), 0);
    EXPECT_EQ(ShellExecuteSafe(1, "open", "http://example.com/", "", "", 5, context), 2);
    EXPECT_EQ(Started(), "");
}

TEST_F(ShellExecute, ARefusedElevationStartsNothing) {
    setenv("VANTOR_INSTALL_DENY_ELEVATION", "1", 1);
    EXPECT_EQ(ShellExecuteSafe(6, "runas", base + "/program", "/addfwexception", "", 0, context), 5);
    EXPECT_EQ(Started(), "");
}
