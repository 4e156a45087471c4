// Key agreement and the session cipher of packet-protocol connections.
//
// Diffie-Hellman runs on big numbers exchanged as decimal text (options 0,
// 1 and 2 of the connect PDUs). A group is accepted only when p is a probable
// prime of at least 768 bits and g and the public values lie in 2 .. p − 2.
// The session key is HKDF-SHA256 over the shared secret (as many bytes as
// p), salted with the 16 bytes of the connection identifier, with a
// configurable info text. Data payloads are sealed with AES-256-GCM under a
// 12-byte nonce made of a direction byte, three zero bytes and a 64-bit send
// counter; the counter travels as 8 bytes before ciphertext and tag:
//   u64 counter | ciphertext (as long as the plaintext) | 16-byte tag.
// A key never sees a counter twice in one direction: sealing stops before
// the counter would wrap.
//
// This protects the payload against reading and forging on the path, but it
// is far weaker than TLS: the group is small, nothing authenticates the peer,
// and the exchange is open to an active man in the middle.
//
// Objects are used on the owning socket's thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/platform/util/h/uuid.h"

namespace kpl {

namespace cipher_rc {
constexpr int ok = 0;
constexpr int missing = 2;
constexpr int failed = 17;      // sealing or opening failed
constexpr int refused = 507;    // a group or public value that is not accepted
}  // namespace cipher_rc

// The 768-bit group of RFC 2409 (the first Oakley group) in decimal, with generator 2.
const std::string& dh_group_768_prime();
constexpr const char* dh_group_generator = "2";
constexpr uint32_t dh_min_prime_bits = 768;

// The info text of the key derivation when the settings give none.
const std::string& default_session_info();
// The info text of the key derivation: a process-wide setting that packet
// sockets read when they are made ("tarn packet session key" by default).
// Both ends of a connection must use the same text. Any thread.
void set_session_info(const std::string& info);
std::string session_info();

// 0 when p is a probable prime of at least 768 bits and g lies in 2 .. p − 2; else 507.
int dh_check_group(const std::string& p, const std::string& g);
// 0 when `pub` lies in 2 .. p − 2; else 507.
int dh_check_public(const std::string& p, const std::string& pub);

// One side's key pair in a checked group.
class dh_key_pair_t {
public:
    // Checks the group and draws a private value in 2 .. p − 2. 507 for a
    // refused group, 17 when no key could be made.
    int generate(const std::string& p, const std::string& g);
    // Only for tests: a given private value.
    int set_private(const std::string& p, const std::string& g, const std::string& priv);
    const std::string& public_text() const { return public_; }
    // The shared secret with the peer's public value, big-endian, as many
    // bytes as p; 507 for a refused public value.
    int shared_secret(const std::string& peer_public, std::vector<uint8_t>& out) const;

private:
    std::string p_;
    std::string g_;
    std::string private_;
    std::string public_;
};

// HKDF-SHA256(secret, salt = identifier halves big-endian, info) → 32 bytes.
int derive_session_key(const std::vector<uint8_t>& secret, const uuid_t& uid, const std::string& info,
                       uint8_t key[32]);

class session_cipher_t {
public:
    static constexpr uint8_t client_direction = 0x43;  // 'C': sent by the client
    static constexpr uint8_t server_direction = 0x53;  // 'S': sent by the server
    static constexpr uint32_t counter_size = 8;
    static constexpr uint32_t tag_size = 16;

    session_cipher_t() = default;
    ~session_cipher_t();
    session_cipher_t(const session_cipher_t&) = delete;
    session_cipher_t& operator=(const session_cipher_t&) = delete;

    // `own_direction` marks what this side sends; the peer's is the other.
    void start(const uint8_t key[32], uint8_t own_direction);
    bool started() const { return started_; }
    // counter | ciphertext | tag; 17 when not started or the counter is spent.
    int seal(const uint8_t* plain, uint32_t length, std::vector<uint8_t>& out);
    // 17 for a payload of counter and tag only or shorter, or one whose tag
    // does not verify.
    int open(const uint8_t* payload, uint32_t length, std::vector<uint8_t>& out) const;
    uint64_t next_counter() const { return counter_; }

private:
    uint8_t key_[32] = {};
    uint8_t own_ = 0;
    uint8_t peer_ = 0;
    uint64_t counter_ = 0;
    bool started_ = false;
};

}  // namespace kpl
