/*
 * Checks the MD5 and SHA-256 code against standard test vectors and against md5sum and sha256sum
 * run on the same bytes. The file contents come from a seeded generator, so a failing size fails
 * again with the same data. MD5 text is expected in lower case and SHA-256 text in upper case, so
 * comparisons with sha256sum go through DigestTextEquals, which ignores case.
 */
#include "installer/md5.h"
#include "installer/package_digest.h"

#include "tests/support/child_process.h"

#include <cstdlib>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

std::string md5_of(std::string_view data) {
    Quillon::MD5 md5;
    md5.Update(data.data(), static_cast<long>(data.size()));
    return md5.HexDigest();
}

// A temporary file removed when the test ends.
struct TempFile {
    // The descriptor stays open for the object's lifetime, so a test can hash through fd while a
    // tool reads the same file by path. Failures use EXPECT because gtest's ASSERT macros return
    // from the function, which a constructor does not allow.
    explicit TempFile(const std::string& content) {
        const char* tmp = std::getenv("TMPDIR");
        path = std::string(tmp ? tmp : "/tmp") + "/installer_digest_XXXXXX";
        // mkstemp writes the final name into path, which the destructor later needs for unlink.
        fd = mkstemp(path.data());
        EXPECT_GE(fd, 0);
        EXPECT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    }
    ~TempFile() {
        close(fd);
        unlink(path.c_str());
    }
    std::string path;
    int fd = -1;
};

std::string random_bytes(std::size_t size, uint32_t seed) {
    std::mt19937 rng(seed);
    std::string out(size, '\0');
    for (auto& c : out) c = static_cast<char>(rng());
    return out;
}

// The first field of a "*sum" tool's output.
std::string tool_digest(const std::string& tool, const std::string& path) {
    const auto result = test_support::run_program({tool, path});
    EXPECT_EQ(result.status, 0) << tool;
    return result.out.substr(0, result.out.find(' '));
}

// MD5 padding needs at least 9 bytes in 64-byte blocks. 55 bytes just fit (55 + 9 = 64) and 56
// need a second block; 119 and 120 repeat this one block later.
const std::vector<std::size_t> kSizes = {0, 1, 55, 56, 57, 63, 64, 65, 119, 120, 128, 4095, 4096, 4097, 100003};

}  // namespace

TEST(Md5, Rfc1321TestSuite) {
    struct Row {
        const char* input;
        const char* digest;
    };
    const Row rows[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto& row : rows) EXPECT_EQ(md5_of(row.input), row.digest) << row.input;
}

TEST(Md5, PiecewiseUpdatesEqualMd5sum) {
    for (const std::size_t size : kSizes) {
        const std::string data = random_bytes(size, static_cast<uint32_t>(size));
        TempFile file(data);
        const std::string expected = tool_digest("md5sum", file.path);
        // Odd piece sizes cross the block boundary at every offset; an
        // unaligned start exercises the copied-block path.
        for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{63}, std::size_t{4096}}) {
            Quillon::MD5 md5;
            for (std::size_t at = 0; at < data.size(); at += piece) {
                // The last piece is cut to what is left: 100003 bytes in pieces of 4096 end with
                // 1699.
                md5.Update(data.data() + at, static_cast<long>(std::min(piece, data.size() - at)));
            }
            // Zero and negative lengths must leave the state alone. For size 0 the loop above
            // never runs, so these are the only updates.
            md5.Update(data.data(), 0);
            md5.Update(data.data(), -5);
            EXPECT_EQ(md5.HexDigest(), expected) << "size " << size << " piece " << piece;
            EXPECT_EQ(md5.HexDigest(), expected) << "a second call keeps the digest";
        }
    }
}

TEST(Md5, ResetStartsOver) {
    Quillon::MD5 md5;
    md5.Update("junk", 4);
    md5.Final();
    // Reset has to clear both the hashed bytes and the finished state that Final leaves behind.
    md5.Reset();
    md5.Update("abc", 3);
    EXPECT_EQ(md5.HexDigest(), "900150983cd24fb0d6963f7d28e17f72");
}

TEST(Sha256, Fips180Vectors) {
    EXPECT_EQ(Sha256Hex(""), "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855");
    EXPECT_EQ(Sha256Hex("abc"), "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD");
    // These 56 bytes leave no room for the length in the first block, so the padding spills into a
    // second one.
    EXPECT_EQ(Sha256Hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
              "248D6A61D20638B8E5C026930C3E6039A33CE45964FF2167F6ECEDD419DB06C1");
    // A million bytes are exactly 15625 blocks of 64, so the padding forms a block of its own.
    const std::string million(1000000, 'a');
    EXPECT_EQ(Sha256Hex(million), "CDC76E5C9914FB9281A1C7E284D73E67F1809A48A497200E046D39CCC7112CD0");
}

TEST(Sha256, FileDigestEqualsSha256sumAndLeavesTheOffset) {
    for (const std::size_t size : {std::size_t{0}, std::size_t{65535}, std::size_t{65536}, std::size_t{200001}}) {
        TempFile file(random_bytes(size, 7u + static_cast<uint32_t>(size)));
        // Starting at 3 tells a restored offset from a mere rewind to 0. The digest must still
        // cover the whole file, including the three bytes before it.
        ASSERT_EQ(lseek(file.fd, 3, SEEK_SET), 3);
        std::string hex;
        ASSERT_TRUE(Sha256OfFile(file.fd, hex));
        EXPECT_TRUE(DigestTextEquals(hex, tool_digest("sha256sum", file.path))) << size;
        EXPECT_EQ(lseek(file.fd, 0, SEEK_CUR), 3) << "the same open file is read again for extraction";
    }
}

TEST(Sha256, UnreadableDescriptorFails) {
    // The preset text shows that a failed call leaves the output untouched.
    std::string hex = "unchanged";
    EXPECT_FALSE(Sha256OfFile(-1, hex));
    EXPECT_EQ(hex, "unchanged");
}

TEST(Sha256, DigestTextComparison) {
    EXPECT_TRUE(DigestTextEquals("ab12", "AB12"));
    // A matching prefix is not enough; the lengths must agree too.
    EXPECT_FALSE(DigestTextEquals("ab12", "ab1"));
    // Two empty texts do not count as equal, so an absent digest cannot pass as a match.
    EXPECT_FALSE(DigestTextEquals("", ""));
    EXPECT_FALSE(DigestTextEquals("ab12", "ab13"));
}
