/*
 * Checks the path helpers on a real directory tree under the test temp folder, the name copy and
 * length helpers on over-long and null input, and the row fill and copy helpers on small buffers
 * whose neighbouring bytes show how far a write reached.
 */
#include "codec/util/aligned_memory.h"
#include "codec/util/codec_paths.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include <unistd.h>

using namespace ns_util;

TEST(CodecPaths, MakeDirsCreatesEachComponentWithEitherSeparator) {
    // The process id keeps test processes running at the same time out of each other's folders.
    const std::string base = testing::TempDir() + "/codec_paths_" + std::to_string(getpid());
    const std::string path = base + "\\a\\b/c";
    EXPECT_EQ(rvcMakeDirs(path.c_str()), 1);
    EXPECT_EQ(rvcPathExists((base + "/a").c_str()), 1);
    EXPECT_EQ(rvcPathExists((base + "/a/b/c").c_str()), 1);
    EXPECT_EQ(rvcIsFile((base + "/a/b").c_str()), 0);
    EXPECT_EQ(rvcMakeDirs(path.c_str()), 1);  // again: harmless
    const std::string file = base + "/a/f.bin";
    std::fclose(std::fopen(file.c_str(), "w"));
    EXPECT_EQ(rvcIsFile(file.c_str()), 1);
    EXPECT_EQ(rvcPathExists((base + "/missing").c_str()), 0);
    unlink(file.c_str());
    // rmdir takes only empty folders, so the file is unlinked first and the deepest folder goes
    // first; the empty suffix is base itself.
    for (const char* d : {"/a/b/c", "/a/b", "/a", ""}) rmdir((base + d).c_str());
}

TEST(CodecPaths, NamesAndLengthsAreBounded) {
    char a[256], b[256], c[256];
    const std::string long_name(400, 'n');
    rvcCopyNames("x", long_name.c_str(), nullptr, a, b, c);
    EXPECT_STREQ(a, "x");
    EXPECT_EQ(std::string(b).size(), 255u);
    EXPECT_STREQ(c, "");
    EXPECT_EQ(rvcBoundedLength(nullptr), 0u);
    EXPECT_EQ(rvcBoundedLength(std::string(2000, 'q').c_str()), 1025u);
}

TEST(CodecMemoryHelpers, FillsAndSafeCopies) {
    std::vector<uint8_t> buf(64, 0);
    rvcFillRows(7, buf.data(), 32, 10, 2);  // rows widened to 16 bytes
    EXPECT_EQ(buf[15], 7);
    EXPECT_EQ(buf[16], 0);
    EXPECT_EQ(buf[32 + 15], 7);
    // Here the width of 3 is kept: byte 3 still holds the 7 of the earlier fill.
    rvcFillRowsFast(9, buf.data(), 32, 3, 2);
    EXPECT_EQ(buf[2], 9);
    EXPECT_EQ(buf[3], 7);
    uint8_t dst[4] = {1, 2, 3, 4}, src[4] = {5, 6, 7, 8};
    EXPECT_EQ(rvcCopySafe(dst, src, 0), dst);
    EXPECT_EQ(rvcCopySafe(dst, src, 4), dst);
    EXPECT_EQ(dst[3], 8);
    // A null source returns null but still clears dst, whose first byte was 5 after the copy
    // above.
    EXPECT_EQ(rvcCopySafe(dst, nullptr, 4), nullptr);
    EXPECT_EQ(dst[0], 0);
    EXPECT_EQ(rvcCopySafe(nullptr, src, 4), nullptr);
}
