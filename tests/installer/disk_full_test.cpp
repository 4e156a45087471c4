// A full disk during extraction answers 10016 for 7z and CAB packages. The
// extraction runs in a child of this test program inside a mount namespace of
// its own, whose destination is a small tmpfs.
#include "installer/cab_package.h"
#include "installer/seven_zip_package.h"

#include "tests/support/child_process.h"
#include "tests/support/child_role.h"
#include "tests/support/skip_or_fail.h"

#include <cstdio>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// arg: "<kind> <package> <destination>"
int extract_role(const std::string& arg) {
    const auto a = arg.find(' ');
    const auto b = arg.find(' ', a + 1);
    const std::string kind = arg.substr(0, a);
    const CStdString package(FromUtf8(arg.substr(a + 1, b - a - 1)));
    const CStdString dest(FromUtf8(arg.substr(b + 1)));
    uint32_t rc = 0;
    if (kind == "7z") {
        rc = TarnInstaller::C7zPackageHepler().Extract7zFile(package, dest);
    } else {
        rc = CTarnCabPackageHelper().ExtractCabFile(package, dest);
    }
    std::printf("%u\n", rc);
    std::fflush(stdout);
    return 0;
}

const int roles = test_support::dispatch_child_roles({{"extract", extract_role}});

class DiskFull : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/installer_full_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        base = tmpl;
        mkdir((base + "/small").c_str(), 0755);
        std::string noise(1 << 20, '\0');
        uint32_t x = 5;
        for (auto& c : noise) c = static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
        std::ofstream(base + "/noise.bin", std::ios::binary) << noise;
    }
    void TearDown() override { test_support::run_program({"rm", "-rf", base}); }

    // The code the child printed, or "" when the namespace cannot be made here.
    std::string extract_on_small_disk(const std::string& kind, const std::string& package,
                                      const std::string& options = "size=256k") {
        char self[4096];
        const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
        if (n <= 0) return "";
        self[n] = '\0';
        const std::string script = "mount -t tmpfs -o " + options + " tmpfs '" + base +
                                   "/small' && VANTOR_TEST_ROLE=extract "
                                   "VANTOR_TEST_ARG='" +
                                   kind + " " + package + " " + base + "/small' '" + self + "'";
        const auto r = test_support::run_program({"unshare", "-m", "--propagation", "private", "sh", "-c", script});
        if (r.status != 0) {
            std::fprintf(stderr, "namespace child: status %d, output %s\n", r.status, r.out.c_str());
            return "";
        }
        return r.out.substr(0, r.out.find('\n'));
    }
    std::string base;
};

}  // namespace

TEST_F(DiskFull, SevenZipAndCabAnswer10016) {
    (void)roles;
    const std::string archive = base + "/p.7z";
    ASSERT_EQ(test_support::run_program({"sh", "-c", "cd '" + base + "' && 7zz a -bd -m0=Copy p.7z noise.bin >/dev/null"})
                  .status,
              0);
    const std::string cab = base + "/p.cab";
    ASSERT_EQ(test_support::run_program({"sh", "-c", "cd '" + base + "' && gcab -c p.cab noise.bin"}).status, 0);

    const std::string seven = extract_on_small_disk("7z", archive);
    if (seven.empty()) VANTOR_SKIP_OR_FAIL() << "no private mount namespace with a tmpfs here";
    EXPECT_EQ(seven, "10016");
    EXPECT_EQ(extract_on_small_disk("cab", cab), "10016");
    struct stat st {};
    EXPECT_NE(stat((base + "/small/noise.bin").c_str(), &st), 0) << "the tmpfs was this child's alone";
}

// A disk with room for bytes but not for one more entry: the output file
// cannot even be made, and that too is a full disk, not a refused name.
TEST_F(DiskFull, SevenZipOutOfEntriesAnswers10016) {
    ASSERT_EQ(test_support::run_program({"sh", "-c",
                                         "cd '" + base +
                                             "' && for n in 1 2 3 4 5 6 7 8; do echo $n > f$n.txt; done && "
                                             "7zz a -bd p.7z f1.txt f2.txt f3.txt f4.txt f5.txt f6.txt f7.txt f8.txt "
                                             ">/dev/null"})
                  .status,
              0);
    // The tmpfs's root takes one of its four entries.
    const std::string seven = extract_on_small_disk("7z", base + "/p.7z", "size=1m,nr_inodes=4");
    if (seven.empty()) VANTOR_SKIP_OR_FAIL() << "no private mount namespace with a tmpfs here";
    EXPECT_EQ(seven, "10016");
}
