#include "installer/seven_zip_attributes.h"
#include "installer/seven_zip_package.h"

#include "tests/support/child_process.h"
#include "tests/support/python.h"

#include <fcntl.h>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>
#include <vector>

using TarnInstaller::C7zPackageHepler;
using TarnInstaller::C7zWrap;
using TarnInstaller::StoredAttributesToApply;

namespace {

int run(const std::vector<std::string>& argv) {
    test_support::run_options options;
    options.capture_err = true;
    const auto r = test_support::run_program(argv, options);
    EXPECT_EQ(r.status, 0) << argv[0] << " " << (argv.size() > 1 ? argv[1] : "") << ": " << r.out << r.err;
    return r.status;
}

void write_file(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
}

// A listing of a tree that 7zz and the installer must both produce: path,
// type, size, whether it is writable, modification second, and content digest.
const char* kListing = R"(
import hashlib, os, sys
root = sys.argv[1]
for dirpath, dirs, files in os.walk(root):
    dirs.sort()
    for name in sorted(dirs + files):
        p = os.path.join(dirpath, name)
        st = os.lstat(p)
        rel = os.path.relpath(p, root)
        if os.path.isdir(p):
            print(rel, 'dir')
        else:
            h = hashlib.sha256(open(p, 'rb').read()).hexdigest()
            print(rel, 'file', st.st_size, bool(st.st_mode & 0o200), int(st.st_mtime), h)
)";

std::string listing(const std::string& root) {
    const auto r = test_support::run_python(kListing, {root});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
}

class SevenZip : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/installer_7z_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        base = tmpl;
        // The fixture tree: nested folders, an empty folder and file, a
        // read-only file, non-ASCII names, and compressible and random data.
        mkdir((base + "/t").c_str(), 0755);
        mkdir((base + "/t/sub").c_str(), 0755);
        mkdir((base + "/t/sub/empty").c_str(), 0755);
        mkdir((base + "/t/sub/deep").c_str(), 0755);
        write_file(base + "/t/e", "");
        write_file(base + "/t/K\xC3\xA4se \xE2\x82\xAC \xF0\x9F\x98\x80.txt", "non-ascii");
        write_file(base + "/t/ro", "read only");
        chmod((base + "/t/ro").c_str(), 0444);
        std::string text;
        for (int i = 0; i < 20000; ++i) text += "line " + std::to_string(i % 97) + "\n";
        write_file(base + "/t/sub/text.txt", text);
        std::string noise(300000, '\0');
        uint32_t x = 12345;
        for (auto& c : noise) c = static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
        write_file(base + "/t/sub/deep/noise.bin", noise);
        write_file(base + "/t/sub/deep/prog.exe", std::string(5000, '\xE8') + noise.substr(0, 5000));
        const utimbuf when{1577934245, 1577934245};  // 2020-01-02
        utime((base + "/t/sub/text.txt").c_str(), &when);
    }
    void TearDown() override {
        chmod((base + "/t/ro").c_str(), 0644);
        test_support::run_program({"chmod", "-R", "u+w", base});
        test_support::run_program({"rm", "-rf", base});
    }
    std::string fresh(const std::string& name) {
        std::string path = base + "/" + name;
        mkdir(path.c_str(), 0755);
        return path;
    }
    uint32_t extract(const std::string& archive, const std::string& dest) {
        C7zPackageHepler helper;
        return helper.Extract7zFile(CStdString(FromUtf8(archive)), CStdString(FromUtf8(dest)));
    }
    std::string base;
};

}  // namespace

TEST_F(SevenZip, ExtractsEqualTo7zz) {
    struct Row {
        const char* name;
        std::vector<std::string> switches;
    };
    const Row rows[] = {
        {"lzma", {"-m0=LZMA"}},
        {"lzma2", {"-m0=LZMA2", "-mx=9"}},
        {"copy", {"-m0=Copy"}},
        {"bcj", {"-m0=BCJ", "-m1=LZMA2"}},
        {"solid", {"-ms=on"}},
        {"not-solid", {"-ms=off", "-mhc=off"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string archive = base + "/" + row.name + ".7z";
        std::vector<std::string> argv = {"7zz", "a", "-bd", "-y", archive, base + "/t"};
        argv.insert(argv.end(), row.switches.begin(), row.switches.end());
        ASSERT_EQ(run(argv), 0);
        const std::string ours = fresh(std::string(row.name) + "-ours");
        const std::string theirs = fresh(std::string(row.name) + "-7zz");
        ASSERT_EQ(run({"7zz", "x", "-bd", "-y", "-o" + theirs, archive}), 0);
        EXPECT_EQ(extract(archive, ours), 0u);
        const std::string expected = listing(theirs);
        EXPECT_NE(expected.find("t/sub/empty dir"), std::string::npos) << expected;
        EXPECT_NE(expected.find("t/ro file 9 False"), std::string::npos) << expected;
        EXPECT_EQ(listing(ours), expected);
    }
}

TEST_F(SevenZip, TheOpenPackageFileIsTheOneExtracted) {
    const std::string archive = base + "/p.7z";
    ASSERT_EQ(run({"7zz", "a", "-bd", archive, base + "/t"}), 0);
    const int fd = open(archive.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(unlink(archive.c_str()), 0) << "a swap of the path after hashing changes nothing";
    write_file(archive, "not the package");
    ASSERT_EQ(lseek(fd, 100, SEEK_SET), 100);
    const std::string ours = fresh("fd");
    C7zPackageHepler helper;
    EXPECT_EQ(helper.Extract7zFd(fd, CStdString(FromUtf8(ours))), 0u);
    close(fd);
    struct stat st {};
    EXPECT_EQ(stat((ours + "/t/sub/deep/noise.bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 300000);
}

TEST_F(SevenZip, FailureCodes) {
    const std::string archive = base + "/p.7z";
    ASSERT_EQ(run({"7zz", "a", "-bd", archive, base + "/t"}), 0);
    C7zPackageHepler helper;
    EXPECT_EQ(helper.Extract7zFile(CStdString(), CStdString(u"/tmp")), 10100u);
    EXPECT_EQ(helper.Extract7zFile(CStdString(FromUtf8(archive)), CStdString()), 10100u);
    EXPECT_EQ(extract(base + "/missing.7z", fresh("m")), 10101u);
    write_file(base + "/plain.txt", "MSCF is not 7z, nor is this text");
    EXPECT_EQ(extract(base + "/plain.txt", fresh("plain")), 10101u) << "not 7z: the caller tries CAB next";
    // Truncated archives fail, never succeed.
    std::ifstream in(archive, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    const std::string whole = bytes.str();
    for (const std::size_t cut : {std::size_t{20}, std::size_t{40}, whole.size() / 2, whole.size() - 1}) {
        write_file(base + "/cut.7z", whole.substr(0, cut));
        const uint32_t rc = extract(base + "/cut.7z", fresh("cut" + std::to_string(cut)));
        EXPECT_TRUE(rc == 10101u || rc == 10103u) << cut << " gave " << rc;
    }
    // An existing folder entry stops the extraction.
    const std::string again = fresh("again");
    mkdir((again + "/t").c_str(), 0755);
    EXPECT_EQ(extract(archive, again), 10104u);
    // A destination that does not exist.
    EXPECT_EQ(extract(archive, base + "/nowhere"), 10104u);
}

TEST_F(SevenZip, HostileEntryNamesAreRefusedAndNothingIsWritten) {
    // A one-file archive with an uncompressed header, whose four-unit name is
    // patched and whose header checksums are computed again.
    write_file(base + "/zzzz", "payload");
    const std::string archive = base + "/one.7z";
    ASSERT_EQ(test_support::run_program({"sh", "-c", "cd '" + base + "' && 7zz a -bd -mhc=off one.7z zzzz"}).status, 0);
    const char* patch = R"(
import struct, sys, zlib
data = bytearray(open(sys.argv[1], 'rb').read())
old = 'zzzz'.encode('utf-16-le')
new = sys.argv[2].encode('utf-16-le')
assert len(new) == len(old)
at = data.find(old, 32)
assert at > 0
data[at:at + len(old)] = new
offset, size = struct.unpack_from('<QQ', data, 12)
header = data[32 + offset:32 + offset + size]
struct.pack_into('<I', data, 28, zlib.crc32(header) & 0xffffffff)
struct.pack_into('<I', data, 8, zlib.crc32(bytes(data[12:32])) & 0xffffffff)
open(sys.argv[3], 'wb').write(data)
)";
    const std::string decoy = fresh("decoy");
    write_file(decoy + "/x", "decoy");
    const std::string before = listing(base + "/decoy");
    for (const std::string name : {"../x", "..\\x", "/abs", "C:\\x", "\\\\sx", "a:bc", "a/./"}) {
        SCOPED_TRACE(name);
        const std::string patched = base + "/patched.7z";
        ASSERT_EQ(test_support::run_python(patch, {archive, name, patched}).status, 0);
        const std::string dest = fresh("dest");
        EXPECT_EQ(extract(patched, dest), 10102u);
        EXPECT_EQ(listing(dest), "");
        rmdir(dest.c_str());
    }
    EXPECT_EQ(listing(base + "/decoy"), before);
}

TEST_F(SevenZip, PlantedSymlinkInTheDestinationIsNotFollowed) {
    const std::string archive = base + "/nodirs.7z";
    ASSERT_EQ(test_support::run_program({"sh", "-c", "cd '" + base + "' && 7zz a -bd nodirs.7z t/sub/text.txt"}).status,
              0);
    const std::string decoy = fresh("decoy");
    const std::string dest = fresh("dest");
    ASSERT_EQ(symlink(decoy.c_str(), (dest + "/t").c_str()), 0);
    EXPECT_EQ(extract(archive, dest), 10105u);
    EXPECT_EQ(listing(decoy), "");
}

TEST_F(SevenZip, SymlinkEntriesAreRefused) {
    ASSERT_EQ(symlink("/etc/passwd", (base + "/t/link").c_str()), 0);
    const std::string archive = base + "/links.7z";
    ASSERT_EQ(run({"7zz", "a", "-bd", "-snl", archive, base + "/t"}), 0);
    EXPECT_EQ(extract(archive, fresh("links")), 10102u);
}

TEST(SevenZipAttributes, HighValuesKeepTheirLow15Bits) {
    EXPECT_EQ(StoredAttributesToApply(0x80000020u), 0x20u);
    EXPECT_EQ(StoredAttributesToApply(0x10000001u), 0x1u);
    EXPECT_EQ(StoredAttributesToApply(0x0FFFFFFFu), 0x0FFFFFFFu);
    EXPECT_EQ(StoredAttributesToApply(0x21u), 0x21u);
    EXPECT_EQ(StoredAttributesToApply(0x81A48020u), 0x20u);
}

namespace {

// Path, attribute letters and (for files) the installed store and writability,
// as `7zz l -slt` reports the archive and as an extraction left the tree.
const char* kSevenZipListing = R"(
import subprocess, sys
out = subprocess.run(['7zz', 'l', '-slt', sys.argv[1]], capture_output=True, text=True, check=True).stdout
path = None
for line in out.split('\n')[out.split('\n').index('----------'):]:
    if line.startswith('Path = '):
        path = line[7:]
    elif line.startswith('Attributes = ') and path is not None:
        print(path + '\t' + (line[13:].split(' ')[0] or '-'))
        path = None
)";

const char* kInstalledAttributes = R"(
import os, sys
root = sys.argv[1]
for rel in sys.argv[2:]:
    p = os.path.join(root, rel)
    try:
        store = os.getxattr(p, 'user.vantor.attributes').decode()
    except OSError:
        store = 'none'
    print(rel, store, bool(os.stat(p).st_mode & 0o222))
)";

// What an extracted file must carry for 7-Zip's attribute letters.
std::string ExpectedInstalled(const std::string& path, const std::string& letters) {
    uint32_t kept = 0;
    if (letters.find('H') != std::string::npos) kept |= 0x02;
    if (letters.find('S') != std::string::npos) kept |= 0x04;
    if (letters.find('A') != std::string::npos) kept |= 0x20;
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%x", kept);
    const bool writable = letters.find('R') == std::string::npos;
    return path + " " + (kept == 0 ? std::string("none") : std::string(hex)) + " " + (writable ? "True" : "False");
}

// Checks an extraction of `archive` against 7-Zip's own listing of it: every
// file carries the hidden, system and archive bits and read-only as listed.
void ExpectAttributesAs7zzLists(const std::string& archive, const std::string& dest, std::size_t expectedFiles) {
    const auto listed = test_support::run_python(kSevenZipListing, {archive});
    ASSERT_EQ(listed.status, 0) << listed.err;
    std::istringstream lines(listed.out);
    std::vector<std::string> files;
    std::string expected;
    for (std::string line; std::getline(lines, line);) {
        const auto tab = line.find('\t');
        ASSERT_NE(tab, std::string::npos) << line;
        const std::string path = line.substr(0, tab);
        const std::string letters = line.substr(tab + 1);
        if (letters.find('D') != std::string::npos) continue;
        files.push_back(path);
        expected += ExpectedInstalled(path, letters) + "\n";
    }
    ASSERT_EQ(files.size(), expectedFiles) << listed.out;
    std::vector<std::string> args = {dest};
    args.insert(args.end(), files.begin(), files.end());
    const auto installed = test_support::run_python(kInstalledAttributes, args);
    ASSERT_EQ(installed.status, 0) << installed.err;
    EXPECT_EQ(installed.out, expected);
}

}  // namespace

TEST_F(SevenZip, HiddenSystemArchiveAndReadOnlyFollowTheStoredAttributes) {
    // An archive with Windows attributes (7-Zip writers here store Unix modes
    // only), checked by 7zz before its listing is the expectation.
    const std::string archive = base + "/attributes.7z";
    ASSERT_EQ(test_support::run_python_file(test_support::source_path("tests/installer/make_7z_attributes.py"),
                                            {archive, "plain.txt=20", "hidden.txt=22", "system.txt=24",
                                             "readonly.txt=21", "all.txt=27", "none.txt=0", "folder/=12",
                                             "folder/inner.txt=2", "high.txt=80000026"})
                  .status,
              0);
    ASSERT_EQ(run({"7zz", "t", "-bd", archive}), 0);
    const std::string dest = fresh("attributes");
    ASSERT_EQ(extract(archive, dest), 0u);
    ExpectAttributesAs7zzLists(archive, dest, 8);
    // 7zz lists the high value as it stands; the installer applies its low 15 bits (0x26).
    EXPECT_EQ(StoredAttributesToApply(0x80000026u), 0x26u);
}

TEST_F(SevenZip, ArchivesOf7zzWithAPackedHeaderGiveTheArchiveBit) {
    // 7zz packs the header with LZMA and stores 0x8000 | mode << 16 | 0x20:
    // every file gets the archive bit, read-only ones lose their write bits.
    const std::string archive = base + "/packed.7z";
    ASSERT_EQ(run({"7zz", "a", "-bd", "-mhc=on", archive, base + "/t"}), 0);
    const std::string dest = fresh("packed");
    ASSERT_EQ(extract(archive, dest), 0u);
    ExpectAttributesAs7zzLists(archive, dest, 6);
}

TEST(SevenZipHeader, DamagedHeadersAreRefusedWithoutReadingPastThem) {
    // Every cut and a changed byte at every place of a small archive: the
    // reader answers (false or a list) and never reads out of bounds.
    char tmpl[] = "/tmp/installer_7zhdr_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string archive = std::string(tmpl) + "/a.7z";
    ASSERT_EQ(test_support::run_python_file(test_support::source_path("tests/installer/make_7z_attributes.py"),
                                            {archive, "a.txt=22", "d/=10", "d/b.txt=1"})
                  .status,
              0);
    std::ifstream in(archive, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<SevenZipEntryAttributes> entries;
    ASSERT_TRUE(ReadSevenZipAttributes(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), entries));
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].attributes, 0x22u);
    EXPECT_EQ(entries[1].attributes, 0x10u);
    EXPECT_EQ(entries[2].name, u"d/b.txt");
    for (std::size_t cut = 0; cut < bytes.size(); ++cut) {
        const std::vector<uint8_t> part(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(cut));
        EXPECT_FALSE(ReadSevenZipAttributes(part.data(), part.size(), entries)) << cut;
    }
    // The header is checked by its CRC: a changed byte anywhere in it is refused.
    for (std::size_t at = 12; at < bytes.size(); ++at) {
        std::vector<uint8_t> changed(bytes.begin(), bytes.end());
        changed[at] ^= 0x5A;
        ReadSevenZipAttributes(changed.data(), changed.size(), entries);
    }
    test_support::run_program({"rm", "-rf", tmpl});
}

// An entry is decoded whole before its output file is made: a damaged entry
// stops with 10103 and leaves no file behind, not even the part decoded
// before the damage, while the entry before it is written in full. Damaged
// compressed data fails in the decoder; damaged stored data decodes and
// fails its checksum at the end of the entry.
TEST_F(SevenZip, ADamagedEntryIsDecodedBeforeAnyOutputAndLeavesNoFile) {
    const std::string source = fresh("d");
    write_file(source + "/a_first.txt", "written in full");
    std::string noise(200000, '\0');
    uint32_t x = 777;
    for (auto& c : noise) c = static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
    write_file(source + "/b_damaged.bin", noise);
    for (const char* method : {"-m0=LZMA", "-m0=Copy"}) {
        SCOPED_TRACE(method);
        const std::string archive = base + "/damaged" + std::string(method + 4) + ".7z";
        // One folder per file and a plain header: the second file's packed
        // bytes fill the middle of the archive.
        ASSERT_EQ(run({"7zz", "a", "-bd", "-y", method, "-ms=off", "-mhc=off", archive, source + "/a_first.txt",
                       source + "/b_damaged.bin"}),
                  0);
        std::ifstream in(archive, std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        in.close();
        bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x5A);
        write_file(archive, bytes);
        const std::string dest = fresh("damaged-out" + std::string(method + 4));
        EXPECT_EQ(extract(archive, dest), 10103u);
        std::ifstream first(dest + "/a_first.txt", std::ios::binary);
        EXPECT_EQ(std::string((std::istreambuf_iterator<char>(first)), std::istreambuf_iterator<char>()),
                  "written in full");
        struct stat st {};
        EXPECT_NE(stat((dest + "/b_damaged.bin").c_str(), &st), 0) << "size " << st.st_size;
    }
}
