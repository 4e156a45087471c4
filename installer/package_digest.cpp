/*
 * Produces SHA-256 digests as upper-case hexadecimal text, from memory in one call or from an open
 * file in chunks, and compares such texts without regard to letter case. Both digest functions
 * format through to_hex, 32 bytes becoming 64 characters.
 */
#include "installer/package_digest.h"

#include <cerrno>
#include <memory>
#include <openssl/evp.h>
#include <unistd.h>
#include <vector>

namespace {

struct MdCtxFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

std::string to_hex(const unsigned char* data, unsigned size) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(size * 2);
    for (unsigned i = 0; i < size; ++i) {
        out.push_back(kHex[data[i] >> 4]);
        out.push_back(kHex[data[i] & 15]);
    }
    return out;
}

char upper(char ch) { return (ch >= 'a' && ch <= 'z') ? static_cast<char>(ch - 32) : ch; }

}  // namespace

std::string Sha256Hex(std::string_view data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned size = 0;
    // A failed digest is reported as an empty string, which DigestTextEquals does not accept as
    // equal to anything.
    if (EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha256(), nullptr) != 1) return {};
    return to_hex(digest, size);
}

bool Sha256OfFile(int fd, std::string& hex) {
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return false;
    std::vector<unsigned char> buffer(64 * 1024);
    off_t offset = 0;
    while (true) {
        // The position is tracked here and passed to each pread, so a read interrupted by a signal
        // is simply repeated at the same offset.
        const ssize_t n = pread(fd, buffer.data(), buffer.size(), offset);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) break;
        if (EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<std::size_t>(n)) != 1) return false;
        offset += n;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned size = 0;
    if (EVP_DigestFinal_ex(ctx.get(), digest, &size) != 1) return false;
    // Assigned only once the whole file has been hashed, so a failure part-way leaves the caller's
    // text as it was.
    hex = to_hex(digest, size);
    return true;
}

bool DigestTextEquals(std::string_view a, std::string_view b) {
    // Two empty texts do not match, so a digest that could not be computed never counts as equal
    // to another.
    if (a.size() != b.size() || a.empty()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (upper(a[i]) != upper(b[i])) return false;
    }
    return true;
}
