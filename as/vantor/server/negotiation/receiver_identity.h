// The receiver's identity as peers see it: one Ed25519 key pair for the
// process, its seed kept in the user's registry ("Software\Tarn\Sharing",
// binary value "sk") so that paired devices recognise the receiver again.
//
// Thread: set once before any server accepts connections; read afterwards.
#pragma once

#include <cstdint>

struct receiver_key {
    uint8_t seed[32] = {};
    uint8_t public_key[32] = {};
};

// With `generate`: a new seed from the CSPRNG is written to `seed_io`; else
// the seed in `seed_io` is taken. The public key is derived into
// `public_out`. False for a null argument, or when no random bytes or no key
// could be had.
bool make_receiver_key(uint8_t seed_io[32], uint8_t public_out[32], bool generate);

// Loads the stored seed, or makes and stores a new one; installs the key as
// the process's identity. False when no key could be made (the identity then
// stays as it was).
bool load_receiver_key(uint8_t public_key_out[32]);

// The process's identity (all zero until a key is installed).
receiver_key receiver_identity();
void set_receiver_identity(const receiver_key& key);
