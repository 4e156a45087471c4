// Hashing over OpenSSL's EVP interface: SHA-1, SHA-2 (224 to 512), one-shot
// and incremental.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string_view>

struct evp_md_ctx_st;

enum class digest_algo { sha1, sha224, sha256, sha384, sha512 };

// Digest length in bytes.
size_t digest_length(digest_algo algo);

// A read-only view of bytes to hash; text views hash without a terminator.
struct byte_view {
    const uint8_t* data = nullptr;
    size_t size = 0;
    byte_view() = default;
    byte_view(const void* p, size_t n) : data(static_cast<const uint8_t*>(p)), size(n) {}
    byte_view(std::string_view s) : data(reinterpret_cast<const uint8_t*>(s.data())), size(s.size()) {}
};

// Incremental hashing. Every call reports false when OpenSSL fails (out of
// memory); final writes digest_length(algo) bytes.
class digest_ctx {
public:
    digest_ctx();
    ~digest_ctx();
    digest_ctx(const digest_ctx&) = delete;
    digest_ctx& operator=(const digest_ctx&) = delete;

    bool init(digest_algo algo);
    bool update(byte_view bytes);
    bool final(uint8_t* out);

private:
    evp_md_ctx_st* ctx_;
    bool ready_ = false;
};

// out := H(part 1 || part 2 || ...).
bool digest(digest_algo algo, uint8_t* out, std::initializer_list<byte_view> parts);

// SHA-512 of the concatenated parts (64 bytes).
inline bool sha512(uint8_t* out, std::initializer_list<byte_view> parts) {
    return digest(digest_algo::sha512, out, parts);
}
