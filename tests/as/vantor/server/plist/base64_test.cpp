// Base64 of the property-list library: RFC 4648 vectors, line breaks, lenient decoding.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <random>
#include <string>

#include "as/vantor/server/plist/base64.h"

namespace {

std::string encode(const std::string& bytes) {
    return Plist::base64Encode(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

std::string decode(const std::string& text) {
    const std::vector<char> bytes = Plist::base64Decode(text);
    return std::string(bytes.begin(), bytes.end());
}

// Takes out the CR LF line ends so that the text can be compared with OpenSSL's single line.
std::string withoutLineBreaks(std::string text) {
    std::string out;
    for (const char c : text)
        if (c != '\r' && c != '\n') out += c;
    return out;
}

TEST(Base64, Rfc4648Vectors) {
    const std::pair<const char*, const char*> vectors[] = {
        {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
    };
    for (const auto& [plain, text] : vectors) {
        EXPECT_EQ(encode(plain), text) << plain;
        EXPECT_EQ(decode(text), plain) << text;
    }
}

TEST(Base64, LinesOf72CharactersEndInCrLf) {
    // 54 bytes are 18 groups of 3 and so 72 characters, one full line; its CR LF brings the size
    // to 74.
    const std::string e54 = encode(std::string(54, 'x'));
    ASSERT_EQ(e54.size(), 74u);
    EXPECT_EQ(e54.substr(72), "\r\n");
    // The 55th byte starts a second line of 4 characters, giving 74 + 4 = 78. A line that is not
    // full gets no CR LF, so the text ends in the padding.
    const std::string e55 = encode(std::string(55, 'x'));
    ASSERT_EQ(e55.size(), 78u);
    EXPECT_EQ(e55.substr(0, 74), e54);
    EXPECT_EQ(e55.substr(76), "==");
    // Two full lines: 144 characters and two line ends make 148.
    const std::string e108 = encode(std::string(108, 'x'));
    EXPECT_EQ(e108.size(), 148u);
    EXPECT_EQ(e108.substr(146), "\r\n");
    EXPECT_EQ(e108.find("\r\n"), 72u);
}

// Against OpenSSL's encoder (one line, no breaks), for every length up to 300.
TEST(Base64, AgreesWithOpenSsl) {
    // The fixed seed gives the same bytes on each run, so a failing length can be repeated.
    std::mt19937 rng(4648);
    for (size_t n = 0; n <= 300; ++n) {
        std::string bytes(n, '\0');
        for (char& c : bytes) c = static_cast<char>(rng());
        // Four characters for each started group of 3, and one for the zero byte that
        // EVP_EncodeBlock writes after the text: n = 4 gives 4 * 2 + 1 = 9.
        std::string theirs(4 * ((n + 2) / 3) + 1, '\0');
        const int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(theirs.data()),
                                        reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(n));
        // The returned length leaves out that zero byte, so this cuts it off before the
        // comparison.
        theirs.resize(static_cast<size_t>(len));
        const std::string ours = encode(bytes);
        EXPECT_EQ(withoutLineBreaks(ours), theirs) << n;
        EXPECT_EQ(decode(ours), bytes) << n;
    }
}

TEST(Base64, DecodingIsLenient) {
    // Decoding stops at the first "=" wherever it stands, and the bytes already complete in that
    // group are kept: "QUI=" gives two, "QQ=" gives one although the second "=" is missing.
    const std::pair<const char*, std::string> cases[] = {
        {"QUJD\n RA==", "ABCD"},
        {"QUJD=RA==", "ABC"},
        {"Q U\tJ*D", "ABC"},     // anything outside the alphabet is skipped
        {"QUJDRA", "ABC"},       // an incomplete final group gives nothing
        {"QUI=QUJD", "AB"},      // nothing after the end is looked at
        {"QQ=", "A"},
        {"Q===", ""},            // "=" in place 2 ends with no byte
        {"=QUJD", ""},
    };
    for (const auto& [text, plain] : cases) EXPECT_EQ(decode(text), plain) << text;
}

}  // namespace
