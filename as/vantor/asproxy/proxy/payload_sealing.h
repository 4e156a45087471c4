// Sealed packet bodies of the screen-share channels: AES-256-GCM with a
// 12-byte nonce and a 16-byte tag, no additional data. The sealed form of n
// bytes is nonce (12) | tag (16) | ciphertext (n), n + 28 bytes.
//
// A command connection's key is SHA-256 of the host's key material, a data
// connection's SHA-256 of that. Each connection owns one pair: a sealer for
// what it sends and an opener for what it receives, made with the same key.
//
// Threads: an object is used by one thread at a time (the command
// connection's on the server's worker thread; the data connection seals under
// its send lock and opens on the worker thread). Keys are never logged.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

inline constexpr size_t asproxy_nonce_size = 12;
inline constexpr size_t asproxy_tag_size = 16;
inline constexpr size_t asproxy_sealed_overhead = asproxy_nonce_size + asproxy_tag_size;  // 28
inline constexpr size_t asproxy_key_size = 32;
// The largest body either side takes: far above one packet of the framing,
// far below where the cipher's int lengths would overflow.
inline constexpr size_t asproxy_max_sealed_body = 16u * 1024 * 1024;

using asproxy_key = std::array<uint8_t, asproxy_key_size>;

enum class asproxy_channel_kind { command, data };

// SHA-256(material) for command connections, SHA-256(SHA-256(material)) for
// data connections. False for empty material.
bool asproxy_derive_key(const uint8_t* material, size_t length, asproxy_channel_kind kind, asproxy_key& key);

// The nonce counter: three 32-bit words, each written little-endian, first
// word first.
struct asproxy_nonce_counter {
    uint32_t word[3] = {};
    // Adds 1 to the third word, carrying into the second and the first.
    void advance();
    void write(uint8_t out[asproxy_nonce_size]) const;
};

class asproxy_payload_cipher {
public:
    ~asproxy_payload_cipher();
    asproxy_payload_cipher(const asproxy_payload_cipher&) = delete;
    asproxy_payload_cipher& operator=(const asproxy_payload_cipher&) = delete;

    // A sealer whose counter starts at 12 random bytes (or at `start` when
    // given); null when the cipher cannot be set up.
    static std::unique_ptr<asproxy_payload_cipher> make_sealer(const asproxy_key& key,
                                                               const asproxy_nonce_counter* start = nullptr);
    static std::unique_ptr<asproxy_payload_cipher> make_opener(const asproxy_key& key);

    // Seals n bytes; the result lives in the work buffer until the next call.
    // The first nonce used is the start value plus one. False for an opener,
    // a body above asproxy_max_sealed_body or a failing cipher step.
    bool seal(const uint8_t* data, size_t n, const uint8_t*& out, size_t& out_length);
    // Opens a sealed body; false when it is 28 bytes or shorter, longer than
    // the limit plus 28, fails its tag, or this is a sealer.
    bool open(const uint8_t* data, size_t n, const uint8_t*& out, size_t& out_length);

    bool is_sealer() const { return sealer_; }
    const asproxy_nonce_counter& counter() const { return counter_; }

private:
    asproxy_payload_cipher(void* ctx, bool sealer) : ctx_(ctx), sealer_(sealer) {}
    void ensure_buffer(size_t size);

    void* ctx_;  // EVP_CIPHER_CTX
    bool sealer_;
    asproxy_nonce_counter counter_;
    std::vector<uint8_t> work_;
};

// What a connection seals and opens with; both absent without key material.
struct asproxy_sealing_pair {
    std::unique_ptr<asproxy_payload_cipher> sealer;
    std::unique_ptr<asproxy_payload_cipher> opener;
    bool sealed() const { return sealer && opener; }
};

// Derives the key of the kind and makes both objects. Without material
// (null or empty) the pair stays empty and the answer is true; when either
// object cannot be made, both stay absent and the answer is false.
bool asproxy_make_sealing_pair(const uint8_t* material, size_t length, asproxy_channel_kind kind,
                               asproxy_sealing_pair& pair);
