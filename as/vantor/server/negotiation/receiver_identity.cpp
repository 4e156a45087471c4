/*
 * Holds the process's key pair behind a mutex and restores it from a seed in the registry, or
 * makes a new one. Only the seed is stored; the public key is derived from it at every load.
 */
#include "as/vantor/server/negotiation/receiver_identity.h"

#include <cstring>
#include <mutex>

#include "as/vantor/server/crypto/crypto_random.h"
#include "as/vantor/server/crypto/ed25519.h"
#include "compat/registry/registry.h"

namespace {

std::mutex g_lock;
receiver_key g_identity;

constexpr const char* key_path = "Software\\Tarn\\Sharing";
constexpr const char* seed_value = "sk";

}  // namespace

bool make_receiver_key(uint8_t seed_io[32], uint8_t public_out[32], bool generate) {
    if (!seed_io || !public_out) return false;
    if (generate && !crypto_random_bytes(seed_io, 32)) return false;
    return ed25519_public_key(seed_io, public_out) == 0;
}

bool load_receiver_key(uint8_t public_key_out[32]) {
    namespace reg = compat::registry;
    receiver_key key;
    reg::key k;
    bool created = false;
    const bool opened = k.create(reg::root{}, key_path, &created) == reg::error_success;
    reg::value stored;
    bool ok = false;
    // A newly created key, a missing value, another type or a length other than 32 bytes all lead
    // to a new seed below.
    if (opened && !created && k.query(seed_value, stored) == reg::error_success && stored.type == reg::type_binary &&
        stored.data.size() == sizeof key.seed) {
        std::memcpy(key.seed, stored.data.data(), sizeof key.seed);
        ok = make_receiver_key(key.seed, key.public_key, false);
    }
    if (!ok) {
        ok = make_receiver_key(key.seed, key.public_key, true);
        // If the registry key could not be opened, the new pair is still installed but lasts only
        // for this process.
        if (ok && opened) k.set(seed_value, reg::type_binary, std::span<const uint8_t>(key.seed, sizeof key.seed));
    }
    if (!ok) return false;
    set_receiver_identity(key);
    if (public_key_out) std::memcpy(public_key_out, key.public_key, sizeof key.public_key);
    return true;
}

receiver_key receiver_identity() {
    // Returns a copy made under the lock, so no reader sees a half-replaced key.
    std::lock_guard<std::mutex> g(g_lock);
    return g_identity;
}

void set_receiver_identity(const receiver_key& key) {
    std::lock_guard<std::mutex> g(g_lock);
    g_identity = key;
}
