/*
 * Builds cabinets with gcab or a script, unpacks them with the installer's extractor, and checks
 * the files, return codes and error texts that come out. The fixture gives each test its own
 * source tree and removes it afterwards; where a reference is needed, cabextract unpacks the same
 * cabinet and the two directory listings are compared as text. Broken or hostile cabinets come
 * from patching bytes in a good one. Some tests go through the package helper, which answers with
 * a number, others drive the extractor object itself; since a thread can have just one started
 * extractor, the two must not overlap.
 */
#include "installer/cab_package.h"

#include "compat/kernel/unique_fd.h"

#include "tests/support/child_process.h"
#include "tests/support/python.h"

#include <fcntl.h>
#include <fstream>
#include <map>
#include <gtest/gtest.h>

#include <thread>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>
#include <vector>

namespace {

// The stream is a temporary, so the file is flushed and closed when the statement ends and a tool
// started next sees it whole. An existing file is truncated. A failed open goes unreported here
// and shows up only in later checks.
void write_file(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
}

// A fatal ASSERT needs a function returning void, so this records a soft failure and returns the
// status; callers wrap it in ASSERT_EQ to stop the test at once.
int sh(const std::string& script) {
    test_support::run_options options;
    options.capture_err = true;
    const auto r = test_support::run_program({"sh", "-c", script}, options);
    EXPECT_EQ(r.status, 0) << script << ": " << r.out << r.err;
    return r.status;
}

// Sorting dirs in place also fixes the order in which os.walk descends, so equal trees print equal
// text. Directories print only their name, because their times and modes may differ between
// extractors; files add size, owner write bit, whole-second time and content hash.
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

// An empty directory gives an empty string, which tests use to show that nothing was written.
std::string listing(const std::string& root) {
    const auto r = test_support::run_python(kListing, {root});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
}

// Rewrites one entry of a cabinet: its name (same length) and its attributes.
const char* kPatch = R"(
import struct, sys
data = bytearray(open(sys.argv[1], 'rb').read())
old = sys.argv[2].encode('latin-1') + b'\0'
new = sys.argv[3].encode('latin-1') + b'\0'
assert len(old) == len(new)
at = data.find(old)
assert at > 36
data[at:at + len(new)] = new
if len(sys.argv) > 5:
    struct.pack_into('<H', data, at - 2, int(sys.argv[5], 0))
open(sys.argv[4], 'wb').write(data)
)";

// Tests put everything they create below base, so one recursive delete clears it. The source tree
// in t covers an empty file, a name outside ASCII, nested folders, repetitive text and noise.
class Cab : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/installer_cab_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        base = tmpl;
        mkdir((base + "/t").c_str(), 0755);
        mkdir((base + "/t/sub").c_str(), 0755);
        mkdir((base + "/t/sub/deep").c_str(), 0755);
        write_file(base + "/t/e", "");
        write_file(base + "/t/K\xC3\xA4se \xE2\x82\xAC.txt", "non-ascii");
        std::string text;
        // The text comes to 236900 bytes: 309 rounds of 766 bytes and a last part of 206. That is
        // more than seven cabinet data blocks of 32768 bytes, so extraction has to join blocks.
        for (int i = 0; i < 30000; ++i) text += "line " + std::to_string(i % 97) + "\n";
        write_file(base + "/t/sub/text.txt", text);
        std::string noise(200000, '\0');
        uint32_t x = 99;
        // Takes the top byte of a 32-bit generator with a fixed seed, so the bytes hardly compress
        // yet are the same on each run.
        for (auto& c : noise) c = static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
        write_file(base + "/t/sub/deep/noise.bin", noise);
        write_file(base + "/t/zzzz", "payload");
        // This is 2020-01-02 03:04:05 UTC. The odd second is deliberate input for the rounding
        // check: DOS times store seconds halved, so 5 comes back as 4.
        const utimbuf when{1577934245, 1577934245};
        utime((base + "/t/sub/text.txt").c_str(), &when);
    }
    void TearDown() override {
        // Write permission is restored first, because rm cannot remove entries from a directory
        // that lacks it.
        test_support::run_program({"chmod", "-R", "u+w", base});
        test_support::run_program({"rm", "-rf", base});
    }
    // The mkdir result is ignored, so a name used twice returns the old directory with its
    // contents. Loops that reuse a name must delete the directory at the end of each round.
    std::string fresh(const std::string& name) {
        std::string path = base + "/" + name;
        mkdir(path.c_str(), 0755);
        return path;
    }
    // Returns 0 on success. The helper needs this thread's extractor slot, so a call made while
    // another started extractor lives on the thread fails with 10082.
    uint32_t extract(const std::string& cab, const std::string& dest) {
        CTarnCabPackageHelper helper;
        return helper.ExtractCabFile(CStdString(FromUtf8(cab)), CStdString(FromUtf8(dest)));
    }
    // Set by SetUp from mkdtemp. The path holds no quote character, which lets the shell scripts
    // put it between single quotes.
    std::string base;
};

}  // namespace

TEST_F(Cab, ExtractsEqualToCabextract) {
    for (const std::string mode : {"", "-z"}) {
        SCOPED_TRACE(mode);
        const std::string cab = base + "/p" + mode + ".cab";
        ASSERT_EQ(sh("cd '" + base + "/t' && gcab -c " + mode + " '" + cab + "' e 'K\xC3\xA4se \xE2\x82\xAC.txt' " +
                     "sub/text.txt sub/deep/noise.bin zzzz"),
                  0);
        const std::string ours = fresh("ours" + mode);
        const std::string theirs = fresh("theirs" + mode);
        ASSERT_EQ(sh("cabextract -q -d '" + theirs + "' '" + cab + "'"), 0);
        EXPECT_EQ(extract(cab, ours), 0u);
        const std::string expected = listing(theirs);
        // Two empty listings would also be equal, so this first proves that the reference
        // extraction produced the nested file at its full size.
        EXPECT_NE(expected.find("sub/deep/noise.bin file 200000"), std::string::npos) << expected;
        EXPECT_EQ(listing(ours), expected);
    }
}

TEST_F(Cab, AttributesTimesAndReplacedReadOnlyFiles) {
    const std::string cab = base + "/p.cab";
    ASSERT_EQ(sh("cd '" + base + "/t' && gcab -c '" + cab + "' zzzz sub/text.txt"), 0);
    // Read-only (0x01) and archive (0x20) on "zzzz".
    const std::string ro = base + "/ro.cab";
    // Old and new name are the same here, so the patch changes only the two bytes just before the
    // name, which hold the entry's attribute word.
    ASSERT_EQ(test_support::run_python(kPatch, {cab, "zzzz", "zzzz", ro, "0x21"}).status, 0);
    const std::string dest = fresh("dest");
    write_file(dest + "/zzzz", "old read-only copy");
    chmod((dest + "/zzzz").c_str(), 0444);
    EXPECT_EQ(extract(ro, dest), 0u);
    struct stat st {};
    ASSERT_EQ(stat((dest + "/zzzz").c_str(), &st), 0);
    // The old copy had 18 bytes and the payload has 7, so the size shows that the read-only file
    // was replaced.
    EXPECT_EQ(st.st_size, 7);
    EXPECT_EQ(st.st_mode & 0222, 0u);
    // The stored local time 2020-01-02 03:04:04 (DOS times have 2 s steps).
    ASSERT_EQ(stat((dest + "/sub/text.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, Cabinet::DosTimeToUnix(2020, 1, 2, 3, 4, 4, false));
    // With true the fields are read as UTC, which gives a fixed number; with false, as in the
    // check before, they are local time and the result depends on the machine's zone.
    EXPECT_EQ(Cabinet::DosTimeToUnix(2020, 1, 2, 3, 4, 4, true), 1577934244);
}

TEST_F(Cab, HiddenSystemAndArchiveGoToTheAttributeStore) {
    const std::string cab = base + "/p.cab";
    ASSERT_EQ(sh("cd '" + base + "/t' && gcab -c '" + cab + "' zzzz"), 0);
    const char* read = R"(
import os, sys
st = os.stat(sys.argv[1])
try:
    store = os.getxattr(sys.argv[1], 'user.vantor.attributes').decode()
except OSError:
    store = 'none'
print(store, bool(st.st_mode & 0o200))
)";
    // Stored attributes -> the store and whether the file stays writable.
    const std::pair<const char*, const char*> rows[] = {
        {"0x26", "0x26 True\n"}, {"0x27", "0x26 False\n"}, {"0x02", "0x2 True\n"}, {"0x00", "none True\n"},
        {"0x1A6", "0x26 True\n"},  // bits outside 0x27 (UTF-8 names, times in UTC ...) are not attributes
    };
    // For 0x27 the read-only bit 0x01 becomes a missing write permission and the other bits, 0x26,
    // go to the store. For 0x1A6, masking with 0x27 leaves 0x26, and the file stays writable.
    for (const auto& [stored, expected] : rows) {
        const std::string patched = base + "/a" + stored + ".cab";
        ASSERT_EQ(test_support::run_python(kPatch, {cab, "zzzz", "zzzz", patched, stored}).status, 0);
        const std::string dest = fresh(std::string("attr") + stored);
        EXPECT_EQ(extract(patched, dest), 0u) << stored;
        const auto r = test_support::run_python(read, {dest + "/zzzz"});
        EXPECT_EQ(r.out, expected) << stored;
    }
}

// 10082 covers what cannot be started: an empty argument, a missing file, a file that is not a
// cabinet. 10083 is what the encrypted file gives. A truncated cabinet may give either, depending
// on where the cut falls.
TEST_F(Cab, FailureCodesAndTexts) {
    EXPECT_EQ(extract("", fresh("a")), 10082u);
    EXPECT_EQ(extract(base + "/t/zzzz", ""), 10082u);
    EXPECT_EQ(extract(base + "/missing.cab", fresh("b")), 10082u);
    ASSERT_EQ(sh("7zz a -bd '" + base + "/p.7z' '" + base + "/t/zzzz' >/dev/null"), 0);
    EXPECT_EQ(extract(base + "/p.7z", fresh("c")), 10082u) << "a 7z file is not a cabinet";

    // The letters CRYP stand where a cabinet has its signature MSCF, and that is enough to get the
    // encryption error instead of the one for a foreign file.
    write_file(base + "/enc.cab", std::string("CRYP") + std::string(60, '\0'));
    {
        // One extractor per thread at a time: this one is gone before the helper's.
        Cabinet::CExtract encrypted;
        EXPECT_FALSE(encrypted.ExtractFile(base + "/enc.cab", fresh("d")));
        EXPECT_EQ(encrypted.ErrorMessage(), "The CAB archive is encrypted but no decryption key was set.");
    }
    EXPECT_EQ(extract(base + "/enc.cab", fresh("e")), 10083u);

    // Truncated cabinets fail and never report success.
    const std::string cab = base + "/p.cab";
    ASSERT_EQ(sh("cd '" + base + "/t' && gcab -c -z '" + cab + "' sub/text.txt sub/deep/noise.bin"), 0);
    std::ifstream in(cab, std::ios::binary);
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    const std::string whole((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The cuts fall inside the 36-byte header, shortly after it, halfway through, and three bytes
    // before the end, where only the last data is damaged.
    for (const std::size_t cut : {std::size_t{10}, std::size_t{60}, whole.size() / 2, whole.size() - 3}) {
        write_file(base + "/cut.cab", whole.substr(0, cut));
        const uint32_t rc = extract(base + "/cut.cab", fresh("cut" + std::to_string(cut)));
        EXPECT_TRUE(rc == 10082u || rc == 10083u) << cut << " gave " << rc;
    }
    EXPECT_EQ(Cabinet::ErrorText(2), "The file is not a cabinet");
    EXPECT_EQ(Cabinet::ErrorText(999), "Unknown error");
}

TEST_F(Cab, HostileEntryNamesAreRefusedAndNothingEscapes) {
    const std::string cab = base + "/one.cab";
    ASSERT_EQ(sh("cd '" + base + "/t' && gcab -c '" + cab + "' zzzz"), 0);
    const std::string decoy = fresh("decoy");
    write_file(decoy + "/x", "decoy");
    const std::string before = listing(decoy);
    // Each name has four characters like zzzz, because the patch overwrites the name in place and
    // must not move the bytes after it.
    for (const std::string name : {"..\\x", "../x", "/abs", "C:\\x", "\\\\sx", "a:bc", "a//b"}) {
        SCOPED_TRACE(name);
        const std::string patched = base + "/patched.cab";
        ASSERT_EQ(test_support::run_python(kPatch, {cab, "zzzz", name, patched}).status, 0);
        const std::string dest = fresh("dest");
        EXPECT_EQ(extract(patched, dest), 10083u);
        EXPECT_EQ(listing(dest), "");
        // rmdir succeeds only on an empty directory; removing it gives the next name a new one.
        rmdir(dest.c_str());
    }
    // A symlink planted in the destination is not followed.
    const std::string dest = fresh("planted");
    // The link has the name of the entry's folder, so following it would put text.txt into decoy
    // and change the listing taken before.
    ASSERT_EQ(symlink(decoy.c_str(), (dest + "/sub").c_str()), 0);
    const std::string nested = base + "/nested.cab";
    ASSERT_EQ(sh("cd '" + base + "/t' && gcab -c '" + nested + "' sub/text.txt"), 0);
    EXPECT_EQ(extract(nested, dest), 10083u);
    EXPECT_EQ(listing(decoy), before);
}

TEST(CabNames, CodePage1252AndUtf8) {
    std::string out;
    // The flag tells how the stored bytes are read: false means code page 1252, where 0xE4 is ä
    // and 0x80 is the euro sign; true means they are UTF-8 already.
    ASSERT_TRUE(Cabinet::CabEntryNameToUtf8("K\xE4se \x80", false, out));
    EXPECT_EQ(out, "K\xC3\xA4se \xE2\x82\xAC");
    ASSERT_TRUE(Cabinet::CabEntryNameToUtf8("K\xC3\xA4se", true, out));
    EXPECT_EQ(out, "K\xC3\xA4se");
    EXPECT_FALSE(Cabinet::CabEntryNameToUtf8("bad \x81", false, out)) << "0x81 has no character in 1252";
}

TEST_F(Cab, ContinuationCabinetsFollowTheSet) {
    const std::string set = fresh("set");
    const std::string script = test_support::source_path("tests/installer/make_cab_set.py");
    ASSERT_EQ(test_support::run_python_file(script, {set, "a.cab", "b.cab", "b.cab"}).status, 0);
    const std::string ours = fresh("ours");
    const std::string theirs = fresh("theirs");
    ASSERT_EQ(sh("cabextract -q -d '" + theirs + "' '" + set + "/a.cab'"), 0);
    const std::string expected = listing(theirs);
    EXPECT_NE(expected.find("sub/spanning.bin file 20000"), std::string::npos) << expected;
    EXPECT_NE(expected.find("omega.txt file 3000"), std::string::npos) << expected;
    // Only the first cabinet is passed; the second is found beside it through the name stored in
    // the first.
    EXPECT_EQ(extract(set + "/a.cab", ours), 0u);
    EXPECT_EQ(listing(ours), expected);
    struct stat st {};
    ASSERT_EQ(stat((ours + "/alpha.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, Cabinet::DosTimeToUnix(2021, 6, 15, 12, 0, 0, false)) << "local 12:00 stays 12:00";
}

TEST_F(Cab, NextCabinetNamesMustBeSingleNamesBesideTheFirst) {
    const std::string set = fresh("set");
    const std::string outside = fresh("outside");
    const std::string script = test_support::source_path("tests/installer/make_cab_set.py");
    // The last name is the first cabinet's own, which would make the set continue with itself.
    for (const std::string next : {"../outside/b.cab", "..\\b.cab", "/tmp/b.cab", "sub/b.cab", "C:b.cab", "a.cab"}) {
        SCOPED_TRACE(next);
        ASSERT_EQ(test_support::run_python_file(script, {set, "a.cab", "b.cab", next}).status, 0);
        // Puts a real b.cab into outside, so that the first name is refused for its form and not
        // because the file is absent.
        ASSERT_EQ(test_support::run_python_file(script, {outside, "x.cab", "b.cab", "b.cab"}).status, 0);
        const std::string dest = fresh("dest");
        EXPECT_EQ(extract(set + "/a.cab", dest), 10083u);
        test_support::run_program({"rm", "-rf", dest});
    }
}

TEST_F(Cab, OneExtractorPerThreadUsedOnItsOwnThread) {
    const std::string cab = base + "/p.cab";
    ASSERT_EQ(sh("cd '" + base + "/t' && gcab -c '" + cab + "' zzzz"), 0);
    {
        Cabinet::CExtract first;
        ASSERT_TRUE(first.CreateFDIContext());
        EXPECT_TRUE(first.CreateFDIContext()) << "again on the same extractor";
        Cabinet::CExtract second;
        EXPECT_FALSE(second.CreateFDIContext());
        EXPECT_EQ(second.LibraryError(), Cabinet::cab_error::one_per_thread);
        // The directory argument is valid, so the code comes from the occupied slot alone.
        EXPECT_EQ(extract(cab, fresh("busy")), 10082u) << "the helper's extractor cannot start either";
        // Another thread: its own slot, but not this extractor.
        bool otherFresh = false;
        int wrongThread = 0;
        std::thread other([&] {
            Cabinet::CExtract own;
            otherFresh = own.CreateFDIContext();
            // An extraction that wrongly succeeded would leave 0 here and fail the comparison
            // after the join.
            wrongThread = first.ExtractFile(cab, base + "/busy") ? 0 : first.LibraryError();
        });
        // The join must come before the checks: it ends the other thread's writes to the two
        // captured variables.
        other.join();
        EXPECT_TRUE(otherFresh);
        EXPECT_EQ(wrongThread, Cabinet::cab_error::wrong_thread);
        EXPECT_TRUE(first.ExtractFile(cab, fresh("first")));
    }
    EXPECT_EQ(extract(cab, fresh("free")), 0u) << "the slot is free once the extractor is gone";
}

TEST_F(Cab, AbortedExtractionLeavesNoPartialFile) {
    const std::string cab = base + "/big.cab";
    ASSERT_EQ(sh("cd '" + base + "/t' && gcab -c '" + cab + "' sub/deep/noise.bin"), 0);
    Cabinet::CExtract extractor;
    ASSERT_TRUE(extractor.CreateFDIContext());
    // The abort is requested before extraction begins, so ExtractFile must keep the request and
    // not clear it on starting.
    extractor.Abort();
    const std::string dest = fresh("aborted");
    EXPECT_FALSE(extractor.ExtractFile(cab, dest));
    EXPECT_EQ(extractor.CabinetError(), Cabinet::cab_error::user_abort);
    EXPECT_EQ(extractor.ErrorMessage(), "User aborted");
    struct stat st {};
    EXPECT_NE(stat((dest + "/sub/deep/noise.bin").c_str(), &st), 0);
}

TEST_F(Cab, TooShortArgumentsAreInvalidParameters) {
    const std::string cab = base + "/p.cab";
    ASSERT_EQ(sh("cd '" + base + "/t' && gcab -c '" + cab + "' zzzz"), 0);
    // The one-character file is a real cabinet, so its refusal can only come from the length of
    // its name.
    ASSERT_EQ(sh("cp '" + cab + "' '" + base + "/x'"), 0);
    const std::string ok = fresh("ok");
    const std::string invalid = std::string(Cabinet::ErrorText(Cabinet::cab_error::bad_parameters));
    ASSERT_EQ(invalid, "Invalid parameters passed to extraction function. Read the documentation!");

    Cabinet::CExtract extractor;
    ASSERT_TRUE(extractor.CreateFDIContext());
    compat::unique_fd fd(open(cab.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd.valid());
    // The destination "d" becomes "d/", two characters, and is refused; the folder "/" has one and
    // is refused too. Two cases extract through the same descriptor, so the second must work
    // wherever the first left the file offset.
    struct Case {
        std::string folder, destination;
        bool accepted;
    };
    // A destination needs 3 characters with its final "/", a folder 2.
    for (const Case& c : {Case{base + "/", "/", false}, Case{base + "/", "d", false}, Case{"/", ok, false},
                          Case{"", ok, false}, Case{base, ok, true}, Case{base + "/", ok + "/", true}}) {
        SCOPED_TRACE(c.folder + " -> " + c.destination);
        EXPECT_EQ(extractor.ExtractFd(fd.get(), c.folder, c.destination), c.accepted);
        if (!c.accepted) {
            EXPECT_EQ(extractor.LibraryError(), Cabinet::cab_error::bad_parameters);
            EXPECT_EQ(extractor.ErrorMessage(), invalid);
        }
    }
    // A cabinet named with one character is refused before it is opened.
    EXPECT_FALSE(extractor.ExtractFile(base + "/x", fresh("short")));
    EXPECT_EQ(extractor.LibraryError(), Cabinet::cab_error::bad_parameters);
    EXPECT_EQ(listing(base + "/short"), "");
    EXPECT_TRUE(extractor.ExtractFile(cab, fresh("named")));
    // Success resets the error that the refused call left behind.
    EXPECT_EQ(extractor.LibraryError(), 0);
}

TEST_F(Cab, HooksChooseEntriesAndHearOfProgressAndEachFile) {
    const std::string cab = base + "/p.cab";
    ASSERT_EQ(sh("cd '" + base + "/t' && gcab -c -z '" + cab + "' sub/text.txt sub/deep/noise.bin zzzz"), 0);
    Cabinet::CExtract extractor;
    ASSERT_TRUE(extractor.CreateFDIContext());
    std::vector<std::string> asked, copied;
    std::map<std::string, std::pair<uint64_t, uint64_t>> last;  // entry: written, size
    bool growing = true;
    Cabinet::CExtract::Hooks hooks;
    hooks.beforeCopy = [&](const std::string& entry) {
        asked.push_back(entry);
        return entry != "sub/deep/noise.bin";
    };
    hooks.afterCopy = [&](const std::string& entry, const std::string& path) { copied.push_back(entry + " " + path); };
    hooks.progress = [&](const std::string& entry, uint64_t written, uint64_t size) {
        // A first report finds a pair of zeros, so it must already have written more than 0 bytes.
        // Later reports must grow strictly and stay within the size.
        auto& seen = last[entry];
        growing = growing && written > seen.first && written <= size;
        seen = {written, size};
    };
    extractor.SetHooks(hooks);
    const std::string dest = fresh("hooked");
    ASSERT_TRUE(extractor.ExtractFile(cab, dest));
    EXPECT_EQ(asked, (std::vector<std::string>{"sub/text.txt", "sub/deep/noise.bin", "zzzz"}));
    EXPECT_EQ(copied, (std::vector<std::string>{"sub/text.txt " + dest + "/sub/text.txt", "zzzz " + dest + "/zzzz"}));
    EXPECT_TRUE(growing);
    struct stat st {};
    ASSERT_EQ(stat((base + "/t/sub/text.txt").c_str(), &st), 0);
    EXPECT_EQ(last["sub/text.txt"], (std::pair<uint64_t, uint64_t>(st.st_size, st.st_size)));
    EXPECT_EQ(last["zzzz"], (std::pair<uint64_t, uint64_t>(7, 7)));
    // Uses count because indexing the map would insert the entry it is looking for.
    EXPECT_EQ(last.count("sub/deep/noise.bin"), 0u);
    EXPECT_NE(stat((dest + "/sub/deep/noise.bin").c_str(), &st), 0) << "a declined entry is not written";
    EXPECT_EQ(extractor.FilesWritten(), 2);
}

TEST_F(Cab, SetHooksHearOfEachCabinetAndMayStopBeforeTheNext) {
    const std::string set = fresh("set");
    const std::string script = test_support::source_path("tests/installer/make_cab_set.py");
    ASSERT_EQ(test_support::run_python_file(script, {set, "a.cab", "b.cab", "b.cab"}).status, 0);
    std::vector<std::string> heard;
    Cabinet::CExtract::Hooks hooks;
    hooks.cabinetInfo = [&](int index, const std::string& next) {
        heard.push_back(std::to_string(index) + ":" + next);
    };
    // Captured by reference, so changing it later also steers the hooks already built, including
    // copies of them.
    bool goOn = true;
    hooks.nextCabinet = [&](const std::string& next) {
        heard.push_back("next " + next);
        return goOn;
    };
    {
        // The block ends this extractor's life before the next one starts on the same thread.
        Cabinet::CExtract extractor;
        extractor.SetHooks(hooks);
        ASSERT_TRUE(extractor.ExtractFile(set + "/a.cab", fresh("whole")));
        // Index 0 names its successor, the hook is asked about that one, and index 1 has an empty
        // name because the set ends there.
        EXPECT_EQ(heard, (std::vector<std::string>{"0:b.cab", "next b.cab", "1:"}));
    }
    heard.clear();
    goOn = false;
    Cabinet::CExtract extractor;
    extractor.SetHooks(hooks);
    const std::string dest = fresh("stopped");
    EXPECT_FALSE(extractor.ExtractFile(set + "/a.cab", dest));
    EXPECT_EQ(extractor.CabinetError(), Cabinet::cab_error::user_abort);
    EXPECT_EQ(heard, (std::vector<std::string>{"0:b.cab", "next b.cab"}));
    EXPECT_EQ(listing(dest), "") << "nothing is written before the set is whole";
}
